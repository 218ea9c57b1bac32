/*
 * Maintains the heap message text that a caller owns, by replacing it, extending it or writing a
 * parse position into it. When memory runs out, createErrorMsgFromString and appendString free the
 * old text and leave null, while formatParseError leaves it in place.
 */
#include "zukron/zukron_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings_internal.h"
#include "zuerr/export.h"

namespace {
const char* const kNullPiece = "(NULL)";
}

// *message must be null or a heap text, as realloc takes either. text must not point into
// *message, because realloc may move or shrink that block before the copy.
ZU_EXPORT_C int createErrorMsgFromString(const char* text, char** message)
{
    if (text == nullptr)
        text = kNullPiece;
    size_t length = std::strlen(text);
    char* grown = static_cast<char*>(std::realloc(*message, length + 1));
    if (grown == nullptr) {
        // Null is the documented result; the old text must not leak meanwhile.
        std::free(*message);
        *message = nullptr;
        return 0;
    }
    std::memcpy(grown, text, length + 1);
    *message = grown;
    return 1;
}

ZU_EXPORT_C int appendString(char** message, const char* piece)
{
    if (piece == nullptr)
        piece = kNullPiece;
    size_t add = std::strlen(piece);
    if (*message == nullptr) {
        *message = static_cast<char*>(std::calloc(add + 1, 1));
        if (*message == nullptr)
            return 0;
        std::memcpy(*message, piece, add + 1);
        return 1;
    }
    size_t old = std::strlen(*message);
    char* grown = static_cast<char*>(std::realloc(*message, old + add + 1));
    if (grown == nullptr) {
        std::free(*message);
        *message = nullptr;
        return 0;
    }
    // Overwrites the old terminator and brings a new one: "ab" plus "cd" copies 3 bytes at offset
    // 2 of a 5-byte block.
    std::memcpy(grown + old, piece, add + 1);
    *message = grown;
    return 1;
}

namespace zukronjson {

bool setMessage(char** message, const std::string& text)
{
    return createErrorMsgFromString(text.c_str(), message) == 1;
}

int formatParseError(const char* start, const char* errorPosition, char** message)
{
    int line = 1;
    int column = 1;
    if (start != nullptr && errorPosition != nullptr && errorPosition >= start) {
        for (const char* p = start; p < errorPosition; ++p) {
            if (*p == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    }
    char* text = static_cast<char*>(std::calloc(41, 1));
    if (text == nullptr)
        return 0;
    // The message is capped at 40 bytes; a cut position is still a position.
    if (std::snprintf(text, 40, "Error on line: %d, column: %d", line, column) < 0)
        text[0] = '\0';
    std::free(*message);
    *message = text;
    return 1;
}

} // namespace zukronjson
