// In-place JSON writer. A cursor is a char* standing on the closing bracket of
// the object or array that receives the next member. The buffer holds text, NUL,
// zeros and the sentinel 'J' in its last byte: the writer finds the end of its
// room by the sentinel and never needs the capacity.
//
// Add family: null when there is no room (buffer unchanged). Put family: grows
// through the handler instead. A null cursor in gives null out, so a chain of
// calls is checked once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zuerr/status_record.h"

struct JsonGrowHandler {
    char* (*grow)(const char* cursor, zuerr_Status* status); // null: never grow
    zuerr_Status* status;
};

char* jsonAddString(char* cursor, const char* key, const char* value);
char* jsonAddInt(char* cursor, const char* key, int32_t value);
char* jsonAddUnsigned(char* cursor, const char* key, uint32_t value);
char* jsonAddSize(char* cursor, const char* key, size_t value);
// Returns the position just after the new object's closing bracket.
char* jsonAddObject(char* cursor, const char* key);

char* jsonPutString(char* cursor, const char* key, const char* value, JsonGrowHandler* handler);
char* jsonPutStdString(char* cursor, const char* key, const std::string& value, JsonGrowHandler* handler);
char* jsonPutInt(char* cursor, const char* key, int32_t value, JsonGrowHandler* handler);
char* jsonPutUnsigned(char* cursor, const char* key, uint32_t value, JsonGrowHandler* handler);
char* jsonPutSize(char* cursor, const char* key, size_t value, JsonGrowHandler* handler);
// Returns the cursor inside the new object (on its closing bracket).
char* jsonPutObject(char* cursor, const char* key, JsonGrowHandler* handler);
// From inside a nested object to the enclosing container.
char* jsonLeaveObject(char* cursor);

// Lay out buffer (text, NUL, zeros, 'J'); null text keeps the present text.
// Returns the cursor on the text's last character, or null when it does not fit.
char* jsonFillBuffer(char* buffer, size_t size, const char* text);
// Open a gap of count bytes (plus a comma when needed); where to write, or null.
char* jsonMakeRoom(char* cursor, size_t count);

// Every text this writer puts out is valid UTF-8, whatever bytes it was given
// (names and settings may hold any; the readers of the status file and of the
// answers are strict): each byte sequence that is not well-formed UTF-8 is
// written as the escape \ufffd (U+FFFD), one for each maximal start of a
// sequence that is cut short, as strict decoders count them; everything
// well-formed comes out byte for byte.
//
// Escaping a string's text: the control bytes, byte 127, the quote and the
// backslash are escaped; '/' and UTF-8 are not.
size_t jsonEscapedLength(const char* text);
// Writes the escaped text (no quotes) and returns its end.
char* jsonEscape(char* out, const char* text);
// A JSON text inserted as it stands (a plug-in's metadata): every byte is
// copied except the sequences that are not UTF-8, written as \ufffd. In a
// well-formed text such bytes stand only inside strings, so the copy is a
// text of the same shape. Returns the end of what was written.
size_t jsonCopiedLength(const char* text);
char* jsonCopyText(char* out, const char* text);
// Writes "key": (nothing for a null key) and returns its end.
char* jsonWriteKey(char* out, const char* key);
