// The server's binary protocol: the library's, reading what a peer announces
// only as its bytes arrive. A peer may announce a string of up to the string
// limit and then send nothing; the library would allocate the whole announced
// size at once, so a few idle connections could pin gigabytes. Here a long
// string grows in steps of kReadStep as its bytes come in, and a method name
// (echoed into the answer of an unknown method) is at most kMethodNameLimit
// bytes: longer is a protocol error that ends the connection without an answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>

namespace zukronrpc {

constexpr int32_t kMethodNameLimit = 256;
constexpr uint32_t kReadStep = 4096;

class BoundedBinaryProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport> {
public:
    // Strict writing, lenient reading, the string and container limits of rpcsocket.h.
    explicit BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

    uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                   int32_t& seqid) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;

private:
    uint32_t readName(std::string& name, int32_t length);
    uint32_t readBody(std::string& str, int32_t length);
};

class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
public:
    std::shared_ptr<apache::thrift::protocol::TProtocol>
    getProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

} // namespace zukronrpc
