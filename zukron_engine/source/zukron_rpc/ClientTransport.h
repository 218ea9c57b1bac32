// The client's transport on its connected descriptor, in place of the Thrift
// library's socket, which reports every failed send or receive (a broken pipe
// when the server has closed a refused connection, for instance) through the
// library's process-wide output before it throws. That output belongs to the
// application linking the client, by default its standard error; the client
// must not write there. Here failures are only thrown, with the types and
// texts the library's socket throws them with, so the session maps and
// retries them alike; the bytes on the wire are the same. Buffering is left to
// the buffered transport the client puts on top of it.
//
// It also tells the session when the daemon ended the connection with the call
// unread (CallNotReadError, KronRpcThriftClient.h), which on a Unix stream
// socket the kernel shows reliably: a peer that closes while bytes it was sent
// still wait unread leaves this side ECONNRESET on its next receive (once what
// the peer did send has been read), and a peer that has shut down or closed
// before the call was wholly sent fails the send with EPIPE. A peer that read
// the whole call and then closed, answered or not, leaves a plain end of the
// connection (0). The client sends one call per connection, so bytes left
// unread mean the call was not wholly read, and the daemon runs a call only
// once it has read all of it.
#pragma once

#include <cstdint>

#include <thrift/transport/TVirtualTransport.h>

#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

class ClientTransport : public apache::thrift::transport::TVirtualTransport<ClientTransport> {
public:
    // Owns fd, a connected blocking stream socket.
    explicit ClientTransport(int fd) : fd_(fd) {}

    bool isOpen() const override { return fd_.valid(); }
    void open() override {}
    void close() override { fd_.reset(); }

    // 0 at the end of the connection (also when the peer reset it after it
    // sent something); CallNotReadError when the peer closed with the call
    // unread before it sent anything; TTransportException NOT_OPEN once
    // closed, UNKNOWN for other failures.
    uint32_t read(uint8_t* buffer, uint32_t length);
    // All of it; CallNotReadError when the peer has gone or will read no
    // more, TTransportException for other failures.
    void write(const uint8_t* buffer, uint32_t length);

private:
    zuapal::FileDescriptor fd_;
    // Bytes of the answer received so far.
    uint64_t received_ = 0;
};

} // namespace zukronrpc
