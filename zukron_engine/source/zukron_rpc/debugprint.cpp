#include "debugprint.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zuerr/status.h"

namespace zukronrpc::debug {
namespace {

void writeToStderr(const char* text) { std::fputs(text, stderr); }

int formatWithVsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    return std::vsnprintf(buffer, size, format, args);
}

Settings g_settings = {writeToStderr, formatWithVsnprintf, defaultAssertHook, ZU_COMPONENT, 10, 32, 4};

// Appends text into [out, end) as a column of the given width; returns the new end.
char* putColumn(char* out, char* end, const char* text, size_t width, char pad)
{
    size_t length = std::strlen(text);
    if (length >= width) {
        text += length - width;
        length = width;
    }
    for (size_t i = length; i < width && out < end; ++i) {
        *out++ = pad;
    }
    for (size_t i = 0; i < length && out < end; ++i) {
        *out++ = text[i];
    }
    return out;
}

char* putText(char* out, char* end, const char* text)
{
    while (*text != '\0' && out < end) {
        *out++ = *text++;
    }
    return out;
}

} // namespace

Settings& settings() { return g_settings; }

void plainPrint(const char* format, ...)
{
    char buffer[kLineBufferSize];
    va_list args;
    va_start(args, format);
    g_settings.format(buffer, sizeof(buffer), format, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = '\0';
    g_settings.output(buffer);
}

void formatDebugLine(char* buffer, const DebugRecord& record, const char* format, va_list args)
{
    // The last byte is kept for the terminator, and the line end's room is kept
    // free until the message has been written.
    const char* lineEnd = record.lineEnd != nullptr ? record.lineEnd : "";
    size_t lineEndLength = std::strlen(lineEnd);
    if (lineEndLength > kLineBufferSize - 1) {
        lineEndLength = kLineBufferSize - 1;
    }
    char* end = buffer + kLineBufferSize - 1 - lineEndLength;
    char* out = buffer;

    // The line number's decimal digits (0 has none, so it shows as zeros only).
    char digits[16];
    size_t count = 0;
    for (uint32_t n = record.line; n != 0 && count < sizeof(digits) - 1; n /= 10) {
        digits[count++] = char('0' + n % 10);
    }
    char lineText[16];
    for (size_t i = 0; i < count; ++i) {
        lineText[i] = digits[count - 1 - i];
    }
    lineText[count] = '\0';

    out = putText(out, end, "[");
    out = putColumn(out, end, g_settings.component, g_settings.componentWidth, ' ');
    out = putText(out, end, "|");
    out = putColumn(out, end, record.file != nullptr ? record.file : "", g_settings.fileWidth, ' ');
    out = putText(out, end, "|");
    out = putColumn(out, end, lineText, g_settings.lineWidth, '0');
    out = putText(out, end, "] ");

    size_t room = size_t(end - out) + 1; // the formatter's terminator may use end
    int written = g_settings.format(out, room, format, args);
    if (written > 0) {
        out += size_t(written) < room ? size_t(written) : room - 1;
    }
    std::memcpy(out, lineEnd, lineEndLength);
    out[lineEndLength] = '\0';
}

void debugLine(const DebugRecord& record, const char* format, ...)
{
    char buffer[kLineBufferSize];
    va_list args;
    va_start(args, format);
    formatDebugLine(buffer, record, format, args);
    va_end(args);
    g_settings.output(buffer);
}

void assertionFailed(const char* file, uint32_t line, const char* assertion)
{
    plainPrint("[%s|%s|%d] !!ASSERT!!\n", g_settings.component, file, int(line));
    DebugRecord record{file, line, "\n"};
    debugLine(record, "%s", assertion);
    debugLine(record, " ");
    g_settings.assertHook(record, assertion);
    // A hook must not return; if a replaced one does, stop here all the same.
    std::abort();
}

void defaultAssertHook(const DebugRecord&, const char*)
{
    std::raise(SIGTRAP);
    // SIGTRAP may be ignored or caught and returned from.
    std::abort();
}

} // namespace zukronrpc::debug
