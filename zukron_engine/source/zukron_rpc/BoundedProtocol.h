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
// kUnprivilegedStringLimit (rpcsocket.h). Those may call only the reads, whose arguments
// are instance and attribute names of a few dozen bytes, and with the
// connection bounds (Admission.h) their strings then hold at most a few
// megabytes together, however much they really send.
//
// No method of the service takes a container, so a container is always an
// unknown field, skipped element by element. The trusted peers keep the
// container limit of rpcsocket.h; every other peer gets
// kUnprivilegedContainerLimit, 0: only an empty container is skipped, and
// one that announces elements is a protocol error that ends the connection
// before any of them is read. (The library's own limit takes 0 as none, so
// this limit is kept here.) Unknown fields are skipped through this class's
// own reads, so the limits hold inside skipped fields too. What one request
// of such a peer may take in all is bounded by its connection
// (kUnprivilegedRequestLimit, ConnectionTransport.h).
//
// A message that is neither a call nor a one-way call is refused here, as a
// protocol error, rather than by the library's processor, which would report
// it through the library's process-wide output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>

#include "rpcsocket.h"

namespace zukronrpc {

constexpr int32_t kMethodNameLimit = 256;
constexpr uint32_t kReadStep = 4096;
constexpr int32_t kUnprivilegedContainerLimit = 0;
// The bytes of one request of a peer who is not trusted: three strings at
// their limit (the most a method takes: setTrAttr, whose refusal such a peer
// is answered with, so he must be able to send it whole) and their framing
// (the message header with the longest method name, the field headers, the
// stops), with room to spare for what the connection's buffer reads ahead
// of the next request.
constexpr uint32_t kUnprivilegedRequestLimit = 3 * uint32_t(kUnprivilegedStringLimit) + 4096;

class BoundedBinaryProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport> {
public:
    // Strict writing, lenient reading, the string and container limits of rpcsocket.h.
    explicit BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

    uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                   int32_t& seqid) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;
    uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                               apache::thrift::protocol::TType& valType, uint32_t& size) override;
    uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    // Through the reads above (the library's skip would call its own).
    uint32_t skip_virt(apache::thrift::protocol::TType type) override;

    // At most elements in any container from now on; 0: only empty ones.
    void limitContainers(int32_t elements) { containerLimit_ = elements; }

private:
    uint32_t readName(std::string& name, int32_t length);
    uint32_t readBody(std::string& str, int32_t length);
    void checkContainer(uint32_t size) const;

    int32_t containerLimit_;
};

class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
public:
    std::shared_ptr<apache::thrift::protocol::TProtocol>
    getProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

} // namespace zukronrpc
