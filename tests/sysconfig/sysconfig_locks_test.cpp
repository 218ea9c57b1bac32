// Recursive critical sections and the once-per-process real-time test.
//
// This program puts its own pthread_mutex_init and clock_nanosleep in front of
// the C library's (the program's own definitions win for every caller in the
// process). Both pass every call on unchanged unless the calling thread asked
// otherwise: the first then records the attribute object each mutex was
// really initialised with, the second records each request and answers as the
// test scripted it, as a signal or a failing clock would make the kernel
// answer. Neither sanitizer intercepts clock_nanosleep; pthread_mutex_init is
// passed on to whatever comes next, a sanitizer's interceptor included.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "locks/CzuCS.h"
#include "locks/realtime_probe.h"
#include "mutex_init_record.h"
#include "zutest/scratch.h"
#include "zutest/wait.h"

namespace {

// Where the calling thread's mutex initialisations are recorded; null: nowhere.
thread_local std::vector<mutexinit::Record>* tMutexInits = nullptr;

using MutexInitFn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);

MutexInitFn nextMutexInit()
{
    static const MutexInitFn next = reinterpret_cast<MutexInitFn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    return next;
}

struct SleepCall {
    clockid_t clock;
    int flags;
    timespec request;
    int result;         // what the call answered
    timespec remaining; // what it wrote back
};

// One scripted answer: an error number with the remaining time written back,
// or the kernel's own answer to the request.
struct SleepAnswer {
    int error;
    timespec remaining;
    bool kernel;
};

// The calling thread's script: each call is recorded and takes the next
// answer; a call past the last answer returns 0 at once.
struct SleepScript {
    std::vector<SleepAnswer> answers;
    std::vector<SleepCall> calls;
};
thread_local SleepScript* tSleepScript = nullptr;

int kernelClockNanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining)
{
    return ::syscall(SYS_clock_nanosleep, clock, flags, request, remaining) == 0 ? 0 : errno;
}

} // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    const int result = nextMutexInit()(mutex, attr);
    if (tMutexInits != nullptr)
        tMutexInits->push_back(mutexinit::describe(attr, result));
    return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                               struct timespec* remaining)
{
    SleepScript* script = tSleepScript;
    if (script == nullptr)
        return kernelClockNanosleep(clock, flags, request, remaining);
    const size_t index = script->calls.size();
    script->calls.push_back({clock, flags, *request, 0, {0, 0}}); // request may be remaining: copied first
    SleepCall& call = script->calls.back();
    if (index >= script->answers.size())
        return 0;
    const SleepAnswer& answer = script->answers[index];
    if (answer.kernel) {
        timespec left = {0, 0};
        call.result = kernelClockNanosleep(clock, flags, &call.request, &left);
        call.remaining = left;
        if (remaining != nullptr)
            *remaining = left;
        return call.result;
    }
    call.result = answer.error;
    call.remaining = answer.remaining;
    if (remaining != nullptr)
        *remaining = answer.remaining;
    return answer.error;
}

namespace {

std::string scratchFile(const std::string& name)
{
    return zutest::scratchDir(SYSCONFIG_SCRATCH_DIR) + "/locks_" + name;
}

std::string writeScratch(const std::string& name, const std::string& content)
{
    const std::string path = scratchFile(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(SyscfgCzuCS, OwnerAndDepth)
{
    Kitbench::CzuCS cs;
    EXPECT_EQ(cs.owner(), pthread_t(0));
    EXPECT_EQ(cs.depth(), 0);
    for (uint64_t timeout : {uint64_t(0xFFFFFFFFu), uint64_t(0), uint64_t(1)})
        EXPECT_TRUE(cs.lock(timeout)) << "the timeout is not used";
    EXPECT_TRUE(pthread_equal(cs.owner(), pthread_self()));
    EXPECT_EQ(cs.depth(), 3);
    cs.unlock();
    cs.unlock();
    EXPECT_EQ(cs.depth(), 1);
    EXPECT_TRUE(pthread_equal(cs.owner(), pthread_self()));
    cs.unlock();
    EXPECT_EQ(cs.depth(), 0);
    EXPECT_EQ(cs.owner(), pthread_t(0));
    cs.unlock(); // on a free lock: nothing
    EXPECT_EQ(cs.depth(), 0);

    std::thread other([&] {
        EXPECT_TRUE(cs.lock(0xFFFFFFFFu)) << "free again after three unlocks";
        cs.unlock();
    });
    other.join();
}

TEST(SyscfgCzuCS, UnlockFromAnotherThreadChangesNothing)
{
    Kitbench::CzuCS cs;
    cs.lock(0xFFFFFFFFu);
    cs.lock(0xFFFFFFFFu);
    std::thread other([&] { cs.unlock(); });
    other.join();
    EXPECT_EQ(cs.depth(), 2);
    EXPECT_TRUE(pthread_equal(cs.owner(), pthread_self()));

    std::atomic<pid_t> waiterId{0};
    std::atomic<bool> acquired{false};
    cs.unlock();
    std::thread waiter([&] {
        waiterId = zutest::threadId();
        cs.lock(0xFFFFFFFFu);
        acquired = true;
        cs.unlock();
    });
    // Either the waiter sleeps on the mutex, still held at depth 1, or it got
    // in, which it must not.
    EXPECT_TRUE(zutest::waitUntil([&] {
        return acquired.load() || (waiterId.load() != 0 && zutest::sleepingIn(waiterId.load()) == SYS_futex);
    }));
    EXPECT_FALSE(acquired.load()) << "still held at depth 1";
    cs.unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(SyscfgCzuCS, GuardUnlocksOnEveryWayOut)
{
    Kitbench::CzuCS cs;
    try {
        Kitbench::CzuCSGuard guard(cs);
        EXPECT_TRUE(guard.locked());
        EXPECT_EQ(cs.depth(), 1);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(cs.depth(), 0);
}

TEST(SyscfgCzuCS, ContendedCounting)
{
    Kitbench::CzuCS cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Kitbench::CzuCSGuard outer(cs);
                Kitbench::CzuCSGuard inner(cs);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(cs.depth(), 0);
}

TEST(SyscfgRealtimeProbe, ReadsOnlyTheFirstByte)
{
    struct Case {
        const char* name;
        const char* content; // null: no file
        bool expected;
    };
    const Case cases[] = {
        {"absent", nullptr, false}, {"empty", "", false},       {"zero", "0\n", false},
        {"other", "yes", false},    {"one", "1", true},         {"one_newline", "1\n", true},
        {"one_more", "10", true},   {"space_one", " 1", false},
    };
    for (const Case& c : cases) {
        const std::string path = c.content ? writeScratch(c.name, c.content) : scratchFile(c.name);
        Kitbench::setRealtimeProbePath(path.c_str());
        bool result = !c.expected;
        Kitbench::probeRealtimeKernel(&result);
        EXPECT_EQ(result, c.expected) << c.name;
    }
    Kitbench::setRealtimeProbePath(nullptr);
}

bool operator==(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string text(const timespec& t)
{
    return std::to_string(t.tv_sec) + "s " + std::to_string(t.tv_nsec) + "ns";
}

// The requests the sleep made, as "<seconds>s <nanoseconds>ns" each, after
// checking that every one was a relative sleep on the monotonic clock.
std::vector<std::string> requests(const SleepScript& script)
{
    std::vector<std::string> out;
    for (const SleepCall& call : script.calls) {
        EXPECT_EQ(call.clock, CLOCK_MONOTONIC);
        EXPECT_EQ(call.flags, 0) << "a relative interval";
        out.push_back(text(call.request));
    }
    return out;
}

TEST(SyscfgRealtimeProbe, SleepResumesWithTheRemainingTimeAndEndsOnOtherErrors)
{
    const SleepAnswer interrupted1{EINTR, {1, 250000000}, false};
    const SleepAnswer interrupted2{EINTR, {0, 1500000}, false};
    const SleepAnswer interrupted3{EINTR, {0, 400}, false};
    const SleepAnswer invalid{EINVAL, {0, 0}, false};
    struct Case {
        uint32_t ms;
        std::vector<SleepAnswer> answers;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {0, {}, {"0s 0ns"}},
        {2, {}, {"0s 2000000ns"}},
        {12345, {}, {"12s 345000000ns"}},
        {1500, {interrupted1}, {"1s 500000000ns", "1s 250000000ns"}},
        {2, {interrupted2, interrupted3}, {"0s 2000000ns", "0s 1500000ns", "0s 400ns"}},
        {100, {invalid}, {"0s 100000000ns"}},
        {3000, {interrupted1, invalid}, {"3s 0ns", "1s 250000000ns"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms, " + std::to_string(c.answers.size()) + " scripted answers");
        SleepScript script;
        script.answers = c.answers;
        tSleepScript = &script;
        Kitbench::sleepMilliseconds(c.ms);
        tSleepScript = nullptr;
        EXPECT_EQ(requests(script), c.requests);
    }
}

void noteSignal(int) {}

TEST(SyscfgRealtimeProbe, ASignalToTheSleepingThreadResumesTheSleepWithWhatIsLeft)
{
    // The kernel's own answer: a minute's sleep, interrupted by a signal once
    // the thread is really asleep in it. The next request must be what the
    // kernel said was left, neither nothing nor the whole minute again; that
    // request is answered at once so the test does not sleep it.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    SleepScript script;
    script.answers = {{0, {0, 0}, true}};
    std::atomic<pid_t> sleeperId{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        tSleepScript = &script;
        sleeperId = zutest::threadId();
        Kitbench::sleepMilliseconds(60000);
        tSleepScript = nullptr;
        done = true;
    });
    const pthread_t sleeperThread = sleeper.native_handle();
    const bool asleep = zutest::waitUntil(
        [&] { return sleeperId.load() != 0 && zutest::sleepingIn(sleeperId.load()) == SYS_clock_nanosleep; });
    EXPECT_TRUE(asleep) << "the sleeper never went to sleep";
    if (asleep)
        pthread_kill(sleeperThread, SIGUSR1);
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_EQ(script.calls.size(), 2u) << "the sleep did not resume after the signal";
    const SleepCall& first = script.calls[0];
    const SleepCall& second = script.calls[1];
    EXPECT_EQ(text(first.request), "60s 0ns");
    EXPECT_EQ(first.result, EINTR);
    EXPECT_TRUE(second.request == first.remaining)
        << "asked for " << text(second.request) << " with " << text(first.remaining) << " left";
    EXPECT_TRUE(first.remaining.tv_sec < 60) << text(first.remaining);
    EXPECT_TRUE(first.remaining.tv_sec > 0 || first.remaining.tv_nsec > 0) << text(first.remaining);
    EXPECT_EQ(second.clock, CLOCK_MONOTONIC);
    EXPECT_EQ(second.flags, 0);
}

// The real-time answer is fixed at the first critical section of a process,
// so each choice is checked in a fresh process of its own.
class SyscfgRealtimeChoice : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with `code` after saying why on standard error, which the death test
// shows when the code is not the one expected.
int because(int code, const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    return code;
}

// 1 when both critical sections of a fresh process were initialised with
// priority inheritance, 0 when both without; anything else is a fault, named
// on standard error. The protocol is read from the attribute object that
// reached pthread_mutex_init.
int createAndReport(const std::string& path)
{
    Kitbench::setRealtimeProbePath(path.c_str());
    std::vector<mutexinit::Record> inits;
    tMutexInits = &inits;
    Kitbench::CzuCS first;
    Kitbench::CzuCS second;
    tMutexInits = nullptr;
    if (!first.lock(0xFFFFFFFFu))
        return because(10, "the lock failed");
    first.unlock();
    if (Kitbench::realtimeProbeCount() != 1)
        return because(11, "the probe ran " + std::to_string(Kitbench::realtimeProbeCount()) + " times");
    if (inits.size() != 2)
        return because(12, std::to_string(inits.size()) + " mutex initialisations for two critical sections");
    for (const mutexinit::Record& init : inits) {
        if (init.result != 0)
            return because(13, "an initialisation failed: " + std::to_string(init.result));
        if (init.type != PTHREAD_MUTEX_RECURSIVE)
            return because(14, "a mutex of type " + std::to_string(init.type) + ", not recursive");
        if (init.protocol != PTHREAD_PRIO_INHERIT && init.protocol != PTHREAD_PRIO_NONE)
            return because(15, "a mutex with protocol " + std::to_string(init.protocol));
    }
    if (inits[0].protocol != inits[1].protocol)
        return because(16, "the two critical sections differ in protocol");
    const bool inherit = inits[0].protocol == PTHREAD_PRIO_INHERIT;
    if (first.priorityInheritance() != inherit || second.priorityInheritance() != inherit)
        return because(17, "the critical section's own account differs from its mutex");
    return inherit ? 1 : 0;
}

TEST_F(SyscfgRealtimeChoice, PriorityInheritanceWhenTheKernelSaysOne)
{
    const std::string path = writeScratch("rt_one", "1\n");
    EXPECT_EXIT(std::_Exit(createAndReport(path)), ::testing::ExitedWithCode(1), "");
}

TEST_F(SyscfgRealtimeChoice, PlainRecursiveOtherwise)
{
    const std::string zero = writeScratch("rt_zero", "0");
    EXPECT_EXIT(std::_Exit(createAndReport(zero)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(createAndReport(scratchFile("rt_absent"))), ::testing::ExitedWithCode(0), "");
}

TEST_F(SyscfgRealtimeChoice, ConcurrentFirstLocksProbeOnce)
{
    const std::string path = writeScratch("rt_race", "1");
    auto race = [&] {
        Kitbench::setRealtimeProbePath(path.c_str());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                Kitbench::CzuCS cs;
                cs.lock(0xFFFFFFFFu);
                cs.unlock();
            });
        go = true;
        for (auto& t : threads)
            t.join();
        std::_Exit(int(Kitbench::realtimeProbeCount()));
    };
    EXPECT_EXIT(race(), ::testing::ExitedWithCode(1), "");
}

} // namespace
