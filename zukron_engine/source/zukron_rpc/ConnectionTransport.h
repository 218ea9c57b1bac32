// One accepted connection as the transport under its buffers. Every local user
// may connect, so no peer may hold a connection thread by its pace:
// - a request must be complete within kRequestDeadline of the connection's
//   start or of the previous answer (a deadline per request, not per read, so
//   a peer trickling one byte at a time is closed too);
// - an answer must be taken by the peer within kAnswerDeadline (the socket's
//   send time-out is set to what is left of it before every send).
// Either ends the connection quietly for the library (a time-out) and is
// logged. The socket (the library's, as accepted) is closed only when this
// object goes, never by close(): the server shuts down the sockets of open
// connections at a stop, and a number closed early could meanwhile belong to
// another descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

namespace zukronrpc {

constexpr std::chrono::seconds kRequestDeadline{5};
constexpr std::chrono::seconds kAnswerDeadline{5};

class ConnectionTransport
    : public apache::thrift::transport::TVirtualTransport<ConnectionTransport> {
public:
    ConnectionTransport(std::shared_ptr<apache::thrift::transport::TSocket> socket, uid_t peerUid);

    bool isOpen() const override { return open_; }
    bool peek() override { return open_; }
    void open() override {}
    void close() override { open_ = false; }
    // The end of an answer: the next request's deadline starts.
    void flush() override;

    uint32_t read(uint8_t* buffer, uint32_t length);
    void write(const uint8_t* buffer, uint32_t length);

    int fd() const { return fd_; }
    // An answer is being sent (a stop then shuts the socket down both ways).
    bool sending() const { return sending_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    [[noreturn]] void answerNotRead();

    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    const int fd_;
    const uid_t peerUid_;
    bool open_ = true;
    Clock::time_point requestDeadline_;
    bool answering_ = false;
    Clock::time_point answerDeadline_{};
    bool timedOut_ = false;
    std::atomic<bool> sending_{false};
};

} // namespace zukronrpc
