// JSON reader that works in place on a NUL-terminated text and allocates nothing.
// Values are reported as positions and raw lengths into the caller's text; the
// error numbers and positions are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

enum JsonKind : int32_t {
    kJsonError = 0,
    kJsonNull = 1,
    kJsonBool = 2,
    kJsonNumber = 3,
    kJsonString = 4,
    kJsonArray = 5,
    kJsonObject = 6,
};

// Error numbers, in JsonToken::length when kind is kJsonError.
enum JsonErrorNumber : int32_t {
    kJsonErrNoInput = 1,
    kJsonErrBadString = 2,
    kJsonErrBadObject = 3,
    kJsonErrBadArray = 4,
    kJsonErrNoColon = 5,
    kJsonErrNoSeparator = 6,
    kJsonErrBadEscape = 7,
    kJsonErrTrailingComma = 8,
    kJsonErrTrailingText = 9,
    // Strict text only (jsonCheckStrictDocument):
    kJsonErrBadNumber = 10, // a number not written as RFC 8259 says, at the first byte that departs
    kJsonErrBadUtf8 = 11,   // a string byte that starts no well-formed UTF-8 sequence, at that byte
};

struct JsonToken {
    int32_t kind;     // JsonKind
    const char* text; // start of the value; error position; for a bool its first byte holds 1/0
    size_t length;    // raw length of a string or number; the error number for an error
    bool isFloat;     // the number has a fraction or exponent
};

struct JsonName {
    const char* text; // first byte after the opening quote, still escaped
    size_t length;    // raw length
};

struct JsonScanError {
    const char* position;
    int32_t kind; // JsonErrorNumber
};

struct JsonUnescapeState {
    uint32_t pending;   // UTF-8 bytes still to deliver, next one in the lowest byte
    size_t remaining;   // raw bytes left
    const char* cursor; // next raw byte; null once the input was used up cleanly
};

const char* jsonParseValue(const char* text, JsonToken* token);
const char* jsonPeekValue(const char* text, JsonToken* token);
const char* jsonFindMember(const char* objectText, const char* key);
const char* jsonReadString(const char* text, const char* fallback, size_t* length, const char** end);
int32_t jsonReadInt(const char* text, int32_t fallback, const char** end);
bool jsonReadBool(const char* text, bool fallback, const char** end);
bool jsonNumberToInt(const char* text, size_t length, bool isFloat, int32_t* out);
bool jsonNumberToInt64(const char* text, size_t length, bool isFloat, int64_t* out);
// dst needs length + 1 bytes; returns the decoded text's NUL, or null on a bad escape.
char* jsonUnescape(const char* raw, size_t length, char* dst);
bool jsonKeyEquals(const char* key, const char* raw, size_t length);
const char* jsonContainerEnd(const char* p);
bool jsonCheckDocument(const char* text, JsonScanError* error);
// jsonCheckDocument for text that other programs must read as JSON too: the
// one value is strict RFC 8259 JSON. Numbers take the RFC's form (not -, 007,
// 1. or 1e+: error 10), strings hold well-formed UTF-8 (no overlong form, no
// encoded surrogate, nothing above U+10FFFF: error 11) and their \u escapes
// whole characters (a surrogate only as a pair: error 7 at the 'u'). Errors
// 1 to 9 as for jsonCheckDocument. Allocates nothing either.
bool jsonCheckStrictDocument(const char* text, JsonScanError* error);
const char* jsonFirstMember(const char* objectText, JsonName* name);
const char* jsonFollowingMember(const char* afterValue, JsonName* name);
void jsonUnescapeInit(JsonUnescapeState* state, const char* raw, size_t length);
// The next decoded byte; 0 at the end (cursor null) or on a bad escape (cursor not null).
unsigned char jsonUnescapeNext(JsonUnescapeState* state);
