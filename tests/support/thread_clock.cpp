/*
 * Gives a thread a clock of its own that moves only when told to. While a ThreadClock exists on a
 * thread, the replaced clock_gettime and nanosleep answer from it; other threads, and other clock
 * ids, go on to the next definition of the function.
 */
#include "zutest/thread_clock.h"

#include <dlfcn.h>
#include <time.h>

#include <utility>

namespace zutest {

namespace {
// Holds one clock per thread, so a clock must be destroyed on the thread that made it, and before
// another is made there.
thread_local ThreadClock* t_clock = nullptr;
} // namespace

ThreadClock::ThreadClock() { t_clock = this; }
ThreadClock::~ThreadClock() { t_clock = nullptr; }
ThreadClock* ThreadClock::current() { return t_clock; }

std::vector<int64_t> ThreadClock::takeSleeps() { return std::exchange(sleeps_, {}); }

void ThreadClock::sleep(int64_t nanos)
{
    sleeps_.push_back(nanos);
    now_ += nanos;
}

} // namespace zutest

namespace {

template <class Fn>
Fn next(const char* name)
{
    // RTLD_NEXT searches after this object; a plain lookup could find the replacement itself and
    // recurse forever.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

using zutest::ThreadClock;

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now)
{
    using Fn = int (*)(clockid_t, timespec*);
    static const Fn passOn = next<Fn>("clock_gettime");
    const ThreadClock* own = ThreadClock::current();
    if (clock != CLOCK_MONOTONIC || own == nullptr)
        return passOn(clock, now);
    // 1500000000 ns becomes 1 s and 500000000 ns.
    now->tv_sec = time_t(own->now() / 1000000000);
    now->tv_nsec = long(own->now() % 1000000000);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* request, timespec* remaining)
{
    using Fn = int (*)(const timespec*, timespec*);
    static const Fn passOn = next<Fn>("nanosleep");
    ThreadClock* own = ThreadClock::current();
    if (own == nullptr)
        return passOn(request, remaining);
    own->sleep(int64_t(request->tv_sec) * 1000000000 + request->tv_nsec);
    return 0;
}
