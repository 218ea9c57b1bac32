#include "zuapal/RateLimitedLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace zuapal {

bool LogLimiter::admit(unsigned long long& leftOut, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (logged_ && now - last_ < period_) {
        ++leftOut_;
        return false;
    }
    logged_ = true;
    last_ = now;
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}

void RateLimitedLog::report(const char* format, ...)
{
    unsigned long long leftOut = 0;
    if (!limiter_.admit(leftOut))
        return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (leftOut == 0) {
        syslog(priority_, "%s", text);
        return;
    }
    syslog(priority_, "%s (%llu more like it since the last report)", text, leftOut);
}

} // namespace zuapal
