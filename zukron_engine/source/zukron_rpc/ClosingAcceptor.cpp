#include "ClosingAcceptor.h"

#include <syslog.h>
#include <unistd.h>

#include <system_error>

#include "zuapal/RateLimitedLog.h"

namespace zukronrpc {
namespace {

zuapal::RateLimitedLog g_closingAcceptLog(LOG_ERR);

} // namespace

ClosingAcceptor::ClosingAcceptor(std::shared_ptr<Listener> listener)
    : listener_(std::move(listener)), waiting_(listener_->fd(), wake_)
{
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
    for (unsigned failures = 0;;) {
        try {
            if (!waiting_.wait()) {
                return;
            }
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
            if (!wake_.pauseAfterFailure(failures++)) {
                return;
            }
        }
    }
}

} // namespace zukronrpc
