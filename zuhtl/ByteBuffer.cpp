/*
 * Holds bytes in one heap block, which growFor replaces with a larger one when insert or resize
 * needs more room. A failed allocation leaves block, length and capacity as they were.
 */
#include "zuhtl/ByteBuffer.h"

#include <cstdint>
#include <cstring>

#include "zuhtl/Allocator.h"

namespace zuhtl {

ByteBuffer::~ByteBuffer() { deallocate(data_); }

bool ByteBuffer::growFor(size_t needed, zuerr_Status* status)
{
    if (needed <= capacity_)
        return true;
    // At capacity 8, a need of 9 gives 12, the largest of 9, 8 and 8 + 4.
    size_t newCapacity = grownCapacity(needed, 8, capacity_);
    char* fresh = static_cast<char*>(allocate(newCapacity, status));
    if (!fresh)
        return false;
    if (data_)
        std::memcpy(fresh, data_, length_);
    deallocate(data_);
    data_ = fresh;
    capacity_ = newCapacity;
    return true;
}

bool ByteBuffer::insert(size_t pos, const char* first, const char* last, zuerr_Status* status)
{
    if (holdsError(status))
        return false;
    size_t count = static_cast<size_t>(last - first);
    if (count > SIZE_MAX - length_) {
        reportAllocationFailure(status);
        return false;
    }
    if (pos > length_)
        pos = length_;
    // The range may lie inside this buffer, which growing would free.
    if (data_ && first >= data_ && first < data_ + capacity_) {
        // The copy owns a separate block, so the second insert takes the plain path below.
        ByteBuffer copy;
        if (!copy.insert(0, first, last, status))
            return false;
        return insert(pos, copy.data_, copy.data_ + count, status);
    }
    if (!growFor(length_ + count, status))
        return false;
    if (count == 0)
        return true;
    // The tail moves before the gap is filled, and its old and new places may overlap: 2 bytes
    // inserted at 1 into 5 move 4 bytes from 1 to 3.
    std::memmove(data_ + pos + count, data_ + pos, length_ - pos);
    std::memcpy(data_ + pos, first, count);
    length_ += count;
    return true;
}

bool ByteBuffer::resize(size_t length, zuerr_Status* status)
{
    if (holdsError(status))
        return false;
    if (length <= length_) {
        length_ = length;
        return true;
    }
    if (!growFor(length, status))
        return false;
    std::memset(data_ + length_, 0, length - length_);
    length_ = length;
    return true;
}

} // namespace zuhtl
