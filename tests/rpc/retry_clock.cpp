/*
 * Simulates monotonic time for one thread. A RetryClock registers itself in a thread-local
 * pointer, which clock_gettime and nanosleep consult on each call. Sleeping advances the simulated
 * time, and the next monotonic reading shows it.
 */
#include "retry_clock.h"

#include <dlfcn.h>
#include <time.h>

namespace rpctest {

namespace {
thread_local RetryClock* t_clock = nullptr;
} // namespace

RetryClock::RetryClock() { t_clock = this; }
RetryClock::~RetryClock() { t_clock = nullptr; }
RetryClock* RetryClock::current() { return t_clock; }

void RetryClock::sleep(int64_t nanos) {
    sleeps_.push_back(nanos);
    now_ += nanos;
}

} // namespace rpctest

namespace {

template <class Fn>
Fn next(const char* name) {
    // RTLD_NEXT looks behind this object in the search order; a plain lookup could find the
    // replacement itself and recurse.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

using rpctest::RetryClock;

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) {
    using Fn = int (*)(clockid_t, timespec*);
    static const Fn passOn = next<Fn>("clock_gettime");
    const RetryClock* own = RetryClock::current();
    if (clock != CLOCK_MONOTONIC || own == nullptr) {
        return passOn(clock, now);
    }
    // A time of 1250000000 splits into 1 second and 250000000 nanoseconds.
    now->tv_sec = time_t(own->now() / 1000000000);
    now->tv_nsec = long(own->now() % 1000000000);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* request, timespec* remaining) {
    using Fn = int (*)(const timespec*, timespec*);
    static const Fn passOn = next<Fn>("nanosleep");
    RetryClock* own = RetryClock::current();
    if (own == nullptr) {
        return passOn(request, remaining);
    }
    own->sleep(int64_t(request->tv_sec) * 1000000000 + request->tv_nsec);
    return 0;
}
