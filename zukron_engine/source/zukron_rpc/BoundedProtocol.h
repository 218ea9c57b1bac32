// The server's binary protocol: the library's, reading what a peer announces
// only as its bytes arrive. A peer may announce a string of up to the string
// limit and then send nothing; the library would allocate the whole announced
// size at once, so a few idle connections could pin gigabytes. Here a long
// string grows as its bytes come in (its capacity never beyond the announced
// length, so a string sent whole holds its own size, not the next power of
// two), and a method name (echoed into the answer of an unknown method) is at
// most kMethodNameLimit bytes: longer is a protocol error that ends the
// connection without an answer.
//
// The string limit is the trusted peers' (root and the service's own user,
// who may set attribute values); the server gives every other peer
// kUnprivilegedStringLimit. Those may call only the reads, whose arguments
// are instance and attribute names of a few dozen bytes, and with the
// connection bounds (Admission.h) their strings then hold at most a few
// megabytes together, however much they really send.
//
// A message that is neither a call nor a one-way call is refused here, as a
// protocol error, rather than by the library's processor, which would report
// it through the library's process-wide output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>

namespace zukronrpc {

constexpr int32_t kMethodNameLimit = 256;
constexpr uint32_t kReadStep = 4096;
constexpr int32_t kUnprivilegedStringLimit = 64 * 1024;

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
