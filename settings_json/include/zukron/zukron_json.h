/* Exports of libzukron_json, the settings reader: reading the settings file
 * and the time-reference defaults files, building an engine session from the
 * settings, and re-reading one time reference into a running session.
 *
 * Message texts: a char* owned by the caller, null or a NUL-terminated heap
 * text; the reader replaces or extends it (never frees it) and the caller frees
 * it with free(). Every function that takes a status returns at once, touching
 * nothing, when the status already holds an error. Codes are set without
 * location details; the message says what went wrong. */
#ifndef ZUKRON_JSON_H
#define ZUKRON_JSON_H

#include "zukron/zukron_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUKRON_JSON_EXPORT __attribute__((visibility("default")))

/* Codes of the settings reader without a status name. */
#define ZUKRONJSON_ERR_TIME_KEEPER ((int32_t)0xBFFA8514)        /* no timeKeeper, or no library in it */
#define ZUKRONJSON_ERR_SERVO ((int32_t)0xBFFA8515)              /* no servo, or no library in it */
#define ZUKRONJSON_ERR_NO_TIME_REFERENCES ((int32_t)0xBFFA8516) /* no "timeReferences" */
#define ZUKRONJSON_ERR_BAD_ENTRY ((int32_t)0xBFFA8517)          /* an entry that cannot be read or found */

/* Reads the whole file into a new heap text (*text, NUL-terminated, freed by
 * the caller). Failures: -52006 (cannot open or short read), -52008 (size
 * unknown), -52000 (no memory); the message names the path. */
ZUKRON_JSON_EXPORT void zukronjson_readJsonFile(const char* path, char** text, char** message,
                                                zuerr_Status* status);

/* Reads a defaults file; *typeName and *library are replaced (reallocated)
 * by the file's "timeReferenceType" and "library" when it has them. */
ZUKRON_JSON_EXPORT void zukronjson_readTRDefaultsFile(const char* path, char** typeName, char** library,
                                                      char** message, zuerr_Status* status);

/* Builds a session from a settings text (text before the first '{' is
 * skipped): time keeper, servo, protocol gateway, then every entry of
 * "timeReferences" (enabled) and "disabled". Nothing is started. Null on
 * failure, with nothing left over; the caller ends a returned session with
 * zukron_finalizeSession and zukron_deleteSession. */
ZUKRON_JSON_EXPORT KRONSessionStruct*
zukronjson_createKRONSessionFromJSON(const char* settingsJson, char** message, zuerr_Status* status);

/* Re-reads the entry trName from the settings file and applies it to the
 * session's instance of that name: a change of priority or correction alone in
 * place (and a new selection); a change of protocol configuration or enabled
 * state by stopping, finalising, re-initialising and starting the instance.
 * Messages go to the system log. Takes no engine lock of its own; callers
 * serialise calls (the RPC server's lock). */
ZUKRON_JSON_EXPORT void zukronjson_updateTrFromConfig(const char* settingsPath, KRONSessionStruct* session,
                                                      const char* trName, zuerr_Status* status);

/* Replaces *message with a copy of text. 1 on success, 0 when the allocation
 * failed (*message is then null). */
ZUKRON_JSON_EXPORT int createErrorMsgFromString(const char* text, char** message);
/* Appends piece ("(NULL)" for null) to *message (null starts a new text).
 * 1 on success, 0 when the allocation failed (*message is then null). */
ZUKRON_JSON_EXPORT int appendString(char** message, const char* piece);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRON_JSON_H */
