/*
 * Rate-limits reports before they reach syslog. The decision and the counters change under the
 * mutex; formatting and syslog run after it is released, so a slow log holds up no other reporter.
 */
#include "EventLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace zukronrpc {

void EventLog::report(const char* format, ...)
{
    const auto now = std::chrono::steady_clock::now();
    uint64_t leftOut = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Suppressed events leave last_ alone, so a steady stream still logs: of events at 0, 3
        // and 12 seconds, the last is logged with 1 left out.
        if (logged_ && now - last_ < kLogInterval) {
            ++suppressed_;
            return;
        }
        logged_ = true;
        last_ = now;
        leftOut = suppressed_;
        suppressed_ = 0;
    }
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (leftOut == 0) {
        syslog(priority_, "%s", text);
        return;
    }
    syslog(priority_, "%s (%llu more like it since the last report)", text,
           static_cast<unsigned long long>(leftOut));
}

} // namespace zukronrpc
