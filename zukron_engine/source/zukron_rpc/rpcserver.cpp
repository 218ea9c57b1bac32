// The server's C exports: one RpcServerThread at a time, started for the
// daemon's engine session and stopped before the engine stops, all on the
// listening sockets that the process holds from the first start that listens
// until it ends: the abstract name, and the private entrance when it can be
// had (PrivateEntrance.h).
#include "zukron/zukron_rpc.h"

#include <syslog.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <thrift/transport/TBufferTransports.h>

#include "ClosingAcceptor.h"
#include "GuardedProcessor.h"
#include "PrivateEntrance.h"
#include "product_paths/ProductPaths.h"
#include "zuapal/RateLimitedLog.h"
#include "RpcServerThread.h"
#include "rpcsocket.h"
#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zukron/zukron_engine.h"
#include "zukronrpcHandler.h"

namespace {

// No lock: start and stop are called from the daemon's main thread only.
// Destroyed at the process's end in this order: a server still held is
// stopped like by zukronrpcs_stop, the closing acceptors are joined (either
// destructor joins every thread), the entrance's file is removed, and the
// names are given up last.
//
// The sockets are held from the first start that listens, through every stop
// (a bring-down, the stop of a restart), until the process ends: between a
// stop and the next start any local user could otherwise bind the name, and
// the start would fail for good (ClosingAcceptor.h). The entrance is made at
// the same moment as the abstract name and held alike.
std::shared_ptr<zukronrpc::Listener> g_listener;
std::shared_ptr<zukronrpc::PrivateEntrance> g_entrance; // null without one
// While no server runs on the held sockets.
std::unique_ptr<zukronrpc::ClosingAcceptor> g_closer;
std::unique_ptr<zukronrpc::ClosingAcceptor> g_entranceCloser;
std::unique_ptr<RpcServerThread> g_server;

zuapal::RateLimitedLog g_closerLog(LOG_ERR);

// Without a thread to close them, connections wait in the backlog until the
// next start serves them; the names are kept all the same.
void closeConnectionsUntilNextStart()
{
    try {
        g_closer = std::make_unique<zukronrpc::ClosingAcceptor>(g_listener);
        if (g_entrance) {
            g_entranceCloser = std::make_unique<zukronrpc::ClosingAcceptor>(g_entrance);
        }
    } catch (const std::system_error& e) {
        g_closerLog.report("RPC service stopped: connections wait until it is started again: %s.", e.what());
    }
}

// The server takes the connections from here on.
void stopClosingConnections()
{
    g_closer.reset();
    g_entranceCloser.reset();
}

// Beside the abstract name: the private entrance in the folder of the runtime
// settings, or, when it cannot be had, one line saying why.
void openEntrance()
{
    auto entrance = std::make_shared<zukronrpc::PrivateEntrance>(rpcProductPaths().runStateDir());
    std::string why;
    if (entrance->open(why)) {
        g_entrance = std::move(entrance);
        return;
    }
    syslog(LOG_WARNING, "RPC service has no private entrance: %s. It serves on the abstract name only.",
           why.c_str());
}

} // namespace

ZU_EXPORT_C void zukronrpcs_listen(zuerr_Status* status)
{
    if (status->code < 0 || g_listener) {
        return;
    }
    auto listener = std::make_shared<zukronrpc::Listener>(zukronrpc::socketPath());
    try {
        listener->listen();
    } catch (const std::exception& e) {
        std::string why;
        const zukronrpc::PeerCredentials holder = zukronrpc::listeningOwner(zukronrpc::socketPath(), why);
        zuerr::Details details = zuerr::Details::fail(status, zuerr::kOsFault, ZU_HERE("zuapalerr_osFault"));
        details.str("std_exception_what", e.what()).object("zukron_rpc_debug");
        if (holder.known) {
            details
                .str("message", "The socket \"zukronrpc\" is held by uid " + std::to_string(holder.uid) +
                                    " (pid " + std::to_string(holder.pid) + ").")
                .unsignedNum("holder_uid", holder.uid)
                .num("holder_pid", holder.pid);
        } else {
            details.str("message", "Who holds the socket \"zukronrpc\" cannot be told: " + why + ".");
        }
        details.leave();
        return;
    }
    g_listener = std::move(listener);
    openEntrance();
    closeConnectionsUntilNextStart();
}

ZU_EXPORT_C void zukronrpcs_start(KRONSessionStruct* engineSession, zuerr_Status* status)
{
    if (status->code < 0 || g_server) {
        return;
    }
    auto protocolFactory = zukronrpc::makeProtocolFactory();
    auto handler = std::make_shared<zukronrpcHandler>(engineSession);
    auto processor = std::make_shared<zukronrpc::GuardedProcessor>(handler);
    auto transportFactory = std::make_shared<apache::thrift::transport::TBufferedTransportFactory>();
    if (!g_listener) {
        g_listener = makeServiceListener();
        openEntrance();
    }
    stopClosingConnections();
    g_server = std::make_unique<RpcServerThread>(processor, g_listener, transportFactory, protocolFactory,
                                                 g_entrance);
    std::string failure;
    if (g_server->start(failure)) {
        return;
    }
    // The socket could not be set up (the name is taken, for instance): the
    // daemon learns it from the status and no half-started server stays. A
    // socket that listened before is kept.
    g_server.reset();
    if (g_listener->fd() < 0) {
        g_listener.reset();
        g_entrance.reset();
    } else {
        closeConnectionsUntilNextStart();
    }
    zuerr::Details::fail(status, zuerr::kOsFault, ZU_HERE("zuapalerr_osFault"))
        .str("std_exception_what", failure);
}

ZU_EXPORT_C void zukronrpcs_stop(void)
{
    std::unique_ptr<RpcServerThread> server = std::move(g_server);
    if (!server) {
        return;
    }
    server->stop();
    server.reset();
    closeConnectionsUntilNextStart();
}

ZU_EXPORT_C void zukronrpcs_removeEntrance(void)
{
    if (g_entrance) {
        g_entrance->remove();
    }
}
