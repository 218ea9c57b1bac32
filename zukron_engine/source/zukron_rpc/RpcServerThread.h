// The running server: a serving thread (with helpers, kAcceptingThreads in
// all) that accepts connections on the server's listening socket and gives
// each one a joinable thread of its own, which runs the connection loop over
// the generated processor. The event handler tells the starter when the
// socket listens (or that it never will).
//
// Every local user may connect, so the server holds against its peers:
// - a peer's credentials are read at accept; connections of users other than
//   root and the service's own are bounded in number, in total and per user,
//   and in the rate at which one user opens them (Admission.h); beyond a bound
//   a connection is closed at once, without a thread;
// - a flood of connections that are refused must not keep root's connection
//   waiting behind them in the listening socket's backlog: the backlog is
//   short (Listener.h), and several threads take every connection that waits
//   in one go (one thread alone sleeps and wakes between connections, while
//   the flood keeps the backlog full and root's connect waits for room);
// - such users' strings are read up to a small limit (BoundedProtocol.h);
// - a connection must send each request and take each answer in time
//   (ConnectionTransport.h);
// - what ends a connection abnormally (a request that cannot be read, a
//   failing socket) is logged, rate-limited (zuapal/RateLimitedLog.h), never written to the
//   Thrift library's process-wide output, which belongs to the process;
// - a failed accept or a thread that cannot be created is logged, the serving
//   thread backs off briefly and goes on; anything else that would end serving
//   is logged and serving goes on with the same listening socket, so the name
//   is never given up while the server runs; nor at a stop: the listening
//   socket is its owner's, who keeps it for the next server (rpcserver.cpp);
// - a stop ends every connection before its next request, also one whose
//   requests are already queued, and shuts the open connections' sockets down
//   (reading at once; both ways where an answer is being sent), so it never
//   waits for a peer: a call inside the handler still runs to its end and is
//   answered, within the answer's deadline.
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
#include <thrift/server/TServer.h>
#include <thrift/transport/TTransport.h>

#include "Admission.h"
#include "Listener.h"
#include "StopSignal.h"
#include "rpcsocket.h"
#include "zuerr/status_record.h"
#include "zukronrpc_types.h"

namespace zukronrpc {

class ConnectionTransport;

// The serving thread and its helpers.
constexpr unsigned kAcceptingThreads = 3;

// The credentials of the peer of the connection served on this thread; unknown
// outside a connection thread.
const PeerCredentials& currentPeer();

// An error of a status as the service answers it: the status's code and its
// details text ("" when it has none).
thrift_zuerr thriftError(const zuerr_Status& status);

// The changing methods are served for root and the daemon's own user only.
// Throws thrift_zuerr -52050 ("zukronrpcerr_permissionDenied", details naming
// the method and the peer's uid) for anyone else, and for a peer that cannot be
// identified.
void requireChangeRight(const char* method);

} // namespace zukronrpc

class EventHandler : public apache::thrift::server::TServerEventHandler {
public:
    // The socket listens: wake the starter.
    void preServe() override;

    // The serving thread ended before it listened; wakes the starter as well.
    void serveFailed(const std::string& what);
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
    // protocol factory's protocols get the smaller string limit for peers who
    // are not trusted when they are the server's own (BoundedProtocol.h).
    RpcServerThread(std::shared_ptr<apache::thrift::TProcessor> processor,
                    std::shared_ptr<zukronrpc::Listener> listener,
                    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory,
                    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory);
    // Stops and joins like stop().
    ~RpcServerThread();
    RpcServerThread(const RpcServerThread&) = delete;
    RpcServerThread& operator=(const RpcServerThread&) = delete;

    // Starts the serving thread and waits until the socket listens: it makes
    // the listener listen unless it listens already. False when serving ended
    // before that (the thread has been joined) or the thread could not be
    // started, with the failure's text.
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
        std::thread thread;
    };
    using ConnectionList = std::list<Connection>;

    void serve();
    // One accepting thread's loop: goes on after any failure, until a stop.
    void acceptUntilStopped();
    void acceptConnections();
    void admit(int fd);
    void runConnection(ConnectionList::iterator connection);
    void serveRequests(const Connection& connection);
    void endConnections();
    void joinEndedConnections();
    // Waits a little longer after each of a run of failures; false at a stop.
    bool backOff(unsigned failures);

    std::shared_ptr<apache::thrift::TProcessor> processor_;
    std::shared_ptr<zukronrpc::Listener> listener_;
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory_;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory_;
    std::shared_ptr<EventHandler> eventHandler_;
    // Readable once a stop has begun: wakes the accepting threads' wait for
    // connections.
    zukronrpc::StopSignal wake_;
    std::thread thread_;

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;                // guards what follows
    std::condition_variable changed_; // a stop, or a connection that ended
    ConnectionList connections_;
    std::vector<std::thread> ended_; // threads of ended connections, still to join
    zukronrpc::Admission admission_;
};

// The server's listening socket on the service's full-length address (one
// bind attempt); connection sockets get their time limits from the server
// (ConnectionTransport.h).
std::shared_ptr<zukronrpc::Listener> makeServerSocket();
