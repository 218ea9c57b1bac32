#include "ConnectionTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>

#include <cerrno>

#include <thrift/transport/TTransportException.h>

#include "EventLog.h"

using apache::thrift::transport::TTransportException;

namespace zukronrpc {
namespace {

EventLog g_idleLog(LOG_WARNING);
EventLog g_unreadLog(LOG_WARNING);

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) + 1 : 0;
}

struct Sending {
    std::atomic<bool>& flag;
    explicit Sending(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Sending() { flag = false; }
};

} // namespace

ConnectionTransport::ConnectionTransport(std::shared_ptr<apache::thrift::transport::TSocket> socket,
                                         uid_t peerUid)
    : socket_(std::move(socket)), fd_(socket_->getSocketFD()), peerUid_(peerUid),
      requestDeadline_(Clock::now() + kRequestDeadline) {
    // Sends wait (up to the answer's deadline); they never fail at once.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
}

void ConnectionTransport::flush() {
    answering_ = false;
    requestDeadline_ = Clock::now() + kRequestDeadline;
}

uint32_t ConnectionTransport::read(uint8_t* buffer, uint32_t length) {
    for (;;) {
        const int wait = millisecondsUntil(requestDeadline_);
        if (wait == 0) {
            g_idleLog.report("RPC connection of uid %u closed: no complete request within %lld s.",
                             unsigned(peerUid_), static_cast<long long>(kRequestDeadline.count()));
            throw TTransportException(TTransportException::TIMED_OUT, "no complete request in time");
        }
        pollfd ready{fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, wait);
        if (n < 0 && errno != EINTR) {
            throw TTransportException(TTransportException::UNKNOWN, "poll()", errno);
        }
        if (n <= 0) {
            continue;
        }
        const ssize_t got = ::recv(fd_, buffer, length, 0);
        if (got >= 0) {
            return uint32_t(got);
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        if (errno == ECONNRESET) {
            return 0; // the peer is gone: the end of the connection
        }
        throw TTransportException(TTransportException::UNKNOWN, "recv()", errno);
    }
}

void ConnectionTransport::write(const uint8_t* buffer, uint32_t length) {
    if (timedOut_) {
        // What the library still flushes after a time-out goes nowhere.
        throw TTransportException(TTransportException::TIMED_OUT, "answer not read in time");
    }
    Sending sending(sending_);
    if (!answering_) {
        answering_ = true;
        answerDeadline_ = Clock::now() + kAnswerDeadline;
    }
    while (length > 0) {
        const int wait = millisecondsUntil(answerDeadline_);
        if (wait == 0) {
            answerNotRead();
        }
        const timeval timeout{wait / 1000, (wait % 1000) * 1000};
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
            throw TTransportException(TTransportException::UNKNOWN, "setsockopt()", errno);
        }
        const ssize_t sent = ::send(fd_, buffer, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            buffer += sent;
            length -= uint32_t(sent);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            answerNotRead();
        }
        throw TTransportException(TTransportException::NOT_OPEN, "send()", errno);
    }
}

void ConnectionTransport::answerNotRead() {
    timedOut_ = true;
    g_unreadLog.report("RPC connection of uid %u closed: its answer was not read within %lld s.",
                       unsigned(peerUid_), static_cast<long long>(kAnswerDeadline.count()));
    throw TTransportException(TTransportException::TIMED_OUT, "answer not read in time");
}

} // namespace zukronrpc
