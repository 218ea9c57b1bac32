/* Exports of libzukron_engine for its hosts: the settings reader, the daemon
 * and the RPC library. The plug-in interface (records, entry-point forms and
 * the callbacks) comes from zukron_plugin.h, included here.
 *
 * Conventions: every function that takes a status as its last argument does
 * nothing (returning null, false or the code held) when that status already
 * holds an error on entry, unless noted. Text answers are handed over through
 * the caller's ReallocFn; on failure the caller's buffer pointer is left as it
 * was and the status holds -52000.
 *
 * Locks: the engine has an API lock and a session lock, always taken in that
 * order. The life-cycle and instance functions are meant for one host thread
 * (start-up, supervision, or under the RPC server's lock); they never hold a
 * lock while a plug-in's own initialise, start, stop or finalise runs, but take
 * the session lock around the selection, the status rebuild and every change
 * that plug-in threads could observe. */
#ifndef ZUKRON_ENGINE_H
#define ZUKRON_ENGINE_H

#include "zukron/zukron_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUKRON_ENGINE_EXPORT __attribute__((visibility("default")))

/* ---------------------------------------------------------------------------
 * Codes of the engine without a status name. */
#define ZUKRON_ERR_SESSION_NOT_STOPPED (-52002)           /* loading/creation need KRONSessionStopped */
#define ZUKRON_ERR_SESSION_STOPPING (-52009)              /* refused while stopping */
#define ZUKRON_ERR_NULL_ARGUMENT (-52010)                 /* zukron_getTime without instance or output */
#define ZUKRON_ERR_OFFSET_OUT_OF_RANGE (-52029)           /* selected offset does not fit int64 */
#define ZUKRON_ERR_NO_SUCH_INSTANCE ((int32_t)0xBFFA8501) /* no instance of that name */
#define ZUKRON_ERR_NOT_FOUND ((int32_t)0xBFFA8502)        /* duplicate name, unknown attribute, no metadata */
#define ZUKRON_ERR_UNKNOWN_TYPE ((int32_t)0xBFFA8503)     /* no loaded plug-in of that type name */

/* Longest instance name accepted (the record holds it with its NUL). */
#define ZUKRON_MAX_INSTANCE_NAME 255

/* ---------------------------------------------------------------------------
 * Session life cycle. */

/* Removes "/tmp/zukron.status", loads the time keeper and the servo, and
 * initialises them (the time keeper with tkPluginConfigJson when it is
 * non-empty and the time keeper supports it). Null on failure, with
 * everything released. A warning on entry loads both but initialises neither. */
ZUKRON_ENGINE_EXPORT KRONSessionStruct* zukron_createSession(const char* servoLibraryPath,
                                                             const char* timeKeeperLibraryPath,
                                                             const char* tkPluginConfigJson,
                                                             zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_configProtocolGateway(KRONSessionStruct* session, bool enable,
                                                       zuerr_Status* status);
/* Starts every enabled instance in creation order (stops at the first failure). */
ZUKRON_ENGINE_EXPORT void zukron_start(KRONSessionStruct* session, zuerr_Status* status);
/* Stops every enabled instance and removes the status file. Once it returns no
 * callback is still inside the servo. A null session does nothing. */
ZUKRON_ENGINE_EXPORT void zukron_stop(KRONSessionStruct* session, zuerr_Status* status);
/* Finalises every instance, then the servo, then the time keeper (no status;
 * null does nothing). */
ZUKRON_ENGINE_EXPORT void zukron_finalizeSession(KRONSessionStruct* session);
/* _teardownKRONSessionStruct and free; null does nothing. The release
 * finalises the servo and the time keeper again, also after
 * zukron_finalizeSession, since it alone runs after a failed creation. */
ZUKRON_ENGINE_EXPORT void zukron_deleteSession(KRONSessionStruct* session);

/* ---------------------------------------------------------------------------
 * Time-reference plug-ins and instances (session stopped for load/create). */

/* A second load of the same path is skipped (its defaults path ignored). */
ZUKRON_ENGINE_EXPORT void zukron_loadTRPlugin(KRONSessionStruct* session, const char* libraryPath,
                                              const char* defaultsPath, zuerr_Status* status);
/* Creates and initialises an instance (a disabled one keeps its protocol
 * configuration as metadata) and re-runs the selection. A null name or one
 * longer than ZUKRON_MAX_INSTANCE_NAME is refused with -52005. A failed
 * creation leaves nothing of the instance in the session. */
ZUKRON_ENGINE_EXPORT void zukron_createTR(KRONSessionStruct* session, const char* typeName,
                                          const char* instanceName, int32_t priority, bool enabled,
                                          int64_t correctionNanos, const char* protocolConfigJson,
                                          zuerr_Status* status);
/* The instance of that name, or null (no error). */
ZUKRON_ENGINE_EXPORT TRInstanceStruct* zukron_getTR(KRONSessionStruct* session, const char* name,
                                                    zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_initializeTR(KRONSessionStruct* session, TRInstanceStruct* instance,
                                              zuerr_Status* status);
/* Starts an enabled instance through its plug-in; a successful start, and the
 * start of a disabled instance (which calls nothing), re-run the selection. */
ZUKRON_ENGINE_EXPORT void zukron_startTR(KRONSessionStruct* session, TRInstanceStruct* instance,
                                         zuerr_Status* status);
/* Stops an enabled instance through its plug-in. While the session runs, a
 * stopped instance cannot be selected: when it was the selected one, the
 * selection is re-run at once (not while zukron_stop stops the session, which
 * keeps the selection for the next start). */
ZUKRON_ENGINE_EXPORT void zukron_stopTR(KRONSessionStruct* session, TRInstanceStruct* instance,
                                        zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_finalizeTR(KRONSessionStruct* session, TRInstanceStruct* instance);

/* A restart of one instance by its host (the settings reader's re-read: stop,
 * finalise, new settings, initialise, start) goes between these two calls, so
 * that it does not move the selection: meanwhile an instance that was started
 * when the restart began is judged as if it still were (one that was not stays
 * out of every selection), and its stop and start re-run no selection.
 * zukron_endTRRestart re-runs the selection once. A restart that succeeded
 * thereby leaves a selected instance that is still the best selected, with
 * nothing logged, no status file written and the servo's history kept; one
 * that left the instance stopped, or disabled it, moves the selection as a
 * plain stop does. zukron_endTRRestart runs also when the status already
 * holds an error (the restart failed): the selection then runs with a status
 * of its own, and the caller's keeps the restart's error. */
ZUKRON_ENGINE_EXPORT void zukron_beginTRRestart(KRONSessionStruct* session, TRInstanceStruct* instance,
                                                zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_endTRRestart(KRONSessionStruct* session, TRInstanceStruct* instance,
                                              zuerr_Status* status);

/* Locked changes of an instance for the settings reader's re-read, so plug-in
 * threads never see a half-replaced instance:
 * - zukron_clearTRMetadata frees the instance's metadata (null afterwards);
 * - zukron_setTRSettings replaces protocolConfig with a copy of
 *   protocolConfigJson (null for none), then priority and correctionNanos
 *   (atomic exchanges) and enabled. When the copy cannot be made: -52000, the
 *   instance is left without protocol configuration and with its old
 *   priority, correction and enabled state.
 * Neither re-runs the selection (zukron_setSelectedTrAndSendUpdate does) nor
 * refuses a stopping session. */
ZUKRON_ENGINE_EXPORT void zukron_clearTRMetadata(KRONSessionStruct* session, TRInstanceStruct* instance,
                                                 zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_setTRSettings(KRONSessionStruct* session, TRInstanceStruct* instance,
                                               const char* protocolConfigJson, int32_t priority,
                                               int64_t correctionNanos, bool enabled, zuerr_Status* status);

/* ---------------------------------------------------------------------------
 * Selection. Re-selects the best instance under the session lock; a change
 * clears the servo's history, is logged and rewrites the status file. A plug-in
 * may call it from its own threads and also from inside an entry point that
 * the engine runs under the session lock (a servo's applyMetaData): there it
 * runs under that hold. A change then rebuilds the status text, so the text an
 * applyMetaData was handed is not to be read after such a call. */
ZUKRON_ENGINE_EXPORT void zukron_setSelectedTrAndSendUpdate(KRONSessionStruct* session, zuerr_Status* status);

/* ---------------------------------------------------------------------------
 * A measurement from outside (RPC): to the servo unchanged, no selection or
 * correction. Returns 0, -52009 while stopping, or the code held on entry. */
ZUKRON_ENGINE_EXPORT int32_t zukron_clientAdjustTime(KRONSessionStruct* session, uint64_t trTimeNanos,
                                                     uint64_t tkTimeNanos, zuerr_Status* status);

/* ---------------------------------------------------------------------------
 * Attribute and metadata queries (JSON answers through the reallocator). */

/* One manager attribute: "selectedTrOffsetNanos", "selectedTrId",
 * "timeReferences", "allTimeReferences", "epochOffsetInNsec",
 * "isHostTimeSynchronized"; another name gives 0xBFFA8502. */
ZUKRON_ENGINE_EXPORT void zukron_getKronAttrJson(KRONSessionStruct* session, const char* kronAttrName,
                                                 ReallocFn reallocFn, char** buffer, zuerr_Status* status);
/* All manager attributes in one object. */
ZUKRON_ENGINE_EXPORT void zukron_getKronMetadataJson(KRONSessionStruct* session, ReallocFn reallocFn,
                                                     char** buffer, zuerr_Status* status);
/* One attribute of an instance: "type", "isEnabled", "instID", "priority",
 * "correctionNanos", or a top-level member of its metadata. */
ZUKRON_ENGINE_EXPORT void zukron_getTrAttrJson(KRONSessionStruct* session, const char* trId,
                                               const char* trAttrName, ReallocFn reallocFn, char** buffer,
                                               zuerr_Status* status);
/* The instance's whole metadata text. */
ZUKRON_ENGINE_EXPORT void zukron_getTrMetadataJson(KRONSessionStruct* session, const char* trId,
                                                   ReallocFn reallocFn, char** buffer, zuerr_Status* status);
/* The instance has metadata other than "{}" (no wait). */
ZUKRON_ENGINE_EXPORT bool zukron_isTrReady(KRONSessionStruct* session, const char* trId,
                                           zuerr_Status* status);

/* ---------------------------------------------------------------------------
 * Changing an attribute through the configuration tool, and saving the
 * runtime settings as the persistent ones. Both hold the API lock throughout. */
ZUKRON_ENGINE_EXPORT void zukron_setTrAttr(KRONSessionStruct* session, const char* trId, const char* attrName,
                                           const char* value, zuerr_Status* status);
ZUKRON_ENGINE_EXPORT void zukron_persistConfig(zuerr_Status* status);

/* ---------------------------------------------------------------------------
 * Record release: each ignores null and does not free the record itself. */
ZUKRON_ENGINE_EXPORT void _teardownKRONSessionStruct(KRONSessionStruct* session);
ZUKRON_ENGINE_EXPORT void _teardownServoPluginStruct(ServoPluginStruct* servo);
ZUKRON_ENGINE_EXPORT void _teardownTRPluginStruct(TRPluginStruct* plugin);
ZUKRON_ENGINE_EXPORT void _teardownTRInstanceStruct(TRInstanceStruct* instance);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRON_ENGINE_H */
