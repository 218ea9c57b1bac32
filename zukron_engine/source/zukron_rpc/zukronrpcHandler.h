// The service's methods over the daemon's engine session. One process-wide
// lock lets a single changing call into the engine or the settings reader run
// at a time, for every handler of the process (also one of a server started
// again); the reads rely on the engine's own locks.
#pragma once

#include <cstdint>
#include <string>

#include "zukronrpc.h"

struct KRONSessionStruct;
class ProductPaths;

// The library's own product paths, built when it is loaded: the handler's
// runtime settings, and the server's private entrance in their folder.
const ProductPaths& rpcProductPaths();

class zukronrpcHandler : public zukronrpc::zukronrpcIf {
public:
    // The session is not owned.
    explicit zukronrpcHandler(KRONSessionStruct* session) : session_(session) {}
    ~zukronrpcHandler() override = default;

    void getKronAttrJson(std::string& out, const std::string& kronAttrName) override;
    void getKronMetadataJson(std::string& out) override;
    void getTrAttrJson(std::string& out, const std::string& trId, const std::string& trAttrName) override;
    void getTrMetadataJson(std::string& out, const std::string& trId) override;
    // Changing methods: reached by root and the daemon's own user only
    // (GuardedProcessor.h).
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value) override;
    void updateTrFromConfig(const std::string& trId) override;
    int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) override;
    void persistConfig() override;

private:
    KRONSessionStruct* session_;
};
