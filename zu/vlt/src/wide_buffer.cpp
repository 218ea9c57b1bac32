/*
 * Keeps a growable, NUL-terminated wide string in one malloc block. begin_, end_ and capacityEnd_
 * mark the start, the end of the text and the end of the usable space, and the block has one more
 * slot past capacityEnd_ for the terminator. Each assignment sizes the block through reserve() and
 * then copies, with a detour when the source lies in the buffer itself.
 */
#include "zu/vlt/wide_buffer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zu/vlt/exception.h"

namespace zu {
namespace vlt {

WideBuffer::WideBuffer()
{
    begin_ = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t)));
    if (begin_ == nullptr)
        throw std::bad_alloc();
    *begin_ = 0;
    end_ = capacityEnd_ = begin_;
}

WideBuffer::WideBuffer(const CzuBStr& text) : WideBuffer()
{
    if (static_cast<wchar_t*>(text) == nullptr)
        return;
    try {
        assign(static_cast<wchar_t*>(text));
    } catch (...) {
        std::free(begin_);
        // The delegated constructor has finished, so the destructor runs when this body throws;
        // null makes its free() harmless.
        begin_ = nullptr;
        throw;
    }
}

WideBuffer::~WideBuffer()
{
    std::free(begin_);
    begin_ = nullptr;
}

void WideBuffer::reserve(uint32_t n)
{
    const size_t capacity = this->capacity();
    // Reallocates to shrink as well as to grow: for n = 10 a capacity of 10 to 20 stays, while 21
    // is cut to 10.
    if (capacity >= n && capacity <= 2 * size_t(n))
        return;
    // Text beyond n is dropped. If realloc fails, the old block and all three pointers are still
    // as they were.
    const size_t kept = size() < n ? size() : n;
    auto* grown = static_cast<wchar_t*>(std::realloc(begin_, (size_t(n) + 1) * sizeof(wchar_t)));
    if (grown == nullptr)
        throw std::bad_alloc();
    begin_ = grown;
    end_ = begin_ + kept;
    capacityEnd_ = begin_ + n;
    *end_ = 0;
}

void WideBuffer::assignFresh(const wchar_t* source, uint32_t length)
{
    reserve(length);
    // Allows a null source when the length is 0.
    if (length != 0)
        std::memcpy(begin_, source, size_t(length) * sizeof(wchar_t));
    end_ = begin_ + length;
    *end_ = 0;
}

void WideBuffer::assign(const wchar_t* source, uint32_t length)
{
    if (source == begin_)
        return;
    // capacityEnd_ is included because the terminator may sit there, and a source may point at it
    // as an empty tail.
    const bool inside = source != nullptr && source > begin_ && source <= capacityEnd_;
    if (!inside) {
        assignFresh(source, length);
        return;
    }
    // reserve() may reallocate or cut the storage the source points into.
    std::unique_ptr<wchar_t[]> copy(new wchar_t[size_t(length) + 1]);
    std::memcpy(copy.get(), source, size_t(length) * sizeof(wchar_t));
    assignFresh(copy.get(), length);
}

void WideBuffer::assign(const wchar_t* source)
{
    if (source == nullptr)
        source = L"";
    const size_t length = std::wcslen(source);
    // The cast below would silently drop the high bits of a longer length.
    if (length > 0xFFFFFFFFu)
        throw exception::OutOfRange(67, "NumericCast");
    assign(source, uint32_t(length));
}

} // namespace vlt
} // namespace zu
