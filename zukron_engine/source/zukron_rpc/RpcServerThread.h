// The running server: Thrift's threaded server (one joinable thread per
// connection) driven from a thread of its own, with the event handler that
// tells the starter when the socket listens (or that it never will), and that
// records each connection's peer credentials for the peer check.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <thrift/server/TServer.h>
#include <thrift/server/TThreadedServer.h>

#include "rpcsocket.h"
#include "zukronrpc_types.h"

namespace zukronrpc {

// The credentials of the peer of the connection served on this thread; unknown
// outside a connection thread.
const PeerCredentials& currentPeer();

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
    // Before each message of a connection, on that connection's thread.
    void processContext(void* serverContext,
                        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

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
    RpcServerThread(std::shared_ptr<apache::thrift::TProcessor> processor,
                    std::shared_ptr<apache::thrift::transport::TServerTransport> serverSocket,
                    std::shared_ptr<apache::thrift::transport::TTransportFactory> transportFactory,
                    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory);
    // Stops and joins like stop().
    ~RpcServerThread();
    RpcServerThread(const RpcServerThread&) = delete;
    RpcServerThread& operator=(const RpcServerThread&) = delete;

    // Starts the serving thread and waits until the socket listens. False when
    // serving ended before that (the thread has been joined), with the failure's text.
    bool start(std::string& failure);
    // Stops the server (open connections are interrupted once their current
    // call has been answered) and waits for the serving thread, which returns
    // only after every connection thread has finished.
    void stop();

private:
    apache::thrift::server::TThreadedServer server_;
    std::shared_ptr<EventHandler> eventHandler_;
    std::thread thread_;
};

// The server socket on the service's full-length address, with the library's
// defaults otherwise (backlog 1024, no time-outs, one bind attempt).
std::shared_ptr<apache::thrift::transport::TServerTransport> makeServerSocket();
