// How a serving loop that waits in poll or epoll learns that it is to end,
// and how long it pauses after a failed accept. The server's accepting
// threads and the thread that closes connections while no server runs share
// both.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

// An event descriptor that raise() makes readable for good: nobody reads it,
// so every waiter, now or later, sees the end.
class StopSignal {
public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // False when no event descriptor could be made.
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void raise()
    {
        const uint64_t one = 1;
        if (::write(fd_.get(), &one, sizeof(one)) < 0) {
            // Only a full counter fails, and that is readable already.
        }
    }

private:
    zuapal::FileDescriptor fd_;
};

// A run of failures waits 50 ms, then twice as long each time, at most 1 s.
inline std::chrono::milliseconds backOffDelay(unsigned failures)
{
    return std::min(std::chrono::milliseconds(50) * (1u << std::min(failures, 5u)),
                    std::chrono::milliseconds(1000));
}

} // namespace zukronrpc
