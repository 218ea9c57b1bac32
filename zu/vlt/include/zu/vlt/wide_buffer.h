// Growable wide-character buffer on the C heap, always NUL-terminated after an
// assignment. The framework wrapper copies the library's texts through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "zu/vlt/bstr.h"

namespace zu {
namespace vlt {

class WideBuffer {
public:
    WideBuffer(); // one character holding 0, capacity 0; std::bad_alloc on failure
    // The holder's NUL-terminated text (nothing for a null holder).
    explicit WideBuffer(const CzuBStr& text);
    ~WideBuffer();
    WideBuffer(const WideBuffer&) = delete;
    WideBuffer& operator=(const WideBuffer&) = delete;

    wchar_t* data() const { return begin_; }
    size_t size() const { return size_t(end_ - begin_); }
    size_t capacity() const { return size_t(capacityEnd_ - begin_); }

    // Grows to exactly n, and also shrinks a buffer more than twice as large as
    // n, so a buffer that once held a long text does not keep its memory.
    void reserve(uint32_t n);
    // Copies length characters (a null source only with length 0). The source may
    // lie inside this buffer's own storage: it is then copied out first, since
    // reserve may move or shrink the storage under it.
    void assign(const wchar_t* source, uint32_t length);
    // NUL-terminated (null counts as ""); OutOfRange above 0xFFFFFFFF characters.
    void assign(const wchar_t* source);

private:
    void assignFresh(const wchar_t* source, uint32_t length);

    wchar_t* begin_;
    wchar_t* end_;
    wchar_t* capacityEnd_;
};

} // namespace vlt
} // namespace zu
