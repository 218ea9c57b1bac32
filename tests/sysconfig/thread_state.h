// What another thread of this process is doing, as the kernel sees it, so a
// test can act once a thread is really asleep inside a call (waiting for a
// mutex, a timer or a file) instead of after a pause that only hopes so.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace threadstate {

inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The number of the system call that the thread is asleep in, or -1 while it
// runs or is ready to run (a thread just woken counts as running). The kernel
// reads it only from a thread that is off the processor, so a thread seen in
// SYS_futex is waiting, not passing through.
inline long sleepingIn(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return -1; // "running"
    return number;
}

// Polls until `condition()` holds; false when `timeout` passes first. The
// time-out only bounds a wait for a state that never comes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace threadstate
