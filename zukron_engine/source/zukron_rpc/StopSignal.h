// How a serving loop learns that it is to end, how it waits for work or that
// end, and how long it pauses after a failure. The server's accepting threads
// (and its connection threads while they are paced) and the thread that
// closes connections while no server runs share all three.
#pragma once

#include <chrono>

#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

// An event descriptor that raise() makes readable for good: nobody reads it,
// so every waiter, now or later, sees the end.
class StopSignal {
public:
    // Keeps the reason when no event descriptor can be made: the owner may
    // report it later, on another thread, where errno means something else.
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // std::system_error "eventfd(): <reason>" when no event descriptor could
    // be made, with the reason of that attempt.
    void throwIfInvalid() const;
    int fd() const { return fd_.get(); }
    void raise();

    // Waits for the time given, or less when the signal is raised (also
    // before the call): false then, true when the whole time has passed.
    [[nodiscard]] bool sleep(std::chrono::nanoseconds time) const;
    // The pause after the failures-th failure of a run (failures from 0):
    // 50 ms, then twice as long each time, at most 1 s. False when raised.
    [[nodiscard]] bool pauseAfterFailure(unsigned failures) const;

private:
    zuapal::FileDescriptor fd_;
    int failure_ = 0;
};

// One serving thread's wait for a connection on a listening socket, or for
// the stop signal. Each thread has a set of its own, in which the listening
// socket wakes one waiter only: a plain poll() by every thread would wake
// them all for each connection, and the waking runs in the connecting
// client's connect(). The stop signal wakes them all.
class ConnectionWait {
public:
    // std::system_error when the set cannot be made, or the stop signal's
    // descriptor could not (StopSignal::throwIfInvalid).
    ConnectionWait(int listening, const StopSignal& stop);

    // Returns once a connection may be waiting (true; a signal to this
    // thread also returns true, and the accept then finds nothing) or the
    // stop signal is raised (false). std::system_error for a failed wait.
    bool wait();

private:
    zuapal::FileDescriptor set_;
    const int stop_;
};

} // namespace zukronrpc
