#include "zuerr/json_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utf8_sequence.h"

namespace {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Two-byte escapes; 0 for bytes that are copied or take the six-byte form.
inline char shortEscape(unsigned char c)
{
    switch (c) {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    case '"':
        return '"';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

// The 3 covers two quotes and the colon, so it must match what jsonWriteKey writes: the key ab
// takes 5 bytes. A null key takes none, as for an array element.
inline size_t keyLength(const char* key) { return key ? jsonEscapedLength(key) + 3 : 0; }

// Adds the already printed digits of a number.
char* addDigits(char* cursor, const char* key, const char* digits)
{
    if (!cursor)
        return nullptr;
    const size_t n = std::strlen(digits);
    char* out = jsonMakeRoom(cursor, keyLength(key) + n);
    if (!out)
        return nullptr;
    out = jsonWriteKey(out, key);
    std::memcpy(out, digits, n);
    return out + n;
}

// The put loop: the add form, growing through the handler while there is no room.
template <typename Add>
char* putLoop(char* cursor, JsonGrowHandler* handler, Add add)
{
    // The cursor is not null here, so null from add means lack of room. Nothing has been written
    // by then, so the same add can be repeated from the start.
    while (cursor) {
        char* next = add(cursor);
        if (next)
            return next;
        if (!handler || !handler->grow)
            return nullptr;
        // The returned cursor replaces the old one, and null ends the loop. The callback must add
        // room or return null, otherwise the loop does not end.
        cursor = handler->grow(cursor, handler->status);
    }
    return nullptr;
}

} // namespace

namespace {

// What becomes of each byte: 1 copied, 2 a short escape, 6 \u00XX, 0 a byte
// from 128 up, which starts a UTF-8 sequence that is copied when it is
// well-formed and written as kReplacement when it is not. Strings escape the
// control bytes, the quote and the backslash; a JSON text copied as it stands
// keeps every byte below 128.
//
// counted: the same sizes for the first pass of a length, where a byte from
// 128 up adds kNeedsALook instead, so that one addition per byte counts the
// usual text, which holds none, and tells whether the text needs a second,
// closer pass (which a length of 4 GiB and more takes too).
constexpr uint64_t kNeedsALook = uint64_t(1) << 32;

struct ByteTable {
    unsigned char size[256];
    uint64_t counted[256];
    constexpr explicit ByteTable(bool escape) : size(), counted()
    {
        for (int c = 0; c < 256; ++c)
            size[c] = static_cast<unsigned char>(c >= 128 ? 0 : escape && (c < 32 || c == 127) ? 6 : 1);
        if (escape) {
            for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
                size[c] = 2;
        }
        for (int c = 0; c < 256; ++c)
            counted[c] = size[c] != 0 ? size[c] : kNeedsALook;
    }
};
constexpr ByteTable kEscape(true);
constexpr ByteTable kCopy(false);

// U+FFFD, REPLACEMENT CHARACTER, escaped: ASCII, so it is valid wherever it
// stands in a string.
constexpr char kReplacement[] = "\\ufffd";
constexpr size_t kReplacementLength = sizeof(kReplacement) - 1;

// The length written, byte by byte and sequence by sequence.
size_t closeLength(const char* text, const ByteTable& table)
{
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (const unsigned char size = table.size[*p]) {
            n += size;
            ++p;
            continue;
        }
        bool wellFormed = false;
        const size_t length = zuerr::utf8::sequenceAt(p, &wellFormed);
        n += wellFormed ? length : kReplacementLength;
        p += length;
    }
    return n;
}

size_t writtenLength(const char* text, const ByteTable& table)
{
    if (!text)
        return 0;
    uint64_t first = 0;
    for (const unsigned char* q = reinterpret_cast<const unsigned char*>(text); *q; ++q)
        first += table.counted[*q];
    return first < kNeedsALook ? first : closeLength(text, table);
}

char* write(char* out, const char* text, const ByteTable& table)
{
    if (!text)
        return out;
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        // Copy the run of bytes that need no look in one go.
        const unsigned char* run = p;
        while (*p && table.size[*p] == 1)
            ++p;
        std::memcpy(out, run, static_cast<size_t>(p - run));
        out += p - run;
        const unsigned char c = *p;
        if (!c)
            return out;
        if (table.size[c] == 0) {
            bool wellFormed = false;
            const size_t length = zuerr::utf8::sequenceAt(p, &wellFormed);
            if (wellFormed) {
                std::memcpy(out, p, length);
                out += length;
            } else {
                std::memcpy(out, kReplacement, kReplacementLength);
                out += kReplacementLength;
            }
            p += length;
            continue;
        }
        ++p;
        *out++ = '\\';
        if (const char e = shortEscape(c)) {
            *out++ = e;
            continue;
        }
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
    }
}

} // namespace

size_t jsonEscapedLength(const char* text) { return writtenLength(text, kEscape); }

char* jsonEscape(char* out, const char* text) { return write(out, text, kEscape); }

namespace {

// Whether any of the n bytes is from 128 up. A copied text is mostly ASCII
// (the status text copies every instance's metadata at each rebuild that
// grows), so it is looked at a word at a time and copied in one piece when
// it holds nothing else.
bool anyByteFrom128(const char* text, size_t n)
{
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + sizeof(bits) <= n; i += sizeof(bits)) {
        uint64_t word;
        std::memcpy(&word, text + i, sizeof(word));
        bits |= word;
    }
    for (; i < n; ++i)
        bits |= static_cast<unsigned char>(text[i]);
    return (bits & 0x8080808080808080ull) != 0;
}

} // namespace

size_t jsonCopiedLength(const char* text)
{
    if (!text)
        return 0;
    const size_t n = std::strlen(text);
    // Every byte below 128 is copied: a text that holds one from 128 up
    // needs the close pass only.
    return anyByteFrom128(text, n) ? closeLength(text, kCopy) : n;
}

char* jsonCopyText(char* out, const char* text)
{
    if (!text)
        return out;
    const size_t n = std::strlen(text);
    if (anyByteFrom128(text, n))
        return write(out, text, kCopy);
    std::memcpy(out, text, n);
    return out + n;
}

char* jsonWriteKey(char* out, const char* key)
{
    if (!key)
        return out;
    *out++ = '"';
    out = jsonEscape(out, key);
    *out++ = '"';
    *out++ = ':';
    return out;
}

// A null text keeps the NUL-terminated content already in the buffer. The text needs two more
// bytes, for the NUL and the sentinel, so {} fits in 4 bytes with no free room left.
char* jsonFillBuffer(char* buffer, size_t size, const char* text)
{
    if (!buffer)
        return nullptr;
    const size_t length = std::strlen(text ? text : buffer);
    if (length + 2 > size)
        return nullptr;
    if (text)
        std::memmove(buffer, text, length + 1); // the text may already lie in the buffer
    // Leftover bytes could hold a 'J' and be taken for the sentinel, so they are cleared.
    std::memset(buffer + length + 1, 0, size - 2 - length);
    buffer[size - 1] = 'J';
    // An empty text has no last character: the cursor stands on its NUL, where
    // jsonMakeRoom opens a gap without a comma.
    return length ? buffer + length - 1 : buffer;
}

// Returns the start of a gap that the caller must fill with exactly count bytes, or null with the
// buffer unchanged. With {} in 16 bytes the cursor is at index 1; adding "a":5 takes 5 bytes and
// no comma, so the brace moves to 6 and the NUL to 7.
char* jsonMakeRoom(char* cursor, size_t count)
{
    if (!cursor)
        return nullptr;
    char* gap = cursor;
    bool comma = false;
    bool commaFirst = true;
    const char c = *cursor;
    if (c == '}' || c == ']') {
        const char open = c == '}' ? '{' : '[';
        // The scan has no bound of its own and relies on an opener or a value standing before the
        // closer. Spaces are skipped, so { } counts as empty.
        const char* q = cursor - 1;
        while (isJsonSpace(*q))
            --q;
        comma = *q != open;
    } else if (c == '{' || c == '[') {
        // On an opener the new item goes first, so its comma comes after it, unless the container
        // is empty.
        const char close = c == '{' ? '}' : ']';
        gap = cursor + 1;
        const char* q = gap;
        while (isJsonSpace(*q))
            ++q;
        comma = *q != close;
        commaFirst = false;
    } else if (c != '\0') {
        // Covers the comma left under the cursor after an insert at the front: the next item
        // brings its own comma ahead of it.
        comma = true;
    }
    const size_t need = count + (comma ? 1 : 0);

    // The search for the sentinel starts after this NUL, so a 'J' within the text does not matter.
    char* nul = gap + std::strlen(gap);
    // Free room is the run of zeros between the NUL and the sentinel: it is
    // too small when the sentinel lies within the next `need` bytes. memchr
    // stops at the sentinel, so nothing past the buffer is read.
    if (need && std::memchr(nul + 1, 'J', need))
        return nullptr;
    std::memmove(gap + need, gap, static_cast<size_t>(nul - gap));
    gap[need + (nul - gap)] = '\0';
    if (!comma)
        return gap;
    if (commaFirst) {
        gap[0] = ',';
        return gap + 1;
    }
    // Lies right after the caller's bytes, so the cursor an add returns lands on it.
    gap[count] = ',';
    return gap;
}

char* jsonAddString(char* cursor, const char* key, const char* value)
{
    if (!cursor)
        return nullptr;
    char* out = jsonMakeRoom(cursor, keyLength(key) + jsonEscapedLength(value) + 2);
    if (!out)
        return nullptr;
    out = jsonWriteKey(out, key);
    *out++ = '"';
    out = jsonEscape(out, value);
    *out++ = '"';
    return out;
}

char* jsonAddInt(char* cursor, const char* key, int32_t value)
{
    char digits[64];
    std::snprintf(digits, sizeof digits, "%i", static_cast<int>(value));
    return addDigits(cursor, key, digits);
}

char* jsonAddUnsigned(char* cursor, const char* key, uint32_t value)
{
    char digits[64];
    std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(value));
    return addDigits(cursor, key, digits);
}

char* jsonAddSize(char* cursor, const char* key, size_t value)
{
    char digits[64];
    std::snprintf(digits, sizeof digits, "%zu", value);
    return addDigits(cursor, key, digits);
}

char* jsonAddObject(char* cursor, const char* key)
{
    if (!cursor)
        return nullptr;
    char* out = jsonMakeRoom(cursor, keyLength(key) + 2);
    if (!out)
        return nullptr;
    out = jsonWriteKey(out, key);
    *out++ = '{';
    *out++ = '}';
    return out;
}

char* jsonPutString(char* cursor, const char* key, const char* value, JsonGrowHandler* handler)
{
    return putLoop(cursor, handler, [&](char* at) { return jsonAddString(at, key, value); });
}

char* jsonPutStdString(char* cursor, const char* key, const std::string& value, JsonGrowHandler* handler)
{
    return jsonPutString(cursor, key, value.c_str(), handler);
}

char* jsonPutInt(char* cursor, const char* key, int32_t value, JsonGrowHandler* handler)
{
    return putLoop(cursor, handler, [&](char* at) { return jsonAddInt(at, key, value); });
}

char* jsonPutUnsigned(char* cursor, const char* key, uint32_t value, JsonGrowHandler* handler)
{
    return putLoop(cursor, handler, [&](char* at) { return jsonAddUnsigned(at, key, value); });
}

char* jsonPutSize(char* cursor, const char* key, size_t value, JsonGrowHandler* handler)
{
    return putLoop(cursor, handler, [&](char* at) { return jsonAddSize(at, key, value); });
}

char* jsonPutObject(char* cursor, const char* key, JsonGrowHandler* handler)
{
    char* after = putLoop(cursor, handler, [&](char* at) { return jsonAddObject(at, key); });
    // Steps back onto the new closing brace, so that later puts land inside the object.
    return after ? after - 1 : nullptr;
}

// Expects the cursor on the object's closing brace, where puts inside it leave it; the next put
// then goes beside the object.
char* jsonLeaveObject(char* cursor) { return cursor ? cursor + 1 : nullptr; }
