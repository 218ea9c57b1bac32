/*
 * Converts between UTF-8 and wide strings, one code point per wchar_t. Two single-character
 * functions do the work; the length functions run them without output, and the string wrappers
 * measure first, allocate exactly that much and then convert. Malformed UTF-8 throws, whereas a
 * wide value that cannot be encoded becomes "?". Sequences of five and six bytes are accepted, and
 * surrogate values are not rejected.
 */
#include "zu/vlt/utf8.h"

#include <cstdint>
#include <limits>

#include "zu/vlt/exception.h"

namespace zu {
namespace vlt {

namespace {

constexpr const char* kDecodeUnit = "Utf8ToWide";
constexpr const char* kEncodeUnit = "WideToUtf8";

struct LeadClass {
    int trailing;               // continuation bytes after the lead
    uint32_t valueMask;         // bits of the lead that belong to the value
    // 0 for the two-byte class, which no lead there equals, so its second byte gets no extra
    // check.
    unsigned char overlongLead; // the lead byte whose short forms need a check
    unsigned char minSecond;    // smallest second byte allowed after that lead
    int32_t line;               // line reported for this class
};

// The end of the input counts as no continuation, so a cut-off sequence fails like a malformed one
// and last is never read.
bool isContinuation(const char* p, const char* last)
{
    return p != last && (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
}

} // namespace

// Needs first != last, as the lead is read unchecked. Returns the position after the sequence; a
// null value checks and skips without storing.
const char* decodeUtf8Sequence(const char* first, const char* last, wchar_t* value)
{
    const auto lead = static_cast<unsigned char>(*first);
    if (lead < 0x80) {
        if (value != nullptr)
            *value = wchar_t(lead);
        return first + 1;
    }
    LeadClass cls;
    // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only start
    // overlong forms of values below 0x80.
    if (lead < 0xC2)
        throw exception::InvalidSequence(62, kDecodeUnit);
    if (lead < 0xE0)
        cls = {1, 0x1F, 0, 0, 62};
    else if (lead < 0xF0)
        cls = {2, 0x0F, 0xE0, 0xA0, 76};
    else if (lead < 0xF8)
        cls = {3, 0x07, 0xF0, 0x90, 95};
    else if (lead < 0xFC)
        cls = {4, 0x03, 0xF8, 0x88, 137};
    else if (lead < 0xFE)
        cls = {5, 0x01, 0xFC, 0x84, 137};
    else
        throw exception::InvalidSequence(151, kDecodeUnit);

    uint32_t cp = lead & cls.valueMask;
    const char* p = first + 1;
    for (int i = 0; i < cls.trailing; ++i, ++p) {
        if (!isContinuation(p, last))
            throw exception::InvalidSequence(cls.line, kDecodeUnit);
        const auto byte = static_cast<unsigned char>(*p);
        // Refuses values that fit a shorter form: E0 9F BF would give 0x7FF, which takes two
        // bytes, so after E0 the second byte must be at least A0.
        if (i == 0 && lead == cls.overlongLead && byte < cls.minSecond)
            throw exception::InvalidSequence(cls.line, kDecodeUnit);
        // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte & 0x3F);
    }
    if (value != nullptr)
        *value = wchar_t(cp);
    return p;
}

// Returns the byte count, -1 for a value of 0x80000000 or more, or -2 when room is too small;
// nothing is written in either failure. A null out only measures and ignores room.
int encodeUtf8CodePoint(wchar_t cp, char* out, size_t room)
{
    const auto v = static_cast<uint32_t>(cp);
    int count;
    unsigned char leadBits;
    if (v < 0x80) {
        count = 1;
        leadBits = 0;
    } else if (v < 0x800) {
        count = 2;
        leadBits = 0xC0;
    } else if (v < 0x10000) {
        count = 3;
        leadBits = 0xE0;
    } else if (v < 0x200000) {
        count = 4;
        leadBits = 0xF0;
    } else if (v < 0x4000000) {
        count = 5;
        leadBits = 0xF8;
    } else if (v < 0x80000000u) {
        count = 6;
        leadBits = 0xFC;
    } else {
        return -1;
    }
    if (out == nullptr)
        return count;
    if (size_t(count) > room)
        return -2;
    uint32_t rest = v;
    // Filled from the back, six bits at a time, so that what remains belongs in the lead: 0x20AC
    // gives AC, then 82, and leaves 2 for E2.
    for (int i = count - 1; i > 0; --i) {
        out[i] = char(0x80 | (rest & 0x3F));
        rest >>= 6;
    }
    out[0] = char(leadBits | rest);
    return count;
}

// Decodes everything, so it throws on the same malformed input as Utf8ToWide.
size_t Utf8ToWideLength(const char* first, const char* last)
{
    if (first == nullptr)
        return 0;
    size_t count = 0;
    while (first != last) {
        first = decodeUtf8Sequence(first, last, nullptr);
        ++count;
    }
    return count;
}

size_t Utf8ToWide(const char* first, const char* last, wchar_t* out, wchar_t* outEnd)
{
    if (out == nullptr || outEnd < out)
        throw exception::InvalidArgument(277, kDecodeUnit);
    wchar_t* const start = out;
    if (first != nullptr) {
        while (out < outEnd && first != last)
            first = decodeUtf8Sequence(first, last, out++);
    }
    // Input left over means the output filled up; the characters that fitted are already written.
    // No terminator is added.
    if (first != last)
        throw exception::BufferOverflow(303, kDecodeUnit);
    return size_t(out - start);
}

// Counts the bytes of the longest run of whole characters that fits *limit, never part of one: two
// three-byte characters under a limit of 4 give 3.
size_t WideToUtf8LengthBounded(const wchar_t* first, const wchar_t* last, const size_t* limit)
{
    if (first == nullptr)
        return 0;
    size_t total = 0;
    for (; first < last; ++first) {
        int n = encodeUtf8CodePoint(*first, nullptr, 0);
        if (n < 0)
            n = 1; // written as "?"
        // The first test keeps the sum in the second from wrapping.
        if (total > std::numeric_limits<size_t>::max() - size_t(n) || total + size_t(n) > *limit)
            break;
        total += size_t(n);
    }
    return total;
}

size_t WideToUtf8Length(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    const size_t unlimited = std::numeric_limits<size_t>::max();
    return WideToUtf8LengthBounded(text, text + std::wcslen(text), &unlimited);
}

size_t WideToUtf8(const wchar_t* first, const wchar_t* last, char* out, const char* outEnd)
{
    if (out == nullptr || outEnd < out)
        throw exception::InvalidArgument(235, kEncodeUnit);
    char* const start = out;
    if (first != nullptr) {
        while (out < outEnd && first < last) {
            int n = encodeUtf8CodePoint(*first, out, size_t(outEnd - out));
            // Leaves first short of last, which raises the overflow below.
            if (n == -2)
                break;
            // The loop condition guarantees room for this one byte.
            if (n == -1) {
                *out = '?';
                n = 1;
            }
            out += n;
            ++first;
        }
    }
    if (first != last)
        throw exception::BufferOverflow(267, kEncodeUnit);
    return size_t(out - start);
}

} // namespace vlt
} // namespace zu

namespace zu {
namespace vlt {

std::wstring utf8ToWideString(const char* text, size_t length)
{
    if (length == 0)
        return std::wstring();
    // The length is given, so NULs inside the text are converted too, unlike in wideToUtf8String,
    // which stops at the first.
    std::wstring out(Utf8ToWideLength(text, text + length), L'\0');
    Utf8ToWide(text, text + length, &out[0], &out[0] + out.size());
    return out;
}

std::string wideToUtf8String(const wchar_t* text)
{
    if (text == nullptr || *text == 0)
        return std::string();
    std::string out(WideToUtf8Length(text), '\0');
    WideToUtf8(text, text + std::wcslen(text), &out[0], &out[0] + out.size());
    return out;
}

} // namespace vlt
} // namespace zu
