/* The C interface of libzukron_rpc.
 *
 * Server half (used by the daemon): zukronrpcs_listen takes the service's name
 * (and its private entrance), zukronrpcs_start / zukronrpcs_stop serve the
 * local RPC service "zukronrpc" for one engine session on a thread of their
 * own, zukronrpcs_removeEntrance removes the entrance at the process's end.
 *
 * Client half (used by the client library): one zukronrpcc_ function per service
 * method. Every call opens a new connection to the daemon (through the private
 * entrance when it can, else on the abstract name), retrying for about
 * five seconds while the daemon cannot be reached, and reports every failure in
 * the caller's status record, never as an exception. The retries are silent:
 * nothing is written to the caller's standard error nor given to Thrift's
 * process-wide output function, which is left as the application set it.
 * Text arguments must not be
 * null (a null one is refused with -52005). A text answer is handed over through
 * the caller's reallocator: on success *buffer holds the answer with its
 * terminator and belongs to the caller; after a failure *buffer is untouched,
 * also when the reallocator answers null (-52000: the caller's block and
 * pointer stay as they were). */
#ifndef ZUKRON_RPC_H
#define ZUKRON_RPC_H

#include <stddef.h>
#include <stdint.h>

#include "zuerr/export.h"
#include "zuerr/status_record.h"

#ifndef ZUKRON_REALLOCFN_DEFINED
#define ZUKRON_REALLOCFN_DEFINED
/* realloc semantics: size 0 frees the block and answers null. */
typedef void* (*ReallocFn)(void* old, size_t size);
#endif

struct KRONSessionStruct;

#ifdef __cplusplus
class KronRpcClientSessionBase; /* zukron/zukron_rpc_session.h */
extern "C" {
#else
typedef struct KronRpcClientSessionBase KronRpcClientSessionBase;
#endif

/* Status code of an RPC call that failed on the way (transport, protocol or an
 * application exception of the service). */
#define ZUKRONRPC_CLIENT_FAILURE_CODE (-52024)
/* Code the server answers a changing method with when the peer lacks the right. */
#define ZUKRONRPC_PERMISSION_DENIED_CODE (-52050)

/* Takes the service's name now, before the first start (the daemon does so
 * first thing, so that neither a restart of its process nor the loading of
 * its settings leaves the name free for longer than it must): the socket is
 * made, bound and listens, and is the one every start serves. Until the
 * first start every connection is accepted and closed at once, unread, as
 * while the service is stopped. Nothing happens when the status holds an
 * error or the name is held already. When it cannot be had (another process
 * holds it, for instance) the status gets -52008 with the failure's text and
 * who holds the name: the holder's uid and pid, from the credentials of a
 * connection to it.
 *
 * With the name, the private entrance is made: the socket file "zukronrpc"
 * in the product's run-state folder (that of the runtime settings), mode
 * 0600, owned by this process's effective user, so that only root and the
 * service's own user can connect to it and their connections never wait
 * behind another user's. A stale socket left there by a killed service is
 * replaced; when the entrance cannot be had (no such folder, something else
 * at its name, a folder that others can write) the service serves on the
 * abstract name only, and the system log says why. Its connections are
 * served exactly as the abstract name's. zukronrpcs_start makes both when
 * they were not made before. */
ZU_EXPORT void zukronrpcs_listen(zuerr_Status* status);
/* Starts the server for engineSession and returns once its socket listens.
 * Nothing happens when the status holds an error or a server already runs.
 * When the socket cannot be set up (the name is taken, for instance) no server
 * is left behind and the status gets -52008 with the failure's text. The
 * socket of the first start that listens is the process's until it ends:
 * every later start serves on it. */
ZU_EXPORT void zukronrpcs_start(struct KRONSessionStruct* engineSession, zuerr_Status* status);
/* Stops the server and waits for every connection thread; a call inside the
 * engine is answered first. Nothing happens without a server. The socket
 * keeps the service's name, so that no other local user can bind it before
 * the next start (which would then fail): until that start every connection
 * is accepted and closed at once, unread. */
ZU_EXPORT void zukronrpcs_stop(void);
/* For the process's end (which the daemon reaches by raising a signal, so no
 * destructor runs): removes the private entrance's file, if it is still the
 * one made by this process. The sockets stay open until the process ends. */
ZU_EXPORT void zukronrpcs_removeEntrance(void);

ZU_EXPORT int32_t zukronrpcc_getApiVersion(void);
ZU_EXPORT void zukronrpcc_getKronAttrJson(const char* kronAttrName, ReallocFn reallocator, char** buffer,
                                          zuerr_Status* status);
ZU_EXPORT void zukronrpcc_getKronMetadataJson(ReallocFn reallocator, char** buffer, zuerr_Status* status);
ZU_EXPORT void zukronrpcc_getTrAttrJson(const char* trId, const char* trAttrName, ReallocFn reallocator,
                                        char** buffer, zuerr_Status* status);
ZU_EXPORT void zukronrpcc_getTrMetadataJson(const char* trId, ReallocFn reallocator, char** buffer,
                                            zuerr_Status* status);
ZU_EXPORT void zukronrpcc_setTrAttr(const char* trId, const char* trAttrName, const char* value,
                                    zuerr_Status* status);
ZU_EXPORT void zukronrpcc_updateTrFromConfig(const char* trId, zuerr_Status* status);
ZU_EXPORT void zukronrpcc_persistConfig(zuerr_Status* status);
/* The service's answer; the status code when the status holds an error on
 * entry or after the call. */
ZU_EXPORT int32_t zukronrpcc_adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status);

/* Test hooks: install a session of the test's own in place of the real one
 * (the library owns it and deletes the one it replaces; null empties the slot),
 * look at the installed one, or take it back (the caller then owns it). Getting
 * or releasing with no session installed is an assertion failure. */
ZU_EXPORT void zukronrpcc_test_setMockSession(KronRpcClientSessionBase* session);
ZU_EXPORT KronRpcClientSessionBase* zukronrpcc_test_getMockSession(void);
ZU_EXPORT KronRpcClientSessionBase* zukronrpcc_test_releaseMockSession(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRON_RPC_H */
