/*
 * Reads single fields of a time-reference entry straight from its JSON text. Each reader locates
 * the raw token through findValue, checks its kind, converts it, and on failure calls setMessage
 * and returns false. The type name and library are optional and keep the caller's text when
 * absent. Priority and correction are required, and their outputs are reset before parsing starts.
 */
#include "settings_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zukron/zukron_json.h"

namespace zukronjson {
namespace {

// Enough for 2147483647, the largest priority accepted; it also bounds the stack copy in
// readPriority.
constexpr size_t kMaxPriorityDigits = 10;
// A sign and the 16 digits of kMaxCorrection. It is compared with the raw length, so escapes count
// as written.
constexpr size_t kMaxCorrectionChars = 17;
constexpr int64_t kMaxCorrection = 9007199254740991LL; // 2^53 - 1

// The value of member key of entry in *token (kind 0 when malformed); false when absent.
bool findValue(const char* entry, const char* key, JsonToken* token)
{
    const char* value = jsonFindMember(entry, key);
    if (value == nullptr)
        return false;
    // A malformed value still counts as present, so readOptionalString rejects it as a bad type
    // instead of treating it as absent.
    if (jsonParseValue(value, token) == nullptr)
        token->kind = kJsonError;
    return true;
}

// Decodes a raw string into *out, reallocated to the raw length + 1 and zero-filled.
bool decodeInto(const JsonToken& token, char** out)
{
    // The raw length suffices because a JSON escape is longer than the UTF-8 bytes it stands for.
    // If realloc fails, *out keeps the old text; once it succeeds that text is gone, even when
    // decoding then fails.
    char* buffer = static_cast<char*>(std::realloc(*out, token.length + 1));
    if (buffer == nullptr)
        return false;
    *out = buffer;
    std::memset(buffer, 0, token.length + 1);
    return jsonUnescape(token.text, token.length, buffer) != nullptr;
}

bool readOptionalString(const char* entry, const char* key, char** out, const char* name, char** message,
                        const char* decodeFailure)
{
    JsonToken token;
    if (!findValue(entry, key, &token))
        return true;
    if (token.kind != kJsonString) {
        setMessage(message, std::string("Bad type for \"") + key + "\" (expected a string) for " + name);
        return false;
    }
    if (!decodeInto(token, out)) {
        setMessage(message, decodeFailure);
        return false;
    }
    return true;
}

bool rawEquals(const JsonToken& token, const char* word)
{
    // Compares the undecoded bytes, so a word spelled with escapes does not match.
    return token.length == std::strlen(word) && std::memcmp(token.text, word, token.length) == 0;
}

} // namespace

bool readTrTypeName(const char* entry, char** typeName, const char* name, char** message)
{
    return readOptionalString(entry, "timeReferenceType", typeName, name, message,
                              "Problem reading TR type name: could not decode string or out of memory?");
}

bool readTrLibrary(const char* entry, char** library, const char* name, char** message)
{
    return readOptionalString(entry, "library", library, name, message,
                              "Problem reading TR type lib path: could not decode string or out of memory?");
}

bool readPriority(const char* entry, int32_t* priority, const char* name, char** message)
{
    *priority = -1;
    JsonToken token;
    if (findValue(entry, "priority", &token)) {
        // Succeeds with the -1 stored above, which is how an unknown priority is represented.
        if (token.kind == kJsonString && rawEquals(token, "unknown"))
            return true;
        if (token.kind == kJsonString && rawEquals(token, "unusable")) {
            *priority = -2;
            return true;
        }
        if (token.kind == kJsonNumber && !token.isFloat && token.length <= kMaxPriorityDigits) {
            // Base 10 whatever the digits look like: 010 is ten.
            char digits[kMaxPriorityDigits + 1] = {};
            // The token is delimited by its length; the zero-filled extra byte gives strtoll its
            // terminator.
            std::memcpy(digits, token.text, token.length);
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it, so a leftover error would make
            // a good number fail the test below.
            errno = 0;
            long long value = std::strtoll(digits, &end, 10);
            // The digit limit alone is not enough: 9999999999 has ten digits but exceeds
            // 2147483647 and is refused here.
            if (end != digits && *end == '\0' && errno == 0 && value >= 0 && value <= 2147483647LL) {
                *priority = int32_t(value);
                return true;
            }
        }
    }
    setMessage(message, std::string("Invalid or missing priority value for ") + name +
                            ", must be \"unknown\", \"unusable\", or an integer value between -2 and 255.");
    return false;
}

bool readCorrectionNanos(const char* entry, int64_t* correction, const char* name, char** message)
{
    *correction = 0;
    JsonToken token;
    // Only a JSON string is taken: "25" in quotes gives 25, while a bare 25 ends in the error
    // below.
    if (findValue(entry, "correctionNanos", &token) && token.kind == kJsonString &&
        token.length <= kMaxCorrectionChars) {
        char text[kMaxCorrectionChars + 1] = {};
        if (jsonUnescape(token.text, token.length, text) != nullptr) {
            char* end = nullptr;
            errno = 0;
            long long value = std::strtoll(text, &end, 10);
            // Requires the whole text to be consumed, so "12ns" is refused because parsing stops
            // at the n.
            if (*end == '\0' && errno == 0 && value >= -kMaxCorrection && value <= kMaxCorrection) {
                *correction = value;
                return true;
            }
        }
    }
    setMessage(message, std::string("Invalid or missing TR Correction value for ") + name +
                            ", must be an integer between -9007199254740991 and 9007199254740991.");
    return false;
}

} // namespace zukronjson
