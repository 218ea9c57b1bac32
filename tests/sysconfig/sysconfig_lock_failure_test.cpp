// Recursive critical sections when the C library refuses: a mutex with
// priority inheritance that cannot be created, and a lock that fails.
//
// Neither can be provoked on this machine, so this program puts its own
// pthread_mutex_init and pthread_mutex_lock in front of the C library's (the
// program's own definitions win for every caller in the process). They pass
// every call on unchanged unless the calling thread asked for a refusal. A
// program of its own keeps the stand-ins away from every other test. The
// sanitizers put their own interceptors in front of the same functions, so
// under a sanitizer the cases are skipped.
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "locks/CzuCS.h"
#include "locks/realtime_probe.h"
#include "mutex_init_record.h"
#include "zutest/scratch.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SYSCONFIG_NO_INTERPOSE 1
#endif

namespace {

thread_local bool tRefusePriorityInheritance = false;
thread_local int tFailingLocks = 0;
// Where the calling thread's mutex initialisations are recorded; null: nowhere.
thread_local std::vector<mutexinit::Record>* tMutexInits = nullptr;

} // namespace

#ifndef SYSCONFIG_NO_INTERPOSE
// The C library's own entry points under their compatibility names.
__asm__(".symver libcMutexInit, __pthread_mutex_init@GLIBC_2.2.5");
__asm__(".symver libcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
extern "C" int libcMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
extern "C" int libcMutexLock(pthread_mutex_t* mutex);

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    int protocol = PTHREAD_PRIO_NONE;
    int result = 0;
    if (tRefusePriorityInheritance && attr != nullptr &&
        pthread_mutexattr_getprotocol(attr, &protocol) == 0 && protocol == PTHREAD_PRIO_INHERIT)
        result = ENOTSUP; // as a kernel without priority-inheritance futexes answers
    else
        result = libcMutexInit(mutex, attr);
    if (tMutexInits != nullptr)
        tMutexInits->push_back(mutexinit::describe(attr, result));
    return result;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (tFailingLocks > 0) {
        --tFailingLocks;
        return EAGAIN; // as a recursive mutex answers at its deepest level
    }
    return libcMutexLock(mutex);
}
#endif

namespace {

class SyscfgLockRefusals : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef SYSCONFIG_NO_INTERPOSE
        GTEST_SKIP() << "the C library's mutex calls cannot be replaced under a sanitizer";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SyscfgLockRefusals, AFailedLockChangesNeitherOwnerNorDepth)
{
    Kitbench::CzuCS cs;
    tFailingLocks = 1;
    EXPECT_FALSE(cs.lock(0xFFFFFFFFu));
    EXPECT_EQ(cs.owner(), pthread_t(0));
    EXPECT_EQ(cs.depth(), 0);

    ASSERT_TRUE(cs.lock(0xFFFFFFFFu));
    tFailingLocks = 1;
    EXPECT_FALSE(cs.lock(0xFFFFFFFFu)) << "a refused second level";
    EXPECT_TRUE(pthread_equal(cs.owner(), pthread_self()));
    EXPECT_EQ(cs.depth(), 1);
    {
        tFailingLocks = 1;
        Kitbench::CzuCSGuard guard(cs);
        EXPECT_FALSE(guard.locked());
    }
    EXPECT_EQ(cs.depth(), 1) << "a guard that did not lock does not unlock";
    cs.unlock();
    EXPECT_EQ(cs.depth(), 0);
    EXPECT_EQ(cs.owner(), pthread_t(0));

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        acquired = cs.lock(0xFFFFFFFFu);
        cs.unlock();
    });
    other.join();
    EXPECT_TRUE(acquired.load()) << "the mutex was released as often as it was taken";
}

// Exit code 0 when the refused priority inheritance left a working recursive lock.
// A lock left without a working mutex would hang; the alarm ends the child.
int refusedPriorityInheritance(const std::string& probe)
{
    alarm(10);
    Kitbench::setRealtimeProbePath(probe.c_str());
    std::vector<mutexinit::Record> inits;
    tMutexInits = &inits;
    tRefusePriorityInheritance = true;
    Kitbench::CzuCS cs;
    tRefusePriorityInheritance = false;
    tMutexInits = nullptr;
    if (!Kitbench::isRealtimeKernel())
        return 10;
    if (cs.priorityInheritance())
        return 11;
    // Asked with priority inheritance, refused; then made plain and recursive.
    const std::vector<mutexinit::Record> expected{{ENOTSUP, PTHREAD_PRIO_INHERIT, PTHREAD_MUTEX_RECURSIVE},
                                                  {0, PTHREAD_PRIO_NONE, PTHREAD_MUTEX_RECURSIVE}};
    if (!(inits == expected))
        return 14;
    if (!cs.lock(0xFFFFFFFFu) || !cs.lock(0xFFFFFFFFu) || cs.depth() != 2)
        return 12; // recursive: the owner takes a second level at once
    cs.unlock();
    cs.unlock();
    bool acquired = false;
    std::thread other([&] {
        acquired = cs.lock(0xFFFFFFFFu);
        cs.unlock();
    });
    other.join();
    return acquired ? 0 : 13;
}

TEST_F(SyscfgLockRefusals, RefusedPriorityInheritanceFallsBackToAPlainRecursiveMutex)
{
    const std::string probe = zutest::scratchDir(SYSCONFIG_SCRATCH_DIR) + "/lock_failure_rt";
    std::ofstream(probe) << "1\n";
    EXPECT_EXIT(std::_Exit(refusedPriorityInheritance(probe)), ::testing::ExitedWithCode(0), "");
}

} // namespace
