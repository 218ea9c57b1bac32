/*
 * Supplies the fixed text and numeric code that each exception type reports. The texts are string
 * literals, so their pointers outlive the exception object. The number and name given when
 * throwing appear in neither.
 */
#include "zu/vlt/exception.h"

namespace zu {
namespace vlt {
namespace exception {

const char* Exception::what() const noexcept { return "unspecified exception"; }
int32_t Exception::code() const noexcept { return -1; }

const char* OutOfRange::what() const noexcept { return "Out of range"; }
int32_t OutOfRange::code() const noexcept { return kOutOfRangeCode; }

const char* BufferOverflow::what() const noexcept { return "Buffer overflowed"; }
int32_t BufferOverflow::code() const noexcept { return kBufferOverflowCode; }

const char* InvalidArgument::what() const noexcept { return "Invalid argument(s)"; }
int32_t InvalidArgument::code() const noexcept { return kInvalidArgumentCode; }

// Only decoding raises this; the encoder writes "?" for a value it cannot represent.
const char* InvalidSequence::what() const noexcept { return "Invalid UTF8 encoding sequence"; }
int32_t InvalidSequence::code() const noexcept { return kInvalidSequenceCode; }

} // namespace exception
} // namespace vlt
} // namespace zu
