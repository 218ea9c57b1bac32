#include "zuerr/json_reader.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "utf8_sequence.h"

namespace {

inline bool isJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char* skipSpace(const char* p)
{
    while (isJsonSpace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

inline const char* fail(JsonToken* token, const char* at, int32_t number)
{
    token->kind = kJsonError;
    token->text = at;
    token->length = static_cast<size_t>(number);
    return nullptr;
}

// A scanner fills *token and returns the position after what it recognised, or
// null with the error (if it records one) in *token. Scanners that fail silently
// leave token->kind at kJsonError with a null position, which never beats a
// recorded error.
using Scanner = const char* (*)(const char* p, JsonToken* token);

// Bytes a string scanner passes over without a second look: all but the quote,
// the backslash and the bytes below 32 (the NUL included).
struct PlainStringBytes {
    bool plain[256];
    constexpr PlainStringBytes() : plain()
    {
        for (int c = 0; c < 256; ++c)
            plain[c] = c >= 32 && c != '"' && c != '\\';
    }
};
constexpr PlainStringBytes kPlainStringByte;

// The same for strict text, where bytes from 128 up start a UTF-8 sequence
// that needs a look of its own.
struct PlainAsciiStringBytes {
    bool plain[256];
    constexpr PlainAsciiStringBytes() : plain()
    {
        for (int c = 0; c < 256; ++c)
            plain[c] = c >= 32 && c < 128 && c != '"' && c != '\\';
    }
};
constexpr PlainAsciiStringBytes kPlainAsciiStringByte;

// Four hex digits at p, or -1.
long hex4(const char* p)
{
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v;
}

// Strict text also holds every \u escape to a whole character: a high
// surrogate directly followed by an escaped low one, never either alone. q is
// at the backslash of a checked \u escape; the raw length of the character,
// or 0.
size_t strictUnicodeEscapeLength(const char* q)
{
    const long unit = hex4(q + 2);
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return 0;
    if (unit < 0xD800 || unit > 0xDBFF)
        return 6;
    if (q[6] != '\\' || q[7] != 'u')
        return 0;
    const long low = hex4(q + 8);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

template <bool Strict>
const char* scanStringAs(const char* p, JsonToken* token)
{
    const bool* const plain = Strict ? kPlainAsciiStringByte.plain : kPlainStringByte.plain;
    if (*p != '"')
        return fail(token, p, kJsonErrBadString);
    const char* start = p + 1;
    const char* q = start;
    for (;;) {
        while (plain[static_cast<unsigned char>(*q)])
            ++q;
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"')
            break;
        if (c < 32)
            return fail(token, q, kJsonErrBadString); // the NUL included
        if (Strict && c >= 128) {
            bool wellFormed = false;
            const size_t n = zuerr::utf8::sequenceAt(reinterpret_cast<const unsigned char*>(q), &wellFormed);
            if (!wellFormed)
                return fail(token, q, kJsonErrBadUtf8);
            q += n;
            continue;
        }
        // A backslash: one of the escapes must follow.
        const char e = q[1];
        switch (e) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            q += 2;
            continue;
        case 'u': {
            for (int i = 2; i < 6; ++i) {
                if (hexValue(q[i]) < 0)
                    return fail(token, q + i, kJsonErrBadEscape);
            }
            size_t n = 6;
            if (Strict && (n = strictUnicodeEscapeLength(q)) == 0)
                return fail(token, q + 1, kJsonErrBadEscape);
            q += n;
            continue;
        }
        default:
            return fail(token, q + 1, kJsonErrBadEscape);
        }
    }
    token->kind = kJsonString;
    token->text = start;
    token->length = static_cast<size_t>(q - start);
    return q + 1;
}

const char* scanString(const char* p, JsonToken* token) { return scanStringAs<false>(p, token); }

// The token of the number text [p, q); q, the position after it.
const char* numberToken(JsonToken* token, const char* p, const char* q, bool isFloat)
{
    token->kind = kJsonNumber;
    token->text = p;
    token->length = static_cast<size_t>(q - p);
    token->isFloat = isFloat;
    return q;
}

const char* scanNumber(const char* p, JsonToken* token)
{
    const char* q = p;
    if (*q != '-' && !isDigit(*q))
        return nullptr;
    ++q;
    bool isFloat = false;
    while (isDigit(*q))
        ++q;
    if (*q == '.') {
        isFloat = true;
        ++q;
        while (isDigit(*q))
            ++q;
    }
    if (*q == 'e' || *q == 'E') {
        const char s = q[1];
        if (s != '+' && s != '-' && !isDigit(s))
            return nullptr;
        isFloat = true;
        q += 2;
        while (isDigit(*q))
            ++q;
    }
    return numberToken(token, p, q, isFloat);
}

// A number as RFC 8259 writes it: an optional minus, 0 or digits without a
// leading 0, a fraction of at least one digit, an exponent of at least one
// digit after its optional sign. Error 10 at the first byte that departs.
const char* scanStrictNumber(const char* p, JsonToken* token)
{
    const char* q = p;
    if (*q == '-')
        ++q;
    if (*q == '0') {
        ++q;
        if (isDigit(*q))
            return fail(token, q, kJsonErrBadNumber);
    } else if (isDigit(*q)) {
        while (isDigit(*q))
            ++q;
    } else {
        return fail(token, q, kJsonErrBadNumber);
    }
    bool isFloat = false;
    if (*q == '.') {
        isFloat = true;
        ++q;
        if (!isDigit(*q))
            return fail(token, q, kJsonErrBadNumber);
        while (isDigit(*q))
            ++q;
    }
    if (*q == 'e' || *q == 'E') {
        isFloat = true;
        ++q;
        if (*q == '+' || *q == '-')
            ++q;
        if (!isDigit(*q))
            return fail(token, q, kJsonErrBadNumber);
        while (isDigit(*q))
            ++q;
    }
    return numberToken(token, p, q, isFloat);
}

inline void setBoolValue(JsonToken* token, bool value)
{
    // The bool travels in the first byte of the position field.
    token->text = nullptr;
    const unsigned char b = value ? 1 : 0;
    std::memcpy(&token->text, &b, 1);
}

const char* scanBool(const char* p, JsonToken* token)
{
    if (std::strncmp(p, "true", 4) == 0) {
        token->kind = kJsonBool;
        setBoolValue(token, true);
        return p + 4;
    }
    if (std::strncmp(p, "false", 5) == 0) {
        token->kind = kJsonBool;
        setBoolValue(token, false);
        return p + 5;
    }
    return nullptr;
}

const char* scanNull(const char* p, JsonToken* token)
{
    if (std::strncmp(p, "null", 4) != 0)
        return nullptr;
    token->kind = kJsonNull;
    token->text = p;
    return p + 4;
}

const char* scanObjectStart(const char* p, JsonToken* token)
{
    if (*p != '{')
        return fail(token, p, kJsonErrBadObject);
    token->kind = kJsonObject;
    token->text = p;
    return p;
}

const char* scanArrayStart(const char* p, JsonToken* token)
{
    if (*p != '[')
        return fail(token, p, kJsonErrBadArray);
    token->kind = kJsonArray;
    token->text = p;
    return p;
}

template <bool Strict>
const char* scanContainer(const char* p, JsonToken* token);
const char* scanObjectDeep(const char* p, JsonToken* token);
const char* scanArrayDeep(const char* p, JsonToken* token);

const Scanner kDeepTable[6] = {scanString, scanNumber, scanObjectDeep, scanArrayDeep, scanBool, scanNull};
const Scanner kShallowTable[6] = {scanString,     scanNumber, scanObjectStart,
                                  scanArrayStart, scanBool,   scanNull};

// Runs the scanners in order; the first success wins. When all fail, the error
// with the furthest position is kept, an earlier scanner winning a tie.
const char* tryScanners(const Scanner* table, const char* p, JsonToken* token)
{
    JsonToken best{kJsonError, nullptr, 0, false};
    for (int i = 0; i < 6; ++i) {
        JsonToken t{kJsonError, nullptr, 0, false};
        const char* end = table[i](p, &t);
        if (end) {
            *token = t;
            return end;
        }
        if (t.text && (!best.text || t.text > best.text))
            best = t;
    }
    *token = best;
    return nullptr;
}

// Member name and ':' of an object member, from the name's opening quote; the
// position of the value (after white space), or null with the error in *token.
template <bool Strict = false>
const char* scanMemberName(const char* p, JsonToken* token, JsonName* name)
{
    JsonToken nameToken;
    const char* q = scanStringAs<Strict>(p, &nameToken);
    if (!q) {
        *token = nameToken;
        return nullptr;
    }
    q = skipSpace(q);
    if (*q != ':')
        return fail(token, q, kJsonErrNoColon);
    if (name) {
        name->text = nameToken.text;
        name->length = nameToken.length;
    }
    return skipSpace(q + 1);
}

// After a member value or element: white space and the separator. Returns the
// position of the next member/element (closed=false) or the position after the
// closing bracket (closed=true); null with the error otherwise.
const char* scanSeparator(const char* p, char close, int32_t endError, JsonToken* token, bool* closed)
{
    p = skipSpace(p);
    if (*p == close) {
        *closed = true;
        return p + 1;
    }
    if (*p == '\0')
        return fail(token, p, endError);
    if (*p != ',')
        return fail(token, p, kJsonErrNoSeparator);
    p = skipSpace(p + 1);
    if (*p == close)
        return fail(token, p, kJsonErrTrailingComma);
    *closed = false;
    return p;
}

// One value inside a container, with the deep table's outcome. By its first
// byte only one scanner can get past the value's start; every other scanner
// fails there (or silently), and at that position the string scanner's error 2
// wins the tie. So dispatching on the first byte gives exactly the result of
// trying the six scanners in order, without the five failed attempts. Strict
// text takes the same path with the strict string and number scanners.
template <bool Strict = false>
const char* scanValueDeep(const char* p, JsonToken* token)
{
    switch (*p) {
    case '"':
        return scanStringAs<Strict>(p, token);
    case '{':
    case '[':
        return scanContainer<Strict>(p, token);
    case 't':
    case 'f':
        if (const char* end = scanBool(p, token))
            return end;
        break;
    case 'n':
        if (const char* end = scanNull(p, token))
            return end;
        break;
    default:
        if (Strict && (*p == '-' || isDigit(*p)))
            return scanStrictNumber(p, token);
        if (*p == '-' || isDigit(*p)) {
            if (const char* end = scanNumber(p, token))
                return end;
        }
        break;
    }
    return fail(token, p, kJsonErrBadString);
}

// The deep object and array scanners, as one loop over the nesting. Nesting is
// not limited, yet no input may exhaust the stack: the kinds of the open
// containers are kept as bits in this frame, and only when those run out does
// a fresh frame take over the next levels (one frame per 16384 levels).
template <bool Strict>
const char* scanContainer(const char* p, JsonToken* token)
{
    constexpr size_t kWords = 256;
    constexpr size_t kLevels = kWords * 64;
    uint64_t objectBits[kWords];
    size_t depth = 0;
    const char* const open = p;

    auto push = [&](bool isObject) {
        // Each word is written whole when its first level opens, so nothing
        // is read before it was written.
        uint64_t& word = objectBits[depth / 64];
        const unsigned shift = depth % 64;
        const uint64_t kept = shift ? word & ((uint64_t(1) << shift) - 1) : 0;
        word = kept | (uint64_t(isObject) << shift);
        ++depth;
    };
    auto inObject = [&]() { return ((objectBits[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0; };
    auto endError = [&]() { return inObject() ? kJsonErrBadObject : kJsonErrBadArray; };
    auto closer = [&]() { return inObject() ? '}' : ']'; };
    auto finish = [&](const char* end) {
        token->kind = *open == '{' ? kJsonObject : kJsonArray;
        token->text = open;
        return end;
    };

    enum class At { Opened, Element, AfterValue };
    push(*p == '{');
    ++p;
    At at = At::Opened;
    for (;;) {
        switch (at) {
        case At::Opened:
            p = skipSpace(p);
            if (*p == '\0')
                return fail(token, p, endError());
            if (*p == closer()) {
                ++p;
                if (--depth == 0)
                    return finish(p);
                at = At::AfterValue;
                break;
            }
            at = At::Element;
            break;
        case At::Element:
            if (inObject()) {
                p = scanMemberName<Strict>(p, token, nullptr);
                if (!p)
                    return nullptr;
            }
            if ((*p == '{' || *p == '[') && depth < kLevels) {
                push(*p == '{');
                ++p;
                at = At::Opened;
                break;
            }
            p = scanValueDeep<Strict>(p, token);
            if (!p)
                return nullptr;
            at = At::AfterValue;
            break;
        case At::AfterValue:
            p = skipSpace(p);
            if (*p == closer()) {
                ++p;
                if (--depth == 0)
                    return finish(p);
                break;
            }
            if (*p == '\0')
                return fail(token, p, endError());
            if (*p != ',')
                return fail(token, p, kJsonErrNoSeparator);
            p = skipSpace(p + 1);
            if (*p == closer())
                return fail(token, p, kJsonErrTrailingComma);
            at = At::Element;
            break;
        }
    }
}

const char* scanObjectDeep(const char* p, JsonToken* token)
{
    if (*p != '{')
        return fail(token, p, kJsonErrBadObject);
    return scanContainer<false>(p, token);
}

const char* scanArrayDeep(const char* p, JsonToken* token)
{
    if (*p != '[')
        return fail(token, p, kJsonErrBadArray);
    return scanContainer<false>(p, token);
}

const char* parseWith(const Scanner* table, const char* text, JsonToken* token)
{
    JsonToken local;
    JsonToken* t = token ? token : &local;
    if (!text)
        return fail(t, nullptr, kJsonErrNoInput);
    return tryScanners(table, skipSpace(text), t);
}

// The C library's decimal separator, probed afresh: the conversion follows the
// process's current locale just as the printing side does.
bool decimalSeparatorIsComma()
{
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    return probe[1] == ',';
}

// Text with a fraction or exponent, truncated toward zero into [lo, hi].
bool floatToRange(const char* text, size_t length, double lo, double hi, double* out)
{
    char local[64];
    const char* from = text;
    if (decimalSeparatorIsComma()) {
        const size_t n = strnlen(text, length < 63 ? length : 63);
        std::memcpy(local, text, n);
        local[n] = '\0';
        char* dot = std::strchr(local, '.');
        if (dot) {
            const char* comma = std::strchr(local, ',');
            if (!comma || comma > dot)
                *dot = ',';
        }
        from = local;
    }
    char* end = nullptr;
    const double v = std::strtod(from, &end);
    if (end == from)
        return false;
    const double t = std::trunc(v);
    // Out of range (and NaN) is "not converted": the cast would be undefined.
    if (!(t >= lo && t <= hi))
        return false;
    *out = t;
    return true;
}

// Integer text: the forms of "%i"/"%li" (sign, 0x hexadecimal, leading-zero
// octal), converted straight from the token's start; out of range is not converted.
bool integerText(const char* text, long long* out)
{
    // strtoll would skip leading white space and accept '+', which the scanning
    // format also does; a number token starts with '-' or a digit anyway.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

// Where an object's first member starts (after the '{' and any space); null
// for text that is no object or an empty one.
const char* firstMemberText(const char* objectText)
{
    const char* p = skipSpace(objectText);
    if (*p != '{')
        return nullptr;
    p = skipSpace(p + 1);
    if (*p == '}')
        return nullptr;
    return p;
}

// A number token as an Int: integer text only within Int's range, other text
// truncated into [lo, hi] (doubles that Int holds).
template <class Int>
bool numberToInteger(const char* text, size_t length, bool isFloat, double lo, double hi, Int* out)
{
    if (!text || !out)
        return false;
    if (!isFloat) {
        long long v = 0;
        if (!integerText(text, &v) || v < std::numeric_limits<Int>::min() ||
            v > std::numeric_limits<Int>::max())
            return false;
        *out = static_cast<Int>(v);
        return true;
    }
    double v = 0;
    if (!floatToRange(text, length, lo, hi, &v))
        return false;
    *out = static_cast<Int>(v);
    return true;
}

} // namespace

const char* jsonParseValue(const char* text, JsonToken* token) { return parseWith(kDeepTable, text, token); }

const char* jsonPeekValue(const char* text, JsonToken* token)
{
    return parseWith(kShallowTable, text, token);
}

bool jsonKeyEquals(const char* key, const char* raw, size_t length)
{
    if (!key || !raw)
        return false;
    // Bytes without escapes decode to themselves: compare them directly and
    // start the decoder only at the first backslash.
    const char* r = raw;
    const char* const end = raw + length;
    const char* k = key;
    for (; r < end; ++r, ++k) {
        const char c = *r;
        if (c == '\\')
            break;
        if (c == '\0' || *k != c)
            return false; // a raw NUL is not a clean end for the decoder either
    }
    if (r == end)
        return *k == '\0';
    // Only a clean end of the name matches the key's end: a name whose decoding
    // stops early (\u0000, a lone surrogate) is not the key that is its prefix,
    // so "a\u0000x" never stands in for "a".
    JsonUnescapeState state;
    jsonUnescapeInit(&state, r, static_cast<size_t>(end - r));
    const unsigned char* uk = reinterpret_cast<const unsigned char*>(k);
    for (;;) {
        const unsigned char c = jsonUnescapeNext(&state);
        if (c == 0)
            return *uk == 0 && state.cursor == nullptr;
        if (*uk != c)
            return false;
        ++uk;
    }
}

const char* jsonFindMember(const char* objectText, const char* key)
{
    if (!objectText || !key)
        return nullptr;
    const char* p = firstMemberText(objectText);
    if (!p)
        return nullptr;
    JsonToken token;
    for (;;) {
        JsonName name;
        p = scanMemberName(p, &token, &name);
        if (!p)
            return nullptr;
        if (jsonKeyEquals(key, name.text, name.length))
            return p;
        p = scanValueDeep(p, &token);
        if (!p)
            return nullptr;
        bool closed = false;
        p = scanSeparator(p, '}', kJsonErrBadObject, &token, &closed);
        if (!p || closed)
            return nullptr;
    }
}

const char* jsonReadString(const char* text, const char* fallback, size_t* length, const char** end)
{
    JsonToken token;
    const char* after = jsonParseValue(text, &token);
    if (after && token.kind == kJsonString) {
        if (length)
            *length = token.length;
        if (end)
            *end = after;
        return token.text;
    }
    if (length)
        *length = fallback ? std::strlen(fallback) : 0;
    if (end)
        *end = nullptr;
    return fallback;
}

int32_t jsonReadInt(const char* text, int32_t fallback, const char** end)
{
    JsonToken token;
    const char* after = jsonParseValue(text, &token);
    int32_t value = 0;
    if (after && token.kind == kJsonNumber &&
        jsonNumberToInt(token.text, token.length, token.isFloat, &value)) {
        if (end)
            *end = after;
        return value;
    }
    if (end)
        *end = nullptr;
    return fallback;
}

bool jsonReadBool(const char* text, bool fallback, const char** end)
{
    JsonToken token;
    const char* after = jsonParseValue(text, &token);
    if (after && token.kind == kJsonBool) {
        unsigned char b = 0;
        std::memcpy(&b, &token.text, 1);
        if (end)
            *end = after;
        return b != 0;
    }
    if (end)
        *end = nullptr;
    return fallback;
}

bool jsonNumberToInt(const char* text, size_t length, bool isFloat, int32_t* out)
{
    return numberToInteger(text, length, isFloat, -2147483648.0, 2147483647.0, out);
}

bool jsonNumberToInt64(const char* text, size_t length, bool isFloat, int64_t* out)
{
    // 2^63 itself is not representable: the upper bound is the largest double below it.
    return numberToInteger(text, length, isFloat, -9223372036854775808.0, 9223372036854774784.0, out);
}

void jsonUnescapeInit(JsonUnescapeState* state, const char* raw, size_t length)
{
    state->pending = 0;
    state->remaining = length;
    state->cursor = raw;
}

unsigned char jsonUnescapeNext(JsonUnescapeState* state)
{
    if (state->pending) {
        const unsigned char b = static_cast<unsigned char>(state->pending & 0xFF);
        state->pending >>= 8;
        return b;
    }
    if (state->remaining == 0 || !state->cursor) {
        state->cursor = nullptr;
        return 0;
    }
    const char* p = state->cursor;
    if (*p != '\\') {
        ++state->cursor;
        --state->remaining;
        return static_cast<unsigned char>(*p);
    }
    if (state->remaining < 2)
        return 0;
    unsigned char simple = 0;
    switch (p[1]) {
    case '"':
        simple = '"';
        break;
    case '/':
        simple = '/';
        break;
    case '\\':
        simple = '\\';
        break;
    case 'b':
        simple = 8;
        break;
    case 'f':
        simple = 12;
        break;
    case 'n':
        simple = 10;
        break;
    case 'r':
        simple = 13;
        break;
    case 't':
        simple = 9;
        break;
    case 'u':
        break;
    default:
        return 0;
    }
    if (simple) {
        state->cursor += 2;
        state->remaining -= 2;
        return simple;
    }
    if (state->remaining < 6)
        return 0;
    const long first = hex4(p + 2);
    if (first < 0)
        return 0;
    unsigned long cp = static_cast<unsigned long>(first);
    size_t used = 6;
    if (first >= 0xD800 && first <= 0xDFFF) {
        if (state->remaining < 12 || p[6] != '\\' || p[7] != 'u')
            return 0;
        const long second = hex4(p + 8);
        if (second < 0)
            return 0;
        cp = static_cast<unsigned long>(first - 0xD800) * 1024 +
             (static_cast<unsigned long>(second - 0xDC00) & 0xFFFF) + 0x10000;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x1FFFFF)
            return 0;
        used = 12;
    }
    state->cursor += used;
    state->remaining -= used;
    if (cp <= 0x7F)
        return static_cast<unsigned char>(cp); // \u0000 gives 0 with the cursor set: a bad escape
    if (cp <= 0x7FF) {
        state->pending = 0x80 | (cp & 0x3F);
        return static_cast<unsigned char>(0xC0 | (cp >> 6));
    }
    if (cp <= 0xFFFF) {
        state->pending = (0x80 | ((cp >> 6) & 0x3F)) | ((0x80 | (cp & 0x3F)) << 8);
        return static_cast<unsigned char>(0xE0 | (cp >> 12));
    }
    state->pending =
        (0x80 | ((cp >> 12) & 0x3F)) | ((0x80 | ((cp >> 6) & 0x3F)) << 8) | ((0x80 | (cp & 0x3F)) << 16);
    return static_cast<unsigned char>(0xF0 | (cp >> 18));
}

char* jsonUnescape(const char* raw, size_t length, char* dst)
{
    if (!raw || !dst)
        return nullptr;
    JsonUnescapeState state;
    jsonUnescapeInit(&state, raw, length);
    char* out = dst;
    for (;;) {
        const unsigned char c = jsonUnescapeNext(&state);
        if (c == 0)
            break;
        *out++ = static_cast<char>(c);
    }
    *out = '\0';
    return state.cursor == nullptr ? out : nullptr;
}

const char* jsonContainerEnd(const char* p)
{
    if (!p)
        return nullptr;
    JsonToken token;
    const char* end = nullptr;
    if (*p == '{')
        end = scanObjectDeep(p, &token);
    else if (*p == '[')
        end = scanArrayDeep(p, &token);
    return end ? end - 1 : nullptr;
}

namespace {

// The whole-document check: one value (scanned by scan), then only white space.
bool checkDocumentWith(const char* (*scan)(const char*, JsonToken*), const char* text, JsonScanError* error)
{
    JsonToken token;
    const char* end = scan(text, &token);
    if (!end) {
        if (error) {
            error->position = token.text;
            error->kind = static_cast<int32_t>(token.length);
        }
        return false;
    }
    end = skipSpace(end);
    if (*end == '\0')
        return true;
    if (error) {
        error->position = end;
        error->kind = kJsonErrTrailingText;
    }
    return false;
}

const char* parseStrictValue(const char* text, JsonToken* token)
{
    if (!text)
        return fail(token, nullptr, kJsonErrNoInput);
    return scanValueDeep<true>(skipSpace(text), token);
}

} // namespace

bool jsonCheckDocument(const char* text, JsonScanError* error)
{
    return checkDocumentWith(jsonParseValue, text, error);
}

bool jsonCheckStrictDocument(const char* text, JsonScanError* error)
{
    return checkDocumentWith(parseStrictValue, text, error);
}

const char* jsonFirstMember(const char* objectText, JsonName* name)
{
    if (!objectText)
        return nullptr;
    const char* p = firstMemberText(objectText);
    if (!p)
        return nullptr;
    JsonToken token;
    return scanMemberName(p, &token, name);
}

const char* jsonFollowingMember(const char* afterValue, JsonName* name)
{
    if (!afterValue)
        return nullptr;
    const char* p = skipSpace(afterValue);
    if (*p != ',')
        return nullptr;
    p = skipSpace(p + 1);
    JsonToken token;
    return scanMemberName(p, &token, name);
}
