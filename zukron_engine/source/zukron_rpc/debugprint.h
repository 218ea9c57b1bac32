// Debug-print and assertion back end of the RPC library. Lines go to standard
// error through a replaceable output function, each in a 512-byte buffer:
//
//   [zukron_rpc|    zukron_rpc/rpcclient.cpp|0341] message
//
// The component, file and line columns are 10, 32 and 4 wide: shorter texts are
// right-aligned (spaces, or zeros for the line), longer ones keep their last
// characters, so the interesting end of a long path stays visible.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zukronrpc::debug {

constexpr size_t kLineBufferSize = 512;

struct DebugRecord {
    const char* file;
    uint32_t line;
    const char* lineEnd;
};

using OutputFn = void (*)(const char* text);
using FormatFn = int (*)(char* buffer, size_t size, const char* format, va_list args);
// Never returns.
using AssertHookFn = void (*)(const DebugRecord& record, const char* assertion);

struct Settings {
    OutputFn output;
    FormatFn format;
    AssertHookFn assertHook;
    const char* component;
    size_t componentWidth;
    size_t fileWidth;
    size_t lineWidth;
};

// The process-wide settings (statically initialised); tests swap members and
// put them back.
Settings& settings();

// Formats into the buffer (at most 511 characters) and hands it to the output.
void plainPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The prefix columns, the message and the record's line end; the message is cut
// so the line end always fits.
void debugLine(const DebugRecord& record, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the prefix, message and line end into buffer (kLineBufferSize bytes).
void formatDebugLine(char* buffer, const DebugRecord& record, const char* format, va_list args);

// The assertion report: plain "[component|file|line] !!ASSERT!!", the assertion
// text as a debug line, a debug line holding one blank, then the hook.
[[noreturn]] void assertionFailed(const char* file, uint32_t line, const char* assertion);

// The default hook: a breakpoint trap, which ends a process run without a debugger.
[[noreturn]] void defaultAssertHook(const DebugRecord& record, const char* assertion);

} // namespace zukronrpc::debug
