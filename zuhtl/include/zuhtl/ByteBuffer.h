// A growable byte buffer that reports allocation failure into a status.
#pragma once

#include <cstddef>

#include "zuerr/status_record.h"

namespace zuhtl {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Inserts [first, last) at pos (clamped to the end); grows to the largest of
    // the needed length, 8 and 1.5 times the capacity.
    bool insert(size_t pos, const char* first, const char* last, zuerr_Status* status);
    // Shrinks the length, or appends zero bytes (growing as insert does).
    bool resize(size_t length, zuerr_Status* status);

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    size_t size() const noexcept { return length_; }
    size_t capacity() const noexcept { return capacity_; }

private:
    bool growFor(size_t needed, zuerr_Status* status);

    size_t capacity_ = 0;
    size_t length_ = 0;
    char* data_ = nullptr;
};

} // namespace zuhtl
