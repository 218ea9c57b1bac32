// A strict UTF-8 reader's verdict on a text, for tests of what the service
// writes: after the Unicode standard's table of well-formed sequences, no
// stray continuation byte, no cut sequence, no overlong form, no surrogate,
// nothing above U+10FFFF. Written apart from the service's own table, so the
// two check each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zutest {

inline bool isStrictUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int more = 0;
        uint32_t code = lead;
        if (lead >= 0xF0 && lead < 0xF8)
            more = 3, code = lead & 0x07;
        else if (lead >= 0xE0 && lead < 0xF0)
            more = 2, code = lead & 0x0F;
        else if (lead >= 0xC0 && lead < 0xE0)
            more = 1, code = lead & 0x1F;
        else if (lead >= 0x80)
            return false;
        if (i + more >= text.size())
            return false;
        for (int k = 1; k <= more; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += more + 1;
    }
    return true;
}

} // namespace zutest
