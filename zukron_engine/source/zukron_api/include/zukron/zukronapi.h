/* Handle-based C exports of libzukron_clientapi: the service requests.
 *
 * A client brings the running service's engine down, brings it up again from
 * the persistent settings, or does both (a restart), through the files of
 * zukron/zukron_service_files.h. Each request blocks the calling thread until
 * the service has served it: about one to two seconds while it runs, at most
 * about 15 seconds before -52007 (zuapalerr_operationTimedOut) when it does
 * not answer, and about 100 ms when it is not running at all (no count file;
 * no request is then left behind). A request that timed out stays pending and
 * is served whenever the service next looks.
 *
 * Within one process requests of the same direction run one after the other.
 *
 * These exports catch nothing: a lock that cannot be taken throws
 * boost::lock_error and a count file that does not hold a number throws
 * boost::bad_lexical_cast. Every other failure is reported in the status only;
 * the result is then still 0, except that a status holding an error on entry
 * makes an export return that code and do nothing. */
#ifndef ZUKRONAPI_H
#define ZUKRONAPI_H

#include <stdint.h>

#include "zuerr/export.h"
#include "zuerr/status_record.h"

#ifndef ZUKRONAPI_SESSIONHANDLE_DEFINED
#define ZUKRONAPI_SESSIONHANDLE_DEFINED
/* A heap-allocated int32 holding 0; it carries no state. */
typedef int32_t* SessionHandle;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The handle is not used. */
ZU_EXPORT int32_t zukronapi_bringDownService(SessionHandle handle, zuerr_Status* status);
ZU_EXPORT int32_t zukronapi_bringUpService(SessionHandle handle, zuerr_Status* status);
/* A bring-down, then (unless it failed) a bring-up, with the same status. */
ZU_EXPORT int32_t zukronapi_restartService(SessionHandle handle, zuerr_Status* status);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRONAPI_H */
