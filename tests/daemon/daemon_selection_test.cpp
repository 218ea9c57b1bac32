// The running service's selection after an attribute change over RPC stops the
// selected time reference: the next one is selected at once, its measurements
// reach the servo, and every answer and the status file name it. The settings
// are changed by the configuration tool's stand-in, installed at the product's
// place; the fake servo logs what it receives to a file.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_test_support.h"
#include "zutest/status_file.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"

using namespace daemontest;

namespace {

const char* const kFakeLog = "/tmp/fake-plugins.log";

int32_t setTrAttr(const char* tr, const char* name, const char* value)
{
    zuerr::ScopedStatus status;
    zukronrpcc_setTrAttr(tr, name, value, status);
    return status.get()->code;
}

// Waits until the fake servo has received a measurement whose time-keeper
// time is at least from (each reference reports from its own start time).
bool servoReceivesFrom(unsigned long long from)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::istringstream lines(readFile(kFakeLog));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string library, call;
            unsigned long long tr = 0, tk = 0;
            if ((words >> library >> call >> tr >> tk) && library == "libfake_servo.so" &&
                call == "adjustTime" && tk >= from)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < limit);
    return false;
}

int logged(const std::string& text)
{
    EXPECT_TRUE(zutest::SyslogSink().sync());
    return countLog(text);
}

constexpr unsigned long long kStartOfA = 1000000000000000000ULL;
constexpr unsigned long long kStartOfB = 2000000000000000000ULL;

TEST(DaemonSelection, DisablingTheSelectedReferenceOverRpcSelectsTheNext)
{
    useSettings("selection.json");
    installConfigurationTool(ZUPLANFORGE_PATH);
    ASSERT_EQ(::setenv("ZUKRON_FAKE_LOG", kFakeLog, 1), 0);
    Daemon daemon;
    ASSERT_TRUE(waitRunning()) << daemon.err();
    ASSERT_EQ(kronAttr("selectedTrId"), R"({"selectedTrId":"a"})");
    ASSERT_TRUE(servoReceivesFrom(kStartOfA));

    ASSERT_EQ(setTrAttr("a", "isEnabled", "0"), 0);
    EXPECT_EQ(kronAttr("selectedTrId"), R"({"selectedTrId":"b"})");
    EXPECT_EQ(zutest::statusFileSelection(), "b");
    EXPECT_TRUE(servoReceivesFrom(kStartOfB));
    EXPECT_EQ(kronAttr("selectedTrOffsetNanos"), R"({"selectedTrOffsetNanos":"777"})");
    EXPECT_EQ(logged("Time Reference a was deselected."), 1);
    EXPECT_EQ(logged("Time Reference b was selected."), 1);

    // Enabled again: restarted and, still the best, selected again.
    ASSERT_EQ(setTrAttr("a", "isEnabled", "1"), 0);
    EXPECT_EQ(kronAttr("selectedTrId"), R"({"selectedTrId":"a"})");
    EXPECT_EQ(zutest::statusFileSelection(), "a");
    EXPECT_EQ(logged("Time Reference b was deselected."), 1);

    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait().ended);
    ::unsetenv("ZUKRON_FAKE_LOG");
}

} // namespace
