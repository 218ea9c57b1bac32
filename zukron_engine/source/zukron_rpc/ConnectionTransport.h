// One accepted connection as the transport under its buffers. Every local user
// may connect, so no peer may hold a connection thread by its pace:
// - a request must be complete within kRequestDeadline of the connection's
//   start or of the previous answer (a deadline per request, not per read, so
//   a peer trickling one byte at a time is closed too);
// - an answer must be taken by the peer within kAnswerDeadline of its first
//   byte, however it is split into writes and however the kernel moves it:
//   each piece is sent without blocking and the wait for room in the socket
//   is bounded by what is left of the answer's time (a blocking send with a
//   send time-out would wait afresh for every piece the kernel takes).
// Either ends the connection quietly for the connection loop (a time-out) and
// is logged. A connection may also be given a bound on the bytes of one
// request (what is read from the socket between two answers): a peer who is
// not trusted could otherwise send one request without end, field after
// unknown field, each skipped as it arrives, and keep a connection thread
// parsing at the speed he sends for the whole deadline. Past the bound the
// read fails with a protocol error (SIZE_LIMIT), which ends the connection
// as a request that cannot be read.
// Once the server is stopping, no more of a request is read: a stop ends
// every connection before its next request, also one whose requests are
// already queued in the socket (a socket shut down for reading still delivers
// what it holds); and an answer is sent only as far as the socket takes it
// without waiting: a stopping server waits for no peer to read.
// The socket is closed only when this object goes, never by close(): the
// server shuts down the sockets of open connections at a stop, and a number
// closed early could meanwhile belong to another descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <thrift/transport/TVirtualTransport.h>

#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

constexpr std::chrono::seconds kRequestDeadline{5};
constexpr std::chrono::seconds kAnswerDeadline{5};

class ConnectionTransport : public apache::thrift::transport::TVirtualTransport<ConnectionTransport> {
public:
    using Clock = std::chrono::steady_clock;
    // The time the deadlines are measured in; a test may pass a clock of its own.
    using Now = Clock::time_point (*)();

    // Owns fd, a connected socket. stopping is the server's flag, which
    // outlives the connection.
    ConnectionTransport(int fd, uid_t peerUid, const std::atomic<bool>& stopping, Now now = &Clock::now);

    bool isOpen() const override { return open_; }
    bool peek() override { return open_; }
    void open() override {}
    void close() override { open_ = false; }
    // The end of an answer: the next request's deadline starts.
    void flush() override;
    // The server made the request wait this long before it read it: that
    // time is not the peer's.
    void extendRequestDeadline(Clock::duration wait) { requestDeadline_ += wait; }
    // From now on at most bytes are read for one request (none: no bound).
    void limitRequestBytes(uint32_t bytes) { requestLimit_ = bytes; }

    // Throws TTransportException INTERRUPTED once the server is stopping,
    // TIMED_OUT at the request's deadline, TProtocolException SIZE_LIMIT
    // once the request has more bytes than its bound; 0 at the end of the
    // connection.
    uint32_t read(uint8_t* buffer, uint32_t length);
    // Throws TIMED_OUT at the answer's deadline, END_OF_FILE when the peer
    // has gone, INTERRUPTED when the server is stopping and the socket has no
    // room for the rest.
    void write(const uint8_t* buffer, uint32_t length);

    int fd() const { return fd_.get(); }
    // An answer is being sent (a stop then shuts the socket down both ways).
    bool sending() const { return sending_.load(); }

private:
    [[noreturn]] void answerNotRead();
    // Milliseconds until the deadline, rounded up; 0 once it has passed.
    int millisecondsUntil(Clock::time_point deadline) const;

    zuapal::FileDescriptor fd_;
    const uid_t peerUid_;
    const std::atomic<bool>& stopping_;
    const Now now_;
    bool open_ = true;
    Clock::time_point requestDeadline_;
    bool answering_ = false;
    bool answered_ = false;     // nothing has been read since the last answer
    uint32_t requestLimit_ = 0; // 0: no bound
    uint64_t requestBytes_ = 0; // read since the last answer
    Clock::time_point answerDeadline_{};
    bool timedOut_ = false;
    std::atomic<bool> sending_{false};
};

} // namespace zukronrpc
