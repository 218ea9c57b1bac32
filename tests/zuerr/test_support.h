// Small helpers shared by the zuerr tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "zuerr/status.h"

namespace zuerr_test {

// A status record released at the end of the test, whatever its resize.
struct Record {
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    Record() = default;
    explicit Record(int32_t code) { s.code = code; }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record()
    {
        if (s.json && s.resize)
            s.resize(&s, 0);
    }
    zuerr_Status* operator&() { return &s; }
    std::string text() const { return s.json ? std::string(s.json) : std::string("<none>"); }
};

// The buffer keeps its layout: text, NUL, zeros, 'J' in the last byte.
inline bool laidOut(const char* buffer, size_t capacity)
{
    if (!buffer || capacity < 2 || buffer[capacity - 1] != 'J')
        return false;
    const size_t length = strnlen(buffer, capacity);
    if (length + 2 > capacity)
        return false;
    for (size_t i = length + 1; i < capacity - 1; ++i) {
        if (buffer[i] != '\0')
            return false;
    }
    return true;
}

inline bool laidOut(const zuerr_Status& s) { return laidOut(s.json, s.capacity); }

} // namespace zuerr_test
