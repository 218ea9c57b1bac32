#include "KronRpcClientSession.h"

#include <time.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <thrift/transport/TTransportException.h>

#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"

using apache::thrift::transport::TTransportException;

namespace zukronrpc {

void mapCurrentException(zuerr_Status* status, const char* file, uint32_t thriftLine) {
    auto fail = [&](int32_t code, uint32_t line, const char* name, const char* what) {
        zuerr::Details details =
            zuerr::Details::fail(status, code, zuerr_Location{file, line, ZU_COMPONENT, name});
        if (what != nullptr) {
            details.str("std_exception_what", what);
        }
    };
    const uint32_t otherLine = thriftLine + 1;
    try {
        throw;
    } catch (const thrift_zuerr& e) {
        if (setCode(status, e.code)) {
            setJson(status, e.json.c_str());
        }
    } catch (const apache::thrift::TException& e) {
        fail(zuerr::kRpcClientFailureCode, thriftLine, "kRpcClientFailureCode", e.what());
    } catch (zuerr::ExceptionBase& e) {
        moveMergeStatus(status, &e.status, nullptr);
    } catch (const std::logic_error& e) {
        fail(zuerr::kInvalidParameter, otherLine, "zuapalerr_invalidParameter", e.what());
    } catch (const std::bad_cast& e) {
        fail(zuerr::kDynamicCastFailed, otherLine, "zuapalerr_dynamicCastFailed", e.what());
    } catch (const std::bad_alloc& e) {
        fail(zuerr::kMemoryFull, otherLine, "zuapalerr_memoryFull", e.what());
    } catch (const std::exception& e) {
        fail(zuerr::kOsFault, otherLine, "zuapalerr_osFault", e.what());
    } catch (...) {
        fail(zuerr::kOsFault, otherLine, "zuapalerr_osFault", nullptr);
    }
}

int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepNanos(int64_t nanos) {
    timespec wait{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    timespec rest{};
    while (nanosleep(&wait, &rest) != 0 && errno == EINTR) {
        wait = rest;
    }
}

} // namespace zukronrpc

namespace {

// Openings that fail like this mean the daemon is not (yet) listening.
bool isRetryable(const TTransportException& e) {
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

KronRpcClientSession::KronRpcClientSession(KronRpcThriftClientBase* client,
                                           int64_t retryBudgetNanos, int64_t retryStepNanos)
    : client_(client), retryBudgetNanos_(retryBudgetNanos), retryStepNanos_(retryStepNanos) {}

KronRpcClientSession::~KronRpcClientSession() = default;

void KronRpcClientSession::connectWithRetry() {
    const int64_t start = zukronrpc::monotonicNanos();
    for (;;) {
        try {
            client_->openConnection();
            return;
        } catch (const TTransportException& e) {
            if (!isRetryable(e)) {
                throw;
            }
        }
        zukronrpc::sleepNanos(retryStepNanos_);
        if (zukronrpc::monotonicNanos() - start > retryBudgetNanos_) {
            break;
        }
    }
    client_->openConnection();
}

// The lock is held for the whole call, retries included, and released before a
// failure is mapped (the mapping may allocate and take its time).
template <class Call>
bool KronRpcClientSession::call(zuerr_Status* status, uint32_t thriftLine, Call&& body) {
    if (status->code < 0) {
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(callLock_);
        connectWithRetry();
        try {
            body(*client_);
        } catch (...) {
            client_->closeConnection();
            throw;
        }
        client_->closeConnection();
        return true;
    } catch (...) {
        zukronrpc::mapCurrentException(status, __FILE__, thriftLine);
        return false;
    }
}

void KronRpcClientSession::getKronAttrJson(const std::string& kronAttrName, std::string& answer,
                                           zuerr_Status* status) {
    call(status, 48, [&](KronRpcThriftClientBase& c) { c.getKronAttrJson(answer, kronAttrName); });
}

void KronRpcClientSession::getKronMetadataJson(std::string& answer, zuerr_Status* status) {
    call(status, 68, [&](KronRpcThriftClientBase& c) { c.getKronMetadataJson(answer); });
}

void KronRpcClientSession::getTrAttrJson(const std::string& trId, const std::string& trAttrName,
                                         std::string& answer, zuerr_Status* status) {
    call(status, 90,
         [&](KronRpcThriftClientBase& c) { c.getTrAttrJson(answer, trId, trAttrName); });
}

void KronRpcClientSession::getTrMetadataJson(const std::string& trId, std::string& answer,
                                             zuerr_Status* status) {
    call(status, 111, [&](KronRpcThriftClientBase& c) { c.getTrMetadataJson(answer, trId); });
}

void KronRpcClientSession::setTrAttr(const std::string& trId, const std::string& trAttrName,
                                     const std::string& value, zuerr_Status* status) {
    call(status, 131,
         [&](KronRpcThriftClientBase& c) { c.setTrAttr(trId, trAttrName, value); });
}

void KronRpcClientSession::updateTrFromConfig(const std::string& trId, zuerr_Status* status) {
    call(status, 149, [&](KronRpcThriftClientBase& c) { c.updateTrFromConfig(trId); });
}

void KronRpcClientSession::persistConfig(zuerr_Status* status) {
    call(status, 166, [&](KronRpcThriftClientBase& c) { c.persistConfig(); });
}

int32_t KronRpcClientSession::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos,
                                         zuerr_Status* status) {
    int32_t result = 0;
    bool ok = call(status, 182, [&](KronRpcThriftClientBase& c) {
        result = c.adjustTime(trTimeNanos, tkTimeNanos);
    });
    return ok ? result : status->code;
}
