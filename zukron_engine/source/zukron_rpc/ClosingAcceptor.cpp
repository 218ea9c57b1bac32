#include "ClosingAcceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "EventLog.h"

namespace zukronrpc {
namespace {

// A run of failures waits 50 ms, then twice as long each time, at most 1 s.
constexpr std::chrono::milliseconds kFirstBackOff{50};
constexpr std::chrono::milliseconds kLongestBackOff{1000};

EventLog g_closingAcceptLog(LOG_ERR);

} // namespace

ClosingAcceptor::ClosingAcceptor(std::shared_ptr<Listener> listener)
    : listener_(std::move(listener)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!wake_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd()");
    }
    thread_ = std::thread([this] { run(); });
}

ClosingAcceptor::~ClosingAcceptor()
{
    ending_ = true;
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof(one)) < 0) {
        // Only a full counter fails, and that is readable already.
    }
    thread_.join();
}

void ClosingAcceptor::run()
{
    pollfd waiting[2] = {{listener_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (unsigned failures = 0;;) {
        if (::poll(waiting, 2, -1) < 0 && errno != EINTR && !backOff(failures++)) {
            return;
        }
        if ((waiting[1].revents & POLLIN) != 0) {
            return;
        }
        try {
            // Everything that waits, so that nothing stays in the backlog.
            while (!ending_) {
                const int fd = listener_->acceptOne();
                if (fd < 0) {
                    break;
                }
                ::close(fd);
            }
            failures = 0;
        } catch (const std::system_error& e) {
            // Out of descriptors, for instance: the connection waits in the
            // backlog until one is free again.
            g_closingAcceptLog.report(
                "RPC service stopped: cannot accept a connection to close it: %s. Retrying.", e.what());
            if (!backOff(failures++)) {
                return;
            }
        }
    }
}

bool ClosingAcceptor::backOff(unsigned failures)
{
    auto wait = kFirstBackOff * (1u << std::min(failures, 5u));
    wait = std::min<std::chrono::milliseconds>(wait, kLongestBackOff);
    pollfd woken{wake_.get(), POLLIN, 0};
    return ::poll(&woken, 1, int(wait.count())) <= 0 || (woken.revents & POLLIN) == 0;
}

} // namespace zukronrpc
