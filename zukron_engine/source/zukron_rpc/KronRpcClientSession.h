// The process's RPC client session: one call at a time (the call lock), a new
// connection per call, about five seconds of retries while the daemon cannot be
// reached, and every failure mapped into the caller's status.
//
// "Cannot be reached" includes a daemon that ends the connection with the call
// unread (CallNotReadError): while the service is down its name stays held and
// every connection is closed at once, so a call made during a restart would
// otherwise fail at once instead of waiting for the service to come back. A
// call that the daemon may have run (its connection ended after the daemon
// read the call, with or without a part of the answer) is never made again.
//
// A call with a string argument longer than the service reads from this
// caller (kStringLimit, or kUnprivilegedStringLimit for a caller that is
// neither root nor the service's user; rpcsocket.h) is refused before it is
// sent, with a Thrift protocol exception (SIZE_LIMIT) naming the argument:
// the service would close such a connection unread, and the call would be
// made again for the whole budget only to fail then with a broken pipe.
// Beyond the general limit nothing is opened; the other limit is known once
// the connection is open, which then ends with nothing sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "KronRpcThriftClient.h"
#include "zukron/zukron_rpc_session.h"

class KronRpcClientSession : public KronRpcClientSessionBase {
public:
    // A failed opening, or a call closed unread, is tried again every step
    // while no more than the budget has passed since the call began
    // (monotonic clock), then once more.
    static constexpr int64_t kRetryBudgetNanos = 4999999999;
    static constexpr int64_t kRetryStepNanos = 100000000;

    explicit KronRpcClientSession(std::unique_ptr<KronRpcThriftClientBase> client,
                                  int64_t retryBudgetNanos = kRetryBudgetNanos,
                                  int64_t retryStepNanos = kRetryStepNanos);
    ~KronRpcClientSession() override;
    KronRpcClientSession(const KronRpcClientSession&) = delete;
    KronRpcClientSession& operator=(const KronRpcClientSession&) = delete;

    void getKronAttrJson(const std::string& kronAttrName, std::string& answer, zuerr_Status* status) override;
    void getKronMetadataJson(std::string& answer, zuerr_Status* status) override;
    void getTrAttrJson(const std::string& trId, const std::string& trAttrName, std::string& answer,
                       zuerr_Status* status) override;
    void getTrMetadataJson(const std::string& trId, std::string& answer, zuerr_Status* status) override;
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value,
                   zuerr_Status* status) override;
    void updateTrFromConfig(const std::string& trId, zuerr_Status* status) override;
    void persistConfig(zuerr_Status* status) override;
    int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status) override;

private:
    // A method's string arguments by name, checked against the limit.
    using Arguments = std::initializer_list<std::pair<const char*, const std::string*>>;

    template <class Call>
    bool call(zuerr_Status* status, uint32_t thriftLine, const char* method, Arguments arguments,
              Call&& body);
    template <class Call>
    void callWithRetry(Call& body);
    // One opening and call; false when it may be made again (the opening found
    // no daemon, or the daemon closed the connection with the call unread),
    // which the last attempt throws instead.
    template <class Call>
    bool attempt(Call& body, bool last);

    std::mutex callLock_;
    std::unique_ptr<KronRpcThriftClientBase> client_;
    int64_t retryBudgetNanos_;
    int64_t retryStepNanos_;
};

namespace zukronrpc {

// Inside a catch block: maps the exception being handled into status. A
// thrift_zuerr gives the daemon's code and details; any other Thrift exception
// -52024 at thriftLine; the rest as the client libraries' exports map what
// they catch (zuerr::statusFromCaught), at thriftLine + 1. The what() text
// goes along as "std_exception_what" for standard and Thrift exceptions.
void mapCurrentException(zuerr_Status* status, const char* file, uint32_t thriftLine);

int64_t monotonicNanos();

} // namespace zukronrpc
