// How SIGINT and SIGTERM reach zukrond's main thread: the handler only stores
// the signal and writes one byte into a self-pipe (all it may safely do); a
// watcher thread reads the byte and sets the stop flag that the supervision
// loop tests once a second.
#pragma once

#include <csignal>

namespace zukrond {

// Creates the self-pipe (both ends close-on-exec, so spawned tools do not
// inherit them; the write end non-blocking, so a storm of signals can never
// block the handler on a full pipe). False on failure.
bool createSelfPipe();
void closeSelfPipe();

// Holds SIGINT and SIGTERM back (blocked) on the calling thread for its
// scope, and on the threads started meanwhile, which keep them blocked: the
// start-up takes the service's names before it can install the handlers,
// and a signal ending the process by its default action in between would
// leave the private entrance's file behind. The mask the thread had before
// is restored at the end of the scope; a signal that came meanwhile is
// delivered then, to the handler once it is installed.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    sigset_t previous_;
    bool held_;
};

// sigaction for SIGINT and then SIGTERM (null: the default disposition),
// empty mask, no flags. 1 when either fails (SIGTERM is not tried after a
// failure for SIGINT), else 0.
int installSignalHandlers(void (*handler)(int));
void onTerminationSignal(int signal);

// The watcher thread's body: one byte from the pipe; 's' requests the stop.
void* signalWatcher(void*);
// Wakes a watcher still waiting (byte 'e': end without a stop).
void wakeSignalWatcher();
void requestStop();

bool stopRequested();
void clearStopFlag();
// The last SIGINT or SIGTERM received, 0 when none.
int caughtSignal();

} // namespace zukrond
