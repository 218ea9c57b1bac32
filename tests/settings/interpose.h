// Test doubles at the link step for the settings reader's calls of the C
// library: allocations that fail on demand, frees that can be watched, and
// the system log captured in memory. The test program links its own copy of
// the reader with --wrap for these functions (see CMakeLists.txt); every
// wrapper passes the call on unless a test armed it.
#pragma once

#include <string>
#include <vector>

namespace interpose {

enum class Call { Malloc, Calloc, Realloc, Strdup };

// The next call of that function after skip others answers null (errno ENOMEM).
void failNext(Call call, int skip = 0);
// Whether the armed failure has been used.
bool failureUsed();
// Watches one block: freed() tells whether it has been passed to free since.
void watchFree(const void* block);
bool freed();
// Disarms the failure, forgets the watched block and the captured log.
void reset();

struct LogLine {
    int priority;
    std::string text;
};
// What the code under test sent to syslog, in order.
const std::vector<LogLine>& logged();

} // namespace interpose
