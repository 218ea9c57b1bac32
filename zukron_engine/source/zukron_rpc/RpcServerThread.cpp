#include "RpcServerThread.h"

#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <system_error>

#include <thrift/server/TConnectedClient.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "ConnectionTransport.h"
#include "EventLog.h"
#include "zuerr/details.h"
#include "zuerr/status.h"

using apache::thrift::server::TConnectedClient;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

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

using zukronrpc::ConnectionTransport;
using zukronrpc::EventLog;

namespace {

// A run of failures waits 50 ms, then twice as long each time, at most 1 s.
constexpr std::chrono::milliseconds kFirstBackOff{50};
constexpr std::chrono::milliseconds kLongestBackOff{1000};

EventLog g_refusedLog(LOG_WARNING);
EventLog g_acceptLog(LOG_ERR);
EventLog g_threadLog(LOG_ERR);
EventLog g_servingLog(LOG_ERR);

} // namespace

void EventHandler::preServe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    condition_.notify_all();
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
    : processor_(std::move(processor)), serverSocket_(std::move(serverSocket)),
      transportFactory_(std::move(transportFactory)), protocolFactory_(std::move(protocolFactory)),
      eventHandler_(std::make_shared<EventHandler>()) {}

RpcServerThread::~RpcServerThread() { stop(); }

bool RpcServerThread::start(std::string& failure) {
    thread_ = std::thread([this] { serve(); });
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    serverSocket_->interrupt();
    thread_.join();
}

void RpcServerThread::serve() {
    // A failure to create, bind or listen on the socket wakes the starter
    // instead of ending the process.
    try {
        serverSocket_->listen();
    } catch (const std::exception& e) {
        eventHandler_->serveFailed(e.what());
        return;
    } catch (...) {
        eventHandler_->serveFailed("unknown failure of the serving thread");
        return;
    }
    eventHandler_->preServe();
    for (unsigned failures = 0; !stopping_;) {
        try {
            acceptConnections();
            failures = 0;
        } catch (const std::exception& e) {
            if (!stopping_) {
                g_servingLog.report("RPC serving ended unexpectedly: %s. Serving again on the same socket.",
                                    e.what());
            }
            backOff(failures++);
        } catch (...) {
            if (!stopping_) {
                g_servingLog.report("RPC serving ended unexpectedly. Serving again on the same socket.");
            }
            backOff(failures++);
        }
    }
    endConnections();
    serverSocket_->close();
}

void RpcServerThread::acceptConnections() {
    for (unsigned failures = 0; !stopping_;) {
        joinEndedConnections();
        std::shared_ptr<TTransport> client;
        try {
            client = serverSocket_->accept();
        } catch (const TTransportException& e) {
            if (stopping_ || e.getType() == TTransportException::INTERRUPTED) {
                return;
            }
            if (e.getType() == TTransportException::TIMED_OUT) {
                continue;
            }
            // Out of descriptors, for instance: the connection waits in the
            // backlog until one is free again.
            g_acceptLog.report("RPC server cannot accept a connection: %s. Retrying.", e.what());
            backOff(failures++);
            continue;
        }
        failures = 0;
        admit(std::move(client));
    }
}

void RpcServerThread::admit(std::shared_ptr<TTransport> client) {
    auto socket = std::dynamic_pointer_cast<TSocket>(client);
    if (!socket) {
        return;
    }
    const zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(socket->getSocketFD());
    const bool privileged = peer.known && zukronrpc::isTrustedUid(peer.uid);
    // What the log names a peer whose credentials could not be read by.
    const uid_t loggedUid = peer.known ? peer.uid : uid_t(-1);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    if (!privileged && unprivileged_ >= zukronrpc::kUnprivilegedConnectionLimit) {
        lock.unlock();
        g_refusedLog.report("RPC connection of uid %u refused: %zu connections of other users are open.",
                            unsigned(loggedUid), zukronrpc::kUnprivilegedConnectionLimit);
        return;
    }
    auto transport = std::make_shared<ConnectionTransport>(std::move(socket), loggedUid);
    auto connection = connections_.insert(connections_.end(), Connection{transport, peer, privileged, {}});
    unprivileged_ += privileged ? 0 : 1;
    try {
        // Under the lock: the thread, which takes it to end, cannot end before
        // its record holds it.
        connection->thread = std::thread([this, connection] { runConnection(connection); });
        return;
    } catch (const std::system_error& e) {
        unprivileged_ -= privileged ? 0 : 1;
        connections_.erase(connection);
        lock.unlock();
        g_threadLog.report("RPC server cannot start a thread for a connection of uid %u: %s. "
                           "Connection closed.",
                           unsigned(loggedUid), e.what());
    }
    backOff(0);
}

void RpcServerThread::runConnection(ConnectionList::iterator connection) {
    zukronrpc::t_peer = connection->peer;
    try {
        auto input = transportFactory_->getTransport(connection->transport);
        auto output = transportFactory_->getTransport(connection->transport);
        TConnectedClient client(processor_, protocolFactory_->getProtocol(input),
                                protocolFactory_->getProtocol(output), nullptr, connection->transport);
        client.run();
    } catch (...) {
        // What the library's connection loop lets out (its clean-up's last
        // flush, an allocation failure) ends this connection only.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back(std::move(connection->thread));
    unprivileged_ -= connection->privileged ? 0 : 1;
    // The socket closes here, under the lock, so a stop never shuts down a
    // descriptor number that is already someone else's.
    connections_.erase(connection);
    changed_.notify_all();
}

void RpcServerThread::endConnections() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Connection& connection : connections_) {
        ::shutdown(connection.transport->fd(), connection.transport->sending() ? SHUT_RDWR : SHUT_RD);
    }
    changed_.wait(lock, [this] { return connections_.empty(); });
    std::vector<std::thread> ended = std::move(ended_);
    ended_.clear();
    lock.unlock();
    for (std::thread& thread : ended) {
        thread.join();
    }
}

void RpcServerThread::joinEndedConnections() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

bool RpcServerThread::backOff(unsigned failures) {
    auto wait = kFirstBackOff * (1u << std::min(failures, 5u));
    wait = std::min<std::chrono::milliseconds>(wait, kLongestBackOff);
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

std::shared_ptr<apache::thrift::transport::TServerTransport> makeServerSocket() {
    auto socket = std::make_shared<apache::thrift::transport::TServerSocket>(zukronrpc::socketPath());
    // The connections' sockets are read by the server itself, with deadlines,
    // and ended by shutting them down; they need no interrupt of their own.
    socket->setInterruptableChildren(false);
    return socket;
}
