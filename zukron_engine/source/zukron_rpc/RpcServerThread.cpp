#include "RpcServerThread.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "zuerr/details.h"
#include "zuerr/status.h"

using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::transport::TSocket;

namespace zukronrpc {
namespace {

// Each connection has a thread of its own for its whole life, so the thread
// is where the peer of the call being served is kept.
thread_local PeerCredentials t_peer;

constexpr int32_t kPermissionDenied = -52050;

} // namespace

const PeerCredentials& currentPeer() { return t_peer; }

void requireChangeRight(const char* method) {
    const PeerCredentials& peer = currentPeer();
    if (peer.known && isTrustedUid(peer.uid)) {
        return;
    }
    zuerr::ScopedStatus status;
    zuerr::Details details = zuerr::Details::fail(
        status, kPermissionDenied, ZU_LOCATION(__LINE__, "zukronrpcerr_permissionDenied"));
    details.object("zukron_rpc_debug")
        .str("message", peer.known ? "The caller is not allowed to change the running service."
                                   : "The caller's credentials could not be read.")
        .str("method", method);
    if (peer.known) {
        details.unsignedNum("peer_uid", peer.uid).num("peer_pid", peer.pid);
    }
    details.leave();
    thrift_zuerr error;
    error.code = (*status).code;
    error.json = (*status).json != nullptr ? (*status).json : "";
    throw error;
}

} // namespace zukronrpc

void EventHandler::preServe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    condition_.notify_all();
}

void EventHandler::processContext(void*,
                                  std::shared_ptr<apache::thrift::transport::TTransport> transport) {
    auto socket = std::dynamic_pointer_cast<TSocket>(transport);
    zukronrpc::t_peer = zukronrpc::readPeerCredentials(socket ? socket->getSocketFD() : -1);
}

void EventHandler::serveFailed(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        failure_ = what;
    }
    condition_.notify_all();
}

bool EventHandler::waitUntilListening(std::string& failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return ready_ || failed_; });
    if (ready_) {
        return true;
    }
    failure = failure_;
    return false;
}

RpcServerThread::RpcServerThread(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> serverSocket,
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory)
    // Joinable connection threads, so that stopping really waits for all of them.
    : server_(std::move(processor), std::move(serverSocket), std::move(transportFactory),
              std::move(protocolFactory), std::make_shared<ThreadFactory>(false)),
      eventHandler_(std::make_shared<EventHandler>()) {
    server_.setServerEventHandler(eventHandler_);
}

RpcServerThread::~RpcServerThread() { stop(); }

bool RpcServerThread::start(std::string& failure) {
    // A failure to create, bind or listen on the socket ends serve() with an
    // exception; caught here, it wakes the starter instead of ending the process.
    thread_ = std::thread([this] {
        try {
            server_.serve();
            eventHandler_->serveFailed("the server ended before it listened");
        } catch (const std::exception& e) {
            eventHandler_->serveFailed(e.what());
        } catch (...) {
            eventHandler_->serveFailed("unknown failure of the serving thread");
        }
    });
    if (eventHandler_->waitUntilListening(failure)) {
        return true;
    }
    thread_.join();
    return false;
}

void RpcServerThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    server_.stop();
    thread_.join();
}

std::shared_ptr<apache::thrift::transport::TServerTransport> makeServerSocket() {
    return std::make_shared<apache::thrift::transport::TServerSocket>(zukronrpc::socketPath());
}
