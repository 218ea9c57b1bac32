/* Handle-free C exports of libzukron_clientapi, for applications.
 *
 * No handle is needed: every call goes through one client session that the
 * library opens on first use, for the first device name the device lookup
 * yields, and keeps for the rest of the process (a later change of the device
 * or of the service's settings does not reach it). A first call that fails
 * leaves nothing behind; the next call tries again.
 *
 * Every export but zukronclientapi_getApiVersion takes the caller's status
 * record last and does nothing when it already holds an error. No exception
 * leaves these exports: every failure is reported in the status (bool exports
 * then answer false, zukronclientapi_adjustTime the status code). Warnings of
 * the layers below are not passed on.
 *
 * Text results are copied, with their terminator, into the caller's buffer of
 * size bytes. When it is too small nothing is written and the status gets
 * -52019 (zuapalerr_bufferTooSmall) with "requiredSize" in its details: a size
 * of 0 (buffer may then be null) asks for the size. The answer is fetched
 * afresh on every call. Text arguments must not be null, nor a buffer whose
 * size is not 0, nor the out-pointer of the offset (-52005,
 * zuapalerr_invalidParameter). */
#ifndef ZUKRONCLIENTAPI_H
#define ZUKRONCLIENTAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zuerr/export.h"
#include "zuerr/status_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Always 1. */
ZU_EXPORT int32_t zukronclientapi_getApiVersion(void);
/* True when a time reference is selected; its identifier in buffer. None
 * selected: false and the empty text in buffer. */
ZU_EXPORT bool zukronclientapi_getSelectedTrId(char* buffer, size_t size, zuerr_Status* status);
/* True when the selected instance's offset (nanoseconds) was read into *out. */
ZU_EXPORT bool zukronclientapi_getSelectedTrOffsetNanos(int64_t* out, zuerr_Status* status);
ZU_EXPORT void zukronclientapi_getKronAttrJson(const char* kronAttrName, char* buffer, size_t size,
                                               zuerr_Status* status);
ZU_EXPORT void zukronclientapi_getKronMetadataJson(char* buffer, size_t size, zuerr_Status* status);
ZU_EXPORT void zukronclientapi_getTrAttrJson(const char* trId, const char* trAttrName, char* buffer,
                                             size_t size, zuerr_Status* status);
ZU_EXPORT void zukronclientapi_getTrMetadataJson(const char* trId, char* buffer, size_t size,
                                                 zuerr_Status* status);
ZU_EXPORT void zukronclientapi_setTrAttr(const char* trId, const char* trAttrName, const char* value,
                                         zuerr_Status* status);
/* The service requests block for up to about 15 seconds each. */
ZU_EXPORT void zukronclientapi_bringDownService(zuerr_Status* status);
ZU_EXPORT void zukronclientapi_bringUpService(zuerr_Status* status);
ZU_EXPORT void zukronclientapi_restartService(zuerr_Status* status);
ZU_EXPORT void zukronclientapi_persistConfig(zuerr_Status* status);
ZU_EXPORT void zukronclientapi_updateTrFromConfig(const char* trId, zuerr_Status* status);
/* The service's answer; the status code on failure. */
ZU_EXPORT int32_t zukronclientapi_adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRONCLIENTAPI_H */
