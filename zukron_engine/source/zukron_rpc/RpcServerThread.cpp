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
#include "zuerr/json_writer.h"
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
    if (status.json == nullptr) {
        return error;
    }
    // The details may hold what a plug-in wrote into its status, any bytes:
    // every answer leaves as valid UTF-8 (zuerr/json_writer.h), and what is
    // valid already leaves as it is.
    error.json.resize(jsonCopiedLength(status.json));
    jsonCopyText(&error.json[0], status.json);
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
zuapal::RateLimitedLog g_othersRateRefusedLog(LOG_WARNING);
zuapal::RateLimitedLog g_unreadableLog(LOG_WARNING);
zuapal::RateLimitedLog g_endedLog(LOG_WARNING);
zuapal::RateLimitedLog g_acceptLog(LOG_ERR);
zuapal::RateLimitedLog g_threadLog(LOG_ERR);
zuapal::RateLimitedLog g_servingLog(LOG_ERR);

} // namespace

void StartHandshake::listening()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
    }
    condition_.notify_all();
}

void StartHandshake::failed(const std::string& what)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        failure_ = what;
    }
    condition_.notify_all();
}

bool StartHandshake::waitUntilListening(std::string& failure)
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
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory,
    std::shared_ptr<zukronrpc::Listener> entrance)
    : processor_(std::move(processor)), listener_(std::move(listener)),
      transportFactory_(std::move(transportFactory)), protocolFactory_(std::move(protocolFactory)),
      entrance_(std::move(entrance))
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
    if (started_.waitUntilListening(failure)) {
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
        wake_.throwIfInvalid();
        // A socket that listens already (the one an earlier server of this
        // process served) is served as it is: its name was never given up.
        if (listener_->fd() < 0) {
            listener_->listen();
        }
    } catch (const std::exception& e) {
        started_.failed(e.what());
        return;
    } catch (...) {
        started_.failed("unknown failure of the serving thread");
        return;
    }
    std::vector<std::thread> helpers;
    if (entrance_) {
        try {
            helpers.emplace_back([this] { acceptUntilStopped(*entrance_); });
        } catch (const std::system_error& e) {
            started_.failed(std::string("cannot start the private entrance's thread: ") + e.what());
            return;
        }
    }
    for (unsigned i = 1; i < kAcceptingThreads; ++i) {
        try {
            helpers.emplace_back([this] { acceptUntilStopped(*listener_); });
        } catch (const std::system_error& e) {
            g_threadLog.report("RPC server takes connections with %u threads only: %s.", i, e.what());
            break;
        }
    }
    started_.listening();
    acceptUntilStopped(*listener_);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    endConnections();
}

void RpcServerThread::acceptUntilStopped(zukronrpc::Listener& listener)
{
    for (unsigned failures = 0; !stopping_;) {
        try {
            acceptConnections(listener);
            failures = 0;
        } catch (const std::exception& e) {
            if (!stopping_) {
                g_servingLog.report("RPC serving ended unexpectedly: %s. Serving again on the same socket.",
                                    e.what());
            }
            if (!wake_.pauseAfterFailure(failures++)) {
                return;
            }
        } catch (...) {
            if (!stopping_) {
                g_servingLog.report("RPC serving ended unexpectedly. Serving again on the same socket.");
            }
            if (!wake_.pauseAfterFailure(failures++)) {
                return;
            }
        }
    }
}

void RpcServerThread::acceptConnections(zukronrpc::Listener& listener)
{
    zukronrpc::ConnectionWait waiting(listener.fd(), wake_);
    for (unsigned failures = 0; !stopping_;) {
        if (!waiting.wait()) {
            return;
        }
        // One connection per wake-up: the wait is level-triggered, so it
        // returns at once while more are waiting (a flood leaves the backlog
        // as fast as it would one by one), and no accept is made that finds
        // nothing.
        int fd = -1;
        try {
            fd = listener.acceptOne();
        } catch (const std::system_error& e) {
            // Out of descriptors, for instance: the connection waits in the
            // backlog until one is free again.
            g_acceptLog.report("RPC server cannot accept a connection: %s. Retrying.", e.what());
            if (!wake_.pauseAfterFailure(failures++)) {
                return;
            }
            continue;
        }
        if (fd < 0) {
            continue; // another thread took it, or a signal ended the wait
        }
        failures = 0;
        if (!admit(fd)) {
            return;
        }
    }
}

bool RpcServerThread::admit(int accepted)
{
    zuapal::FileDescriptor fd(accepted);
    const zukronrpc::PeerCredentials peer = zukronrpc::readPeerCredentials(fd.get());
    const bool privileged = peer.known && zuapal::trustedUser(peer.uid);
    // What the log names a peer whose credentials could not be read by.
    const uid_t loggedUid = peer.known ? peer.uid : uid_t(-1);
    ConnectionList::iterator connection;
    Admission::Verdict verdict = Admission::Verdict::admitted;
    const auto now = Admission::Clock::now();
    auto refusalTurn = now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return false;
        }
        if (!privileged) {
            verdict = admission_.admit(loggedUid, now);
        }
        if (verdict != Admission::Verdict::admitted) {
            refusalTurn = refusals_.nextToken(now);
            refusals_.take(refusalTurn);
        } else {
            auto transport = std::make_shared<ConnectionTransport>(fd.get(), loggedUid, stopping_);
            fd.release(); // the transport's now
            connection = connections_.insert(connections_.end(),
                                             Connection{transport, peer, loggedUid, privileged, false, {}});
        }
    }
    switch (verdict) {
    case Admission::Verdict::admitted:
        return startConnection(connection);
    case Admission::Verdict::allPlacesTaken:
        g_refusedLog.report("RPC connection of uid %u refused: %zu connections of other users are open.",
                            unsigned(loggedUid), zukronrpc::kUnprivilegedConnectionLimit);
        break;
    case Admission::Verdict::userPlacesTaken:
        g_userRefusedLog.report("RPC connection of uid %u refused: %zu connections of this user are open.",
                                unsigned(loggedUid), zukronrpc::kPerUserConnectionLimit);
        break;
    case Admission::Verdict::tooFast:
        g_rateRefusedLog.report("RPC connection of uid %u refused: more than %u new connections a second.",
                                unsigned(loggedUid), zukronrpc::kNewConnectionsPerSecond);
        break;
    case Admission::Verdict::othersTooFast:
        g_othersRateRefusedLog.report(
            "RPC connection of uid %u refused: other users together open more than %u connections a second.",
            unsigned(loggedUid), zukronrpc::kOtherUsersNewConnectionsPerSecond);
        break;
    }
    fd.reset(); // closed before any pause
    return refusalTurn <= now ||
           wake_.sleep(std::max<std::chrono::nanoseconds>(refusalTurn - now, zukronrpc::kRefusalPause));
}

bool RpcServerThread::startConnection(ConnectionList::iterator connection)
{
    // Outside the lock: creating a thread takes a while (its stack, the
    // kernel's task), and every accepting thread and every connection that
    // ends needs the lock meanwhile.
    std::thread thread;
    try {
        thread = std::thread([this, connection] { runConnection(connection); });
    } catch (const std::system_error& e) {
        const unsigned uid = unsigned(connection->loggedUid);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!connection->privileged) {
                admission_.release(connection->loggedUid);
            }
            connections_.erase(connection);
            changed_.notify_all();
        }
        g_threadLog.report("RPC server cannot start a thread for a connection of uid %u: %s. "
                           "Connection closed.",
                           uid, e.what());
        return wake_.pauseAfterFailure(0);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connection->ended) {
        connection->thread = std::move(thread);
        return true;
    }
    // It has ended already and left its record to this thread.
    std::thread previous = finish(connection, std::move(thread));
    lock.unlock();
    if (previous.joinable()) {
        previous.join();
    }
    return true;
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connection->privileged) {
        admission_.release(connection->loggedUid);
    }
    if (!connection->thread.joinable()) {
        // Its starter has not handed this thread over yet and finishes the record.
        connection->ended = true;
        return;
    }
    std::thread previous = finish(connection, std::move(connection->thread));
    lock.unlock();
    // Each ended thread joins the one that ended before it, so no serving
    // thread ever waits for one and at most one is left for a stop to join.
    if (previous.joinable()) {
        previous.join();
    }
}

std::thread RpcServerThread::finish(ConnectionList::iterator connection, std::thread thread)
{
    std::thread previous = std::move(lastEnded_);
    lastEnded_ = std::move(thread);
    // The socket closes here, under the lock, so a stop never shuts down a
    // descriptor number that is already someone else's.
    connections_.erase(connection);
    changed_.notify_all();
    return previous;
}

void RpcServerThread::serveRequests(const Connection& connection)
{
    const unsigned uid = unsigned(connection.loggedUid);
    try {
        auto input = transportFactory_->getTransport(connection.transport);
        auto output = transportFactory_->getTransport(connection.transport);
        auto in = protocolFactory_->getProtocol(input);
        auto out = protocolFactory_->getProtocol(output);
        if (!connection.privileged) {
            if (auto* bounded = dynamic_cast<zukronrpc::BoundedBinaryProtocol*>(in.get())) {
                bounded->setStringSizeLimit(zukronrpc::kUnprivilegedStringLimit);
                bounded->limitContainers(zukronrpc::kUnprivilegedContainerLimit);
            }
            connection.transport->limitRequestBytes(zukronrpc::kUnprivilegedRequestLimit);
        }
        // Once a stop has begun, no further request is started, whatever the
        // connection has queued (in its buffer or in the socket). A request's
        // turn is taken once its first bytes are there (peek() waits for
        // them, within the request's deadline; false at the end of the
        // connection), so a connection that sends nothing takes no turn.
        while (!stopping_ && input->peek() && waitForTurn(connection) &&
               processor_->process(in, out, nullptr)) {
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
        // Malformed data: a bad version word or message type, a string or a
        // container beyond the limit, a request beyond its bytes, nesting too
        // deep. Nothing is answered.
        g_unreadableLog.report("RPC connection of uid %u closed: a request that cannot be read: %s.", uid,
                               e.what());
    } catch (const std::exception& e) {
        g_endedLog.report("RPC connection of uid %u ended: %s.", uid, e.what());
    }
}

bool RpcServerThread::waitForTurn(const Connection& connection)
{
    if (connection.privileged) {
        return true;
    }
    const auto now = zukronrpc::Pacing::Clock::now();
    zukronrpc::Pacing::Clock::time_point turn;
    {
        std::lock_guard<std::mutex> lock(pacingMutex_);
        turn = pacing_.reserve(connection.loggedUid, now);
    }
    if (turn <= now) {
        return true;
    }
    connection.transport->extendRequestDeadline(turn - now);
    return wake_.sleep(turn - now);
}

void RpcServerThread::endConnections()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Connection& connection : connections_) {
        ::shutdown(connection.transport->fd(), connection.transport->sending() ? SHUT_RDWR : SHUT_RD);
    }
    changed_.wait(lock, [this] { return connections_.empty(); });
    // The last thread to end joins its predecessors before it ends.
    std::thread last = std::move(lastEnded_);
    lock.unlock();
    if (last.joinable()) {
        last.join();
    }
}

std::shared_ptr<zukronrpc::Listener> makeServiceListener()
{
    return std::make_shared<zukronrpc::Listener>(zukronrpc::socketPath());
}
