/*
 * Holds text in a heap block that only reserve allocates. The constructors that take a status go
 * through assign, whose overloads all end in the pointer and length form. A status that already
 * holds an error leaves the text unchanged.
 */
#include "zuhtl/String.h"

#include <cstdint>
#include <cstring>

#include "zuhtl/Allocator.h"

namespace zuhtl {

String::String(const char* text, zuerr_Status* status) { assign(text, status); }

String::String(const String& other, zuerr_Status* status) { assign(other, status); }

// The members start out empty, so the swap leaves other empty and without a block.
String::String(String&& other) noexcept { swap(other); }

String::~String() { deallocate(data_); }

bool String::reserve(size_t n, zuerr_Status* status)
{
    if (holdsError(status))
        return false;
    if (capacity_ != 0 && n <= capacity_)
        return true;
    // From capacity 127, a request for 130 gives 190 (127 + 63), and 191 bytes are allocated.
    size_t newCapacity = grownCapacity(n, 127, capacity_);
    if (newCapacity == SIZE_MAX) {
        reportAllocationFailure(status); // capacity + 1 bytes cannot be counted
        return false;
    }
    char* fresh = static_cast<char*>(allocate(newCapacity + 1, status));
    if (!fresh)
        return false;
    if (data_)
        std::memcpy(fresh, data_, length_);
    fresh[length_] = '\0';
    deallocate(data_);
    data_ = fresh;
    capacity_ = newCapacity;
    return true;
}

void String::assign(const char* text, zuerr_Status* status)
{
    assign(text, text ? std::strlen(text) : 0, status);
}

void String::assign(const String& other, zuerr_Status* status)
{
    if (&other == this)
        return;
    assign(other.data_, other.length_, status);
}

void String::assign(const char* text, size_t length, zuerr_Status* status)
{
    if (holdsError(status))
        return;
    if (!text || length == 0) {
        length_ = 0;
        if (data_)
            data_[0] = '\0';
        return;
    }
    // The source may lie inside this string: copy through a fresh buffer then.
    if (data_ && text >= data_ && text <= data_ + length_) {
        // On success the swap hands the old block to copy, which frees it on return, after the
        // bytes were read. On failure the old text stays.
        String copy;
        copy.assign(text, length, status);
        if (!holdsError(status))
            swap(copy);
        return;
    }
    // Emptied first, so that reserve carries no old text over and a failed reserve leaves a valid
    // empty string.
    length_ = 0;
    if (data_)
        data_[0] = '\0';
    if (!reserve(length, status))
        return;
    std::memcpy(data_, text, length);
    data_[length] = '\0';
    length_ = length;
}

void String::erase(size_t pos, size_t count) noexcept
{
    if (pos >= length_)
        return;
    // Comparing with the remainder avoids overflow in pos + count: in a text of 5, pos 3 with
    // SIZE_MAX removes 2.
    if (count > length_ - pos)
        count = length_ - pos;
    std::memmove(data_ + pos, data_ + pos + count, length_ - pos - count);
    length_ -= count;
    data_[length_] = '\0';
}

void String::swap(String& other) noexcept
{
    char* data = data_;
    data_ = other.data_;
    other.data_ = data;
    size_t capacity = capacity_;
    capacity_ = other.capacity_;
    other.capacity_ = capacity;
    size_t length = length_;
    length_ = other.length_;
    other.length_ = length;
}

int String::compare(const String& other) const noexcept
{
    size_t common = length_ < other.length_ ? length_ : other.length_;
    for (size_t i = 0; i < common; ++i) {
        // Signed values put bytes from 0x80 up before ASCII: 0xE9 counts as -23 and sorts before
        // 'a' (97). An unsigned comparison would change the order.
        signed char mine = static_cast<signed char>(data_[i]);
        signed char theirs = static_cast<signed char>(other.data_[i]);
        if (mine != theirs)
            return mine < theirs ? -1 : 1;
    }
    if (length_ == other.length_)
        return 0;
    return length_ < other.length_ ? -1 : 1;
}

} // namespace zuhtl
