// The client's transport on its connected descriptor, in place of the Thrift
// library's socket, which reports every failed send or receive (a broken pipe
// when the server has closed a refused connection, for instance) through the
// library's process-wide output before it throws. That output belongs to the
// application linking the client, by default its standard error; the client
// must not write there. Here failures are only thrown, with the types and
// texts the library's socket throws them with, so the session maps and
// retries them alike; the bytes on the wire are the same. Buffering is left to
// the buffered transport the client puts on top of it.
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

    // 0 at the end of the connection (also when the peer reset it);
    // TTransportException NOT_OPEN once closed, UNKNOWN for other failures.
    uint32_t read(uint8_t* buffer, uint32_t length);
    // All of it; TTransportException NOT_OPEN when the peer has gone.
    void write(const uint8_t* buffer, uint32_t length);

private:
    zuapal::FileDescriptor fd_;
};

} // namespace zukronrpc
