/*
 * Decides for each incoming call whether the generated processor runs it with the real handler or
 * answers it with a refusal. dispatchCall looks the method name up in the open list and asks
 * requireChangeRight about every other name. If that throws a thrift_zuerr, the call goes to a
 * second generated processor whose handler throws the same error from every method, so the refusal
 * is encoded by the generated code. No state is kept between calls.
 */
#include "GuardedProcessor.h"

#include <algorithm>
#include <utility>

#include "RpcServerThread.h"

namespace zukronrpc {
namespace {

// Answers every method with one refusal. The generated processor over it
// reads the call and writes the answer exactly as for a handler's error.
class RefusingHandler : public zukronrpcIf {
public:
    explicit RefusingHandler(thrift_zuerr refusal) : refusal_(std::move(refusal)) {}

    void getKronAttrJson(std::string&, const std::string&) override { throw refusal_; }
    void getKronMetadataJson(std::string&) override { throw refusal_; }
    void getTrAttrJson(std::string&, const std::string&, const std::string&) override { throw refusal_; }
    void getTrMetadataJson(std::string&, const std::string&) override { throw refusal_; }
    void setTrAttr(const std::string&, const std::string&, const std::string&) override { throw refusal_; }
    void updateTrFromConfig(const std::string&) override { throw refusal_; }
    int32_t adjustTime(int64_t, int64_t) override { throw refusal_; }
    void persistConfig() override { throw refusal_; }

private:
    const thrift_zuerr refusal_;
};

class RefusingProcessor : public zukronrpcProcessor {
public:
    explicit RefusingProcessor(thrift_zuerr refusal)
        : zukronrpcProcessor(std::make_shared<RefusingHandler>(std::move(refusal)))
    {}
    // Public way in to the inherited dispatchCall, which is protected and so out of
    // GuardedProcessor's reach on an object of this class.
    bool dispatch(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                  const std::string& name, int32_t seqid, void* callContext)
    {
        return dispatchCall(in, out, name, seqid, callContext);
    }
};

} // namespace

bool openToEveryUser(const std::string& method)
{
    // Each const char* is compared with the std::string by content, so the match is exact and
    // case-sensitive: "getTrAttrJson" is found, "setTrAttr" is not.
    return std::find(kOpenMethods.begin(), kOpenMethods.end(), method) != kOpenMethods.end();
}

bool GuardedProcessor::dispatchCall(apache::thrift::protocol::TProtocol* in,
                                    apache::thrift::protocol::TProtocol* out, const std::string& name,
                                    int32_t seqid, void* callContext)
{
    if (!openToEveryUser(name)) {
        try {
            requireChangeRight(name.c_str());
        } catch (thrift_zuerr& refusal) {
            // The temporary processor lives until the answer is written, and the real handler is
            // never entered.
            return RefusingProcessor(std::move(refusal)).dispatch(in, out, name, seqid, callContext);
        }
    }
    return zukronrpcProcessor::dispatchCall(in, out, name, seqid, callContext);
}

} // namespace zukronrpc
