#include "KronRpcThriftClient.h"

#include <fcntl.h>
#include <unistd.h>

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

// Room for every call of the service but a setTrAttr with a long value, and
// for most answers.
constexpr uint32_t kConnectionBufferBytes = 4096;

} // namespace

struct KronRpcThriftClient::Connection {
    Connection(std::shared_ptr<ClientTransport> connected, uid_t holder)
        : socket(std::move(connected)), buffered(std::make_shared<TBufferedTransport>(
                                            socket, kConnectionBufferBytes, kConnectionBufferBytes)),
          protocol(zukronrpc::makeProtocol(buffered)), client(protocol), holder(holder)
    {}
    std::shared_ptr<ClientTransport> socket;
    std::shared_ptr<TBufferedTransport> buffered;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    zukronrpc::zukronrpcClient client;
    uid_t holder; // the service's uid
};

KronRpcThriftClient::KronRpcThriftClient(const std::string& socketPath, const std::string& entrancePath)
    : socketPath_(socketPath), entrancePath_(entrancePath)
{}

KronRpcThriftClient::~KronRpcThriftClient() = default;

int KronRpcThriftClient::connectToEntrance(uid_t& holder) const
{
    if (entrancePath_.empty()) {
        return -1;
    }
    // connect() needs write permission on the socket's file: asking first
    // spares a caller who may not connect there (most users), and every
    // caller while there is no entrance, a socket made and closed for
    // nothing. The connect checks again.
    if (::faccessat(AT_FDCWD, entrancePath_.c_str(), W_OK, AT_EACCESS) != 0) {
        return -1;
    }
    // Not there, not this caller's, a stale file: the abstract name.
    const char* failedStep = nullptr;
    int error = 0;
    zuapal::FileDescriptor fd(zukronrpc::tryConnect(entrancePath_, failedStep, error));
    if (!fd.valid()) {
        return -1;
    }
    // Only someone who may write the run-state folder can have put another
    // socket there; the abstract name's holder is checked next.
    const zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(fd.get());
    if (!peer.known || !zuapal::trustedUser(peer.uid)) {
        return -1;
    }
    holder = peer.uid;
    return fd.release();
}

void KronRpcThriftClient::openConnection()
{
    closeConnection();
    uid_t holder = 0;
    zuapal::FileDescriptor fd(connectToEntrance(holder));
    if (!fd.valid()) {
        fd.reset(zukronrpc::connectTo(socketPath_));
        zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(fd.get());
        if (!peer.known) {
            throw UntrustedServerError(
                "the owner of the socket \"zukronrpc\" cannot be determined; refusing to talk to it");
        }
        if (!zuapal::trustedUser(peer.uid)) {
            throw UntrustedServerError("the socket \"zukronrpc\" is held by another user (uid " +
                                       std::to_string(peer.uid) + "), not by the daemon");
        }
        holder = peer.uid;
    }
    // The transport owns the descriptor once it is built (and closes it).
    auto socket = std::make_shared<ClientTransport>(fd.get());
    fd.release();
    connection_ = std::make_unique<Connection>(std::move(socket), holder);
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

int32_t KronRpcThriftClient::stringLimit() const
{
    return connection_ ? zukronrpc::stringLimitFor(::geteuid(), connection_->holder)
                       : zukronrpc::kStringLimit;
}

int32_t KronRpcThriftClient::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos)
{
    return client().adjustTime(trTimeNanos, tkTimeNanos);
}
