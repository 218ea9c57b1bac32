// zukrond's start-up: loading the runtime settings, the summary it logs, the
// engine and RPC server it starts, and the ways a first start fails.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "rpc_test_support.h"
#include "service.h"
#include "supervision.h"
#include "zuapal/FileDescriptor.h"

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

// Runs the daemon until it ends, which it must with status 1 and nothing on
// the terminal (a sanitizer's report would show there); the lines it logged.
std::vector<LogLine> linesOfAFailedStart()
{
    const size_t before = logLines().size();
    Daemon daemon;
    const Ending ending = daemon.wait();
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.exitCode, 1);
    EXPECT_EQ(daemon.err(), "");
    std::vector<LogLine> lines = logLines();
    lines.erase(lines.begin(), lines.begin() + std::min(before, lines.size()));
    return lines;
}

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

// Where the kernel lets a user give a file he does not own a second name,
// root's files in /tmp can pass for root's triggers or keep them from being
// served. The service says so once as it starts, before the engine does, and
// says nothing where the kernel forbids it. A file of the test's is laid over
// the setting (in the test's own mount namespace) for each value.
TEST(DaemonStart, AKernelThatLetsUsersLinkRootsFilesIsWarnedOfOnce)
{
    const std::string setting = zukrond::kProtectedHardlinksSetting;
    const std::string warning =
        "Tempora daemon: fs.protected_hardlinks is 0, not 1: other local users can then forge or block "
        "service requests through /tmp (with second names of root's files there).";
    useSettings("one_reference.json");
    int started = 0;
    for (const char* value : {"0\n", "1\n"}) {
        SCOPED_TRACE(value);
        const std::string laidOver = "/tmp/protected_hardlinks";
        writeFile(laidOver, value);
        ZUTEST_REQUIRE(::mount(laidOver.c_str(), setting.c_str(), nullptr, MS_BIND, nullptr) == 0,
                       "a bind mount over " << setting << ": " << std::strerror(errno));
        const size_t before = logLines().size();
        Daemon daemon;
        ++started;
        EXPECT_EQ(waitCount("Tempora daemon running.", started), started);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait().signal, SIGTERM);
        ASSERT_EQ(::umount2(setting.c_str(), MNT_DETACH), 0) << std::strerror(errno);

        std::vector<LogLine> lines = logLines();
        lines.erase(lines.begin(), lines.begin() + std::min(before, lines.size()));
        std::vector<std::string> mentions;
        size_t warned = lines.size();
        size_t starting = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find("protected_hardlinks") != std::string::npos)
                mentions.push_back(lines[i].text);
            if (lines[i].text == warning && lines[i].priority == kDaemonWarning)
                warned = std::min(warned, i);
            if (lines[i].text == "Starting Tempora daemon...")
                starting = std::min(starting, i);
        }
        if (value[0] == '1') {
            EXPECT_EQ(mentions, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(mentions, std::vector<std::string>{warning});
        EXPECT_LT(warned, starting) << "not logged at LOG_WARNING before the engine's start";
    }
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
    const SettingsPaths paths = settingsPaths();
    struct Case {
        const char* fixture; // null: no runtime settings file at all
        std::string statusLine;
        std::string messageLine;
    };
    const Case cases[] = {
        {nullptr, "Failed to load Tempora daemon, got status: FAIL(-52006,null)",
         "Could not find config file " + paths.runtime},
        {"invalid.json", "Failed to load Tempora daemon, got status: FAIL(-52005,",
         "Error on line: 4, column: 1"},
        {"broken_time_keeper.json", "Failed to load Tempora daemon, got status: FAIL(-52005,",
         "Problem loading Time Keeper and/or Servo. Ensure that Time Keeper lib '" + kFakes +
             "/libfake_tk_broken.so' and Servo lib '" + kFakes + "/libfake_servo.so' are accessible."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "(missing)");
        ::unlink(paths.runtime.c_str());
        if (c.fixture)
            writeFile(paths.runtime, fixtureText(c.fixture));
        const std::vector<LogLine> lines = linesOfAFailedStart();
        ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(logTexts());
        EXPECT_EQ(lines[0].text, "Starting Tempora daemon...");
        EXPECT_EQ(lines[lines.size() - 2].priority, kDaemonErr);
        EXPECT_EQ(lines[lines.size() - 2].text.rfind(c.statusLine, 0), 0u) << lines[lines.size() - 2].text;
        EXPECT_EQ(lines.back().priority, kDaemonErr);
        EXPECT_EQ(lines.back().text, c.messageLine);
        // Never supervised: no count files.
        EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
    }
}

namespace {

// Holds the service's name as uid (this process for root, a child process of
// that user otherwise) until the end of its scope.
class NameHolder {
public:
    explicit NameHolder(uid_t uid)
    {
        if (uid == 0) {
            own_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            bound_ = listenOnTheName(own_.get());
            return;
        }
        int words[2];
        int release[2];
        if (::pipe(words) != 0 || ::pipe(release) != 0)
            return;
        word_.reset(words[0]);
        zuapal::FileDescriptor wordOut(words[1]);
        release_.reset(release[1]);
        zuapal::FileDescriptor releaseIn(release[0]);
        peer_ = std::make_unique<rpctest::ForkedPeer>(uid, [&wordOut, &releaseIn] {
            const zuapal::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const char bound = listenOnTheName(fd.get()) ? 'b' : 'n';
            char byte;
            if (::write(wordOut.get(), &bound, 1) != 1 || ::read(releaseIn.get(), &byte, 1) != 1)
                return std::string("no word with the test");
            return std::string("held");
        });
        peer_->go();
        char bound = 0;
        bound_ = ::read(word_.get(), &bound, 1) == 1 && bound == 'b';
    }
    ~NameHolder()
    {
        if (!peer_)
            return;
        if (::write(release_.get(), "r", 1) != 1) {
            // The child has gone already; its result says why.
        }
        peer_->result();
    }
    bool bound() const { return bound_; }

private:
    static bool listenOnTheName(int fd)
    {
        const sockaddr_un address = rpctest::serviceAddress();
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 1) == 0;
    }
    zuapal::FileDescriptor own_;
    zuapal::FileDescriptor word_;
    zuapal::FileDescriptor release_;
    std::unique_ptr<rpctest::ForkedPeer> peer_;
    bool bound_ = false;
};

} // namespace

// zukrond takes the RPC service's name first: while another process holds
// it, the daemon ends with status 1 before it reads its settings or loads a
// plug-in, and its failure line names the uid that holds the name.
TEST(DaemonStart, ANameHeldByAnotherProcessEndsTheStartBeforeAnythingIsLoaded)
{
    useSettings("one_reference.json");
    for (const uid_t holderUid : {uid_t(0), rpctest::kOtherUid}) {
        SCOPED_TRACE("held by uid " + std::to_string(holderUid));
        const NameHolder holder(holderUid);
        ZUTEST_REQUIRE(holder.bound(), "the name held as uid " << holderUid);
        const std::vector<LogLine> lines = linesOfAFailedStart();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logTexts());
        EXPECT_EQ(lines[0].priority, kDaemonErr);
        EXPECT_EQ(lines[0].text.rfind("Failed to start Tempora daemon, got status: FAIL(-52008,", 0), 0u)
            << lines[0].text;
        EXPECT_THAT(lines[0].text,
                    HasSubstr("\"std_exception_what\":\"Could not bind: Address already in use\""));
        EXPECT_THAT(lines[0].text, HasSubstr("\"message\":\"The socket \\\"zukronrpc\\\" is held by uid " +
                                             std::to_string(holderUid) + " (pid "));
        EXPECT_THAT(lines[0].text, HasSubstr("\"holder_uid\":" + std::to_string(holderUid) + ","));
        // Nothing was read, loaded or started.
        EXPECT_FALSE(exists("/tmp/zukron.status"));
        EXPECT_FALSE(exists("/tmp/zukron.bringUpCount"));
    }
}

// Under -d the process that takes the name is the one that serves, started
// afresh in the background: the one that called daemon(3) has ended with
// status 0 by then, and the background process logs the held name and ends.
TEST(DaemonStart, InTheBackgroundTheServingProcessTakesTheName)
{
    useSettings("one_reference.json");
    const NameHolder holder(rpctest::kOtherUid);
    ZUTEST_REQUIRE(holder.bound(), "the name held as another user");
    Daemon launcher({"-d"});
    const Ending ending = launcher.wait();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.exitCode, 0);
    ASSERT_TRUE(waitLog("is held by uid 65534")) << ::testing::PrintToString(logTexts());
    const pid_t background = logPid("is held by uid 65534");
    EXPECT_GT(background, 0);
    EXPECT_NE(background, launcher.pid());
    EXPECT_TRUE(waitGone(background));
    EXPECT_EQ(countLog("Starting Tempora daemon..."), 0);
}
