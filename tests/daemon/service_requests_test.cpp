// Bring-down, bring-up and restart requests: the client exports against a
// running zukrond, and the daemon's handling of request files it must not
// trust.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"
#include "zutest/files.h"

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

namespace {

// What makes a bring-up fail. The run folder (of the runtime settings) is
// made read-only or full by a mount over it, so that even root cannot write
// there.
enum class BringUpFault { noPersistentSettings, missingTimeKeeper, readOnlyRunFolder, fullRunFolder };

std::string runFolder()
{
    const std::string runtime = settingsPaths().runtime;
    return runtime.substr(0, runtime.rfind('/'));
}

} // namespace

// The bring-up of a restart that does not bring the service up, for each
// reason: the client fails, saying that the service did not come up and
// that its log says why; the log says why; no service runs on the old
// runtime settings. A bring-up after the reason is gone brings it up.
TEST_F(RunningDaemon, ARestartThatDoesNotComeUpFails)
{
    start("one_reference.json", "one_reference.json");
    const SettingsPaths paths = settingsPaths();
    const std::string copyFailed = "Could not copy the persistent settings file " + paths.persistent +
                                   " over the runtime settings file " + paths.runtime + " (";
    const std::string notStarted = "; the service is not started on the old runtime settings.";
    struct Case {
        const char* what;
        BringUpFault fault;
        std::string why; // the start of the daemon's line at LOG_ERR
        std::string end; // and its end
    };
    const Case cases[] = {
        {"no persistent settings", BringUpFault::noPersistentSettings,
         copyFailed + "open: No such file or directory)", notStarted},
        {"persistent settings naming a missing time keeper", BringUpFault::missingTimeKeeper,
         "Failed to load Tempora daemon, got status: FAIL(", ""},
        {"a read-only run folder", BringUpFault::readOnlyRunFolder,
         copyFailed + "create: Read-only file system)", notStarted},
        {"a full run folder", BringUpFault::fullRunFolder, copyFailed + "write: No space left on device)",
         notStarted},
    };
    int downs = 0;
    int ups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string runtime = readFile(paths.runtime);
        switch (c.fault) {
        case BringUpFault::noPersistentSettings:
            ASSERT_EQ(::unlink(paths.persistent.c_str()), 0);
            break;
        case BringUpFault::missingTimeKeeper:
            writeFile(paths.persistent, fixtureText("missing_time_keeper.json"));
            break;
        case BringUpFault::readOnlyRunFolder:
            ZUTEST_REQUIRE(::mount(runFolder().c_str(), runFolder().c_str(), nullptr, MS_BIND, nullptr) ==
                                   0 &&
                               ::mount(nullptr, runFolder().c_str(), nullptr,
                                       MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                           "a read-only bind mount: " << std::strerror(errno));
            break;
        case BringUpFault::fullRunFolder: {
            ZUTEST_REQUIRE(::mount("tmpfs", runFolder().c_str(), "tmpfs", 0, "size=64k") == 0,
                           "a small tmpfs: " << std::strerror(errno));
            writeFile(paths.runtime, runtime);
            zuapal::FileDescriptor filler(
                ::open((runFolder() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(4096, 'f');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
            break;
        }
        }
        const size_t before = logLines().size();
        const int running = countLog("Tempora daemon running.");
        zuerr::ScopedStatus status;
        EXPECT_EQ(zukronapi_restartService(nullptr, status), 0);
        ++downs;
        ++ups;
        const std::string text = details(*status.get());
        EXPECT_EQ(status.get()->code, -52006) << text;
        EXPECT_NE(text.find("\"error_constant\":\"zuapalerr_resourceNotFound\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"component\":\"zukron_clientapi\""), std::string::npos) << text;
        EXPECT_NE(
            text.find("\"zutempora_debug\":{\"message\":\"Failed call to bring up Tempora. The service did "
                      "not come up: it does not answer after its bring-up. The service's system log "
                      "(zukrond) says why.\",\"rpc_code\":-52024}"),
            std::string::npos)
            << text;
        EXPECT_EQ(readFile(kDownCount), std::to_string(downs) + "\n");
        EXPECT_EQ(readFile(kUpCount), std::to_string(ups) + "\n");
        EXPECT_EQ(waitCount("Finished bringing up Tempora daemon.", ups), ups);
        bool logged = false;
        const std::vector<LogLine> lines = logLines();
        for (size_t i = before; i < lines.size(); ++i) {
            const std::string& text = lines[i].text;
            logged = logged || (lines[i].priority == kDaemonErr && text.rfind(c.why, 0) == 0 &&
                                text.size() >= c.end.size() &&
                                text.compare(text.size() - c.end.size(), c.end.size(), c.end) == 0);
        }
        EXPECT_TRUE(logged) << c.why << "..." << c.end << " not logged";
        EXPECT_EQ(countLog("Tempora daemon running."), running) << "a service was started";
        EXPECT_EQ(kronAttr("selectedTrId"), "") << "a service answers";
        if (c.fault != BringUpFault::missingTimeKeeper) {
            EXPECT_EQ(readFile(paths.runtime), runtime);
        }

        // The reason gone, a bring-up brings the service up.
        if (c.fault == BringUpFault::readOnlyRunFolder || c.fault == BringUpFault::fullRunFolder) {
            ASSERT_EQ(::umount2(runFolder().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        writeFile(paths.persistent, fixtureText("one_reference.json"));
        zuerr::ScopedStatus again;
        EXPECT_EQ(zukronapi_bringUpService(nullptr, again), 0);
        EXPECT_EQ(again.get()->code, 0) << details(*again.get());
        EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
        ++ups;
        EXPECT_EQ(readFile(kUpCount), std::to_string(ups) + "\n");
        EXPECT_EQ(waitCount("Finished bringing up Tempora daemon.", ups), ups);
    }
}

// Runtime settings that the administrator set up as a symbolic link to a
// file of another owner and group with mode 0640: the bring-up puts the
// persistent settings in that file, in its own folder, and the link, the
// owner, the group and the mode stay.
TEST_F(RunningDaemon, ABringUpKeepsTheRuntimeSettingsAsTheyWereSetUp)
{
    useSettings("one_reference.json", "two_references.json");
    const SettingsPaths paths = settingsPaths();
    const std::string admin = runFolder() + "/admin";
    const std::string file = admin + "/runtime-settings.json";
    ASSERT_EQ(::mkdir(admin.c_str(), 0755), 0);
    ASSERT_EQ(::rename(paths.runtime.c_str(), file.c_str()), 0);
    ASSERT_EQ(::symlink("admin/runtime-settings.json", paths.runtime.c_str()), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    struct stat link {};
    ASSERT_EQ(::lstat(paths.runtime.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(zutest::describeFile(file), "file 0640 65534:65533");
    EXPECT_EQ(readFile(file), readFile(paths.persistent));
    std::vector<std::string> inAdmin;
    for (const auto& entry : std::filesystem::directory_iterator(admin))
        inAdmin.push_back(entry.path().filename().string());
    EXPECT_EQ(inAdmin, std::vector<std::string>{"runtime-settings.json"});
    EXPECT_EQ(kronAttr("allTimeReferences"), "{\"allTimeReferences\":[\"a\",\"b\",\"c\"]}");
}

// Request files that root's service must not trust: owned by another user,
// planted as links, or not files at all. They are not served, not followed,
// and left alone (a client's request takes the name whatever stands there);
// each is reported when it is new, at most one line per name in 10 s.
TEST_F(RunningDaemon, UntrustedTriggersAreNotServed)
{
    start("one_reference.json");
    writeFile("/tmp/victim", "keep\n");
    const std::string reason =
        " (not a single-named regular file owned by root or by the daemon's user, uid ";

    // Another user's file.
    writeFile(kDownTrigger, "");
    ZUTEST_REQUIRE(::chown(kDownTrigger.c_str(), 4242, 4242) == 0,
                   "giving a file to uid 4242 failed: " << std::strerror(errno));
    ASSERT_TRUE(waitLog("ignored request file " + kDownTrigger));
    EXPECT_EQ(countLog("Tempora daemon: ignored request file " + kDownTrigger + reason + "4242)."), 1);
    EXPECT_TRUE(isRegularFile(kDownTrigger));
    EXPECT_EQ(readFile(kDownCount), "0\n");

    // A link to a file of root's: neither followed nor removed.
    ASSERT_EQ(::symlink("/tmp/victim", kUpTrigger.c_str()), 0);
    ASSERT_TRUE(waitLog("ignored request file " + kUpTrigger + reason + "0)."));
    EXPECT_TRUE(exists(kUpTrigger));
    EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
    EXPECT_EQ(readFile(kUpCount), "0\n");

    // Whatever stays is reported once, not every pass; a new thing at the
    // same name within the period only counts as left out.
    ASSERT_EQ(::unlink(kDownTrigger.c_str()), 0);
    ASSERT_EQ(::mkdir(kDownTrigger.c_str(), 0755), 0);
    writeFile(kDownTrigger + "/inside", "x");
    ASSERT_TRUE(waitSupervisionPass(daemon_->pid()));
    ASSERT_TRUE(waitSupervisionPass(daemon_->pid()));
    EXPECT_EQ(countLog("ignored request file " + kDownTrigger), 1);
    EXPECT_EQ(countLog("ignored request file " + kUpTrigger), 1);
    EXPECT_EQ(readFile(kDownTrigger + "/inside"), "x");
    EXPECT_EQ(readFile(kDownCount), "0\n");
    int warnings = 0;
    for (const LogLine& line : logLines())
        warnings += line.priority == kDaemonWarning;
    EXPECT_EQ(warnings, 2);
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
// link stays, and so does the file.
TEST_F(RunningDaemon, AHardLinkAtATriggerIsNoRequest)
{
    start("one_reference.json");
    writeFile("/tmp/victim", "keep\n");
    ASSERT_EQ(::link("/tmp/victim", kDownTrigger.c_str()), 0);
    ASSERT_TRUE(waitLog("ignored request file " + kDownTrigger));
    ASSERT_TRUE(waitSupervisionPass(daemon_->pid()));
    EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
    struct stat info {};
    ASSERT_EQ(::stat("/tmp/victim", &info), 0);
    EXPECT_EQ(info.st_nlink, 2u);
    EXPECT_EQ(readFile(kDownCount), "0\n");
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);
    int warnings = 0;
    for (const LogLine& line : logLines())
        warnings += line.priority == kDaemonWarning && line.text.find(kDownTrigger) != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
}

namespace {

// Starts the daemon while a folder of root's (with a file in it) holds the
// bring-down count file's name, and sees the failed write logged.
void startWithTheBringDownCountBlocked(std::unique_ptr<Daemon>& daemon)
{
    useSettings("one_reference.json", "one_reference.json");
    ASSERT_EQ(::mkdir(kDownCount.c_str(), 0755), 0);
    writeFile(kDownCount + "/inside", "x");
    daemon = std::make_unique<Daemon>();
    ASSERT_TRUE(waitRunning());
    EXPECT_EQ(missingInOrder({"Could not open count file " + kDownCount + " to write count: 0"}, kDaemonErr),
              "");
}

} // namespace

// A count file that cannot be written (here a folder holds its name) is
// logged with the count, and the loop goes on serving; at the stop its
// failed removal is logged too.
TEST(DaemonCountFiles, ACountFileThatCannotBeWrittenIsLoggedAndTheLoopGoesOn)
{
    std::unique_ptr<Daemon> running;
    ASSERT_NO_FATAL_FAILURE(startWithTheBringDownCountBlocked(running));
    Daemon& daemon = *running;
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

// A count file that could not be written when the loop started (its name
// taken, as a full or read-only /tmp would keep it from being written) is
// written in the first pass once it can be, and requests work from then on.
// Only the first failure is logged.
TEST(DaemonCountFiles, ACountFileThatCouldNotBeWrittenAtTheStartIsWrittenOnceItCan)
{
    std::unique_ptr<Daemon> running;
    ASSERT_NO_FATAL_FAILURE(startWithTheBringDownCountBlocked(running));
    Daemon& daemon = *running;
    ASSERT_TRUE(waitSupervisionPass(daemon.pid()));
    EXPECT_FALSE(isRegularFile(kDownCount));
    ASSERT_EQ(::unlink((kDownCount + "/inside").c_str()), 0);
    ASSERT_EQ(::rmdir(kDownCount.c_str()), 0);
    ASSERT_TRUE(waitSupervisionPass(daemon.pid()));
    EXPECT_EQ(readFile(kDownCount), "0\n");
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownCount), "1\n");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
    EXPECT_EQ(countLog("Could not open count file"), 1);
}

// A count file that is gone, or is no longer the service's, is written again
// in the loop's next pass with the count it held, so the next request finds
// a count to compare with.
TEST_F(RunningDaemon, ACountFileThatIsGoneIsWrittenAgainInTheNextPass)
{
    start("one_reference.json", "one_reference.json");
    struct Case {
        const char* what;
        void (*spoil)(const std::string& path);
    };
    const Case cases[] = {
        {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"replaced by another user's file",
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             writeFile(path, "7\n");
             ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
         }},
    };
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(kDownCount);
        c.spoil(kUpCount);
        ASSERT_TRUE(waitSupervisionPass(daemon_->pid()));
        for (const std::string& path : {kDownCount, kUpCount}) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
            EXPECT_EQ(info.st_uid, 0u) << path;
            EXPECT_EQ(readFile(path), std::to_string(served) + "\n") << path;
        }
        EXPECT_EQ(bringDownAndUp(), "");
        ++served;
        EXPECT_EQ(readFile(kDownCount), std::to_string(served) + "\n");
        EXPECT_EQ(readFile(kUpCount), std::to_string(served) + "\n");
    }
    EXPECT_EQ(countLog("Could not open count file"), 0);
}

// Writes of the count files, the status file and the restored runtime
// settings that a killed service left before their rename leave their new
// files behind; the next service's writes of each remove them. An
// administrator's copies beside the service's files in /tmp, named with six
// letters after the file's name (as a new file once was), are no leftovers:
// they stay, whole, after the service and a client's requests have written
// every file there.
TEST_F(RunningDaemon, TheNextWritesRemoveWhatKilledWritesLeft)
{
    const std::string runtime = settingsPaths().runtime;
    const std::string runtimeName = runtime.substr(runtime.rfind('/') + 1);
    const std::vector<std::string> leftovers = {kDownCount + ".new-Ab12Cd", kUpCount + ".new-Zz09yY",
                                                "/tmp/zukron.status.new-Ab12Cd",
                                                runFolder() + "/." + runtimeName + ".restoring-Ab12Cd"};
    const std::vector<std::string> copies = {"/tmp/zukron.status.backup", kDownCount + ".before",
                                             kUpCount + ".before", kDownTrigger + ".backup",
                                             kUpTrigger + ".backup"};
    std::filesystem::create_directories(runFolder());
    for (const std::string& path : leftovers)
        writeFile(path, "half");
    for (const std::string& path : copies)
        writeFile(path, "kept for the bug report\n");
    start("one_reference.json", "one_reference.json");
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_restartService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_TRUE(isRegularFile("/tmp/zukron.status"));
    for (const std::string& path : leftovers)
        EXPECT_FALSE(exists(path)) << path;
    for (const std::string& path : copies)
        EXPECT_EQ(readFile(path), "kept for the bug report\n") << path;
}

// Runtime settings of another owner (uid 1000, mode 0640): the bring-up's
// restore gives its new file that owner and mode before it syncs it, so a
// service killed then leaves a file of his beside the settings. Never more
// than one is left, and the next service's restore removes it.
TEST_F(RunningDaemon, KilledRestoresOfSettingsOfAnotherOwnerLeaveAtMostOneLeftover)
{
    useSettings("one_reference.json", "two_references.json");
    const SettingsPaths paths = settingsPaths();
    const std::string runtimeName = paths.runtime.substr(paths.runtime.rfind('/') + 1);
    const std::string restoring = "." + runtimeName + ".restoring-";
    ASSERT_EQ(::chown(paths.runtime.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(paths.runtime.c_str(), 0640), 0);
    const std::string runtime = readFile(paths.runtime);
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(runFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(restoring, 0) == 0)
                names.push_back(name);
        }
        return names;
    };
    // Each of these services is killed when it syncs such a file.
    std::vector<std::string> killedAtTheSync = preloading(ZUTEST_KILL_AT_SYNC);
    killedAtTheSync.push_back("ZUTEST_KILL_AT_SYNC=" + restoring);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Daemon killed({}, "", "", killedAtTheSync);
        ASSERT_EQ(waitCount("Tempora daemon running.", round + 1), round + 1);
        ASSERT_TRUE(waitSupervisionPass(killed.pid()));
        writeFile(kUpTrigger, "");
        EXPECT_EQ(killed.wait().signal, SIGKILL);
        const std::vector<std::string> left = leftovers();
        ASSERT_EQ(left.size(), 1u) << left.size() << " new files left";
        struct stat info {};
        ASSERT_EQ(::lstat((runFolder() + "/" + left.front()).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1000u);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(readFile(paths.runtime), runtime);
    }
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    struct stat after {};
    ASSERT_EQ(::lstat(paths.runtime.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1000u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(paths.runtime), readFile(paths.persistent));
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
    // An existing regular file of the client's is used as it is (not
    // truncated). (A bring-down: no service answers after a bring-up here.)
    writeFile(kDownCount, "0\n");
    writeFile(kDownTrigger, "left\n");
    // The count changes only once the client has read the count it compares
    // with (its first reading of the count file has ended).
    const zuapal::FileDescriptor opened(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    ASSERT_GE(::inotify_add_watch(opened.get(), kDownCount.c_str(), IN_CLOSE_NOWRITE), 0);
    std::thread server([&opened] {
        pollfd event{opened.get(), POLLIN, 0};
        ::poll(&event, 1, 30000);
        writeFile(kDownCount, "1\n");
    });
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    server.join();
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownTrigger), "left\n");
}
