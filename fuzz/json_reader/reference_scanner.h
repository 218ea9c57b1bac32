// The reader's scanning rules spelled out the slow, literal way: every value
// tries the six scanners in order and keeps the furthest error, recursing once
// per nesting level. The fuzz target checks the reader against it.
#pragma once

#include <cstring>

#include "zuerr/json_reader.h"

namespace reference {

using Scanner = const char* (*)(const char*, JsonToken*);

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Stops at the terminating NUL as well, since that is not white space, so callers can test *p for
// the end of the text right after it.
inline const char* skip(const char* p)
{
    while (space(*p))
        ++p;
    return p;
}
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A failed scan reuses the token: kind 0, text the position of the error, length the error number.
// The null result lets a scanner return the call directly.
inline const char* err(JsonToken* t, const char* at, int n)
{
    t->kind = 0;
    t->text = at;
    t->length = static_cast<size_t>(n);
    return nullptr;
}

inline const char* string(const char* p, JsonToken* t)
{
    if (*p != '"')
        return err(t, p, 2);
    const char* q = p + 1;
    while (*q != '"') {
        const unsigned char c = static_cast<unsigned char>(*q);
        // The terminating NUL is below 32 too, so an unclosed string ends here with the error
        // placed at the terminator. The unsigned cast keeps bytes from 0x80 up out of this test;
        // the lenient rules let them through undecoded.
        if (c < 32)
            return err(t, q, 2);
        if (c == '\\') {
            const char e = q[1];
            if (e == 'u') {
                for (int i = 2; i < 6; ++i)
                    if (!hex(q[i]))
                        return err(t, q + i, 7);
                q += 6;
                continue;
            }
            // strchr also finds the terminator of its own list, so a NUL after the backslash has
            // to be ruled out first; otherwise q would step past the end of the text.
            if (!e || !std::strchr("\"/\\bfnrt", e))
                return err(t, q + 1, 7);
            q += 2;
            continue;
        }
        ++q;
    }
    t->kind = 4;
    // The token is the raw text between the quotes with escapes left as written: for "a\n" with a
    // literal backslash the length is 3.
    t->text = p + 1;
    t->length = static_cast<size_t>(q - p - 1);
    return q + 1;
}

inline const char* number(const char* p, JsonToken* t)
{
    const char* q = p;
    // Returns without setting t->text, which tryAll takes as no error to weigh. A text such as 1e
    // therefore fails with the string scanner's error 2 at the start of the value.
    if (*q != '-' && !digit(*q))
        return nullptr;
    ++q;
    bool f = false;
    while (digit(*q))
        ++q;
    if (*q == '.') {
        f = true;
        ++q;
        while (digit(*q))
            ++q;
    }
    if (*q == 'e' || *q == 'E') {
        // One sign or digit must follow the exponent letter, but digits after a sign are not
        // required here: 1e+ is a number under the lenient rules, as are 1. and a lone minus.
        if (q[1] != '+' && q[1] != '-' && !digit(q[1]))
            return nullptr;
        f = true;
        q += 2;
        while (digit(*q))
            ++q;
    }
    t->kind = 3;
    t->text = p;
    t->length = static_cast<size_t>(q - p);
    t->isFloat = f;
    return q;
}

// Sets only the kind, so text stays null on success; sameScan leaves the text of booleans out of
// its comparison for that reason.
inline const char* boolean(const char* p, JsonToken* t)
{
    if (!std::strncmp(p, "true", 4)) {
        t->kind = 2;
        return p + 4;
    }
    if (!std::strncmp(p, "false", 5)) {
        t->kind = 2;
        return p + 5;
    }
    return nullptr;
}

inline const char* null(const char* p, JsonToken* t)
{
    if (std::strncmp(p, "null", 4))
        return nullptr;
    t->kind = 1;
    t->text = p;
    return p + 4;
}

// Declared ahead because tryAll's table needs them while they reach tryAll again through
// container.
const char* object(const char* p, JsonToken* t);
const char* array(const char* p, JsonToken* t);

inline const char* tryAll(const char* p, JsonToken* t)
{
    static const Scanner table[6] = {string, number, object, array, boolean, null};
    JsonToken best{0, nullptr, 0, false};
    for (Scanner s : table) {
        JsonToken x{0, nullptr, 0, false};
        if (const char* e = s(p, &x)) {
            *t = x;
            return e;
        }
        // Only a strictly further position replaces the best error, so on a tie the earlier
        // scanner in the table wins. For [1 2] string and object fail at offset 0 and array at
        // offset 3 with error 6, which is kept; for x all ties stay with string's error 2.
        if (x.text && (!best.text || x.text > best.text))
            best = x;
    }
    *t = best;
    return nullptr;
}

// endErr serves both a wrong opening character and a text that ends right after the opening or
// after a value. A text ending after a comma or colon gets error 2 from the value or name scan
// instead.
inline const char* container(const char* p, JsonToken* t, char open, char close, int endErr, bool members)
{
    if (*p != open)
        return err(t, p, endErr);
    const char* start = p;
    p = skip(p + 1);
    if (!*p)
        return err(t, p, endErr);
    if (*p != close) {
        for (;;) {
            if (members) {
                JsonToken n{};
                p = string(p, &n);
                if (!p) {
                    *t = n;
                    return nullptr;
                }
                p = skip(p);
                if (*p != ':')
                    return err(t, p, 5);
                p = skip(p + 1);
            }
            p = tryAll(p, t);
            if (!p)
                return nullptr;
            p = skip(p);
            if (*p == close)
                break;
            if (!*p)
                return err(t, p, endErr);
            if (*p != ',')
                return err(t, p, 6);
            p = skip(p + 1);
            // Tested before the loop goes round, since the next name or value scan would otherwise
            // report the closing bracket as its own error 2.
            if (*p == close)
                return err(t, p, 8);
        }
    }
    // t was last filled by the final value inside, so kind and text are set again here. The length
    // is left over, for example 2 after [12], and sameScan does not compare it for containers.
    t->kind = members ? 6 : 5;
    t->text = start;
    return p + 1;
}

inline const char* object(const char* p, JsonToken* t) { return container(p, t, '{', '}', 3, true); }
inline const char* array(const char* p, JsonToken* t) { return container(p, t, '[', ']', 4, false); }

inline const char* parse(const char* text, JsonToken* t) { return tryAll(skip(text), t); }

// Strict documents after RFC 8259 and the Unicode standard's table of
// well-formed UTF-8, one grammar rule per function, recursing per level. The
// error numbers and positions are those the reader promises for strict text.
namespace strict {

struct Error {
    const char* at = nullptr;
    int kind = 0;
};

// Always false, so a rule can record its error and give up in one return statement.
inline bool fail(Error* e, const char* at, int kind)
{
    e->at = at;
    e->kind = kind;
    return false;
}

// The code point of the UTF-8 sequence at p, its length in *n; -1 when the
// bytes are no well-formed sequence.
inline long utf8(const unsigned char* p, int* n)
{
    long cp;
    int more;
    if (p[0] < 0x80)
        return *n = 1, p[0];
    if ((p[0] & 0xE0) == 0xC0)
        cp = p[0] & 0x1F, more = 1;
    else if ((p[0] & 0xF0) == 0xE0)
        cp = p[0] & 0x0F, more = 2;
    else if ((p[0] & 0xF8) == 0xF0)
        cp = p[0] & 0x07, more = 3;
    else
        return -1;
    for (int i = 1; i <= more; ++i) {
        // A NUL is no continuation byte, so a sequence cut off by the end of the text stops here
        // before reading further.
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        cp = cp * 64 + (p[i] & 0x3F);
    }
    static const long kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 gives 0, below
    // 0x80; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < kSmallest[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return -1;
    *n = more + 1;
    return cp;
}

inline long unit(const char* p)
{
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        if (!hex(p[i]))
            return -1;
        // Setting bit 0x20 turns an upper-case letter into lower case, so C and c both give 12.
        v = v * 16 + (digit(p[i]) ? p[i] - '0' : (p[i] | 0x20) - 'a' + 10);
    }
    return v;
}

// The strict rules take p by reference and leave it just past what they matched. After a failure
// only the recorded error counts, as p may or may not have moved.
inline bool string(const char*& p, Error* e)
{
    if (*p != '"')
        return fail(e, p, 2);
    const char* q = p + 1;
    while (*q != '"') {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c < 32)
            return fail(e, q, 2);
        if (c >= 0x80) {
            int n = 0;
            if (utf8(reinterpret_cast<const unsigned char*>(q), &n) < 0)
                return fail(e, q, 11);
            q += n;
            continue;
        }
        if (c != '\\') {
            ++q;
            continue;
        }
        if (q[1] == 'u') {
            for (int i = 2; i < 6; ++i)
                if (!hex(q[i]))
                    return fail(e, q + i, 7);
            const long u = unit(q + 2);
            // A low surrogate met here has no high one before it, because a valid pair is consumed
            // whole below.
            if (u >= 0xDC00 && u <= 0xDFFF)
                return fail(e, q + 1, 7);
            if (u >= 0xD800 && u <= 0xDBFF) {
                // The four hex digits are already checked, so q[6] is at most the terminator, and
                // q[7] is read only after a backslash. A missing second escape gives -1, which
                // fails the range test below.
                const long low = q[6] == '\\' && q[7] == 'u' ? unit(q + 8) : -1;
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail(e, q + 1, 7);
                q += 12;
                continue;
            }
            q += 6;
            continue;
        }
        if (!q[1] || !std::strchr("\"/\\bfnrt", q[1]))
            return fail(e, q + 1, 7);
        q += 2;
    }
    p = q + 1;
    return true;
}

inline bool digits(const char*& p, Error* e)
{
    if (!digit(*p))
        return fail(e, p, 10);
    while (digit(*p))
        ++p;
    return true;
}

// number = [ minus ] int [ frac ] [ exp ]
inline bool number(const char*& p, Error* e)
{
    if (*p == '-')
        ++p;
    // A leading zero must stand alone: 01 fails with error 10 at offset 1, while 0.5 goes on to
    // the fraction.
    if (*p == '0') {
        ++p;
        if (digit(*p))
            return fail(e, p, 10);
    } else if (!digits(p, e)) {
        return false;
    }
    if (*p == '.' && !digits(++p, e))
        return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (!digits(p, e))
            return false;
    }
    return true;
}

inline bool value(const char*& p, Error* e);

// The caller has already matched the opening character, so the scan starts one past it.
inline bool container(const char*& p, Error* e, char close, int endErr, bool members)
{
    p = skip(p + 1);
    if (!*p)
        return fail(e, p, endErr);
    if (*p == close) {
        ++p;
        return true;
    }
    for (;;) {
        if (members) {
            if (!string(p, e))
                return false;
            p = skip(p);
            if (*p != ':')
                return fail(e, p, 5);
            p = skip(p + 1);
        }
        if (!value(p, e))
            return false;
        p = skip(p);
        if (*p == close) {
            ++p;
            return true;
        }
        if (!*p)
            return fail(e, p, endErr);
        if (*p != ',')
            return fail(e, p, 6);
        p = skip(p + 1);
        if (*p == close)
            return fail(e, p, 8);
    }
}

// The first character settles which rule applies, so unlike tryAll there are no competing errors
// to rank and the first failure is final.
inline bool value(const char*& p, Error* e)
{
    if (*p == '"')
        return string(p, e);
    if (*p == '{')
        return container(p, e, '}', 3, true);
    if (*p == '[')
        return container(p, e, ']', 4, false);
    if (*p == '-' || digit(*p))
        return number(p, e);
    // What follows the word is left to the caller: truex passes here, then fails in document with
    // error 9 at offset 4, or in a container with error 6.
    for (const char* word : {"true", "false", "null"}) {
        if (!std::strncmp(p, word, std::strlen(word))) {
            p += std::strlen(word);
            return true;
        }
    }
    return fail(e, p, 2);
}

inline bool document(const char* text, Error* e)
{
    const char* p = skip(text);
    if (!value(p, e))
        return false;
    p = skip(p);
    return *p ? fail(e, p, 9) : true;
}

} // namespace strict

} // namespace reference
