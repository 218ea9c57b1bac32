/*
 * Converts between UTF-8 and wide text, cutting overlong input at a character boundary.
 */
#include "hwcfgkit/text.h"

#include "zu/vlt/utf8.h"

namespace hwcfgkit {

size_t utf8CutLength(const char* utf8, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    size_t n = limit;
    // Steps back over continuation bytes (10xxxxxx): for 61 E2 82 AC with limit 2, n goes from 2
    // to 1.
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

void toWideString(const char* utf8, size_t length, std::wstring& out)
{
    out = zu::vlt::utf8ToWideString(utf8, utf8CutLength(utf8, length, 0xFFFFFFFFu));
}

std::string takeText(CzuBStr& text)
{
    struct FreeOnExit {
        CzuBStr& t;
        ~FreeOnExit() { t.Free(); }
    } freeOnExit{text};
    return zu::vlt::wideToUtf8String(text);
}

} // namespace hwcfgkit
