// Internal pieces of the settings reader, shared by building a session and
// re-reading one time reference.
#pragma once

#include <cstdint>
#include <string>

#include "priorityText.h"
#include "zukron/zukron_engine.h"

namespace zukronjson {

// A message text of the caller (see zukron_json.h) built from pieces.
bool setMessage(char** message, const std::string& text);

// "Error on line: %d, column: %d" for errorPosition counted from start.
int formatParseError(const char* start, const char* errorPosition, char** message);

// Skips to the first '{' and checks the rest as one JSON document. The
// document's start, or null after setting -52005 and the line-and-column
// message (counted from that first brace). The text is length bytes long: a
// NUL byte inside them (a file's own, before the terminator) would hide what
// follows it from every reader of the text, so the document is not
// well-formed at that byte.
const char* prepareDocument(const char* text, size_t length, char** message, zuerr_Status* status);
// The same for a NUL-terminated text, whose length is where it ends.
const char* prepareDocument(const char* text, char** message, zuerr_Status* status);

// Entry readers: entry is the text of one time-reference entry; name is used in
// the messages. On failure each replaces *message and returns false.
bool readTrTypeName(const char* entry, char** typeName, const char* name, char** message);
bool readTrLibrary(const char* entry, char** library, const char* name, char** message);
bool readPriority(const char* entry, int32_t* priority, const char* name, char** message);
bool readCorrectionNanos(const char* entry, int64_t* correction, const char* name, char** message);
// *protocolConfig receives a new heap text or stays null: the member's value
// as written, without the blanks between its tokens (numbers in strict
// spelling, of the same value), so the plug-in gets every value whole.
bool readProtocolConfig(const char* entry, char** protocolConfig, const char* name, char** message);
// Whether a re-read leaves the protocol configuration as it is: both texts
// absent (or unreadable), or equal value by value. Numbers are equal when
// their exact decimal values are (1 and 1.0, 1e400 and 10e399; never two
// integers that differ in their last digit), strings when their decoded bytes
// are (\u0000 and what follows included), objects whatever their member order
// (members of a repeated name in their order among themselves), arrays
// element by element.
bool sameProtocolConfig(const char* current, const char* next);

// The decoded bytes of a raw string (the text between its quotes), an escaped
// NUL included; false on a bad escape.
bool decodeWhole(const char* raw, size_t length, std::string* out);

using zukron::priorityToText;

// Reads one list ("timeReferences" or "disabled") and creates its instances.
void readTimeReferenceList(KRONSessionStruct* session, const char* list, bool enabled, char** message,
                           zuerr_Status* status);

constexpr int32_t kErrTimeKeeper = int32_t(0xBFFA8514);
constexpr int32_t kErrServo = int32_t(0xBFFA8515);
constexpr int32_t kErrNoTimeReferences = int32_t(0xBFFA8516);
constexpr int32_t kErrBadEntry = int32_t(0xBFFA8517);

} // namespace zukronjson
