// Bring-down, bring-up and restart requests: the client exports against a
// running zukrond, and the daemon's handling of request files it must not
// trust.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"

using namespace daemontest;
using zutest::waitUntil;

namespace {

const std::string kDownTrigger = ZUKRON_BRING_DOWN_TRIGGER_FILE;
const std::string kUpTrigger = ZUKRON_BRING_UP_TRIGGER_FILE;
const std::string kDownCount = ZUKRON_BRING_DOWN_COUNT_FILE;
const std::string kUpCount = ZUKRON_BRING_UP_COUNT_FILE;

} // namespace

TEST_F(RunningDaemon, BringDownThenBringUpRestoresThePersistentSettings)
{
    start("one_reference.json", "two_references.json");
    const SettingsPaths paths = settingsPaths();
    EXPECT_EQ(kronAttr("allTimeReferences"), "{\"allTimeReferences\":[\"a\"]}");

    zuerr::ScopedStatus status;
    const size_t beforeDown = logLines().size();
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownCount), "1\n");
    EXPECT_EQ(readFile(kUpCount), "0\n");
    // The daemon removes the trigger after the count, then says it finished.
    EXPECT_EQ(waitCount("Finished bringing down Tempora daemon.", 1), 1);
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_EQ(missingInOrder({"Bringing down Tempora daemon.", "Tempora daemon cleaning up.",
                              "Finished bringing down Tempora daemon."},
                             kDaemonInfo, beforeDown),
              "");
    EXPECT_EQ(waitCount("Tempora daemon cleaning up.", 1), 1);
    // Down: no RPC server (the client retries for about five seconds first).
    EXPECT_EQ(kronAttr("timeReferences"), "");

    // A reader that has the runtime file open while it is replaced keeps the
    // whole old text: the copy is a new file put in its place.
    const std::string oldRuntime = readFile(paths.runtime);
    std::ifstream reader(paths.runtime, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    const size_t beforeUp = logLines().size();
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kUpCount), "1\n");
    EXPECT_EQ(readFile(kDownCount), "1\n");
    EXPECT_EQ(waitCount("Finished bringing up Tempora daemon.", 1), 1);
    EXPECT_FALSE(exists(kUpTrigger));
    // Down already: nothing to release, straight to a start as at start-up.
    EXPECT_EQ(missingInOrder({"Bringing up Tempora daemon.", "Starting Tempora daemon...",
                              "Successfully loaded the following Tempora settings:",
                              "Starting Tempora RPC server...", "Successfully started Tempora RPC server.",
                              "Tempora daemon running.", "Finished bringing up Tempora daemon."},
                             kDaemonInfo, beforeUp),
              "");
    EXPECT_EQ(waitCount("Tempora daemon cleaning up.", 1), 1);
    EXPECT_EQ(readFile(paths.runtime), readFile(paths.persistent));
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), oldRuntime);
    EXPECT_NE(oldRuntime, readFile(paths.runtime));
    // The new session is served by the new RPC server.
    EXPECT_EQ(kronAttr("allTimeReferences"), "{\"allTimeReferences\":[\"a\",\"b\",\"c\"]}");
    EXPECT_EQ(waitCount("Tempora daemon running.", 2), 2);
}

TEST_F(RunningDaemon, RestartIsABringDownAndABringUp)
{
    start("one_reference.json", "one_reference.json");
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_restartService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownCount), "1\n");
    EXPECT_EQ(readFile(kUpCount), "1\n");
    EXPECT_EQ(waitCount("Finished bringing up Tempora daemon.", 1), 1);
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_FALSE(exists(kUpTrigger));
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");

    // Two bring-downs in a row count 2 and 3; the second finds the daemon down.
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(readFile(kDownCount), "2\n");
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(readFile(kDownCount), "3\n");
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(waitCount("Tempora daemon cleaning up.", 3), 3);
}

// A bring-up of a running daemon releases the running session first: one
// session, one RPC server, counted as a bring-up only.
TEST_F(RunningDaemon, BringUpWhileRunningRestartsTheSession)
{
    start("one_reference.json", "two_references.json");
    zuerr::ScopedStatus status;
    const size_t before = logLines().size();
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kUpCount), "1\n");
    EXPECT_EQ(readFile(kDownCount), "0\n");
    EXPECT_EQ(waitCount("Tempora daemon cleaning up.", 1), 1);
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);
    EXPECT_EQ(missingInOrder({"Bringing up Tempora daemon.", "Tempora daemon cleaning up.",
                              "Starting Tempora daemon...", "Tempora daemon running.",
                              "Finished bringing up Tempora daemon."},
                             kDaemonInfo, before),
              "");
    EXPECT_EQ(kronAttr("allTimeReferences"), "{\"allTimeReferences\":[\"a\",\"b\",\"c\"]}");
}

// Without a persistent settings file the bring-up logs the failed copy and
// starts again from the runtime settings as they are.
TEST_F(RunningDaemon, BringUpWithoutPersistentSettingsGoesOnWithTheRuntimeFile)
{
    start("one_reference.json");
    const SettingsPaths paths = settingsPaths();
    const std::string runtime = readFile(paths.runtime);
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_restartService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(paths.runtime), runtime);
    int copyErrors = 0;
    for (const LogLine& line : logLines())
        copyErrors += line.priority == kDaemonErr &&
                      line.text.find("Could not copy the persistent settings file " + paths.persistent) == 0;
    EXPECT_EQ(copyErrors, 1);
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
}

// Request files that root's service must not trust: owned by another user,
// planted as links, or not files at all. They are not served, not followed,
// removed where possible, and each is reported once.
TEST_F(RunningDaemon, UntrustedTriggersAreNotServed)
{
    start("one_reference.json");
    writeFile("/tmp/victim", "keep\n");

    // Another user's file. The daemon removes what it ignores before it
    // reports it, so once the report is there nothing is left to serve.
    writeFile(kDownTrigger, "");
    ZUTEST_REQUIRE(::chown(kDownTrigger.c_str(), 4242, 4242) == 0,
                   "giving a file to uid 4242 failed: " << std::strerror(errno));
    ASSERT_TRUE(waitLog("ignored request file " + kDownTrigger));
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_EQ(readFile(kDownCount), "0\n");
    EXPECT_EQ(countLog("uid 4242); removed it."), 1);

    // A link to a file of root's: the link goes, the file stays.
    ASSERT_EQ(::symlink("/tmp/victim", kUpTrigger.c_str()), 0);
    ASSERT_TRUE(waitLog("ignored request file " + kUpTrigger));
    EXPECT_FALSE(exists(kUpTrigger));
    EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
    EXPECT_EQ(readFile(kUpCount), "0\n");

    // A folder that cannot be removed: reported once, not every second.
    ASSERT_EQ(::mkdir(kDownTrigger.c_str(), 0755), 0);
    writeFile(kDownTrigger + "/inside", "x");
    ASSERT_TRUE(waitLog("could not remove it, errno = 39."));
    ASSERT_TRUE(waitSupervisionPass());
    EXPECT_EQ(countLog("could not remove it"), 1);
    EXPECT_EQ(readFile(kDownCount), "0\n");
    int warnings = 0;
    for (const LogLine& line : logLines())
        warnings += line.priority == kDaemonWarning;
    // Three files above, two links of the pass.
    EXPECT_EQ(warnings, 5);
    ::unlink((kDownTrigger + "/inside").c_str());
    ::rmdir(kDownTrigger.c_str());

    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);
    EXPECT_EQ(countLog("Bringing up Tempora daemon."), 0);
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");

    // The daemon still serves a proper request afterwards.
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownCount), "1\n");
}

// A hard link gives the trigger's name to a file of root's (or of the
// service's user) that someone else may have linked: no request either. The
// link goes, the file stays.
TEST_F(RunningDaemon, AHardLinkAtATriggerIsNoRequest)
{
    start("one_reference.json");
    writeFile("/tmp/victim", "keep\n");
    ASSERT_EQ(::link("/tmp/victim", kDownTrigger.c_str()), 0);
    ASSERT_TRUE(waitLog("ignored request file " + kDownTrigger));
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
    struct stat info {};
    ASSERT_EQ(::stat("/tmp/victim", &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(readFile(kDownCount), "0\n");
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);
    int warnings = 0;
    for (const LogLine& line : logLines())
        warnings += line.priority == kDaemonWarning && line.text.find(kDownTrigger) != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
}

// A count file that cannot be written (here a folder holds its name) is
// logged with the count, and the loop goes on serving; at the stop its
// failed removal is logged too.
TEST(DaemonCountFiles, ACountFileThatCannotBeWrittenIsLoggedAndTheLoopGoesOn)
{
    useSettings("one_reference.json", "one_reference.json");
    ASSERT_EQ(::mkdir(kDownCount.c_str(), 0755), 0);
    writeFile(kDownCount + "/inside", "x");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    EXPECT_EQ(missingInOrder({"Could not open count file " + kDownCount + " to write count: 0"}, kDaemonErr),
              "");
    EXPECT_EQ(readFile(kUpCount), "0\n");

    // The client finds no count to compare with: it fails at once and
    // leaves no request behind.
    zuerr::ScopedStatus failed;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, failed), 0);
    EXPECT_EQ(failed.get()->code, -52007);
    EXPECT_NE(details(*failed.get()).find("\"line\":306"), std::string::npos) << details(*failed.get());
    EXPECT_FALSE(exists(kDownTrigger));

    // A request left by hand is still served; only its count is lost.
    writeFile(kDownTrigger, "");
    ASSERT_TRUE(waitLog("Finished bringing down Tempora daemon."));
    EXPECT_EQ(missingInOrder({"Bringing down Tempora daemon."}, kDaemonInfo), "");
    EXPECT_EQ(missingInOrder({"Could not open count file " + kDownCount + " to write count: 1"}, kDaemonErr),
              "");
    EXPECT_FALSE(exists(kDownTrigger));
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kUpCount), "1\n");

    const size_t beforeStop = logLines().size();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
    // EISDIR; the format ends with a blank (and a line feed the log drops).
    EXPECT_EQ(missingInOrder({"Tempora daemon stopping...",
                              "Tempora daemon: failed deleting " + kDownCount + ", errno = 21 ",
                              "Tempora daemon cleaning up."},
                             kDaemonInfo, beforeStop),
              "");
    EXPECT_FALSE(exists(kUpCount));
    EXPECT_EQ(countLog("failed deleting " + kUpCount), 0);
    ::unlink((kDownCount + "/inside").c_str());
    ::rmdir(kDownCount.c_str());
}

// Links planted at the count files' names before the daemon starts are
// replaced, never written through.
TEST(DaemonCountFiles, ALinkAtACountFileIsReplacedNotFollowed)
{
    useSettings("one_reference.json");
    writeFile("/tmp/victim", "keep\n");
    ASSERT_EQ(::symlink("/tmp/victim", kDownCount.c_str()), 0);
    ASSERT_EQ(::symlink("/tmp/victim", kUpCount.c_str()), 0);
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
    for (const std::string& path : {kDownCount, kUpCount}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
        EXPECT_EQ(info.st_mode & 0777, 0644u) << path;
        EXPECT_EQ(readFile(path), "0\n");
    }
    // Stale triggers of an earlier run are gone at the loop's start.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
    writeFile(kDownTrigger, "");
    writeFile(kUpTrigger, "");
    Daemon again;
    ASSERT_EQ(waitCount("Tempora daemon running.", 2), 2);
    // Served or removed, a trigger goes; a served one was logged before.
    EXPECT_TRUE(waitUntil([&] { return !exists(kDownTrigger) && !exists(kUpTrigger); }));
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);
    EXPECT_EQ(countLog("Bringing up Tempora daemon."), 0);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait().signal, SIGTERM);
}

// ---------------------------------------------------------------------------
// The client side alone (no daemon, or files set up by the test).

TEST(ServiceRequests, WithoutADaemonARequestFailsQuicklyAndLeavesNoTrigger)
{
    using Request = int32_t (*)(SessionHandle, zuerr_Status*);
    // A restart returns the bring-up's result, which finds the bring-down's error.
    const std::pair<Request, int32_t> requests[] = {
        {zukronapi_bringDownService, 0},
        {zukronapi_bringUpService, 0},
        {zukronapi_restartService, -52007},
    };
    for (const auto& [request, result] : requests) {
        zuerr::ScopedStatus status;
        EXPECT_EQ(request(nullptr, status), result);
        EXPECT_EQ(status.get()->code, -52007);
        const std::string text = details(*status.get());
        EXPECT_NE(text.find("\"error_constant\":\"zuapalerr_operationTimedOut\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"line\":306"), std::string::npos) << text;
        EXPECT_NE(text.find("zukronapi.cpp"), std::string::npos) << text;
        EXPECT_NE(text.find("\"component\":\"zukron_clientapi\""), std::string::npos) << text;
        EXPECT_FALSE(exists(kDownTrigger));
        EXPECT_FALSE(exists(kUpTrigger));
    }
}

// Something other than a regular file at a count file's name reads as no
// count at all: the request fails as without a daemon instead of blocking.
TEST(ServiceRequests, ACountFileThatIsNoRegularFileReadsAsMissing)
{
    ASSERT_EQ(::mkfifo(kDownCount.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", kUpCount.c_str()), 0);
    for (auto request : {zukronapi_bringDownService, zukronapi_bringUpService}) {
        zuerr::ScopedStatus status;
        EXPECT_EQ(request(nullptr, status), 0);
        EXPECT_EQ(status.get()->code, -52007);
        EXPECT_NE(details(*status.get()).find("\"line\":306"), std::string::npos) << details(*status.get());
    }
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_FALSE(exists(kUpTrigger));
}

TEST(ServiceRequests, AnErrorOnEntryIsReturnedAndNothingIsTouched)
{
    writeFile(kDownCount, "0\n");
    writeFile(kUpCount, "0\n");
    for (auto request : {zukronapi_bringDownService, zukronapi_bringUpService, zukronapi_restartService}) {
        zuerr::ScopedStatus status;
        status.get()->code = -52005;
        EXPECT_EQ(request(nullptr, status), -52005);
        EXPECT_EQ(status.get()->code, -52005);
        EXPECT_FALSE(exists(kDownTrigger));
        EXPECT_FALSE(exists(kUpTrigger));
    }
}

// A stand-in for the daemon's loop: serves one request of the given files
// by writing a new count, as zukrond does.
TEST(ServiceRequests, TheCountIsReadTrimmedAndAnyChangeEndsTheWait)
{
    writeFile(kDownCount, "  7 \n\n");
    std::thread server([] {
        waitUntil([] { return exists(kDownTrigger); });
        // A restarted loop counts from 0 again: that is a change too.
        writeFile(kDownCount, "0\n");
    });
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    server.join();
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    // The client never removes its trigger.
    EXPECT_TRUE(exists(kDownTrigger));
}

TEST(ServiceRequests, ACountThatIsNotANumberThrows)
{
    for (const char* text : {"x\n", "7a\n", "4294967296\n"}) {
        SCOPED_TRACE(text);
        writeFile(kUpCount, text);
        zuerr::ScopedStatus status;
        EXPECT_THROW(zukronapi_bringUpService(nullptr, status), boost::bad_lexical_cast);
        EXPECT_FALSE(exists(kUpTrigger));
    }
    // The direction's lock was released by the exception.
    writeFile(kUpCount, "");
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, -52007);
}

// Whatever stands at the trigger's name other than a regular file is neither
// followed nor used: the request fails with -52008 and says which one.
TEST(ServiceRequests, ATriggerThatCannotBeCreatedIsAnOsFault)
{
    writeFile("/tmp/victim", "keep\n");
    struct Case {
        const char* what;
        void (*plant)(const std::string& path);
    };
    const Case cases[] = {
        {"link", [](const std::string& path) { ASSERT_EQ(::symlink("/tmp/victim", path.c_str()), 0); }},
        {"dangling link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/tmp/nothing-here", path.c_str()), 0); }},
        {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(kDownCount, "0\n");
        c.plant(kDownTrigger);
        zuerr::ScopedStatus status;
        EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
        EXPECT_EQ(status.get()->code, -52008);
        const std::string text = details(*status.get());
        EXPECT_NE(text.find("\"line\":434"), std::string::npos) << text;
        EXPECT_NE(text.find("\"zutempora_debug\":{\"message\":\"Failed call to bring down Tempora.\"}"),
                  std::string::npos)
            << text;
        EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
        EXPECT_FALSE(exists("/tmp/nothing-here"));
        ::unlink(kDownTrigger.c_str());
        ::rmdir(kDownTrigger.c_str());
    }
    // An existing regular file of the client's is used as it is (not truncated).
    writeFile(kUpCount, "0\n");
    writeFile(kUpTrigger, "left\n");
    // The count changes only once the client has read the count it compares
    // with (its first reading of the count file has ended).
    const zuapal::FileDescriptor opened(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    ASSERT_GE(::inotify_add_watch(opened.get(), kUpCount.c_str(), IN_CLOSE_NOWRITE), 0);
    std::thread server([&opened] {
        pollfd event{opened.get(), POLLIN, 0};
        ::poll(&event, 1, 30000);
        writeFile(kUpCount, "1\n");
    });
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    server.join();
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kUpTrigger), "left\n");
}
