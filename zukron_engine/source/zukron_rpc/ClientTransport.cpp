#include "ClientTransport.h"

#include <sys/socket.h>

#include <cerrno>

#include <thrift/transport/TTransportException.h>

using apache::thrift::transport::TTransportException;

namespace zukronrpc {

uint32_t ClientTransport::read(uint8_t* buffer, uint32_t length)
{
    if (!fd_.valid()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Called read on non-open socket");
    }
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer, length, 0);
        if (got >= 0) {
            return uint32_t(got);
        }
        switch (errno) {
        case EINTR:
            continue;
        case ECONNRESET:
            return 0;
        case ENOTCONN:
            throw TTransportException(TTransportException::NOT_OPEN, "ENOTCONN");
        default:
            throw TTransportException(TTransportException::UNKNOWN, "Unknown", errno);
        }
    }
}

void ClientTransport::write(const uint8_t* buffer, uint32_t length)
{
    if (!fd_.valid()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Called write on non-open socket");
    }
    while (length > 0) {
        const ssize_t sent = ::send(fd_.get(), buffer, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            buffer += sent;
            length -= uint32_t(sent);
            continue;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            throw TTransportException(TTransportException::NOT_OPEN, "write() send()", errno);
        default:
            throw TTransportException(TTransportException::UNKNOWN, "write() send()", errno);
        }
    }
}

} // namespace zukronrpc
