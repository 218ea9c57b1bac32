/*
 * Builds a listening Unix stream socket and takes waiting connections off it without blocking. A
 * local owner holds the descriptor until every step has succeeded, so a throw midway closes it;
 * listen() then passes it to hold(). acceptOne() needs that to have happened first.
 */
#include "Listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <thrift/transport/TTransportException.h>

using apache::thrift::transport::TTransportException;

namespace zukronrpc {

Listener::Listener(std::string path) : path_(std::move(path)) {}

Listener::~Listener() = default;

void Listener::listen() { hold(listeningSocket(path_)); }

int listeningSocket(const std::string& path, mode_t fileMode)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly passes: the length given to bind() marks its end, not a
    // NUL.
    if (path.size() > sizeof(address.sun_path)) {
        throw TTransportException(TTransportException::NOT_OPEN, "Unix Domain socket path too long");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    zuapal::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Could not create server socket.", errno);
    }
    if (fileMode != 0 && ::fchmod(fd.get(), fileMode) != 0) {
        throw TTransportException(TTransportException::NOT_OPEN, "Could not set the socket's mode", errno);
    }
    // Counts only the bytes in use, since trailing zeros would become part of an abstract name: a
    // 10-byte path gives 2 + 10 = 12.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw TTransportException(TTransportException::NOT_OPEN, "Could not bind", errno);
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        throw TTransportException(TTransportException::NOT_OPEN, "Could not listen", errno);
    }
    return fd.release();
}

int Listener::acceptOne()
{
    for (;;) {
        // On Linux the accepted descriptor does not inherit the listener's SOCK_NONBLOCK, so it
        // blocks.
        const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        switch (errno) {
        case EAGAIN:
            return -1;
        case EINTR:
        case ECONNABORTED: // the peer gave up while it waited: the next one
            continue;
        default:
            throw std::system_error(errno, std::generic_category(), "accept()");
        }
    }
}

} // namespace zukronrpc
