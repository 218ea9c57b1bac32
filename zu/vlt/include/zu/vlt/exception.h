// Exceptions of the text and time conversion layer. Each carries the source
// unit and line of its throw; the unit name is a static string, so copying an
// exception never allocates. The codes are HRESULT-shaped (bit 31 set) so that
// COM-like callers can hand them on as results unchanged.
#pragma once

#include <cstdint>
#include <exception>

namespace zu {
namespace vlt {
namespace exception {

class Exception : public std::exception {
public:
    Exception(int32_t line, const char* file) noexcept : line(line), file(file) {}
    const char* what() const noexcept override;
    virtual int32_t code() const noexcept;

    int32_t line;
    const char* file;
};

#define ZU_VLT_DECLARE_EXCEPTION(Name, Base)                                                                 \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        const char* what() const noexcept override;                                                          \
        int32_t code() const noexcept override;                                                              \
    }

ZU_VLT_DECLARE_EXCEPTION(OutOfRange, Exception);
ZU_VLT_DECLARE_EXCEPTION(BufferOverflow, Exception);
ZU_VLT_DECLARE_EXCEPTION(InvalidArgument, Exception);
ZU_VLT_DECLARE_EXCEPTION(InvalidSequence, Exception);

#undef ZU_VLT_DECLARE_EXCEPTION

// Declared for callers that catch them by type; nothing here throws them.
class DeserializationError : public Exception {
    using Exception::Exception;
};
class BoundExceeded : public Exception {
    using Exception::Exception;
};
class BoundExceeded2 : public BoundExceeded {
    using BoundExceeded::BoundExceeded;
};
class InvalidLocale : public Exception {
    using Exception::Exception;
};
class OutOfRange2 : public OutOfRange {
    using OutOfRange::OutOfRange;
};
class InvalidArgument2 : public InvalidArgument {
    using InvalidArgument::InvalidArgument;
};

constexpr int32_t kOutOfRangeCode = int32_t(0x8ABC7007);
constexpr int32_t kBufferOverflowCode = int32_t(0x8ABC7017);
constexpr int32_t kInvalidArgumentCode = int32_t(0x8ABC700F);
constexpr int32_t kInvalidSequenceCode = int32_t(0x8ABC7030);

} // namespace exception
} // namespace vlt
} // namespace zu
