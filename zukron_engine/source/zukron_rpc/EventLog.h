// The server's reports of what it survived (a refused or closed connection, a
// failed accept, serving again) go to the system log, at most one line per
// kind every kLogInterval: a peer that provokes the same event a thousand
// times a second must not flood the log. The first event of a quiet spell is
// logged at once; the line after a suppressed spell says how many were left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zukronrpc {

constexpr std::chrono::seconds kLogInterval{10};

class EventLog {
public:
    explicit EventLog(int priority) : priority_(priority) {}
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // printf-style text of one event.
    void report(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    const int priority_;
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
    uint64_t suppressed_ = 0;
};

} // namespace zukronrpc
