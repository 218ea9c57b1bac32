// The waits on condition variables that this program makes, seen from inside.
//
// A program linked with zutest_condition_waits has its own pthread_cond_wait,
// pthread_cond_timedwait and pthread_cond_clockwait in front of the C
// library's (and of a sanitizer's), which pass every wait on unchanged while
// no ConditionWaits lives. While one lives, each wait that begins is shown to
// its `pick`; a picked wait is recorded and then waits as it asked, or, with
// Picked::endAtOnce, a timed one ends at once as if its time were up; how it
// ended is recorded as well.
//
// A test uses it for two things that have no other event:
// - "that thread now waits for the condition": once a wait is picked, a
//   signal of the condition wakes it, since the waiter holds its mutex from
//   before the wait began until the wait has released it, and the signaller
//   needs that mutex (or the condition's own lock) to change what it signals;
// - what a wait asked for (its clock, its deadline), without spending that
//   time: the test compares the deadline with a clock reading of its own
//   taken before the call and with the wait's beginning, never with a
//   duration it measured.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace zutest {

struct ConditionWait {
    pid_t thread = 0;                  // gettid of the waiting thread
    bool timed = false;                // false: pthread_cond_wait, no deadline
    clockid_t clock = CLOCK_MONOTONIC; // of deadline and began;
                                       // pthread_cond_timedwait: CLOCK_REALTIME
    timespec deadline{};               // timed waits only
    timespec began{};                  // the clock's reading when the wait began
    bool ended = false;                // the wait has returned, with
    int result = 0;                    // its answer: 0 woken, ETIMEDOUT when its time was up
    // How far the deadline lies ahead of the wait's beginning.
    std::chrono::nanoseconds ahead() const;
};

// Nanoseconds since the clock's epoch, to compare a deadline with.
std::chrono::nanoseconds sinceEpoch(const timespec& t);
std::chrono::nanoseconds clockNow(clockid_t clock);

class ConditionWaits {
public:
    enum class Picked { waitAsAsked, endAtOnce };
    // Runs on the waiting thread with the waiter's mutex held and the probe's
    // own lock taken: it only looks at the wait.
    using Pick = std::function<bool(const ConditionWait&)>;

    // One lives at a time (std::logic_error otherwise).
    explicit ConditionWaits(Pick pick, Picked then = Picked::waitAsAsked);
    ~ConditionWaits();
    ConditionWaits(const ConditionWaits&) = delete;
    ConditionWaits& operator=(const ConditionWaits&) = delete;

    std::vector<ConditionWait> picked() const;
    // Waits until at least `count` waits have been picked; false when the
    // time-out (which only bounds a wait that never comes) passed first.
    bool waitForPicked(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The program's condition waits reach the live probe through this.
    friend struct ConditionWaitsAccess;

private:
    Pick pick_;
    Picked then_;
    std::vector<ConditionWait> picked_; // guarded by the probe's lock
};

// Picks for the common cases.
ConditionWaits::Pick untimedWaitsOtherThan(std::vector<pid_t> threads);
// Timed waits, of any thread, whose deadline lies between `least` and `most`
// ahead of their beginning.
ConditionWaits::Pick timedWaitsAhead(std::chrono::nanoseconds least, std::chrono::nanoseconds most);

} // namespace zutest
