// A text that reports allocation failure into a status instead of throwing.
// Every growing operation does nothing when the status already holds an error.
#pragma once

#include <cstddef>

#include "zuerr/status_record.h"

namespace zuhtl {

class String {
public:
    String() noexcept = default;
    String(const char* text, zuerr_Status* status);
    String(const String& other, zuerr_Status* status);
    String(String&& other) noexcept;
    ~String();
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    String& operator=(String&&) = delete;

    // An empty text just empties the string; nothing is allocated for it.
    void assign(const char* text, zuerr_Status* status);
    void assign(const char* text, size_t length, zuerr_Status* status);
    void assign(const String& other, zuerr_Status* status);
    // Removes up to count characters from pos (pos past the end: nothing).
    void erase(size_t pos, size_t count) noexcept;
    // Room for n characters: a capacity of 0 or below n grows to the largest of
    // n, 127 and 1.5 times the old capacity.
    bool reserve(size_t n, zuerr_Status* status);

    const char* c_str() const noexcept { return data_ ? data_ : ""; }
    const char* data() const noexcept { return data_; } // null while never allocated
    size_t size() const noexcept { return length_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return length_ == 0; }

    void swap(String& other) noexcept;
    // Byte by byte as signed characters, then by length (shorter first).
    int compare(const String& other) const noexcept;
    bool operator==(const String& other) const noexcept { return compare(other) == 0; }
    bool operator!=(const String& other) const noexcept { return compare(other) != 0; }

private:
    char* data_ = nullptr; // NUL-terminated once allocated
    size_t capacity_ = 0;  // characters, without the NUL
    size_t length_ = 0;
};

} // namespace zuhtl
