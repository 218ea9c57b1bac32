/*
 * Moves the bytes of a call and its answer over a blocking socket, turning errno values into
 * exceptions. write returns only once the kernel has taken the whole buffer, while read returns
 * what one recv gives. received_ grows with each read and decides whether a reset means an unread
 * call or a plain end.
 */
#include "ClientTransport.h"

#include <sys/socket.h>

#include <cerrno>

#include <thrift/transport/TTransportException.h>

#include "KronRpcThriftClient.h"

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
            received_ += uint64_t(got);
            return uint32_t(got);
        }
        switch (errno) {
        case EINTR:
            continue;
        case ECONNRESET:
            // The text a plain end gives (the library's readAll), so that a
            // call that still fails when the retries are over reads as before.
            if (received_ == 0) {
                throw CallNotReadError(TTransportException::END_OF_FILE, "No more data to read.");
            }
            // Part of an answer has come, so the call no longer counts as unread; the library's
            // readAll turns this 0 into its end-of-file error.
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
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the whole
        // application.
        const ssize_t sent = ::send(fd_.get(), buffer, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            buffer += sent;
            // A short send moves both on: with 60 of 100 bytes sent, the next turn offers the last
            // 40.
            length -= uint32_t(sent);
            continue;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EPIPE:
        case ECONNRESET:
            // The rest of the call never reached the peer.
            throw CallNotReadError(TTransportException::NOT_OPEN, "write() send()", errno);
        case ENOTCONN:
            throw TTransportException(TTransportException::NOT_OPEN, "write() send()", errno);
        default:
            throw TTransportException(TTransportException::UNKNOWN, "write() send()", errno);
        }
    }
}

} // namespace zukronrpc
