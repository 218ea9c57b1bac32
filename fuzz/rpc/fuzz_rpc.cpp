// Arbitrary bytes as the stream of one connection, fed to the generated
// processor (stub handler, no socket) with the server's protocol: messages are
// processed one after another until the bytes run out or a message is refused.
// Nothing may crash, hang or allocate beyond the string limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpcsocket.h"
#include "zukronrpc.h"

namespace {

class StubHandler : public zukronrpc::zukronrpcIf {
public:
    void getKronAttrJson(std::string& out, const std::string& name) override
    {
        if (name == "fail") {
            zukronrpc::thrift_zuerr e;
            e.code = -1074100990;
            throw e;
        }
        out = name;
    }
    void getKronMetadataJson(std::string& out) override { out = "{}"; }
    void getTrAttrJson(std::string& out, const std::string& trId, const std::string& attr) override
    {
        out = trId + attr;
    }
    void getTrMetadataJson(std::string& out, const std::string& trId) override { out = trId; }
    void setTrAttr(const std::string&, const std::string&, const std::string&) override {}
    void updateTrFromConfig(const std::string& trId) override
    {
        if (trId.empty()) {
            throw std::runtime_error("empty");
        }
    }
    int32_t adjustTime(int64_t tr, int64_t tk) override { return int32_t(tr ^ tk); }
    void persistConfig() override {}
};

void quiet(const char*) {}

} // namespace

// No single allocation may come near what an unlimited string length could
// ask for: anything above twice the string limit is reported as a finding.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> args;
    bool given = false;
    for (int i = 0; i < *argc; ++i) {
        args.push_back((*argv)[i]);
        given = given || std::string((*argv)[i]).rfind("-malloc_limit_mb=", 0) == 0;
    }
    static char limit[] = "-malloc_limit_mb=32";
    if (!given) {
        args.push_back(limit);
    }
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silenced = [] {
        apache::thrift::GlobalOutput.setOutputFunction(quiet);
        return true;
    }();
    (void)silenced;
    static const auto processor =
        std::make_shared<zukronrpc::zukronrpcProcessor>(std::make_shared<StubHandler>());
    static const auto factory = zukronrpc::makeProtocolFactory();

    auto input = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        const_cast<uint8_t*>(data), uint32_t(size), apache::thrift::transport::TMemoryBuffer::OBSERVE);
    auto output = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto in = factory->getProtocol(input);
    auto out = factory->getProtocol(output);
    try {
        // The server's connection loop: one message after another.
        while (input->available_read() > 0 && processor->process(in, out, nullptr)) {
            output->resetBuffer();
        }
    } catch (const apache::thrift::TException&) {
        // Refused data ends the connection; that is the expected outcome.
    }
    return 0;
}
