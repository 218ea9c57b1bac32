// UTF-8 <-> wide text at the boundary of the system-configuration library.
#pragma once

#include <cstddef>
#include <string>

#include "zu/vlt/bstr.h"

namespace hwcfgkit {

// The library measures texts in 32 bits: longer input is cut to its first
// 0xFFFFFFFF bytes, and further back to the start of a sequence the cut would
// split. Invalid UTF-8 throws zu::vlt::exception::InvalidSequence.
void toWideString(const char* utf8, size_t length, std::wstring& out);
inline std::wstring toWideString(const std::string& utf8)
{
    std::wstring out;
    toWideString(utf8.data(), utf8.size(), out);
    return out;
}

// Where toWideString cuts input of length bytes when limit bytes may pass.
size_t utf8CutLength(const char* utf8, size_t length, size_t limit);

// A library text as UTF-8, up to its first 0 character; null or empty gives "".
// The string is freed in every case.
std::string takeText(CzuBStr& text);

} // namespace hwcfgkit
