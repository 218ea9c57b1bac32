#include "zukronrpcHandler.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "product_paths/ProductPaths.h"
#include "RpcServerThread.h"
#include "zuapal/HeapText.h"
#include "zuapal/sleep.h"
#include "zuapal/zuapal.h"
#include "zuerr/details.h"
#include "zukron/zukron_engine.h"
#include "zukron/zukron_json.h"

namespace {

// Never destroyed while the library is loaded; shared by every handler. It
// serialises the changing methods (the configuration tool's run, the re-read
// of an instance and the readiness wait, saving the settings, a fed
// measurement), which only root and the service's own user may call.
std::mutex g_handlerLock;

const ProductPaths g_productPaths(false);

// After a change of attributes, how long the instance is given to report
// metadata again.
constexpr int kReadinessPolls = 1000;
constexpr int64_t kReadinessPollNanos = 5000000; // 5 ms between two looks

// An error of the engine or the settings reader goes back as thrift_zuerr; a
// warning is dropped.
void throwIfFailed(const zuerr::ScopedStatus& status)
{
    if (status.code() >= 0) {
        return;
    }
    throw zukronrpc::thriftError(*status);
}

} // namespace

const ProductPaths& rpcProductPaths() { return g_productPaths; }

// The four reads take no handler lock: they are safe beside each other and
// beside a change under the engine's own locks, and any local user may call
// them, so one waiting inside the engine (for metadata or a first measurement,
// up to seconds) must not hold the lock that root's changes need.
// Declaration order matters: the answer text is released first, then the
// status details.

void zukronrpcHandler::getKronAttrJson(std::string& out, const std::string& kronAttrName)
{
    zuerr::ScopedStatus status;
    zuapal::HeapText buffer;
    zukron_getKronAttrJson(session_, kronAttrName.c_str(), zuapal_reallocate, zuapal::slot(buffer), status);
    throwIfFailed(status);
    out = buffer ? buffer.get() : "";
}

void zukronrpcHandler::getKronMetadataJson(std::string& out)
{
    zuerr::ScopedStatus status;
    zuapal::HeapText buffer;
    zukron_getKronMetadataJson(session_, zuapal_reallocate, zuapal::slot(buffer), status);
    throwIfFailed(status);
    out = buffer ? buffer.get() : "";
}

void zukronrpcHandler::getTrAttrJson(std::string& out, const std::string& trId, const std::string& trAttrName)
{
    zuerr::ScopedStatus status;
    zuapal::HeapText buffer;
    zukron_getTrAttrJson(session_, trId.c_str(), trAttrName.c_str(), zuapal_reallocate, zuapal::slot(buffer),
                         status);
    throwIfFailed(status);
    out = buffer ? buffer.get() : "";
}

void zukronrpcHandler::getTrMetadataJson(std::string& out, const std::string& trId)
{
    zuerr::ScopedStatus status;
    zuapal::HeapText buffer;
    zukron_getTrMetadataJson(session_, trId.c_str(), zuapal_reallocate, zuapal::slot(buffer), status);
    throwIfFailed(status);
    out = buffer ? buffer.get() : "";
}

void zukronrpcHandler::setTrAttr(const std::string& trId, const std::string& trAttrName,
                                 const std::string& value)
{
    // The lock is released first, then the status details.
    zuerr::ScopedStatus status;
    std::lock_guard<std::mutex> lock(g_handlerLock);
    zukron_setTrAttr(session_, trId.c_str(), trAttrName.c_str(), value.c_str(), status);
    throwIfFailed(status);
    // The configuration tool has changed the runtime settings: re-read them.
    zukronjson_updateTrFromConfig(g_productPaths.runtimeSettingsPath().c_str(), session_, trId.c_str(),
                                  status);
    // A failed re-read is the caller's failure, not a success.
    throwIfFailed(status);
    // Wait (at most 1000 x 5 ms) for the instance to report metadata again;
    // an error of the question ends the wait, and neither it nor the readiness
    // reached is reported.
    bool ready = zukron_isTrReady(session_, trId.c_str(), status);
    for (int sleeps = 0; !ready && status.code() >= 0 && sleeps < kReadinessPolls; ++sleeps) {
        zuapal_sleepNanos(kReadinessPollNanos);
        ready = zukron_isTrReady(session_, trId.c_str(), status);
    }
}

void zukronrpcHandler::updateTrFromConfig(const std::string& trId)
{
    zuerr::ScopedStatus status;
    std::lock_guard<std::mutex> lock(g_handlerLock);
    zukronjson_updateTrFromConfig(g_productPaths.runtimeSettingsPath().c_str(), session_, trId.c_str(),
                                  status);
    throwIfFailed(status);
}

int32_t zukronrpcHandler::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos)
{
    zuerr::ScopedStatus status;
    std::lock_guard<std::mutex> lock(g_handlerLock);
    // The signed values reach the engine bit for bit, read there as unsigned.
    int32_t result = zukron_clientAdjustTime(session_, uint64_t(trTimeNanos), uint64_t(tkTimeNanos), status);
    throwIfFailed(status);
    return result;
}

void zukronrpcHandler::persistConfig()
{
    zuerr::ScopedStatus status;
    std::lock_guard<std::mutex> lock(g_handlerLock);
    zukron_persistConfig(status);
    throwIfFailed(status);
}
