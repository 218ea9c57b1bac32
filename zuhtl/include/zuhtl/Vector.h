// A growable array that reports allocation failure into a status. Elements
// are moved by swapping, so T needs a noexcept default constructor and a
// noexcept member swap; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "zuerr/status_record.h"
#include "zuhtl/Allocator.h"

namespace zuhtl {

template <class T>
class Vector {
public:
    Vector() noexcept = default;
    ~Vector() { release(); }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;

    // Opens room for k default entries at pos (clamped to the end) and returns
    // the first of them, or null. Growth: the largest of the needed count, 8
    // and 1.5 times the capacity; a count whose byte size would overflow fails
    // like an allocation failure.
    T* openRoom(size_t pos, size_t k, zuerr_Status* status)
    {
        if (holdsError(status))
            return nullptr;
        if (pos > count_)
            pos = count_;
        if (k > SIZE_MAX - count_) {
            reportAllocationFailure(status);
            return nullptr;
        }
        size_t needed = count_ + k;
        if (needed > capacity_)
            return growInto(pos, k, needed, status);
        for (size_t i = count_; i < needed; ++i)
            new (&items_[i]) T();
        for (size_t i = count_; i-- > pos;)
            items_[i].swap(items_[i + k]);
        count_ = needed;
        return &items_[pos];
    }

    // Appends value by swapping it in (value is left default); false on failure.
    bool pushBackSwap(T& value, zuerr_Status* status)
    {
        T* slot = openRoom(count_, 1, status);
        if (!slot)
            return false;
        slot->swap(value);
        return true;
    }

    size_t size() const noexcept { return count_; }
    size_t capacity() const noexcept { return capacity_; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + count_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + count_; }
    T& operator[](size_t i) noexcept { return items_[i]; }
    const T& operator[](size_t i) const noexcept { return items_[i]; }

    void release() noexcept
    {
        for (size_t i = 0; i < count_; ++i)
            items_[i].~T();
        deallocate(items_);
        items_ = nullptr;
        count_ = 0;
        capacity_ = 0;
    }

private:
    T* growInto(size_t pos, size_t k, size_t needed, zuerr_Status* status)
    {
        size_t newCapacity = grownCapacity(needed, 8, capacity_);
        if (newCapacity > SIZE_MAX / sizeof(T)) {
            reportAllocationFailure(status);
            return nullptr;
        }
        T* fresh = static_cast<T*>(allocate(newCapacity * sizeof(T), status));
        if (!fresh)
            return nullptr;
        for (size_t i = 0; i < needed; ++i)
            new (&fresh[i]) T();
        for (size_t i = 0; i < count_; ++i)
            fresh[i < pos ? i : i + k].swap(items_[i]);
        release();
        items_ = fresh;
        count_ = needed;
        capacity_ = newCapacity;
        return &items_[pos];
    }

    size_t capacity_ = 0;
    size_t count_ = 0;
    T* items_ = nullptr;
};

} // namespace zuhtl
