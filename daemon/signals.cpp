#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <cerrno>

namespace zukrond {

namespace {

// Shared between the handler, the watcher thread and the main thread: only
// lock-free atomics are safe from a signal handler.
std::atomic<int> g_stopFlag{0};
std::atomic<int> g_caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free int");

int g_pipe[2] = {-1, -1};

void writeByte(char byte)
{
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

bool createSelfPipe()
{
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
        return false;
    const int flags = ::fcntl(g_pipe[1], F_GETFL);
    // With a full pipe the write now fails instead of blocking inside the handler.
    if (flags >= 0)
        ::fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK);
    return true;
}

void closeSelfPipe()
{
    for (int end : {1, 0}) {
        if (g_pipe[end] >= 0)
            ::close(g_pipe[end]);
        g_pipe[end] = -1;
    }
}

TerminationSignalsHeld::TerminationSignalsHeld()
{
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    held_ = ::pthread_sigmask(SIG_BLOCK, &termination, &previous_) == 0;
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    if (held_)
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int installSignalHandlers(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler ? handler : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a signal can interrupt blocking calls, hence the EINTR loops.
    action.sa_flags = 0;
    if (::sigaction(SIGINT, &action, nullptr) != 0)
        return 1;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return 1;
    return 0;
}

void onTerminationSignal(int signal)
{
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    g_caughtSignal.store(signal);
    writeByte('s');
    errno = savedErrno;
}

void* signalWatcher(void*)
{
    char byte = 0;
    ssize_t got;
    while ((got = ::read(g_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // The 'e' from wakeSignalWatcher ends the thread without requesting a stop.
    if (got == 1 && byte == 's')
        requestStop();
    return nullptr;
}

void wakeSignalWatcher() { writeByte('e'); }

void requestStop()
{
    syslog(LOG_INFO, "Tempora daemon stopping...");
    g_stopFlag.store(1);
}

bool stopRequested() { return g_stopFlag.load() != 0; }

void clearStopFlag() { g_stopFlag.store(0); }

int caughtSignal() { return g_caughtSignal.load(); }

} // namespace zukrond
