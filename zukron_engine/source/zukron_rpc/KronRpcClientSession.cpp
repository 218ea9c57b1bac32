/*
 * Runs each RPC operation as a closure over the client and turns whatever it throws into the
 * caller's status. The operations all go through call, which checks argument lengths, takes the
 * lock and hands the closure to callWithRetry. That repeats attempt, one opening plus one call,
 * until it succeeds or throws. Exceptions pass up through these layers and are mapped in one
 * place, the catch block of call, so the operations need no error handling of their own.
 */
#include "KronRpcClientSession.h"

#include <time.h>

#include <algorithm>
#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "rpcsocket.h"
#include "zuapal/sleep.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

namespace zukronrpc {

// Rethrows the exception in flight to sort it by type. Outside a catch block the bare throw would
// end the process through std::terminate.
void mapCurrentException(zuerr_Status* status, const char* file, uint32_t thriftLine)
{
    try {
        // Must come before the TException handler: thrift_zuerr is a TException too, and the
        // daemon's own code would otherwise be replaced by the general client failure code.
        throw;
    } catch (const thrift_zuerr& e) {
        if (setCode(status, e.code)) {
            setJson(status, e.json.c_str());
        }
    } catch (const apache::thrift::TException& e) {
        const zuerr_Location where{file, thriftLine, ZU_COMPONENT, "kRpcClientFailureCode"};
        zuerr::Details::fail(status, zuerr::kRpcClientFailureCode, where).str("std_exception_what", e.what());
    } catch (...) {
        zuerr::statusFromCaught(status, zuerr_Location{file, thriftLine + 1, ZU_COMPONENT, nullptr});
    }
}

int64_t monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so that the product is computed in 64 bits even
    // where time_t is narrower.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace zukronrpc

namespace {

// Where the operations' reports say they were made: fixed "line" values that
// callers see in the details, whatever the layout of this file. Each
// operation reports a Thrift failure at its own and anything else at the
// next (mapCurrentException).
constexpr uint32_t kLineGetKronAttrJson = 48;
// Each value also takes up its successor: here a Thrift failure reports 68 and anything else 69. A
// new operation needs two numbers that no other uses.
constexpr uint32_t kLineGetKronMetadataJson = 68;
constexpr uint32_t kLineGetTrAttrJson = 90;
constexpr uint32_t kLineGetTrMetadataJson = 111;
constexpr uint32_t kLineSetTrAttr = 131;
constexpr uint32_t kLineUpdateTrFromConfig = 149;
constexpr uint32_t kLinePersistConfig = 166;
constexpr uint32_t kLineAdjustTime = 182;

// Gives 0 for an empty list, so operations without string arguments never ask for the connection's
// own limit.
size_t longestArgument(std::initializer_list<std::pair<const char*, const std::string*>> arguments)
{
    size_t longest = 0;
    for (const auto& argument : arguments) {
        longest = std::max(longest, argument.second->size());
    }
    return longest;
}

// Throws when an argument is longer than limit, the longest string the
// service reads from this caller.
void refuseLongArguments(const char* method,
                         std::initializer_list<std::pair<const char*, const std::string*>> arguments,
                         int32_t limit)
{
    for (const auto& [name, value] : arguments) {
        // Sizes are bytes, not characters, and a string of exactly the limit passes.
        if (value->size() > size_t(limit)) {
            throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                     std::string("the argument ") + name + " of " + method + " is " +
                                         std::to_string(value->size()) +
                                         " bytes long; the service reads strings of at most " +
                                         std::to_string(limit) + " bytes");
        }
    }
}

// Openings that fail like this mean the daemon is not (yet) listening.
bool isRetryable(const TTransportException& e)
{
    switch (e.getType()) {
    case TTransportException::UNKNOWN:
    case TTransportException::NOT_OPEN:
    case TTransportException::END_OF_FILE:
        return true;
    default:
        return false;
    }
}

} // namespace

KronRpcClientSession::KronRpcClientSession(std::unique_ptr<KronRpcThriftClientBase> client,
                                           int64_t retryBudgetNanos, int64_t retryStepNanos)
    : client_(std::move(client)), retryBudgetNanos_(retryBudgetNanos), retryStepNanos_(retryStepNanos)
{}

KronRpcClientSession::~KronRpcClientSession() = default;

// Returns true once the call is done and false if another try is allowed. With last set it never
// returns false, which is what ends the loop in callWithRetry.
template <class Call>
bool KronRpcClientSession::attempt(Call& body, bool last)
{
    try {
        client_->openConnection();
    } catch (const TTransportException& e) {
        // Other exception types from the opening are not caught here at all and so end the call at
        // the first try.
        if (last || !isRetryable(e)) {
            throw;
        }
        return false;
    }
    try {
        body(*client_);
    } catch (const CallNotReadError&) {
        client_->closeConnection();
        if (last) {
            throw;
        }
        return false;
    } catch (...) {
        // The daemon may already have run the call, so repeating it could, for example, apply a
        // setTrAttr twice. The connection is closed and the failure goes to the caller.
        client_->closeConnection();
        throw;
    }
    client_->closeConnection();
    return true;
}

template <class Call>
void KronRpcClientSession::callWithRetry(Call& body)
{
    const int64_t start = zukronrpc::monotonicNanos();
    // The time is checked after the sleep, so an exhausted budget still leaves one final attempt.
    // With the default values, exact sleeps and openings that fail at once, the 50th sleep ends at
    // 5000000000 ns, above 4999999999, and attempt 51 is the last.
    for (bool last = false; !attempt(body, last);) {
        zuapal_sleepNanos(retryStepNanos_);
        last = zukronrpc::monotonicNanos() - start > retryBudgetNanos_;
    }
}

// The lock is held for the whole call, retries included, and released before a
// failure is mapped (the mapping may allocate and take its time).
template <class Call>
bool KronRpcClientSession::call(zuerr_Status* status, uint32_t thriftLine, const char* method,
                                Arguments arguments, Call&& body)
{
    // A status that already holds an error is left as it is and nothing is sent, so a caller can
    // chain operations and check once at the end.
    if (status->code < 0) {
        return false;
    }
    try {
        refuseLongArguments(method, arguments, zukronrpc::kStringLimit);
        // Whether the service reads this caller's strings as root's or as
        // another user's is known once connected; asked only when it matters.
        const bool mayBeTooLong = longestArgument(arguments) > size_t(zukronrpc::kUnprivilegedStringLimit);
        // Runs inside attempt after the opening, because stringLimit() depends on who holds the
        // connected socket. A refusal thrown here takes the path that closes the connection
        // without a retry.
        auto checkedBody = [&](KronRpcThriftClientBase& c) {
            if (mayBeTooLong) {
                refuseLongArguments(method, arguments, c.stringLimit());
            }
            body(c);
        };
        // The client holds a single connection, and opening a new one closes the old, so two
        // threads must not be in here together. Time spent waiting for the lock does not count
        // against the retry budget, which starts in callWithRetry.
        std::lock_guard<std::mutex> lock(callLock_);
        callWithRetry(checkedBody);
        return true;
    } catch (...) {
        zukronrpc::mapCurrentException(status, __FILE__, thriftLine);
        return false;
    }
}

void KronRpcClientSession::getKronAttrJson(const std::string& kronAttrName, std::string& answer,
                                           zuerr_Status* status)
{
    // The list holds pointers to the caller's strings, not copies. That is enough because call
    // returns only after the last attempt. The closure may run more than once, so it must not move
    // from what it captures.
    call(status, kLineGetKronAttrJson, "getKronAttrJson", {{"kronAttrName", &kronAttrName}},
         [&](KronRpcThriftClientBase& c) { c.getKronAttrJson(answer, kronAttrName); });
}

void KronRpcClientSession::getKronMetadataJson(std::string& answer, zuerr_Status* status)
{
    call(status, kLineGetKronMetadataJson, "getKronMetadataJson", {},
         [&](KronRpcThriftClientBase& c) { c.getKronMetadataJson(answer); });
}

void KronRpcClientSession::getTrAttrJson(const std::string& trId, const std::string& trAttrName,
                                         std::string& answer, zuerr_Status* status)
{
    call(status, kLineGetTrAttrJson, "getTrAttrJson", {{"trId", &trId}, {"trAttrName", &trAttrName}},
         [&](KronRpcThriftClientBase& c) { c.getTrAttrJson(answer, trId, trAttrName); });
}

void KronRpcClientSession::getTrMetadataJson(const std::string& trId, std::string& answer,
                                             zuerr_Status* status)
{
    call(status, kLineGetTrMetadataJson, "getTrMetadataJson", {{"trId", &trId}},
         [&](KronRpcThriftClientBase& c) { c.getTrMetadataJson(answer, trId); });
}

void KronRpcClientSession::setTrAttr(const std::string& trId, const std::string& trAttrName,
                                     const std::string& value, zuerr_Status* status)
{
    // Each name in the list appears in the refusal text, so a long third argument is reported as
    // "the argument value of setTrAttr".
    call(status, kLineSetTrAttr, "setTrAttr",
         {{"trId", &trId}, {"trAttrName", &trAttrName}, {"value", &value}},
         [&](KronRpcThriftClientBase& c) { c.setTrAttr(trId, trAttrName, value); });
}

void KronRpcClientSession::updateTrFromConfig(const std::string& trId, zuerr_Status* status)
{
    call(status, kLineUpdateTrFromConfig, "updateTrFromConfig", {{"trId", &trId}},
         [&](KronRpcThriftClientBase& c) { c.updateTrFromConfig(trId); });
}

void KronRpcClientSession::persistConfig(zuerr_Status* status)
{
    call(status, kLinePersistConfig, "persistConfig", {},
         [&](KronRpcThriftClientBase& c) { c.persistConfig(); });
}

int32_t KronRpcClientSession::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status)
{
    int32_t result = 0;
    bool ok = call(status, kLineAdjustTime, "adjustTime", {},
                   [&](KronRpcThriftClientBase& c) { result = c.adjustTime(trTimeNanos, tkTimeNanos); });
    // On failure the return value is the status code, including one that was already negative on
    // entry, in which case no call was made.
    return ok ? result : status->code;
}
