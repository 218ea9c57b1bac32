// zukrond ends by the signal that stopped it, after stopping the RPC server
// and the engine, removing its count files and releasing the session.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_test_support.h"

using namespace daemontest;

TEST(DaemonSignals, SigtermAndSigintEndTheProcessByThatSignalAfterCleanup)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("one_reference.json");
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        const int stoppedBefore = countLog("Tempora daemon stopping...");
        const int cleanedBefore = countLog("Tempora daemon cleaning up.");
        const int runningBefore = countLog("Tempora daemon running.");
        Daemon daemon;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (countLog("Tempora daemon running.") == runningBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(kronAttr("timeReferences").empty());
        ASSERT_TRUE(exists("/tmp/zukron.bringUpCount"));

        const size_t beforeStop = logLines().size();
        daemon.signal(number);
        const Ending ending = daemon.wait();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(ending.signal, number);
        EXPECT_EQ(ending.exitCode, -1);
        EXPECT_EQ(missingInOrder({"Tempora daemon stopping...", "Tempora daemon cleaning up."}, kDaemonInfo,
                                 beforeStop),
                  "");
        EXPECT_EQ(waitCount("Tempora daemon stopping...", stoppedBefore + 1), stoppedBefore + 1);
        EXPECT_EQ(waitCount("Tempora daemon cleaning up.", cleanedBefore + 1), cleanedBefore + 1);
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
    ZUTEST_REQUIRE_ISOLATION();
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
    EXPECT_EQ(waitCount("Tempora daemon stopping...", 1), 1);
    EXPECT_EQ(waitCount("Tempora daemon cleaning up.", 1), 1);
    EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
    EXPECT_FALSE(exists("/tmp/zukron.bringUpCount"));
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}

// A signal that arrives while the daemon is still starting is not lost: the
// daemon stops as soon as it runs.
TEST(DaemonSignals, ASignalDuringStartUpStillStopsTheDaemon)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitLog("Starting Tempora daemon...", 10s));
    daemon.signal(SIGTERM);
    const Ending ending = daemon.wait();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.signal, SIGTERM);
}
