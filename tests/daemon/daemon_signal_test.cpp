// zukrond ends by the signal that stopped it, after stopping the RPC server
// and the engine, removing its count files and releasing the session.
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuapal/FileDescriptor.h"

using namespace daemontest;
using zutest::waitUntil;

TEST(DaemonSignals, SigtermAndSigintEndTheProcessByThatSignalAfterCleanup)
{
    useSettings("one_reference.json");
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        const int stoppedBefore = countLog("Tempora daemon stopping...");
        const int cleanedBefore = countLog("Tempora daemon cleaning up.");
        const int runningBefore = countLog("Tempora daemon running.");
        Daemon daemon;
        ASSERT_EQ(waitCount("Tempora daemon running.", runningBefore + 1), runningBefore + 1);
        ASSERT_FALSE(kronAttr("timeReferences").empty());
        // The loop writes the count files once it begins, after the line.
        ASSERT_TRUE(waitUntil([] { return exists("/tmp/zukron.bringUpCount"); }));

        const size_t beforeStop = logLines().size();
        daemon.signal(number);
        const Ending ending = daemon.wait();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(ending.signal, number);
        EXPECT_EQ(ending.exitCode, -1);
        EXPECT_EQ(missingInOrder({"Tempora daemon stopping...", "Tempora daemon cleaning up."}, kDaemonInfo,
                                 beforeStop),
                  "");
        EXPECT_EQ(countLog("Tempora daemon stopping..."), stoppedBefore + 1);
        EXPECT_EQ(countLog("Tempora daemon cleaning up."), cleanedBefore + 1);
        EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
        EXPECT_FALSE(exists("/tmp/zukron.bringUpCount"));
        // The engine was stopped: its status file is gone.
        EXPECT_FALSE(exists("/tmp/zukron.status"));
        EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
    }
}

// Further signals while the daemon stops and cleans up only repeat the
// request (the handlers stay in place until the clean-up is over): the stop
// is logged once, the clean-up runs to its end, and the process ends by the
// signal.
TEST(DaemonSignals, MoreSignalsDuringTheStopDoNotInterruptTheCleanup)
{
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    // A burst first (the whole stop can take less than a millisecond), then
    // more until the process has ended.
    for (int i = 0; i < 50; ++i)
        daemon.signal(SIGINT);
    Ending ending;
    for (int i = 0; i < 5000 && !ending.ended; ++i) {
        daemon.signal(SIGINT);
        ending = daemon.wait(1ms);
    }
    if (!ending.ended)
        ending = daemon.wait();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.signal, SIGINT);
    EXPECT_EQ(countLog("Tempora daemon stopping..."), 1);
    EXPECT_EQ(countLog("Tempora daemon cleaning up."), 1);
    EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
    EXPECT_FALSE(exists("/tmp/zukron.bringUpCount"));
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}

// A signal that arrives while the daemon is still starting is not lost: the
// daemon stops, cleaning up as after any stop, as soon as it runs. The time
// reference's start waits at a gate (a FIFO), so the signal certainly comes
// while the engine starts; the gate opens only once the signal was taken.
// The signal's byte then waits in the pipe for the watcher thread, which the
// main thread starts once the engine and the RPC server run; with new threads
// running first, the watcher has requested the stop before the main thread
// enters the supervision loop, so nothing on the way there may undo it.
TEST(DaemonSignals, ASignalDuringStartUpStillStopsTheDaemon)
{
    useSettings("gated_start.json");
    const std::string gate = "/tmp/zufixtures/start_gate";
    ::unlink(gate.c_str());
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    // Each new thread of the daemon runs until it waits or ends before its
    // creator goes on.
    Daemon daemon({}, "", "", preloading(ZUTEST_THREADS_FIRST));

    // The writer's end opens only while the plug-in's start holds the reader's.
    zuapal::FileDescriptor writer;
    ASSERT_TRUE(waitUntil([&] {
        writer.reset(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
    })) << ::testing::PrintToString(logTexts());
    ASSERT_TRUE(signalCaught(daemon.pid(), SIGTERM)) << "no handler while the engine starts";
    daemon.signal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return !signalPending(daemon.pid(), SIGTERM); }));
    EXPECT_EQ(countLog("Tempora daemon running."), 0);
    writer.reset();

    const Ending ending = daemon.wait();
    ASSERT_TRUE(ending.ended) << ::testing::PrintToString(logTexts());
    EXPECT_EQ(ending.signal, SIGTERM);
    EXPECT_EQ(missingInOrderNow({"Starting Tempora daemon...", "Tempora daemon running.",
                                 "Tempora daemon stopping...", "Tempora daemon cleaning up."},
                                kDaemonInfo),
              "");
    EXPECT_EQ(countLog("Tempora daemon stopping..."), 1);
    EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
    EXPECT_FALSE(exists("/tmp/zukron.bringUpCount"));
    EXPECT_FALSE(exists("/tmp/zukron.status"));
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}
