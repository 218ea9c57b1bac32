// UTF-8 as the JSON reader's strict check takes it and as the writer puts it
// out, after the Unicode standard's table of well-formed byte sequences: no
// overlong forms, no encoded surrogates, nothing above U+10FFFF. Private to
// zuerr: the reader refuses what is not well-formed, the writer replaces it.
#pragma once

#include <cstddef>

namespace zuerr {
namespace utf8 {

// The bytes a sequence may take after its lead byte: how many, and the range
// of the first of them (the later ones are always 0x80 to 0xBF). more is 0
// for a byte that leads no sequence (ASCII, a continuation byte, C0, C1, F5
// and up).
struct Lead {
    int more;
    unsigned char low;
    unsigned char high;
};

inline Lead leadOf(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return {1, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF)
        return {2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4)
        return {3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {0, 0, 0};
}

// At a byte from 128 up: the length of the well-formed sequence that starts
// there (*wellFormed true), or else (*wellFormed false) of the longest start
// of one that is cut short, at least the byte itself: the "maximal subpart"
// that the standard, and strict decoders that replace rather than refuse,
// take as one U+FFFD. A NUL ends any sequence, so nothing past the text is
// read.
inline size_t sequenceAt(const unsigned char* p, bool* wellFormed)
{
    const Lead lead = leadOf(p[0]);
    *wellFormed = false;
    if (lead.more == 0 || p[1] < lead.low || p[1] > lead.high)
        return 1;
    size_t n = 2;
    while (n <= size_t(lead.more) && p[n] >= 0x80 && p[n] <= 0xBF)
        ++n;
    *wellFormed = n == size_t(lead.more) + 1;
    return n;
}

} // namespace utf8
} // namespace zuerr
