#include "KronRpcThriftClient.h"

#include <thrift/transport/TSocket.h>

#include "rpcsocket.h"

using apache::thrift::transport::TSocket;

KronRpcThriftClient::KronRpcThriftClient(const std::string& socketPath)
    : socket_(std::make_shared<TSocket>(socketPath)),
      protocol_(zukronrpc::makeProtocol(socket_)),
      client_(protocol_) {}

KronRpcThriftClient::~KronRpcThriftClient() = default;

void KronRpcThriftClient::openConnection() {
    // A failed open leaves Thrift's socket holding the unconnected descriptor,
    // and the next open() would then return at once as if connected: close it
    // so that a retry really connects again.
    try {
        socket_->open();
    } catch (...) {
        socket_->close();
        throw;
    }
    zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(socket_->getSocketFD());
    if (peer.known && zukronrpc::isTrustedUid(peer.uid)) {
        return;
    }
    socket_->close();
    if (!peer.known) {
        throw UntrustedServerError(
            "the owner of the socket \"zukronrpc\" cannot be determined; refusing to talk to it");
    }
    throw UntrustedServerError("the socket \"zukronrpc\" is held by another user (uid " +
                               std::to_string(peer.uid) + "), not by the daemon");
}

void KronRpcThriftClient::closeConnection() { socket_->close(); }

void KronRpcThriftClient::getKronAttrJson(std::string& answer, const std::string& kronAttrName) {
    client_.getKronAttrJson(answer, kronAttrName);
}

void KronRpcThriftClient::getKronMetadataJson(std::string& answer) {
    client_.getKronMetadataJson(answer);
}

void KronRpcThriftClient::getTrAttrJson(std::string& answer, const std::string& trId,
                                        const std::string& trAttrName) {
    client_.getTrAttrJson(answer, trId, trAttrName);
}

void KronRpcThriftClient::getTrMetadataJson(std::string& answer, const std::string& trId) {
    client_.getTrMetadataJson(answer, trId);
}

void KronRpcThriftClient::setTrAttr(const std::string& trId, const std::string& trAttrName,
                                    const std::string& value) {
    client_.setTrAttr(trId, trAttrName, value);
}

void KronRpcThriftClient::updateTrFromConfig(const std::string& trId) {
    client_.updateTrFromConfig(trId);
}

void KronRpcThriftClient::persistConfig() { client_.persistConfig(); }

int32_t KronRpcThriftClient::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) {
    return client_.adjustTime(trTimeNanos, tkTimeNanos);
}
