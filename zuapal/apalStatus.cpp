#include "zuapal/zuapal.h"

#include <cstring>

namespace {

// Copies at most max characters, NUL-terminated, zero-filling the rest of the field.
void copyField(char* field, size_t fieldSize, const char* text, size_t max)
{
    std::memset(field, 0, fieldSize);
    if (!text)
        return;
    size_t length = std::strlen(text);
    std::memcpy(field, text, length < max ? length : max);
}

// Long paths keep both ends: the directory a file sits in and its name tell
// more than the middle does.
void copyFile(char* field, size_t fieldSize, const char* file)
{
    constexpr size_t kMax = 100;
    constexpr size_t kEnd = 49;
    if (!file || std::strlen(file) <= kMax) {
        copyField(field, fieldSize, file, kMax);
        return;
    }
    size_t length = std::strlen(file);
    std::memset(field, 0, fieldSize);
    std::memcpy(field, file, kEnd);
    std::memcpy(field + kEnd, "..", 2);
    std::memcpy(field + kEnd + 2, file + length - kEnd, kEnd);
}

} // namespace

bool zuapal_setStatus(zuapal_Status* status, int64_t code, const char* component, const char* file,
                      uint64_t line)
{
    if (code == 0 || status->code < 0)
        return false;
    if (status->code > 0 && code > 0)
        return false;
    status->code = code;
    // An older, smaller record ends before the text fields.
    if (status->size < kZuapalStatusSize)
        return true;
    copyField(status->component, sizeof status->component, component, 9);
    copyFile(status->file, sizeof status->file, file);
    status->line = line;
    status->reserved = 0;
    return true;
}
