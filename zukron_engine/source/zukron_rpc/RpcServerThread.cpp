#include "RpcServerThread.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <thrift/transport/TTransportException.h>

#include "BoundedProtocol.h"
#include "ConnectionTransport.h"
#include "zuapal/LocalUsers.h"
#include "zuapal/RateLimitedLog.h"
#include "zuerr/details.h"
#include "zuerr/status.h"

using apache::thrift::TException;
using apache::thrift::transport::TTransportException;

namespace zukronrpc {
namespace {

// Each connection has a thread of its own for its whole life, so the thread
// is where the peer of the call being served is kept.
thread_local PeerCredentials t_peer;

constexpr int32_t kPermissionDenied = -52050;

} // namespace

const PeerCredentials& currentPeer() { return t_peer; }

void requireChangeRight(const char* method)
{
    const PeerCredentials& peer = currentPeer();
    if (peer.known && zuapal::trustedUser(peer.uid)) {
        return;
    }
    zuerr::ScopedStatus status;
    zuerr::Details details =
        zuerr::Details::fail(status, kPermissionDenied, ZU_HERE("zukronrpcerr_permissionDenied"));
    details.object("zukron_rpc_debug")
        .str("message", peer.known ? "The caller is not allowed to change the running service."
                                   : "The caller's credentials could not be read.")
        .str("method", method);
    if (peer.known) {
        details.unsignedNum("peer_uid", peer.uid).num("peer_pid", peer.pid);
    }
    details.leave();
    throw thriftError(*status);
}

thrift_zuerr thriftError(const zuerr_Status& status)
{
    thrift_zuerr error;
    error.code = status.code;
    error.json = status.json != nullptr ? status.json : "";
    return error;
}

} // namespace zukronrpc

using zukronrpc::Admission;
using zukronrpc::ConnectionTransport;
using zukronrpc::kAcceptingThreads;

namespace {

zuapal::RateLimitedLog g_refusedLog(LOG_WARNING);
zuapal::RateLimitedLog g_userRefusedLog(LOG_WARNING);
zuapal::RateLimitedLog g_rateRefusedLog(LOG_WARNING);
zuapal::RateLimitedLog g_unreadableLog(LOG_WARNING);
zuapal::RateLimitedLog g_endedLog(LOG_WARNING);
zuapal::RateLimitedLog g_acceptLog(LOG_ERR);
zuapal::RateLimitedLog g_threadLog(LOG_ERR);
zuapal::RateLimitedLog g_servingLog(LOG_ERR);

} // namespace

void EventHandler::preServe()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    condition_.notify_all();
}

void EventHandler::serveFailed(const std::string& what)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        failure_ = what;
    }
    condition_.notify_all();
}

bool EventHandler::waitUntilListening(std::string& failure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return ready_ || failed_; });
    if (ready_) {
        return true;
    }
    failure = failure_;
    return false;
}

RpcServerThread::RpcServerThread(
    std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<zukronrpc::Listener> listener,
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory)
    : processor_(std::move(processor)), listener_(std::move(listener)),
      transportFactory_(std::move(transportFactory)), protocolFactory_(std::move(protocolFactory)),
      eventHandler_(std::make_shared<EventHandler>())
{}

RpcServerThread::~RpcServerThread() { stop(); }

bool RpcServerThread::start(std::string& failure)
{
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        // At the thread limit, for instance: the start fails like one that
        // cannot listen, and nothing escapes the C exports.
        failure = std::string("cannot start the serving thread: ") + e.what();
        return false;
    }
    if (eventHandler_->waitUntilListening(failure)) {
        return true;
    }
    thread_.join();
    return false;
}

void RpcServerThread::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    wake_.raise();
    thread_.join();
}

void RpcServerThread::serve()
{
    // A failure to create, bind or listen on the socket wakes the starter
    // instead of ending the process.
    try {
        if (!wake_.valid()) {
            throw std::system_error(errno, std::generic_category(), "eventfd()");
        }
        // A socket that listens already (the one an earlier server of this
        // process served) is served as it is: its name was never given up.
        if (listener_->fd() < 0) {
            listener_->listen();
        }
    } catch (const std::exception& e) {
        eventHandler_->serveFailed(e.what());
        return;
    } catch (...) {
        eventHandler_->serveFailed("unknown failure of the serving thread");
        return;
    }
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < kAcceptingThreads; ++i) {
        try {
            helpers.emplace_back([this] { acceptUntilStopped(); });
        } catch (const std::system_error& e) {
            g_threadLog.report("RPC server takes connections with %zu threads only: %s.", helpers.size() + 1,
                               e.what());
            break;
        }
    }
    eventHandler_->preServe();
    acceptUntilStopped();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    endConnections();
}

void RpcServerThread::acceptUntilStopped()
{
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
}

void RpcServerThread::acceptConnections()
{
    // Each accepting thread waits in an epoll set of its own, in which the
    // listening socket wakes one waiter only: a plain poll() by every thread
    // would wake them all for each connection, and the waking runs in the
    // connecting client's connect(). The wake-up of a stop wakes them all.
    const zuapal::FileDescriptor waiting(::epoll_create1(EPOLL_CLOEXEC));
    if (!waiting.valid()) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1()");
    }
    epoll_event listening{};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_event stop{};
    stop.events = EPOLLIN;
    if (::epoll_ctl(waiting.get(), EPOLL_CTL_ADD, listener_->fd(), &listening) != 0 ||
        ::epoll_ctl(waiting.get(), EPOLL_CTL_ADD, wake_.fd(), &stop) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl()");
    }
    for (unsigned failures = 0; !stopping_;) {
        joinEndedConnections();
        epoll_event ready[2];
        if (::epoll_wait(waiting.get(), ready, 2, -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "epoll_wait()");
        }
        // Every connection that waits is taken now, one after the other: one
        // that is refused costs an accept and a close, so a flood of them
        // leaves the backlog soon and a connection behind them waits little.
        while (!stopping_) {
            int fd = -1;
            try {
                fd = listener_->acceptOne();
            } catch (const std::system_error& e) {
                // Out of descriptors, for instance: the connection waits in the
                // backlog until one is free again.
                g_acceptLog.report("RPC server cannot accept a connection: %s. Retrying.", e.what());
                backOff(failures++);
                break;
            }
            if (fd < 0) {
                break;
            }
            failures = 0;
            admit(fd);
        }
    }
}

void RpcServerThread::admit(int accepted)
{
    zuapal::FileDescriptor fd(accepted);
    const zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(fd.get());
    const bool privileged = peer.known && zuapal::trustedUser(peer.uid);
    // What the log names a peer whose credentials could not be read by.
    const uid_t loggedUid = peer.known ? peer.uid : uid_t(-1);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    const Admission::Verdict verdict =
        privileged ? Admission::Verdict::admitted : admission_.admit(loggedUid, Admission::Clock::now());
    switch (verdict) {
    case Admission::Verdict::admitted:
        break;
    case Admission::Verdict::allPlacesTaken:
        lock.unlock();
        g_refusedLog.report("RPC connection of uid %u refused: %zu connections of other users are open.",
                            unsigned(loggedUid), zukronrpc::kUnprivilegedConnectionLimit);
        return;
    case Admission::Verdict::userPlacesTaken:
        lock.unlock();
        g_userRefusedLog.report("RPC connection of uid %u refused: %zu connections of this user are open.",
                                unsigned(loggedUid), zukronrpc::kPerUserConnectionLimit);
        return;
    case Admission::Verdict::tooFast:
        lock.unlock();
        g_rateRefusedLog.report("RPC connection of uid %u refused: more than %u new connections a second.",
                                unsigned(loggedUid), zukronrpc::kNewConnectionsPerSecond);
        return;
    }
    auto transport = std::make_shared<ConnectionTransport>(fd.get(), loggedUid, stopping_);
    fd.release(); // the transport's now
    auto connection =
        connections_.insert(connections_.end(), Connection{transport, peer, loggedUid, privileged, {}});
    try {
        // Under the lock: the thread, which takes it to end, cannot end before
        // its record holds it.
        connection->thread = std::thread([this, connection] { runConnection(connection); });
        return;
    } catch (const std::system_error& e) {
        if (!privileged) {
            admission_.release(loggedUid);
        }
        connections_.erase(connection);
        lock.unlock();
        g_threadLog.report("RPC server cannot start a thread for a connection of uid %u: %s. "
                           "Connection closed.",
                           unsigned(loggedUid), e.what());
    }
    backOff(0);
}

void RpcServerThread::runConnection(ConnectionList::iterator connection)
{
    zukronrpc::t_peer = connection->peer;
    try {
        serveRequests(*connection);
    } catch (...) {
        // An allocation failure while the loop reports, for instance: it ends
        // this connection only.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back(std::move(connection->thread));
    if (!connection->privileged) {
        admission_.release(connection->loggedUid);
    }
    // The socket closes here, under the lock, so a stop never shuts down a
    // descriptor number that is already someone else's.
    connections_.erase(connection);
    changed_.notify_all();
}

void RpcServerThread::serveRequests(const Connection& connection)
{
    const unsigned uid = unsigned(connection.loggedUid);
    try {
        auto input = transportFactory_->getTransport(connection.transport);
        auto output = transportFactory_->getTransport(connection.transport);
        auto in = protocolFactory_->getProtocol(input);
        auto out = protocolFactory_->getProtocol(output);
        if (auto* bounded = dynamic_cast<zukronrpc::BoundedBinaryProtocol*>(in.get());
            bounded != nullptr && !connection.privileged) {
            bounded->setStringSizeLimit(zukronrpc::kUnprivilegedStringLimit);
        }
        // Once a stop has begun, no further request is started, whatever the
        // connection has queued (in its buffer or in the socket).
        while (!stopping_ && processor_->process(in, out, nullptr)) {
        }
    } catch (const TTransportException& e) {
        switch (e.getType()) {
        case TTransportException::END_OF_FILE: // the peer closed it
        case TTransportException::INTERRUPTED: // a stop
        case TTransportException::TIMED_OUT:   // a deadline, logged where it passed
            return;
        default:
            if (!stopping_) {
                g_endedLog.report("RPC connection of uid %u ended: %s.", uid, e.what());
            }
        }
    } catch (const TException& e) {
        // Malformed data: a bad version word or message type, a string beyond
        // the limit, nesting too deep. Nothing is answered.
        g_unreadableLog.report("RPC connection of uid %u closed: a request that cannot be read: %s.", uid,
                               e.what());
    } catch (const std::exception& e) {
        g_endedLog.report("RPC connection of uid %u ended: %s.", uid, e.what());
    }
}

void RpcServerThread::endConnections()
{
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

void RpcServerThread::joinEndedConnections()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

bool RpcServerThread::backOff(unsigned failures)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, zukronrpc::backOffDelay(failures), [this] { return stopping_.load(); });
}

std::shared_ptr<zukronrpc::Listener> makeServerSocket()
{
    return std::make_shared<zukronrpc::Listener>(zukronrpc::socketPath());
}
