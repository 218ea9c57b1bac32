// zukrond, the time-synchronisation service: options, daemonising, signals,
// then the supervision loop (supervision.cpp) around the engine session
// (service.cpp).
#include <getopt.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "argv.h"
#include "service.h"
#include "signals.h"
#include "supervision.h"

namespace {

const char kUsage[] = "Usage: zukrond [OPTIONS]\n"
                      "  -d, --daemon   use daemon(3) to run in the background\n"
                      "  -h, --help     display this help and exit";

// The re-execution after daemon(3) names the program by /proc/self/exe: the
// working directory is "/" by then, so a relative argv[0] would not be found.
int becomeDaemon(std::vector<char*>& arguments)
{
    if (::daemon(0, 0) != 0)
        return 1;
    ::execv("/proc/self/exe", arguments.data());
    const int why = errno;
    zukrond::openServiceLog();
    syslog(LOG_ERR, "Failed to re-execute %s in the background: %s", arguments[0], std::strerror(why));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    static const struct option kOptions[] = {
        {"daemon", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool daemonize = false;
    int option;
    while ((option = getopt_long(argc, argv, "+dh", kOptions, nullptr)) != -1) {
        switch (option) {
        case 'd':
            daemonize = true;
            break;
        case 'h':
            std::puts(kUsage);
            return 0;
        default:
            std::fprintf(stderr, "Try `%s --help' for more information.\n", argv[0]);
            return 1;
        }
    }

    std::vector<char*> arguments = zukrond::argvWithoutOptions(argc, argv, optind, daemonize);
    if (daemonize)
        return becomeDaemon(arguments);

    {
        // A SIGINT or SIGTERM from here until the handlers are in place waits
        // for them, and the start then ends as a stop does.
        const zukrond::TerminationSignalsHeld held;
        // Only the process that serves takes the name: under -d the
        // re-executed one, never the one that calls daemon(3) and ends.
        if (!zukrond::holdServiceName())
            return 1;
        if (!zukrond::createSelfPipe()) {
            zukrond::releaseServiceName();
            return 1;
        }
        if (zukrond::installSignalHandlers(zukrond::onTerminationSignal) != 0) {
            zukrond::closeSelfPipe();
            zukrond::releaseServiceName();
            return 1;
        }
    }

    zukrond::raiseDescriptorLimit();
    zukrond::warnIfHardLinksUnprotected();
    int exitStatus = 0;
    if (zukrond::startDaemon() < 0) {
        exitStatus = 1;
        zukrond::releaseAfterFailedStart();
    } else {
        zukrond::clearStopFlag();
        pthread_t watcher;
        if (pthread_create(&watcher, nullptr, zukrond::signalWatcher, nullptr) != 0) {
            exitStatus = 1;
            // The engine and the RPC server run by now: both stop before the
            // session goes, or a server thread would still use it.
            zukrond::stopDaemon();
            zukrond::cleanupDaemon();
        } else {
            zukrond::superviseDaemon();
            zukrond::wakeSignalWatcher();
            pthread_join(watcher, nullptr);
            exitStatus = 0;
            zukrond::cleanupDaemon();
        }
    }

    zukrond::releaseServiceName();
    zukrond::installSignalHandlers(nullptr);
    if (const int signal = zukrond::caughtSignal())
        std::raise(signal);
    zukrond::closeSelfPipe();
    return exitStatus;
}
