// Lines about events that any local user can provoke at will (a refused
// connection, something put at one of the service's names in /tmp, a file
// that cannot be written, a wait that ended empty) reach the system log at
// most once per period: the first event of a quiet spell is logged as it
// comes, and the next line after a spell of left-out events says how many
// there were. A user who provokes the same event a thousand times a second
// must not flood the log. This is the one home of that rule: each caller keeps
// its own texts and asks a LogLimiter whether to write, or uses RateLimitedLog
// for the usual tail.
#pragma once

#include <chrono>
#include <mutex>

namespace zuapal {

constexpr std::chrono::seconds kLogPeriod{10};

// Thread-safe.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimiter(Clock::duration period = kLogPeriod) : period_(period) {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when a line is to be written for an event at now, with leftOut set
    // to the number of events left out since the last line (0 for the first
    // and after a quiet spell); false when this event is left out.
    bool admit(unsigned long long& leftOut, Clock::time_point now = Clock::now());

private:
    const Clock::duration period_;
    std::mutex mutex_;
    bool logged_ = false;
    Clock::time_point last_{};
    unsigned long long leftOut_ = 0;
};

// A limiter with a syslog priority: report() writes the formatted text, and
// after a spell of left-out events the text followed by
// " (<n> more like it since the last report)".
class RateLimitedLog {
public:
    explicit RateLimitedLog(int priority, LogLimiter::Clock::duration period = kLogPeriod)
        : priority_(priority), limiter_(period)
    {}

    // printf-style text of one event, at most 511 bytes of it.
    void report(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    const int priority_;
    LogLimiter limiter_;
};

} // namespace zuapal
