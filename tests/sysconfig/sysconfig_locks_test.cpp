// Recursive critical sections and the once-per-process real-time test.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "locks/CzuCS.h"
#include "locks/realtime_probe.h"
#include "zutest/wait.h"

namespace {

std::string scratchFile(const std::string& name)
{
    return std::string(SYSCONFIG_SCRATCH_DIR) + "/locks_" + name + "_" + std::to_string(getpid());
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

    std::atomic<bool> acquired{false};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = zutest::threadId();
        cs.lock(0xFFFFFFFFu);
        acquired = true;
        cs.unlock();
    });
    cs.unlock();
    ASSERT_TRUE(zutest::waitUntil([&] { return waiterId != 0 && zutest::threadWaiting(waiterId); }));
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
        {"absent", nullptr, false}, {"empty", "", false},   {"zero", "0\n", false},
        {"other", "yes", false},    {"one", "1", true},     {"one_newline", "1\n", true},
        {"one_more", "10", true},   {"space_one", " 1", false},
    };
    for (const Case& c : cases) {
        const std::string path = c.content ? writeScratch(c.name, c.content) : scratchFile(c.name);
        Kitbench::setRealtimeProbePath(path.c_str());
        bool result = !c.expected;
        Kitbench::probeRealtimeKernel(&result);
        EXPECT_EQ(result, c.expected) << c.name;
        if (c.content)
            unlink(path.c_str());
    }
    Kitbench::setRealtimeProbePath(nullptr);
}

TEST(SyscfgRealtimeProbe, SleepReturns)
{
    Kitbench::sleepMilliseconds(0);
    Kitbench::sleepMilliseconds(2);
}

// The real-time answer is fixed at the first critical section of a process,
// so each choice is checked in a fresh process of its own.
class SyscfgRealtimeChoice : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int createAndReport(const std::string& path)
{
    Kitbench::setRealtimeProbePath(path.c_str());
    Kitbench::CzuCS first;
    Kitbench::CzuCS second;
    if (!first.lock(0xFFFFFFFFu))
        return 10;
    first.unlock();
    if (Kitbench::realtimeProbeCount() != 1)
        return 11;
    if (first.priorityInheritance() != second.priorityInheritance())
        return 12;
    return first.priorityInheritance() ? 1 : 0;
}

TEST_F(SyscfgRealtimeChoice, PriorityInheritanceWhenTheKernelSaysOne)
{
    const std::string path = writeScratch("rt_one", "1\n");
    EXPECT_EXIT(std::_Exit(createAndReport(path)), ::testing::ExitedWithCode(1), "");
    unlink(path.c_str());
}

TEST_F(SyscfgRealtimeChoice, PlainRecursiveOtherwise)
{
    const std::string zero = writeScratch("rt_zero", "0");
    EXPECT_EXIT(std::_Exit(createAndReport(zero)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(createAndReport(scratchFile("rt_absent"))), ::testing::ExitedWithCode(0), "");
    unlink(zero.c_str());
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
    unlink(path.c_str());
}

} // namespace
