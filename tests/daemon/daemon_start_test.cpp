// zukrond's start-up: loading the runtime settings, the summary it logs, the
// engine and RPC server it starts, and the ways a first start fails.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "service.h"

using namespace daemontest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// The log lines between two texts (first occurrence of each), both excluded.
std::vector<std::string> linesBetween(const std::string& from, const std::string& to)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& text : logTexts()) {
        // The line equal to from just sets the flag and is skipped, and a to seen before it is
        // passed over. Without from the result is empty; without to it runs to the end of the log.
        if (!inside) {
            inside = text == from;
            continue;
        }
        if (text == to)
            break;
        result.push_back(text);
    }
    return result;
}

// Text and priority must both match in full on the same line, unlike countLog, which accepts a
// substring at any priority.
bool hasLine(int priority, const std::string& text)
{
    for (const LogLine& line : logLines())
        if (line.priority == priority && line.text == text)
            return true;
    return false;
}

// The same folder that fixtureText puts in place of @FAKES@, so the library paths expected in the
// log are those the settings name.
const std::string kFakes = ZUKRON_FAKE_PLUGIN_DIR;

} // namespace

// Calls the two formatting functions directly, without starting a daemon.
TEST(DaemonTexts, CorrectionAndPriorityAsTheSummaryWritesThem)
{
    // Nanoseconds are shown as seconds with six significant digits: 1234567891 is 1.234567891 s
    // and becomes 1.23457, while 9007199254740991 (2^53 - 1) is about 9007199 s and switches to
    // exponent form.
    const std::pair<int64_t, const char*> corrections[] = {
        {1500, "1.5e-06 seconds"},  {2000000000, "2 seconds"},       {0, "0 seconds"},
        {-250, "-2.5e-07 seconds"}, {1234567891, "1.23457 seconds"}, {9007199254740991, "9.0072e+06 seconds"},
    };
    for (const auto& [nanos, text] : corrections)
        EXPECT_EQ(zukrond::correctionToText(nanos), text) << nanos;
    // Words are expected for -1 and -2; the -3 case pins down that another negative value is still
    // printed as a number.
    const std::pair<int32_t, const char*> priorities[] = {
        {-1, "unknown"}, {-2, "unusable"}, {0, "0"}, {255, "255"}, {2147483647, "2147483647"}, {-3, "-3"},
    };
    for (const auto& [priority, text] : priorities)
        EXPECT_EQ(zukrond::priorityToText(priority), text) << priority;
}

TEST(DaemonStart, ANormalStartLogsTheSummaryAndServesRpc)
{
    useSettings("two_references.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());

    const std::vector<std::string> summary = {
        "   Time Keeper:",
        "      Library:          " + kFakes + "/libfake_tk_full.so",
        "   Servo:",
        "      Library:          " + kFakes + "/libfake_servo.so",
        "   Time References:",
        "      'a':",
        "         Defaults File: (NULL)",
        "         Type:          fakeAlpha",
        "         Library:       " + kFakes + "/libfake_tr_alpha.so",
        "         Priority:      0",
        "         Correction:    1.5e-06 seconds",
        "      'b':",
        "         Defaults File: (NULL)",
        "         Type:          fakeBeta",
        "         Library:       " + kFakes + "/libfake_tr_beta.so",
        "         Priority:      unknown",
        "         Correction:    2 seconds",
        "      'c':",
        "         Defaults File: /tmp/zufixtures/beta_defaults.json",
        "         Type:          fakeBeta",
        "         Library:       " + kFakes + "/libfake_tr_beta.so",
        "         Priority:      unusable",
        "         Correction:    -2.5e-07 seconds",
    };
    const std::vector<std::string> loaded =
        linesBetween("Successfully loaded the following Tempora settings:", "Starting Tempora RPC server...");
    // The engine's own lines (instance starts) come between; the summary is the rest.
    std::vector<std::string> ours;
    // rfind with position 0 matches at the start of the text or not at all, so this keeps the
    // lines indented by three spaces or more. What remains must equal the summary line by line, in
    // order, with nothing extra.
    for (const std::string& text : loaded)
        if (text.rfind("   ", 0) == 0)
            ours.push_back(text);
    EXPECT_THAT(ours, ElementsAreArray(summary));

    const std::vector<std::string> order = {
        "Starting Tempora daemon...",
        "Successfully loaded the following Tempora settings:", "Starting Tempora RPC server...",
        "Successfully started Tempora RPC server.", "Tempora daemon running."};
    // at moves on when the next expected text turns up, so other lines may lie between. It reaches
    // order.size() if all texts came in this order; the bound in the condition stops the indexing
    // once they have.
    size_t at = 0;
    for (const std::string& text : logTexts())
        if (at < order.size() && text == order[at])
            ++at;
    EXPECT_EQ(at, order.size()) << ::testing::PrintToString(logTexts());
    // The pass above ignored priorities; this one requires each text at the info priority.
    for (const std::string& text : order)
        EXPECT_TRUE(hasLine(kDaemonInfo, text)) << text;

    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
    EXPECT_EQ(kronAttr("allTimeReferences"), "{\"allTimeReferences\":[\"a\",\"b\",\"c\"]}");
    // The supervision loop has reset the count files.
    EXPECT_EQ(readFile("/tmp/zukron.bringDownCount"), "0\n");
    EXPECT_EQ(readFile("/tmp/zukron.bringUpCount"), "0\n");

    // Stopping and reaping the daemon here means its destructor has nothing left to kill, and the
    // signal check shows that it ended by SIGTERM and not by an exit code.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
}

TEST(DaemonStart, ASessionWithoutReferencesSaysSo)
{
    useSettings("no_references.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    // Both border lines are excluded and the match is exact, so a single further line between
    // them, even one from the engine, fails the test.
    EXPECT_THAT(linesBetween("   Time References:", "Starting Tempora RPC server..."),
                ElementsAreArray(std::vector<std::string>{"      (no time references loaded)"}));
    EXPECT_TRUE(hasLine(kDaemonInfo, "   Servo:"));
    // With nothing to select, the id is a JSON null and not an empty string.
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":null}");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
}

TEST(DaemonStart, SettingsThatCannotBeLoadedEndTheProgramWithStatusOne)
{
    // This test does not go through useSettings, so this call also creates the folders that
    // writeFile needs below.
    const SettingsPaths paths = settingsPaths();
    struct Case {
        const char* fixture; // null: no runtime settings file at all
        std::string statusLine;
        std::string messageLine;
    };
    // statusLine is compared as a prefix and messageLine as a whole. The first case spells out its
    // status up to the closing bracket; the other two stop after the code, which leaves the
    // details that follow unchecked.
    const Case cases[] = {
        {nullptr, "Failed to load Tempora daemon, got status: FAIL(-52006,null)",
         "Could not find config file " + paths.runtime},
        {"invalid.json", "Failed to load Tempora daemon, got status: FAIL(-52005,",
         "Error on line: 4, column: 1"},
        {"broken_time_keeper.json", "Failed to load Tempora daemon, got status: FAIL(-52005,",
         "Problem loading Time Keeper and/or Servo. Ensure that Time Keeper lib '" + kFakes +
             "/libfake_tk_broken.so' and Servo lib '" + kFakes + "/libfake_servo.so' are accessible."},
    };
    // The settings file is removed at the start of each round, so the case without a fixture
    // really finds none and no case reads what the previous one wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "(missing)");
        ::unlink(paths.runtime.c_str());
        if (c.fixture)
            writeFile(paths.runtime, fixtureText(c.fixture));
        // The log keeps growing from case to case. Remembering its length lets the lines of
        // earlier daemons be cut off below, so that index 0 is this daemon's first line.
        const int before = int(logLines().size());
        Daemon daemon;
        const Ending ending = daemon.wait();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(ending.exitCode, 1);
        // Nothing on the terminal (a sanitizer's report would show here).
        EXPECT_EQ(daemon.err(), "");
        std::vector<LogLine> lines = logLines();
        lines.erase(lines.begin(), lines.begin() + before);
        // Three lines are the least that fit: the start, the status and the message. The check
        // also protects the size() - 2 index, and being fatal it ends the test before that index
        // is used.
        ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(logTexts());
        EXPECT_EQ(lines[0].text, "Starting Tempora daemon...");
        // The status and message are counted from the end, so lines logged between the start and
        // the failure do not matter.
        EXPECT_EQ(lines[lines.size() - 2].priority, kDaemonErr);
        EXPECT_EQ(lines[lines.size() - 2].text.rfind(c.statusLine, 0), 0u) << lines[lines.size() - 2].text;
        EXPECT_EQ(lines.back().priority, kDaemonErr);
        EXPECT_EQ(lines.back().text, c.messageLine);
        // Never supervised: no count files.
        EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
    }
}

// When the RPC server cannot start (another process holds the socket name),
// the engine already runs: it is stopped and released before the exit, so
// nothing is left running (the stopped engine has removed its status file).
TEST(DaemonStart, AFailedRpcStartStopsTheStartedEngine)
{
    useSettings("one_reference.json");
    // Takes the service's socket name before the daemon exists, so that the daemon's own bind must
    // fail.
    const int holder = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address leaves sun_path[0] at 0, which on Linux means an abstract name with no
    // file behind it. The nine letters of the name therefore start at index 1.
    std::memcpy(address.sun_path + 1, "zukronrpc", 9);
    // In an abstract name every byte within the given length counts, trailing zeros too. Passing
    // sizeof address makes the name 107 bytes long, nine letters and 98 zeros; a shorter length
    // would be a different name and would not collide with it.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Daemon daemon;
    // The holder stays open until the daemon has ended, because closing it frees the name. It is
    // closed before the assertion so that a failure does not leak it.
    const Ending ending = daemon.wait();
    ::close(holder);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.exitCode, 1);
    // The RPC library reports the failed bind there; a sanitizer would too.
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
    // Shows that the engine had really started its reference, without which the missing status
    // file below would prove nothing.
    EXPECT_EQ(waitCount("Time Reference a was started.", 1), 1);
    EXPECT_EQ(countLog("Failed to start Tempora daemon, got status: FAIL(-52008,"), 1)
        << ::testing::PrintToString(logTexts());
    EXPECT_EQ(countLog("Tempora daemon running."), 0);
    EXPECT_FALSE(exists("/tmp/zukron.status"));
}
