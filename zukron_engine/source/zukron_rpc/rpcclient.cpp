#include "zukron/zukron_rpc.h"

#include <memory>
#include <mutex>
#include <string>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "debugprint.h"
#include "product_paths/ProductPaths.h"
#include "rpcsocket.h"
#include "zuapal/CallersBlock.h"
#include "zuerr/details.h"
#include "zuerr/status.h"

namespace {

// The process's one session, created by the first call (or installed by a test
// hook) and deleted when the library is unloaded; guarded by g_sessionLock,
// which is held only to look the session up, create it or swap it, never
// during a call.
std::unique_ptr<KronRpcClientSessionBase> g_kronRpcClientSession;
std::mutex g_sessionLock;

constexpr uint32_t kSessionCreationLine = 38;
constexpr uint32_t kGetMockSessionLine = 341;
constexpr uint32_t kReleaseMockSessionLine = 350;
constexpr const char kSessionAssertion[] = "ASSERT(g_kronRpcClientSession.get() != NULL)";

KronRpcClientSessionBase* getClientSession(zuerr_Status* status)
{
    if (status->code < 0) {
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_kronRpcClientSession) {
            return g_kronRpcClientSession.get();
        }
        // The session owns the client it is built with. The private
        // entrance's folder is looked up now, as the product is installed
        // when the process first calls, rather than when it loaded the
        // library.
        g_kronRpcClientSession = std::make_unique<KronRpcClientSession>(std::make_unique<KronRpcThriftClient>(
            zukronrpc::socketPath(), zukronrpc::entrancePath(ProductPaths(false).runStateDir())));
        return g_kronRpcClientSession.get();
    } catch (...) {
        zukronrpc::mapCurrentException(status, __FILE__, kSessionCreationLine);
        return nullptr;
    }
}

// A null text argument is outside the contract; it is refused in the status
// rather than thrown out of a C export (and the reallocator and buffer pointer
// are needed as well).
bool argumentsPresent(zuerr_Status* status, std::initializer_list<const void*> arguments,
                      const char* function)
{
    for (const void* argument : arguments) {
        if (argument != nullptr) {
            continue;
        }
        zuerr::Details::fail(status, zuerr::kInvalidParameter, ZU_HERE("zuapalerr_invalidParameter"))
            .object("zukron_rpc_debug")
            .str("message", "A required argument is null.")
            .str("function", function)
            .leave();
        return false;
    }
    return true;
}

// Hands the answer over through the caller's reallocator (zuapal/CallersBlock.h).
void deliver(const std::string& answer, ReallocFn reallocator, char** buffer, zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    if (!zuapal::handTextOver(answer.data(), answer.size(), reallocator, buffer)) {
        setCode(status, zuerr::kMemoryFull);
    }
}

// The body of every export: the session, the copies of the text arguments and
// the answer are made here; what little can throw (copying the arguments) is
// mapped like a failure of the session's creation.
template <class Body>
void run(zuerr_Status* status, Body&& body)
{
    try {
        KronRpcClientSessionBase* session = getClientSession(status);
        if (session == nullptr) {
            return;
        }
        body(*session);
    } catch (...) {
        zukronrpc::mapCurrentException(status, __FILE__, kSessionCreationLine);
    }
}

} // namespace

ZU_EXPORT_C int32_t zukronrpcc_getApiVersion(void) { return 1; }

ZU_EXPORT_C void zukronrpcc_getKronAttrJson(const char* kronAttrName, ReallocFn reallocator, char** buffer,
                                            zuerr_Status* status)
{
    if (status->code < 0 || !argumentsPresent(status, {kronAttrName, (const void*)reallocator, buffer},
                                              "zukronrpcc_getKronAttrJson")) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) {
        std::string answer;
        session.getKronAttrJson(kronAttrName, answer, status);
        deliver(answer, reallocator, buffer, status);
    });
}

ZU_EXPORT_C void zukronrpcc_getKronMetadataJson(ReallocFn reallocator, char** buffer, zuerr_Status* status)
{
    if (status->code < 0 ||
        !argumentsPresent(status, {(const void*)reallocator, buffer}, "zukronrpcc_getKronMetadataJson")) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) {
        std::string answer;
        session.getKronMetadataJson(answer, status);
        deliver(answer, reallocator, buffer, status);
    });
}

ZU_EXPORT_C void zukronrpcc_getTrAttrJson(const char* trId, const char* trAttrName, ReallocFn reallocator,
                                          char** buffer, zuerr_Status* status)
{
    if (status->code < 0 || !argumentsPresent(status, {trId, trAttrName, (const void*)reallocator, buffer},
                                              "zukronrpcc_getTrAttrJson")) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) {
        std::string answer;
        session.getTrAttrJson(trId, trAttrName, answer, status);
        deliver(answer, reallocator, buffer, status);
    });
}

ZU_EXPORT_C void zukronrpcc_getTrMetadataJson(const char* trId, ReallocFn reallocator, char** buffer,
                                              zuerr_Status* status)
{
    if (status->code < 0 ||
        !argumentsPresent(status, {trId, (const void*)reallocator, buffer}, "zukronrpcc_getTrMetadataJson")) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) {
        std::string answer;
        session.getTrMetadataJson(trId, answer, status);
        deliver(answer, reallocator, buffer, status);
    });
}

ZU_EXPORT_C void zukronrpcc_setTrAttr(const char* trId, const char* trAttrName, const char* value,
                                      zuerr_Status* status)
{
    if (status->code < 0 || !argumentsPresent(status, {trId, trAttrName, value}, "zukronrpcc_setTrAttr")) {
        return;
    }
    run(status,
        [&](KronRpcClientSessionBase& session) { session.setTrAttr(trId, trAttrName, value, status); });
}

ZU_EXPORT_C void zukronrpcc_updateTrFromConfig(const char* trId, zuerr_Status* status)
{
    if (status->code < 0 || !argumentsPresent(status, {trId}, "zukronrpcc_updateTrFromConfig")) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) { session.updateTrFromConfig(trId, status); });
}

ZU_EXPORT_C void zukronrpcc_persistConfig(zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    run(status, [&](KronRpcClientSessionBase& session) { session.persistConfig(status); });
}

ZU_EXPORT_C int32_t zukronrpcc_adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status)
{
    if (status->code < 0) {
        return status->code;
    }
    int32_t result = 0;
    run(status, [&](KronRpcClientSessionBase& session) {
        result = session.adjustTime(trTimeNanos, tkTimeNanos, status);
    });
    return status->code < 0 ? status->code : result;
}

ZU_EXPORT_C void zukronrpcc_test_setMockSession(KronRpcClientSessionBase* session)
{
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_kronRpcClientSession.reset(session);
}

ZU_EXPORT_C KronRpcClientSessionBase* zukronrpcc_test_getMockSession(void)
{
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_kronRpcClientSession) {
            return g_kronRpcClientSession.get();
        }
    }
    zukronrpc::debug::assertionFailed(__FILE__, kGetMockSessionLine, kSessionAssertion);
}

ZU_EXPORT_C KronRpcClientSessionBase* zukronrpcc_test_releaseMockSession(void)
{
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_kronRpcClientSession) {
            return g_kronRpcClientSession.release();
        }
    }
    zukronrpc::debug::assertionFailed(__FILE__, kReleaseMockSessionLine, kSessionAssertion);
}
