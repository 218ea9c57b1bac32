#include "rpcsocket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "BoundedProtocol.h"
#include "zuapal/FileDescriptor.h"

using apache::thrift::transport::TTransportException;

namespace zukronrpc {
namespace {

// The longest a connect() waits for room in the listener's backlog, also
// when signals interrupt it and it starts over.
constexpr std::chrono::milliseconds kConnectTimeout{1000};

bool setSendTimeout(int fd, const timeval& limit)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

// What is left until deadline, at least a millisecond (a zero time-out would
// mean none).
timeval timeLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::microseconds(1000));
    return timeval{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
}

} // namespace

const std::string& socketPath()
{
    static const std::string path = [] {
        std::string p(sizeof(sockaddr_un::sun_path), '\0');
        // Byte 0 stays zero, which makes the name abstract on Linux; the 9 letters fill bytes 1 to
        // 9 and 98 zeros follow, 108 in all.
        std::memcpy(&p[1], kServiceName, sizeof(kServiceName) - 1);
        return p;
    }();
    return path;
}

std::string entrancePath(const std::string& runStateDir) { return runStateDir + "/" + kServiceName; }

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeProtocolFactory()
{
    return std::make_shared<BoundedBinaryProtocolFactory>();
}

std::shared_ptr<apache::thrift::protocol::TProtocol>
makeProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport)
{
    return std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        std::move(transport), kStringLimit, kContainerLimit, /*strict_read=*/false, /*strict_write=*/true);
}

int32_t stringLimitFor(uid_t callerUid, uid_t serverUid)
{
    return callerUid == 0 || callerUid == serverUid ? kStringLimit : kUnprivilegedStringLimit;
}

PeerCredentials readPeerCredentials(int fd)
{
    PeerCredentials result;
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return result;
    }
    result.known = true;
    result.pid = cred.pid;
    result.uid = cred.uid;
    return result;
}

int tryConnect(const std::string& path, const char*& failedStep, int& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > sizeof(address.sun_path)) {
        failedStep = "connect() failed";
        error = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
        zuapal::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            failedStep = "socket()";
            error = errno;
            return -1;
        }
        // A connect() to a listener whose backlog is full waits for room, for
        // ever unless the socket has a send time-out. The daemon takes its
        // connections at once, but another user who holds the name (while the
        // service is not running) can keep his backlog full; the owner check
        // only comes after the connect. Past the time-out connect() fails with
        // EAGAIN and the session retries as for any opening that finds no
        // daemon. Writes afterwards block as before.
        if (!setSendTimeout(fd.get(), timeLeft(deadline))) {
            failedStep = "setsockopt()";
            error = errno;
            return -1;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            if (!setSendTimeout(fd.get(), timeval{0, 0})) {
                failedStep = "setsockopt()";
                error = errno;
                return -1;
            }
            return fd.release();
        }
        // An interrupted connect() may still complete later; a fresh socket
        // starts over cleanly, within what is left of the time-out.
        if (errno != EINTR || std::chrono::steady_clock::now() >= deadline) {
            failedStep = "connect() failed";
            error = errno;
            return -1;
        }
    }
}

int connectTo(const std::string& path)
{
    if (path.size() > sizeof(sockaddr_un::sun_path)) {
        throw TTransportException(TTransportException::NOT_OPEN, " Unix Domain socket path too long");
    }
    const char* failedStep = nullptr;
    int error = 0;
    const int fd = tryConnect(path, failedStep, error);
    if (fd < 0) {
        throw TTransportException(TTransportException::NOT_OPEN, failedStep, error);
    }
    return fd;
}

PeerCredentials listeningOwner(const std::string& path, std::string& failure)
{
    try {
        const zuapal::FileDescriptor fd(connectTo(path));
        PeerCredentials owner = readPeerCredentials(fd.get());
        if (!owner.known) {
            failure = "its credentials cannot be read";
        }
        return owner;
    } catch (const std::exception& e) {
        failure = e.what();
        return PeerCredentials{};
    }
}

} // namespace zukronrpc
