#include "ConnectionTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "zuapal/RateLimitedLog.h"

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

namespace zukronrpc {
namespace {

zuapal::RateLimitedLog g_idleLog(LOG_WARNING);
zuapal::RateLimitedLog g_unreadLog(LOG_WARNING);

struct Sending {
    std::atomic<bool>& flag;
    explicit Sending(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Sending() { flag = false; }
};

// Waits until the socket is ready for events or the time is up; a signal
// only makes the caller look again.
void waitFor(int fd, short events, int milliseconds)
{
    pollfd ready{fd, events, 0};
    if (::poll(&ready, 1, milliseconds) < 0 && errno != EINTR) {
        throw TTransportException(TTransportException::UNKNOWN, "poll()", errno);
    }
}

} // namespace

ConnectionTransport::ConnectionTransport(int fd, uid_t peerUid, const std::atomic<bool>& stopping, Now now)
    : fd_(fd), peerUid_(peerUid), stopping_(stopping), now_(now), requestDeadline_(now_() + kRequestDeadline)
{}

int ConnectionTransport::millisecondsUntil(Clock::time_point deadline) const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_());
    return left.count() > 0 ? int(left.count()) + 1 : 0;
}

void ConnectionTransport::flush()
{
    answering_ = false;
    answered_ = true;
    requestDeadline_ = now_() + kRequestDeadline;
    requestBytes_ = 0;
}

uint32_t ConnectionTransport::read(uint8_t* buffer, uint32_t length)
{
    for (;;) {
        if (stopping_) {
            throw TTransportException(TTransportException::INTERRUPTED, "the server is stopping");
        }
        const int wait = millisecondsUntil(requestDeadline_);
        if (wait == 0) {
            g_idleLog.report("RPC connection of uid %u closed: no complete request within %lld s.",
                             unsigned(peerUid_), static_cast<long long>(kRequestDeadline.count()));
            throw TTransportException(TTransportException::TIMED_OUT, "no complete request in time");
        }
        if (answered_) {
            // Right after an answer the peer has not had the time to send
            // more (or to close): wait first rather than read in vain.
            answered_ = false;
            waitFor(fd_.get(), POLLIN, wait);
            continue;
        }
        const ssize_t got = ::recv(fd_.get(), buffer, length, MSG_DONTWAIT);
        if (got >= 0) {
            requestBytes_ += uint64_t(got);
            if (requestLimit_ > 0 && requestBytes_ > requestLimit_) {
                throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                         "Exceeded size limit: a request of more than " +
                                             std::to_string(requestLimit_) + " bytes");
            }
            return uint32_t(got);
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
            // Also woken by a stop, which shuts the socket down for reading.
            waitFor(fd_.get(), POLLIN, wait);
            continue;
        case ECONNRESET:
            return 0; // the peer is gone: the end of the connection
        default:
            throw TTransportException(TTransportException::UNKNOWN, "recv()", errno);
        }
    }
}

void ConnectionTransport::write(const uint8_t* buffer, uint32_t length)
{
    if (timedOut_) {
        // What the library still flushes after a time-out goes nowhere.
        throw TTransportException(TTransportException::TIMED_OUT, "answer not read in time");
    }
    Sending sending(sending_);
    if (!answering_) {
        answering_ = true;
        answerDeadline_ = now_() + kAnswerDeadline;
    }
    while (length > 0) {
        const int wait = millisecondsUntil(answerDeadline_);
        if (wait == 0) {
            answerNotRead();
        }
        const ssize_t sent = ::send(fd_.get(), buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            buffer += sent;
            length -= uint32_t(sent);
            continue;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
            // The socket's buffer is full: room comes as the peer reads (or
            // a stop shuts the socket down, which ends the wait as well). A
            // stop that began before this answer was being sent shut only the
            // reading side (the call was inside the handler then), so it is
            // looked at here: once stopping, the server waits for no peer.
            // The stop sets its flag before it looks whether an answer is
            // being sent, and sending is marked before this look, so one of
            // the two always sees the other.
            if (stopping_) {
                throw TTransportException(TTransportException::INTERRUPTED, "the server is stopping");
            }
            waitFor(fd_.get(), POLLOUT, wait);
            continue;
        case EPIPE:
        case ECONNRESET:
            throw TTransportException(TTransportException::END_OF_FILE, "send()", errno);
        default:
            throw TTransportException(TTransportException::UNKNOWN, "send()", errno);
        }
    }
}

void ConnectionTransport::answerNotRead()
{
    timedOut_ = true;
    g_unreadLog.report("RPC connection of uid %u closed: its answer was not read within %lld s.",
                       unsigned(peerUid_), static_cast<long long>(kAnswerDeadline.count()));
    throw TTransportException(TTransportException::TIMED_OUT, "answer not read in time");
}

} // namespace zukronrpc
