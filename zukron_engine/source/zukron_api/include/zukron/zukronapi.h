/* Handle-based C exports of libzukron_clientapi.
 *
 * The plain C interface through which a process talks to the running service.
 * Every export but zukronapi_getApiVersion, zukronapi_finalize and
 * zukronapi_DeviceIter_finalize takes the caller's status record last and does
 * nothing when it already holds an error (bool exports then answer false,
 * int32 exports the code, zukronapi_DeviceIter_next null).
 *
 * Text arguments are NUL-terminated and must not be null. Text answers are
 * handed over through the caller's reallocator: on success *buffer holds the
 * text with its terminator and belongs to the caller; when the reallocator
 * answers null the status gets -52000 (zuapalerr_memoryFull) and *buffer still
 * points to the caller's block, untouched. A null out-pointer, buffer pointer,
 * reallocator or device-iterator state is refused with -52005
 * (zuapalerr_invalidParameter); the session handle is not used, so any value
 * (null too) is accepted.
 *
 * These exports catch nothing: failures of the device lookup (the runtime
 * settings file, the timing module's serial-number file, the
 * system-configuration library), of the service requests' locks and count
 * files, and the std::logic_error raised for a null device name in
 * zukronapi_initialize leave them as exceptions. Everything else is reported
 * in the status; a null text argument of the exports that forward to the RPC
 * client is refused there with -52005 (zuapalerr_invalidParameter).
 *
 * Service requests: a client brings the running service's engine down, brings
 * it up again from the persistent settings, or does both (a restart), through
 * the files of zukron/zukron_service_files.h. Each request blocks the calling
 * thread until the service has served it: about one to two seconds while it
 * runs, at most about 15 seconds before -52007 (zuapalerr_operationTimedOut)
 * when it does not answer, and about 100 ms when it is not running at all (no
 * count file; no request is then left behind). A request that timed out stays
 * pending and is served whenever the service next looks. Only count files of
 * root's or of the caller's own user count (others read as no service), and
 * the service serves root and its own user only: any other caller gets
 * -52050 (zukronrpcerr_permissionDenied) at once, and no trigger is made.
 * Whatever another user keeps at a trigger's name is replaced by the
 * caller's own trigger in one step (a folder of his is swapped out and
 * removed, or set aside when it is too large), however fast he makes it again; only root may replace another
 * user's entry in /tmp, and what the caller cannot replace gives -52008
 * (zuapalerr_osFault). A bring-up (also that of a restart) that was served
 * but did not bring the service up, so that it does not answer a read over
 * RPC afterwards (settings that cannot start, persistent settings that could
 * not be put in place), fails with -52006 (zuapalerr_resourceNotFound), a
 * "message" saying that the service did not come up and that its log says
 * why, and the read's code as "rpc_code". Within one process requests of the same direction run
 * one after the other. A lock that cannot be taken throws boost::lock_error
 * and a count file that does not hold a number throws
 * boost::bad_lexical_cast; other failures go to the status and the result is
 * then still 0. */
#ifndef ZUKRONAPI_H
#define ZUKRONAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zuerr/export.h"
#include "zuerr/status_record.h"

#ifndef ZUKRONAPI_SESSIONHANDLE_DEFINED
#define ZUKRONAPI_SESSIONHANDLE_DEFINED
/* A heap-allocated int32 holding 0; it carries no state. Any number may exist
 * at once; the device check is made only when one is made. */
typedef int32_t* SessionHandle;
#endif

#ifndef ZUKRON_REALLOCFN_DEFINED
#define ZUKRON_REALLOCFN_DEFINED
/* realloc semantics: size 0 frees the block and answers null. */
typedef void* (*ReallocFn)(void* old, size_t size);
#endif

/* The record behind a device-iterator handle (opaque). It holds exactly one
 * name, possibly the empty text; the texts it hands out stay owned by it. Not
 * for concurrent use of one record by several threads. */
typedef struct DeviceIterState DeviceIterState;

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own reallocator: realloc(old, size) for a non-zero size; for
 * size 0 it frees the old block and answers null. */
ZU_EXPORT void* defaultReallocator(void* old, size_t size);

/* Always 1. */
ZU_EXPORT int32_t zukronapi_getApiVersion(void);

/* Makes a handle when device equals, byte for byte, the name the device lookup
 * derives from the running service's settings ("system" for the host clock,
 * the timing module's name, or the empty text when no settings are found);
 * otherwise -1074118634 (zupulseerr_deviceNotFound) and *out is not written. */
ZU_EXPORT void zukronapi_initialize(SessionHandle* out, const char* device, zuerr_Status* status);
/* A null handle is allowed. */
ZU_EXPORT void zukronapi_finalize(SessionHandle handle);

/* True when an instance is selected and its name is in *buffer; false with the
 * status untouched (and the reallocator not called) when none is selected. */
ZU_EXPORT bool zukronapi_getSelectedTrId(SessionHandle handle, ReallocFn reallocator, char** buffer,
                                         zuerr_Status* status);
/* True when the selected instance's offset was read into *out; false with the
 * status and *out untouched when the service has no offset. */
ZU_EXPORT bool zukronapi_getSelectedTrOffsetNanos(SessionHandle handle, int64_t* out, zuerr_Status* status);

/* Forwarded to the RPC client's export of the same name. */
ZU_EXPORT void zukronapi_getKronAttrJson(SessionHandle handle, const char* kronAttrName,
                                         ReallocFn reallocator, char** buffer, zuerr_Status* status);
ZU_EXPORT void zukronapi_getKronMetadataJson(SessionHandle handle, ReallocFn reallocator, char** buffer,
                                             zuerr_Status* status);
ZU_EXPORT void zukronapi_getTrAttrJson(SessionHandle handle, const char* trId, const char* trAttrName,
                                       ReallocFn reallocator, char** buffer, zuerr_Status* status);
ZU_EXPORT void zukronapi_getTrMetadataJson(SessionHandle handle, const char* trId, ReallocFn reallocator,
                                           char** buffer, zuerr_Status* status);
ZU_EXPORT void zukronapi_setTrAttr(SessionHandle handle, const char* trId, const char* trAttrName,
                                   const char* value, zuerr_Status* status);
ZU_EXPORT void zukronapi_updateTrFromConfig(SessionHandle handle, const char* trId, zuerr_Status* status);
ZU_EXPORT void zukronapi_persistConfig(SessionHandle handle, zuerr_Status* status);
/* The service's answer; the status code when the status holds an error on
 * entry or after the call. */
ZU_EXPORT int32_t zukronapi_adjustTime(SessionHandle handle, int64_t trTimeNanos, int64_t tkTimeNanos,
                                       zuerr_Status* status);

/* Service requests (see above). The handle is not used. */
ZU_EXPORT int32_t zukronapi_bringDownService(SessionHandle handle, zuerr_Status* status);
ZU_EXPORT int32_t zukronapi_bringUpService(SessionHandle handle, zuerr_Status* status);
/* A bring-down, then (unless it failed) a bring-up, with the same status. */
ZU_EXPORT int32_t zukronapi_restartService(SessionHandle handle, zuerr_Status* status);

/* Runs the device lookup and stores its one name (also the empty text). */
ZU_EXPORT void zukronapi_DeviceIter_initialize(DeviceIterState** out, zuerr_Status* status);
/* The next name, or null after the last one. */
ZU_EXPORT const char* zukronapi_DeviceIter_next(DeviceIterState* state, zuerr_Status* status);
/* A null state is allowed. */
ZU_EXPORT void zukronapi_DeviceIter_finalize(DeviceIterState* state);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRONAPI_H */
