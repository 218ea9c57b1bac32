#include "KronRpcThriftClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "ClientTransport.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/LocalUsers.h"

using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TTransportException;
using zukronrpc::ClientTransport;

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

// A stream socket connected to path, a whole sun_path (abstract when it starts
// with a zero byte), with the address length covering all of it. Failures are
// thrown with the types and texts of Thrift's own socket, so that the session
// retries them alike; nothing is written anywhere. The caller owns the result.
int connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > sizeof(address.sun_path)) {
        throw TTransportException(TTransportException::NOT_OPEN, " Unix Domain socket path too long");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
        zuapal::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            throw TTransportException(TTransportException::NOT_OPEN, "socket()", errno);
        }
        // A connect() to a listener whose backlog is full waits for room, for
        // ever unless the socket has a send time-out. The daemon takes its
        // connections at once, but another user who holds the name (while the
        // service is not running) can keep his backlog full; the owner check
        // only comes after the connect. Past the time-out connect() fails with
        // EAGAIN and the session retries as for any opening that finds no
        // daemon. Writes afterwards block as before.
        if (!setSendTimeout(fd.get(), timeLeft(deadline))) {
            throw TTransportException(TTransportException::NOT_OPEN, "setsockopt()", errno);
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            if (!setSendTimeout(fd.get(), timeval{0, 0})) {
                throw TTransportException(TTransportException::NOT_OPEN, "setsockopt()", errno);
            }
            return fd.release();
        }
        // An interrupted connect() may still complete later; a fresh socket
        // starts over cleanly, within what is left of the time-out.
        if (errno != EINTR || std::chrono::steady_clock::now() >= deadline) {
            throw TTransportException(TTransportException::NOT_OPEN, "connect() failed", errno);
        }
    }
}

// Room for every call of the service but a setTrAttr with a long value, and
// for most answers.
constexpr uint32_t kConnectionBufferBytes = 4096;

} // namespace

struct KronRpcThriftClient::Connection {
    explicit Connection(std::shared_ptr<ClientTransport> connected)
        : socket(std::move(connected)), buffered(std::make_shared<TBufferedTransport>(
                                            socket, kConnectionBufferBytes, kConnectionBufferBytes)),
          protocol(zukronrpc::makeProtocol(buffered)), client(protocol)
    {}
    std::shared_ptr<ClientTransport> socket;
    std::shared_ptr<TBufferedTransport> buffered;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    zukronrpc::zukronrpcClient client;
};

KronRpcThriftClient::KronRpcThriftClient(const std::string& socketPath) : socketPath_(socketPath) {}

KronRpcThriftClient::~KronRpcThriftClient() = default;

void KronRpcThriftClient::openConnection()
{
    closeConnection();
    zuapal::FileDescriptor fd(connectTo(socketPath_));
    zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(fd.get());
    if (!peer.known) {
        throw UntrustedServerError(
            "the owner of the socket \"zukronrpc\" cannot be determined; refusing to talk to it");
    }
    if (!zuapal::trustedUser(peer.uid)) {
        throw UntrustedServerError("the socket \"zukronrpc\" is held by another user (uid " +
                                   std::to_string(peer.uid) + "), not by the daemon");
    }
    // The transport owns the descriptor once it is built (and closes it).
    auto socket = std::make_shared<ClientTransport>(fd.get());
    fd.release();
    connection_ = std::make_unique<Connection>(std::move(socket));
}

void KronRpcThriftClient::closeConnection()
{
    if (connection_) {
        connection_->socket->close();
        connection_.reset();
    }
}

zukronrpc::zukronrpcClient& KronRpcThriftClient::client()
{
    if (!connection_) {
        throw TTransportException(TTransportException::NOT_OPEN, "not connected");
    }
    return connection_->client;
}

void KronRpcThriftClient::getKronAttrJson(std::string& answer, const std::string& kronAttrName)
{
    client().getKronAttrJson(answer, kronAttrName);
}

void KronRpcThriftClient::getKronMetadataJson(std::string& answer) { client().getKronMetadataJson(answer); }

void KronRpcThriftClient::getTrAttrJson(std::string& answer, const std::string& trId,
                                        const std::string& trAttrName)
{
    client().getTrAttrJson(answer, trId, trAttrName);
}

void KronRpcThriftClient::getTrMetadataJson(std::string& answer, const std::string& trId)
{
    client().getTrMetadataJson(answer, trId);
}

void KronRpcThriftClient::setTrAttr(const std::string& trId, const std::string& trAttrName,
                                    const std::string& value)
{
    client().setTrAttr(trId, trAttrName, value);
}

void KronRpcThriftClient::updateTrFromConfig(const std::string& trId) { client().updateTrFromConfig(trId); }

void KronRpcThriftClient::persistConfig() { client().persistConfig(); }

int32_t KronRpcThriftClient::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos)
{
    return client().adjustTime(trTimeNanos, tkTimeNanos);
}
