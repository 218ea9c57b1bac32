// The reader's scanning rules spelled out the slow, literal way: every value
// tries the six scanners in order and keeps the furthest error, recursing once
// per nesting level. The fuzz target checks the reader against it.
#pragma once

#include <cstring>

#include "zuerr/json_reader.h"

namespace reference {

using Scanner = const char* (*)(const char*, JsonToken*);

inline bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline const char* skip(const char* p)
{
    while (space(*p))
        ++p;
    return p;
}
inline bool digit(char c)
{
    return c >= '0' && c <= '9';
}
inline bool hex(char c)
{
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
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
            if (!e || !std::strchr("\"/\\bfnrt", e))
                return err(t, q + 1, 7);
            q += 2;
            continue;
        }
        ++q;
    }
    t->kind = 4;
    t->text = p + 1;
    t->length = static_cast<size_t>(q - p - 1);
    return q + 1;
}

inline const char* number(const char* p, JsonToken* t)
{
    const char* q = p;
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
        if (x.text && (!best.text || x.text > best.text))
            best = x;
    }
    *t = best;
    return nullptr;
}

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
            if (*p == close)
                return err(t, p, 8);
        }
    }
    t->kind = members ? 6 : 5;
    t->text = start;
    return p + 1;
}

inline const char* object(const char* p, JsonToken* t)
{
    return container(p, t, '{', '}', 3, true);
}
inline const char* array(const char* p, JsonToken* t)
{
    return container(p, t, '[', ']', 4, false);
}

inline const char* parse(const char* text, JsonToken* t)
{
    return tryAll(skip(text), t);
}

} // namespace reference
