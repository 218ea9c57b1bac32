// A clock of the calling thread's own, for waits that the monotonic clock
// bounds and sleeps pace (a retry budget, a number of polls): while a thread
// runs on a ThreadClock, its CLOCK_MONOTONIC starts at kStart and moves only
// by its sleeps (nanosleep), which are recorded and pass at once. The test
// checks what the wait asked for (how many sleeps, each how long), never how
// long anything took. A program linked with zutest_thread_clock has its own
// clock_gettime and nanosleep in front of the C library's for that; they pass
// on everything of the other threads, and of this one outside the scope.
#pragma once

#include <cstdint>
#include <vector>

namespace zutest {

class ThreadClock {
public:
    static constexpr int64_t kStart = 1000000000;
    // Runs the calling thread on this clock until the end of its scope.
    ThreadClock();
    ~ThreadClock();
    ThreadClock(const ThreadClock&) = delete;
    ThreadClock& operator=(const ThreadClock&) = delete;

    // What the thread's sleeps asked for, in nanoseconds; takeSleeps also
    // forgets them.
    std::vector<int64_t> sleeps() const { return sleeps_; }
    std::vector<int64_t> takeSleeps();
    // The calling thread's clock, or null.
    static ThreadClock* current();
    int64_t now() const { return now_; }
    void sleep(int64_t nanos);

private:
    int64_t now_ = kStart;
    std::vector<int64_t> sleeps_;
};

} // namespace zutest
