// The server's C exports: one RpcServerThread at a time, started for the
// daemon's engine session and stopped before the engine stops.
#include "zukron/zukron_rpc.h"

#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

#include "RpcServerThread.h"
#include "rpcsocket.h"
#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zukron/zukron_engine.h"
#include "zukronrpcHandler.h"

namespace {

// No lock: start and stop are called from the daemon's main thread only. A
// server still held when the library is unloaded is stopped like by
// zukronrpcs_stop (the destructor joins every thread).
std::unique_ptr<RpcServerThread> g_server;

} // namespace

ZU_EXPORT_C void zukronrpcs_start(KRONSessionStruct* engineSession, zuerr_Status* status) {
    if (status->code < 0 || g_server) {
        return;
    }
    auto protocolFactory = zukronrpc::makeProtocolFactory();
    auto handler = std::make_shared<zukronrpcHandler>(engineSession);
    auto processor = std::make_shared<zukronrpc::zukronrpcProcessor>(handler);
    auto transportFactory = std::make_shared<apache::thrift::transport::TBufferedTransportFactory>();
    g_server = std::make_unique<RpcServerThread>(processor, makeServerSocket(), transportFactory,
                                                 protocolFactory);
    std::string failure;
    if (g_server->start(failure)) {
        return;
    }
    // The socket could not be set up (the name is taken, for instance): the
    // daemon learns it from the status and no half-started server stays.
    g_server.reset();
    zuerr::Details::fail(status, zuerr::kOsFault, ZU_HERE("zuapalerr_osFault"))
        .str("std_exception_what", failure);
}

ZU_EXPORT_C void zukronrpcs_stop(void) {
    std::unique_ptr<RpcServerThread> server = std::move(g_server);
    if (!server) {
        return;
    }
    server->stop();
}
