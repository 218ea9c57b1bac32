/*
 * Makes one chosen allocation call fail on demand, notes when a watched block is freed, and keeps
 * syslog messages in memory instead of sending them. Through the linker's symbol wrapping, calls
 * to the C functions arrive at the __wrap_ functions, which go on to the __real_ ones unless a
 * failure is due. A test arms failNext or watchFree, runs the code and then asks failureUsed,
 * freed or logged. reset clears what was recorded.
 */
#include "interpose.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
char* __real_strdup(const char* text);
void __real_free(void* block);
}

namespace interpose {
namespace {

// Plain globals: the tests that arm them call the reader on their own thread.
bool g_armed = false;
Call g_call = Call::Malloc;
// Matching calls still to be let through before the failure.
int g_skip = 0;
bool g_used = false;
const void* g_watched = nullptr;
bool g_freed = false;

std::vector<LogLine>& lines()
{
    static std::vector<LogLine> captured;
    return captured;
}

// Fails once and then disarms. With a skip of 2, two calls of the armed kind pass and the third
// fails; calls of other kinds do not count.
bool shouldFail(Call call)
{
    if (!g_armed || g_call != call)
        return false;
    if (g_skip-- > 0)
        return false;
    g_armed = false;
    g_used = true;
    // Set as the real functions do when memory runs out.
    errno = ENOMEM;
    return true;
}

void capture(int priority, const char* format, va_list args)
{
    // Measuring the length uses up an argument list, so it works on a copy and the original stays
    // good for the formatting below.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    lines().push_back({priority, text});
}

} // namespace

void failNext(Call call, int skip)
{
    g_armed = true;
    g_call = call;
    g_skip = skip;
    g_used = false;
}

bool failureUsed() { return g_used; }

void watchFree(const void* block)
{
    g_watched = block;
    g_freed = false;
}

bool freed() { return g_freed; }

void reset()
{
    g_armed = false;
    g_used = false;
    g_watched = nullptr;
    g_freed = false;
    lines().clear();
}

const std::vector<LogLine>& logged() { return lines(); }

} // namespace interpose

using interpose::Call;

extern "C" {

void* __wrap_malloc(size_t size)
{
    return interpose::shouldFail(Call::Malloc) ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    return interpose::shouldFail(Call::Calloc) ? nullptr : __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size)
{
    return interpose::shouldFail(Call::Realloc) ? nullptr : __real_realloc(block, size);
}

char* __wrap_strdup(const char* text)
{
    return interpose::shouldFail(Call::Strdup) ? nullptr : __real_strdup(text);
}

void __wrap_free(void* block)
{
    // The null check keeps free(nullptr) from counting while no block is watched.
    if (block != nullptr && block == interpose::g_watched)
        interpose::g_freed = true;
    __real_free(block);
}

void __wrap_syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    interpose::capture(priority, format, args);
    va_end(args);
}

// Fortified builds turn syslog calls into this function, so both forms are captured.
void __wrap___syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    interpose::capture(priority, format, args);
    va_end(args);
}

} // extern "C"
