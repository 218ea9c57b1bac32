/* Test controls of the stand-in system-configuration library (tests only; the
 * product never calls these). The stand-in also reads a fixture file named by
 * the environment variable ZUSYSAPI_STANDIN_FIXTURE when it first starts:
 *
 *   # comment
 *   module <serial> [<device name>]    serial and name with \n \t \s (space) \\ escapes
 *   fail <method> <hresult>            e.g. "fail framework.4 0x80004005"
 *
 * Method names: instantiate, createCollection, extensions (the query for the
 * newer framework interfaces), framework.<position>, aux.4, collection.add,
 * bag.has, bag.setInt, bag.setString, bag.getString. */
#ifndef ZUSYSAPI_STANDIN_H
#define ZUSYSAPI_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets modules, failures, modes, subscriptions and recorded calls. */
void zusysStandinReset(void);
/* 0 on success, -1 when the file cannot be read or has a bad line. */
int zusysStandinLoadFixture(const char* path);
/* A module found under "//<host>/zu-pulse" by its serial (UTF-8, matched byte for byte). */
void zusysStandinAddModule(const char* serial, const char* deviceName);
/* Makes method answer hr (0 removes the failure). Outputs are still written. */
void zusysStandinFail(const char* method, int32_t hr);
/* Objects handed out by framework methods 6, 10 and 33:
 * 0 a property bag, 1 none (S_OK with null), 2 an object without the bag interface. */
void zusysStandinSetObjectMode(int mode);
/* Bag enumerators of framework methods 3, 4, 7 and 35:
 * 0 as found, 1 no enumerator at all, 2 with a foreign object and a null item in front. */
void zusysStandinSetEnumMode(int mode);
/* Texts handed out by framework methods: 0 as documented, 1 none (null strings). */
void zusysStandinSetTextMode(int mode);
/* The calls recorded since the last reset, one per line; returns the length
 * needed (without the terminator) and copies what fits, NUL-terminated. */
size_t zusysStandinCalls(char* buffer, size_t size);
void zusysStandinClearCalls(void);
/* Calls every subscriber's notify with (context, event, the texts);
 * returns the last answer, S_FALSE (1) when there is no subscriber. */
int32_t zusysStandinNotify(int32_t event, const char* const* texts, size_t count);
/* Objects of the stand-in (framework, bags, enumerators, collections) alive now. */
long zusysStandinLiveObjects(void);

#ifdef __cplusplus
}
#endif

#endif
