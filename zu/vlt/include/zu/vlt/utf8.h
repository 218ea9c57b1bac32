// UTF-8 <-> wide (4-byte, one code point per character) conversion.
//
// The accepted UTF-8 is the original, up-to-six-byte form: values up to
// 0x7FFFFFFF, surrogates and values above 0x10FFFF pass as they decode, while
// every longer-than-necessary form is rejected. The library on the other side
// of the boundary uses the same form, so text round-trips unchanged.
//
// Usage: size with the *Length function, then convert; empty input needs no call.
// Malformed input throws zu::vlt::exception::InvalidSequence (file "Utf8ToWide",
// line by lead-byte class); a wide value with bit 31 set is written as "?".
#pragma once

#include <cstddef>
#include <cwchar>

namespace zu {
namespace vlt {

// Decodes one sequence at first (reading nothing at or beyond last), stores its
// value in *value when value is not null, and returns the position after it.
const char* decodeUtf8Sequence(const char* first, const char* last, wchar_t* value);
// Encodes cp into out (at most room bytes); the byte count 1-6, -1 for a value
// with bit 31 set, -2 when it does not fit. A null out only counts.
int encodeUtf8CodePoint(wchar_t cp, char* out, size_t room);

size_t Utf8ToWideLength(const char* first, const char* last);
// Writes no terminator; InvalidArgument for a null or reversed output range,
// BufferOverflow (after filling the room) when the input does not fit.
size_t Utf8ToWide(const char* first, const char* last, wchar_t* out, wchar_t* outEnd);

size_t WideToUtf8LengthBounded(const wchar_t* first, const wchar_t* last, const size_t* limit);
size_t WideToUtf8Length(const wchar_t* text);
size_t WideToUtf8(const wchar_t* first, const wchar_t* last, char* out, const char* outEnd);

} // namespace vlt
} // namespace zu

#include <string>

namespace zu {
namespace vlt {

// The calling pattern of every user, in one place.
// UTF-8 bytes [text, text + length) to wide text (empty input: empty output).
std::wstring utf8ToWideString(const char* text, size_t length);
// A NUL-terminated wide text to UTF-8; null or empty gives "".
std::string wideToUtf8String(const wchar_t* text);

} // namespace vlt
} // namespace zu
