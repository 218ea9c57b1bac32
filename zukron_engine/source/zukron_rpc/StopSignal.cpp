/*
 * Ends the waits of serving threads through one event descriptor, which sleep() polls and each
 * ConnectionWait registers in an epoll set beside its listening socket. A ConnectionWait copies
 * only the descriptor's number, so the StopSignal must outlive it. A failed creation surfaces when
 * a ConnectionWait is built, not in the StopSignal's constructor.
 */
#include "StopSignal.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace zukronrpc {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!fd_.valid()) {
        failure_ = errno;
    }
}

void StopSignal::throwIfInvalid() const
{
    if (!fd_.valid()) {
        throw std::system_error(failure_, std::generic_category(), "eventfd()");
    }
}

void StopSignal::raise()
{
    const uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof(one)) < 0) {
        // Only a full counter fails, and that is readable already.
    }
}

bool StopSignal::sleep(std::chrono::nanoseconds time) const
{
    // The end is fixed once, so a wait that signals interrupt resumes with the time left instead
    // of starting over.
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left = std::max(std::chrono::nanoseconds(0), end - std::chrono::steady_clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{time_t(seconds.count()), long((left - seconds).count())};
        pollfd woken{fd_.get(), POLLIN, 0};
        const int ready = ::ppoll(&woken, 1, &wait, nullptr);
        if (ready > 0) {
            return false;
        }
        if (ready == 0 || errno != EINTR) {
            // The time is up; a failed wait (no descriptor) waits no longer.
            return ready == 0;
        }
    }
}

bool StopSignal::pauseAfterFailure(unsigned failures) const
{
    // Failures 0, 1 and 4 give 50, 100 and 800 ms; 5 gives 1600, cut to 1000. Capping the exponent
    // at 5 keeps the shift defined however long the run of failures.
    return sleep(std::min(std::chrono::milliseconds(50) * (1u << std::min(failures, 5u)),
                          std::chrono::milliseconds(1000)));
}

ConnectionWait::ConnectionWait(int listening, const StopSignal& stop)
    : set_(::epoll_create1(EPOLL_CLOEXEC)), stop_(stop.fd())
{
    stop.throwIfInvalid();
    if (!set_.valid()) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1()");
    }
    epoll_event connection{};
    connection.events = EPOLLIN | EPOLLEXCLUSIVE;
    connection.data.fd = listening;
    epoll_event end{};
    end.events = EPOLLIN;
    end.data.fd = stop_;
    if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, listening, &connection) != 0 ||
        ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, stop_, &end) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl()");
    }
}

bool ConnectionWait::wait()
{
    // Room for both descriptors, so a raised stop is seen even when a connection is ready in the
    // same wait.
    epoll_event ready[2];
    const int count = ::epoll_wait(set_.get(), ready, 2, -1);
    if (count < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "epoll_wait()");
    }
    // After an interrupted wait count is -1, so the loop is skipped and the caller tries an
    // accept.
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.fd == stop_) {
            return false;
        }
    }
    return true;
}

} // namespace zukronrpc
