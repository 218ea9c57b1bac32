#include "BoundedProtocol.h"

#include <algorithm>
#include <string>

#include <thrift/protocol/TProtocolException.h>

#include "rpcsocket.h"

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;

namespace zukronrpc {

BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<TTransport> transport)
    : TBinaryProtocolT<TTransport>(std::move(transport), kStringLimit, kContainerLimit,
                                   /*strict_read=*/false, /*strict_write=*/true),
      containerLimit_(kContainerLimit)
{}

uint32_t BoundedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid)
{
    int32_t word = 0;
    uint32_t result = readI32(word);
    int typeCode = 0;
    if (word < 0) {
        if ((word & VERSION_MASK) != VERSION_1) {
            throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
        }
        typeCode = word & 0x000000ff;
        int32_t length = 0;
        result += readI32(length);
        result += readName(name, length);
    } else {
        // The old header form: the word is the name's length, the type follows it.
        result += readName(name, word);
        int8_t oldType = 0;
        result += readByte(oldType);
        typeCode = oldType;
    }
    // Nothing more of it is read; the connection ends without an answer.
    if (typeCode != T_CALL && typeCode != T_ONEWAY) {
        throw TProtocolException(TProtocolException::INVALID_DATA, "received invalid message type " +
                                                                       std::to_string(typeCode) +
                                                                       " from client");
    }
    type = static_cast<TMessageType>(typeCode);
    result += readI32(seqid);
    return result;
}

uint32_t BoundedBinaryProtocol::readString_virt(std::string& str)
{
    int32_t length = 0;
    uint32_t result = readI32(length);
    return result + readBody(str, length);
}

uint32_t BoundedBinaryProtocol::readBinary_virt(std::string& str) { return readString_virt(str); }

uint32_t BoundedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size)
{
    const uint32_t result = TBinaryProtocolT<TTransport>::readMapBegin(keyType, valType, size);
    checkContainer(size);
    return result;
}

uint32_t BoundedBinaryProtocol::readListBegin_virt(TType& elemType, uint32_t& size)
{
    const uint32_t result = TBinaryProtocolT<TTransport>::readListBegin(elemType, size);
    checkContainer(size);
    return result;
}

uint32_t BoundedBinaryProtocol::readSetBegin_virt(TType& elemType, uint32_t& size)
{
    const uint32_t result = TBinaryProtocolT<TTransport>::readSetBegin(elemType, size);
    checkContainer(size);
    return result;
}

uint32_t BoundedBinaryProtocol::skip_virt(TType type)
{
    return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this), type);
}

void BoundedBinaryProtocol::checkContainer(uint32_t size) const
{
    // The library has refused a negative count or one beyond its own limit.
    if (size > uint32_t(containerLimit_)) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT);
    }
}

uint32_t BoundedBinaryProtocol::readName(std::string& name, int32_t length)
{
    if (length > kMethodNameLimit) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "method name too long");
    }
    return readStringBody(name, length);
}

uint32_t BoundedBinaryProtocol::readBody(std::string& str, int32_t length)
{
    if (length < 0 || length <= int32_t(kReadStep) || (string_limit_ > 0 && length > string_limit_)) {
        // The library's own checks and single read (small strings, refusals).
        return readStringBody(str, length);
    }
    str.clear();
    uint32_t left = uint32_t(length);
    while (left > 0) {
        const uint32_t step = std::min(left, kReadStep);
        const size_t at = str.size();
        if (str.capacity() < at + step) {
            // Twice the room each time (copies that grow with the logarithm
            // of the length), but never more than was announced. A fresh
            // string gets exactly the room it reserves; reserving more room
            // in the string itself would round it up to twice its capacity.
            std::string grown;
            grown.reserve(std::min<size_t>(size_t(length), std::max(2 * str.capacity(), at + step)));
            grown.assign(str);
            str.swap(grown);
        }
        str.resize(at + step);
        trans_->readAll(reinterpret_cast<uint8_t*>(&str[at]), step);
        left -= step;
    }
    return uint32_t(length);
}

std::shared_ptr<apache::thrift::protocol::TProtocol>
BoundedBinaryProtocolFactory::getProtocol(std::shared_ptr<TTransport> transport)
{
    return std::make_shared<BoundedBinaryProtocol>(std::move(transport));
}

} // namespace zukronrpc
