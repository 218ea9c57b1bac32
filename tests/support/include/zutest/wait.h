// Waiting in tests for something that another thread or process does.
//
// A test never sleeps for a while and then looks: it waits for the event
// itself (a pipe, a descriptor, a process end, a log line through
// SyslogSink::sync or waitFor). waitUntil is for the events that announce
// themselves nowhere but in a state the test can look at: a file that another
// process creates or replaces, a process state in /proc, what the kernel says
// another thread of this process is doing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace zutest {

// Asks `done` until it answers true, with a short pause between asks; false
// when `timeout` passed first. The time-out only bounds a wait for something
// that never comes, so it is generous: a loaded machine may be slow.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The calling thread's id (gettid), for threadWaiting and sleepingIn in
// another thread.
pid_t threadId();

// The threads of this process at this moment, by id (a thread that starts
// afterwards is the one a test is looking for).
std::vector<pid_t> threads();

// Whether the thread of this process no longer runs: it waits in the kernel
// (for a lock, a condition, a read, a sleep), is stopped, or has ended. A
// test that must see another thread held up by something (a lock it cannot
// take) waits until this is true, then looks: a thread that was not held up
// has ended by then, or at least has not stopped short of its end.
bool threadWaiting(pid_t tid);

// The number of the system call that the thread of this process is asleep in
// (SYS_futex for a mutex or a condition, SYS_clock_nanosleep for a sleep,
// SYS_openat for an open of a FIFO, ...), or -1 while it runs or is ready to
// run (a thread just woken counts as running) and once it has ended. The
// kernel reads it only from a thread that is off the processor, so a thread
// seen in SYS_futex is waiting there, not passing through.
long sleepingIn(pid_t tid);

} // namespace zutest
