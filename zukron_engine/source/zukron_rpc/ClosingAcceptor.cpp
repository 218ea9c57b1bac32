#include "ClosingAcceptor.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "zuapal/RateLimitedLog.h"

namespace zukronrpc {
namespace {

zuapal::RateLimitedLog g_closingAcceptLog(LOG_ERR);

} // namespace

ClosingAcceptor::ClosingAcceptor(std::shared_ptr<Listener> listener) : listener_(std::move(listener))
{
    if (!wake_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd()");
    }
    thread_ = std::thread([this] { run(); });
}

ClosingAcceptor::~ClosingAcceptor()
{
    ending_ = true;
    wake_.raise();
    thread_.join();
}

void ClosingAcceptor::run()
{
    pollfd waiting[2] = {{listener_->fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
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
    const auto wait = backOffDelay(failures);
    pollfd woken{wake_.fd(), POLLIN, 0};
    return ::poll(&woken, 1, int(wait.count())) <= 0 || (woken.revents & POLLIN) == 0;
}

} // namespace zukronrpc
