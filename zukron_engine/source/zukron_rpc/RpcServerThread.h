// The running server: a serving thread (with helpers, kAcceptingThreads in
// all) that accepts connections on the server's listening socket and gives
// each one a joinable thread of its own, which runs the connection loop over
// the generated processor, and, when the service has its private entrance
// (PrivateEntrance.h), a thread of the entrance's own that does the same
// there. A handshake tells the starter when the socket listens (or that it
// never will).
//
// Every local user may connect, so the server holds against its peers:
// - a peer's credentials are read at accept; connections of users other than
//   root and the service's own are bounded in number, in total and per user,
//   and in the rate at which one user opens them (Admission.h); beyond a bound
//   a connection is closed at once, without a thread, and such refusals are
//   bounded in rate (kRefusalsPerSecond), so a flood of connects costs the
//   service a bounded share of one core;
// - a flood of connections that are refused must not keep root's connection
//   waiting behind them in the listening socket's backlog: the backlog is
//   short (Listener.h), and the connections that wait are taken one after
//   the other without a pause while the refusals keep to their rate; nor can
//   it keep root's connections on the private entrance waiting, whose queue
//   no other user reaches and whose thread neither takes the flood's
//   connections nor pauses for their refusals;
// - such users' requests are served at a bounded rate, per user and in
//   total, a request beyond it waiting for its turn (Pacing.h); root's are
//   never paced;
// - such users' strings are read up to a small limit, containers (which no
//   method takes) not at all, and one request of theirs up to a bound on its
//   bytes (BoundedProtocol.h, ConnectionTransport.h), so a request costs
//   the server a bounded time to read, whatever it announces;
// - a connection must send each request and take each answer in time
//   (ConnectionTransport.h);
// - what ends a connection abnormally (a request that cannot be read, a
//   failing socket) is logged, rate-limited (zuapal/RateLimitedLog.h), never
//   written to the Thrift library's process-wide output, which belongs to
//   the process;
// - a failed accept or a thread that cannot be created is logged, the serving
//   thread backs off briefly and goes on; anything else that would end serving
//   is logged and serving goes on with the same listening socket, so the name
//   is never given up while the server runs; nor at a stop: the listening
//   socket is its owner's, who keeps it for the next server (rpcserver.cpp);
// - a stop ends every connection before its next request, also one whose
//   requests are already queued, and shuts the open connections' sockets down
//   (reading at once; both ways where an answer is being sent), so it never
//   waits for a peer (nor does a request waiting for its turn): a call inside
//   the handler still runs to its end and is answered, within the answer's
//   deadline.
//
// Nothing that takes long runs under the server's lock (a connection's
// thread is started outside it), and no serving thread waits for a
// connection's thread to end: each one that ends joins the one that ended
// before it, so connections of concurrent clients are taken and ended
// without waiting for each other.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "Admission.h"
#include "Listener.h"
#include "Pacing.h"
#include "StopSignal.h"
#include "rpcsocket.h"
#include "zuerr/status_record.h"
#include "zukronrpc_types.h"

namespace zukronrpc {

class ConnectionTransport;

// The serving thread and its helpers: one. It takes a connection as soon as
// the last is handed to its thread, so several would only take more of a
// flood at once (each a core).
constexpr unsigned kAcceptingThreads = 1;

// Connections refused at accept, at most, on average, after a burst. Each
// costs the server an accept and a close, and the kernel's wake-up of the
// next connect that waits for room in the backlog: a user who connects and
// closes as fast as he can would keep an accepting thread busy for good.
// Beyond the rate the thread pauses after a refusal (for kRefusalPause at
// least: a wait and a wake-up for each refusal would cost more than the
// refusal), and connections wait in the backlog meanwhile: other users',
// and root's only when the service has no private entrance. At this rate a
// flood of connects takes about a quarter of a core of the service
// (bench_rpc_attack); at three times the rate it took half a core, and with
// root's calls beside it more than one core in all.
constexpr unsigned kRefusalsPerSecond = 10000;
constexpr unsigned kRefusalBurst = 1000;
constexpr std::chrono::microseconds kRefusalPause{200};

// The credentials of the peer of the connection served on this thread; unknown
// outside a connection thread.
const PeerCredentials& currentPeer();

// An error of a status as the service answers it: the status's code and its
// details text ("" when it has none), each byte sequence in it that is not
// UTF-8 written as \ufffd.
thrift_zuerr thriftError(const zuerr_Status& status);

// Every method but the reads is served for root and the daemon's own user only
// (GuardedProcessor.h). Throws thrift_zuerr -52050 ("zukronrpcerr_permissionDenied", details naming
// the method and the peer's uid) for anyone else, and for a peer that cannot be
// identified.
void requireChangeRight(const char* method);

} // namespace zukronrpc

// How the serving thread tells the starter that the socket listens, or that
// it never will.
class StartHandshake {
public:
    // The socket listens: wakes the starter.
    void listening();
    // The serving thread ended before it listened; wakes the starter as well.
    void failed(const std::string& what);
    // Waits until the socket listens (true) or serving failed (false, with its text).
    bool waitUntilListening(std::string& failure);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool ready_ = false;
    bool failed_ = false;
    std::string failure_;
};

class RpcServerThread {
public:
    // The transport factory wraps each connection's transport (buffers); the
    // protocol factory's protocols get the smaller string and container
    // limits for peers who are not trusted when they are the server's own
    // (BoundedProtocol.h), whose connections get the bound on a request's
    // bytes in any case.
    // entrance, when given, listens already; its connections are served as
    // the listener's, their peers admitted alike.
    RpcServerThread(std::shared_ptr<apache::thrift::TProcessor> processor,
                    std::shared_ptr<zukronrpc::Listener> listener,
                    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory,
                    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory,
                    std::shared_ptr<zukronrpc::Listener> entrance = nullptr);
    // Stops and joins like stop().
    ~RpcServerThread();
    RpcServerThread(const RpcServerThread&) = delete;
    RpcServerThread& operator=(const RpcServerThread&) = delete;

    // Starts the serving thread and waits until the socket listens: it makes
    // the listener listen unless it listens already. False when serving ended
    // before that (the thread has been joined) or the thread could not be
    // started, nor the entrance's (its clients would wait for ever), with the
    // failure's text.
    bool start(std::string& failure);
    // Ends every connection as described above and waits for the serving
    // thread, which returns only after every connection thread has finished.
    // The listening socket stays open (connections wait in its backlog) until
    // the last holder of the listener lets it go.
    void stop();

private:
    struct Connection {
        std::shared_ptr<zukronrpc::ConnectionTransport> transport;
        zukronrpc::PeerCredentials peer;
        uid_t loggedUid = 0; // the peer's uid, or -1 when it is not known
        bool privileged = false;
        // Its thread has ended before its starter handed the thread over.
        bool ended = false;
        std::thread thread; // empty until its starter hands it over
    };
    using ConnectionList = std::list<Connection>;

    void serve();
    // One accepting thread's loop on one listening socket: goes on after any
    // failure, until a stop.
    void acceptUntilStopped(zukronrpc::Listener& listener);
    void acceptConnections(zukronrpc::Listener& listener);
    // False at a stop.
    bool admit(int fd);
    bool startConnection(ConnectionList::iterator connection);
    void runConnection(ConnectionList::iterator connection);
    void serveRequests(const Connection& connection);
    // Waits for the turn of a request of the connection's peer (Pacing.h);
    // at once for root and the service's user. False at a stop.
    bool waitForTurn(const Connection& connection);
    // Under the lock: the connection's record goes, its thread becomes the
    // last ended one; returns the one before, for the caller to join.
    std::thread finish(ConnectionList::iterator connection, std::thread thread);
    void endConnections();

    std::shared_ptr<apache::thrift::TProcessor> processor_;
    std::shared_ptr<zukronrpc::Listener> listener_;
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory_;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory_;
    std::shared_ptr<zukronrpc::Listener> entrance_; // may be null
    StartHandshake started_;
    // Raised once a stop has begun: wakes the accepting threads' wait for
    // connections and their pauses.
    zukronrpc::StopSignal wake_;
    std::thread thread_;

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;                // guards what follows
    std::condition_variable changed_; // a connection that ended
    ConnectionList connections_;
    std::thread lastEnded_; // the thread of the connection that ended last, still to join
    zukronrpc::Admission admission_;
    zukronrpc::TokenBucket refusals_{zukronrpc::kRefusalsPerSecond, zukronrpc::kRefusalBurst};

    std::mutex pacingMutex_; // guards pacing_
    zukronrpc::Pacing pacing_;
};

// A listener for the service's full-length address (one bind attempt once it
// is asked to listen; nothing is opened here); connection sockets get their
// time limits from the server (ConnectionTransport.h).
std::shared_ptr<zukronrpc::Listener> makeServiceListener();
