// The generated processor with the one rule of who may call what. Every local
// user may connect, and any of them may call the methods that only read (the
// list below); every other method of the service, also one added to the
// interface later, is served for root and the service's own user only
// (requireChangeRight). The rule is applied here, before a method's handler
// is entered, so no handler method has to remember it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zukronrpc.h"

namespace zukronrpc {

// The methods any local user may call.
constexpr std::array<const char*, 4> kOpenMethods = {"getKronAttrJson", "getKronMetadataJson",
                                                     "getTrAttrJson", "getTrMetadataJson"};

bool openToEveryUser(const std::string& method);

class GuardedProcessor : public zukronrpcProcessor {
public:
    explicit GuardedProcessor(std::shared_ptr<zukronrpcIf> handler) : zukronrpcProcessor(std::move(handler))
    {}

protected:
    // A method outside the list called by anyone else gets the refusal as the
    // method's own error answer (thrift_zuerr in the reply, as a handler's
    // error travels), after its arguments are read like any call's; a name
    // that is no method gets the usual "Invalid method name" answer.
    bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                      const std::string& name, int32_t seqid, void* callContext) override;
};

} // namespace zukronrpc
