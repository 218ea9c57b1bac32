#include "zutest/condition_waits.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "zutest/wait.h"

namespace zutest {

std::chrono::nanoseconds sinceEpoch(const timespec& t)
{
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds clockNow(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return sinceEpoch(now);
}

std::chrono::nanoseconds ConditionWait::ahead() const { return sinceEpoch(deadline) - sinceEpoch(began); }

namespace {

// Set while a probe lives, so that the waits of every other moment pass by
// without taking the lock (which would also order threads that the program
// itself does not order, and hide that from ThreadSanitizer).
std::atomic<bool> g_armed{false};
std::mutex g_lock; // guards what follows, and what the live probe records
ConditionWaits* g_probe = nullptr;
unsigned g_generation = 0; // counts the probes, so a wait that outlived its own is not noted

// A picked wait, for noting its end.
struct Ticket {
    unsigned generation = 0;
    size_t index = 0;
    bool picked = false;
    bool endAtOnce = false;
};

} // namespace

struct ConditionWaitsAccess {
    static Ticket show(const ConditionWait& wait)
    {
        Ticket ticket;
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_probe == nullptr || !g_probe->pick_(wait))
            return ticket;
        g_probe->picked_.push_back(wait);
        ticket.generation = g_generation;
        ticket.index = g_probe->picked_.size() - 1;
        ticket.picked = true;
        ticket.endAtOnce = wait.timed && g_probe->then_ == ConditionWaits::Picked::endAtOnce;
        return ticket;
    }
    static void ended(const Ticket& ticket, int result)
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_probe == nullptr || g_generation != ticket.generation)
            return;
        ConditionWait& wait = g_probe->picked_[ticket.index];
        wait.ended = true;
        wait.result = result;
    }
};

ConditionWaits::ConditionWaits(Pick pick, Picked then) : pick_(std::move(pick)), then_(then)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_probe != nullptr)
        throw std::logic_error("one ConditionWaits at a time");
    g_probe = this;
    ++g_generation;
    g_armed.store(true, std::memory_order_release);
}

ConditionWaits::~ConditionWaits()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_armed.store(false, std::memory_order_release);
    g_probe = nullptr;
}

std::vector<ConditionWait> ConditionWaits::picked() const
{
    std::lock_guard<std::mutex> lock(g_lock);
    return picked_;
}

bool ConditionWaits::waitForPicked(size_t count, std::chrono::milliseconds timeout) const
{
    // Polled: a condition of the probe's own would be one of the waits it shows.
    return waitUntil([&] { return picked().size() >= count; }, timeout);
}

ConditionWaits::Pick untimedWaitsOtherThan(std::vector<pid_t> threads)
{
    return [threads = std::move(threads)](const ConditionWait& wait) {
        return !wait.timed && std::find(threads.begin(), threads.end(), wait.thread) == threads.end();
    };
}

ConditionWaits::Pick timedWaitsAhead(std::chrono::nanoseconds least, std::chrono::nanoseconds most)
{
    return [least, most](const ConditionWait& wait) {
        return wait.timed && wait.ahead() >= least && wait.ahead() <= most;
    };
}

} // namespace zutest

namespace {

template <class Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

zutest::ConditionWait described(bool timed, clockid_t clock, const timespec* deadline)
{
    zutest::ConditionWait wait;
    wait.thread = zutest::threadId();
    wait.timed = timed && deadline != nullptr;
    wait.clock = clock;
    if (wait.timed)
        wait.deadline = *deadline;
    clock_gettime(clock, &wait.began);
    return wait;
}

// Shows the wait to the live probe, if any, and passes it on unless it is to
// end at once; notes how it ended.
template <class Wait>
int probed(bool timed, clockid_t clock, const timespec* deadline, Wait&& passOn)
{
    if (!zutest::g_armed.load(std::memory_order_acquire))
        return passOn();
    const zutest::Ticket ticket = zutest::ConditionWaitsAccess::show(described(timed, clock, deadline));
    const int result = ticket.endAtOnce ? ETIMEDOUT : passOn();
    if (ticket.picked)
        zutest::ConditionWaitsAccess::ended(ticket, result);
    return result;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t* cond,
                                                                        pthread_mutex_t* mutex)
{
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*);
    static const Fn passOn = next<Fn>("pthread_cond_wait");
    return probed(false, CLOCK_MONOTONIC, nullptr, [&] { return passOn(cond, mutex); });
}

extern "C" __attribute__((visibility("default"))) int
pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline)
{
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    static const Fn passOn = next<Fn>("pthread_cond_timedwait");
    // The condition's own clock, CLOCK_REALTIME unless its attributes chose another.
    return probed(true, CLOCK_REALTIME, deadline, [&] { return passOn(cond, mutex, deadline); });
}

extern "C" __attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t* cond,
                                                                             pthread_mutex_t* mutex,
                                                                             clockid_t clock,
                                                                             const timespec* deadline)
{
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
    static const Fn passOn = next<Fn>("pthread_cond_clockwait");
    return probed(true, clock, deadline, [&] { return passOn(cond, mutex, clock, deadline); });
}
