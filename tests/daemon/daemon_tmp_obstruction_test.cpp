// What another local user (uid 65534) leaves at the service's fixed names in
// /tmp: a folder at a count file's, the status file's or a trigger's name,
// which no rename of a file can replace, and links at a count file's name that
// would lend it a file of root's. Root's requests are served all the same, the
// status file is written, and nothing of root's is read through a link.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"

using namespace daemontest;

namespace {

constexpr uid_t kOtherUid = 65534;
const std::string kStatusFile = "/tmp/zukron.status";

// Drops the calling (child) process to uid 65534; false when it cannot.
bool becomeOtherUser()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
           ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
}

// Runs body in a child that has dropped to uid 65534; body's answer is the
// child's exit status (0: done).
int asOtherUser(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!becomeOtherUser())
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A folder at path with a file "keep" in it, so that nobody can remove it
// with one rmdir or rename a file over it. Made under another name and
// renamed to path, so that a running service never sees it empty.
int plantFolder(const std::string& path)
{
    return asOtherUser([&] {
        const std::string made = "/tmp/planted-folder";
        if (::mkdir(made.c_str(), 0755) != 0)
            return 1;
        zuapal::FileDescriptor keep(::open((made + "/keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!keep.valid())
            return 2;
        return ::rename(made.c_str(), path.c_str()) == 0 ? 0 : 3;
    });
}

// What is in /tmp under the name or beside it ("<name>." and more): only the
// name itself, or nothing, once another user's folder there was disposed of.
std::vector<std::string> namesAt(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string seen = entry.path().filename().string();
        if (seen == name || seen.rfind(name + ".", 0) == 0)
            found.push_back(seen);
    }
    return found;
}

// A chain of folders levels deep below at, each named "c".
bool makeChain(std::string at, int levels)
{
    for (int level = 0; level < levels; ++level) {
        at += "/c";
        if (::mkdir(at.c_str(), 0755) != 0)
            return false;
    }
    return true;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Waits until the status file has been replaced count times (a new file
// renamed to its name) after the call; false at the time-out.
bool waitStatusFileReplaced(int count, std::chrono::milliseconds timeout = 30s)
{
    zuapal::FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch.valid() || ::inotify_add_watch(watch.get(), "/tmp", IN_MOVED_TO) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (seen < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && "/tmp/" + std::string(event->name) == kStatusFile)
                ++seen;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return true;
}

} // namespace

// Count files are written by renaming a new file over the name; a folder there
// cannot be replaced so. Planted while no service runs, it would make every
// bring-down of root's fail as if no service were running, for as long as the
// service runs. The service swaps it out and removes it, and says so once.
TEST(DaemonTmpObstruction, AFolderAtACountFileDoesNotBlockRootsRequests)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    ASSERT_EQ(0, plantFolder(ZUKRON_BRING_DOWN_COUNT_FILE));
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    zuerr::ScopedStatus status;
    zukronapi_bringDownService(nullptr, status);
    EXPECT_GE(status.get()->code, 0) << "root's bring-down failed: " << details(*status.get());
    EXPECT_EQ(readFile(ZUKRON_BRING_DOWN_COUNT_FILE), "1\n");
    EXPECT_TRUE(isRegularFile(ZUKRON_BRING_DOWN_COUNT_FILE));
    EXPECT_EQ(namesAt(ZUKRON_BRING_DOWN_COUNT_FILE), std::vector<std::string>{"zukron.bringDownCount"});
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);

    const std::string line = std::string("Removed the folder ") + ZUKRON_BRING_DOWN_COUNT_FILE +
                             " of uid 65534: only the service may write that name.";
    EXPECT_EQ(countLog(line), 1);
    for (const LogLine& logged : logLines()) {
        if (logged.text.find(line) != std::string::npos) {
            EXPECT_EQ(logged.priority, kDaemonWarning) << logged.text;
        }
    }
    EXPECT_EQ(countLog("Could not open count file"), 0);
}

// The status file is rewritten after every metadata report (here 100 a
// second). With another user's folder at its name, every rewrite would fail
// and log a warning holding the whole status text, without any limit. The
// folder is swapped out and removed at the first rewrite; the file is written
// from then on and nothing fails.
TEST(DaemonTmpObstruction, AFolderAtTheStatusFileDoesNotFloodTheLog)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    ASSERT_EQ(0, plantFolder(kStatusFile));
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    const std::string line =
        "Removed the folder " + kStatusFile + " of uid 65534: only the service may write that name.";
    ASSERT_TRUE(waitLog(line)) << "the folder at the status file's name stayed";
    ASSERT_TRUE(waitStatusFileReplaced(20));
    EXPECT_TRUE(isRegularFile(kStatusFile));
    EXPECT_EQ(readFile(kStatusFile).rfind("{\"selectedTRInstID\":", 0), 0u) << readFile(kStatusFile);
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);

    EXPECT_EQ(countLog(line), 1);
    EXPECT_EQ(countLog("Could not open status file"), 0);
    EXPECT_EQ(namesAt(kStatusFile), std::vector<std::string>{});
}

// Another user's folder with a file in it at a trigger's name is no request;
// the service reports it once and leaves it alone. Root's client takes the
// name all the same, in one step, and removes the folder: the request is
// served and nothing of his is left.
TEST(DaemonTmpObstruction, AFolderAtATriggerDoesNotBlockRootsRequests)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    ASSERT_EQ(0, plantFolder(ZUKRON_BRING_DOWN_TRIGGER_FILE));
    const std::string line =
        std::string("Tempora daemon: ignored request file ") + ZUKRON_BRING_DOWN_TRIGGER_FILE +
        " (not a single-named regular file owned by root or by the daemon's user, uid 65534).";
    ASSERT_TRUE(waitLog(line));
    ASSERT_TRUE(waitSupervisionPass(daemon.pid()));
    EXPECT_EQ(countLog(line), 1);
    EXPECT_TRUE(isRegularFile(std::string(ZUKRON_BRING_DOWN_TRIGGER_FILE) + "/keep"));
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 0);

    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(ZUKRON_BRING_DOWN_COUNT_FILE), "1\n");
    ASSERT_TRUE(waitLog("Finished bringing down Tempora daemon."));
    EXPECT_EQ(namesAt(ZUKRON_BRING_DOWN_TRIGGER_FILE), std::vector<std::string>{});
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}

// With no service running, another user puts a symbolic link at the count
// file's name, to a file of root's that holds a number which changes: the
// last process id of the pid namespace, which he changes by starting
// processes. Read through the link, it would be taken for the service's
// count and root's bring-down reported as served although no service runs.
// (Where the kernel protects symbolic links in sticky folders, the link is
// not followed anyway.)
TEST(DaemonTmpObstruction, ALinkedCountFileDoesNotPassForAServedRequest)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    ASSERT_EQ(0, asOtherUser([] {
                  return ::symlink("/proc/sys/kernel/ns_last_pid", ZUKRON_BRING_DOWN_COUNT_FILE) == 0 ? 0 : 1;
              }));
    // The other user starts processes, each of which changes the number; his
    // pace only makes the number change during root's request.
    const pid_t churn = ::fork();
    if (churn == 0) {
        if (!becomeOtherUser())
            ::_exit(1);
        for (;;) {
            const pid_t child = ::fork();
            if (child == 0)
                ::_exit(0);
            ::waitpid(child, nullptr, 0);
            ::usleep(20000);
        }
    }
    zuerr::ScopedStatus status;
    zukronapi_bringDownService(nullptr, status);
    ::kill(churn, SIGKILL);
    ::waitpid(churn, nullptr, 0);
    ::unlink(ZUKRON_BRING_DOWN_COUNT_FILE);
    ::unlink(ZUKRON_BRING_DOWN_TRIGGER_FILE);
    EXPECT_LT(status.get()->code, 0) << "a bring-down with no service running was reported as served";
}

// Other names for a file of root's that holds no number: a symbolic link, and
// a hard link (allowed to another user for a file he may write). Neither is
// the service's count, so the request finds none, as without a service,
// instead of throwing on the file's text.
TEST(DaemonTmpObstruction, AnotherNameForAFileOfRootsIsNoCount)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    writeFile("/tmp/victim", "not a number\n");
    ASSERT_EQ(::chmod("/tmp/victim", 0666), 0);
    struct Case {
        const char* what;
        int (*plant)(const char* path); // run as the other user; 0 when planted
    };
    const Case cases[] = {
        {"a symbolic link", [](const char* p) { return ::symlink("/tmp/victim", p); }},
        {"a hard link", [](const char* p) { return ::link("/tmp/victim", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, asOtherUser([&] { return c.plant(ZUKRON_BRING_UP_COUNT_FILE) == 0 ? 0 : 1; }));
        zuerr::ScopedStatus status;
        EXPECT_NO_THROW(zukronapi_bringUpService(nullptr, status));
        EXPECT_EQ(status.get()->code, -52007) << details(*status.get());
        EXPECT_NE(details(*status.get()).find("\"line\":306"), std::string::npos) << details(*status.get());
        EXPECT_FALSE(exists(ZUKRON_BRING_UP_TRIGGER_FILE));
        ASSERT_EQ(::unlink(ZUKRON_BRING_UP_COUNT_FILE), 0);
    }
    EXPECT_EQ(readFile("/tmp/victim"), "not a number\n");
}

// Another user prepares each folder he puts at the trigger's name so that the
// disposal can neither remove it (a chain of folders deeper than it enters)
// nor move it into his set-aside folder under the name its inode number gives
// (he made that name in the set-aside folder beforehand, and the set-aside
// folder's in his): without more, each of root's requests would leave one
// folder of his behind under a new file's name. Root's requests are served,
// and afterwards only the one set-aside name of his is left in /tmp.
TEST(DaemonTmpObstruction, PreparedFoldersLeaveOnlyTheSetAsideName)
{
    ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user");
    useSettings("one_reference.json", "one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    const std::string trigger = ZUKRON_BRING_DOWN_TRIGGER_FILE;
    const std::string aside = trigger + ".set-aside";
    for (int request = 0; request < 3; ++request) {
        SCOPED_TRACE(request);
        ASSERT_EQ(0, asOtherUser([&] {
                      const std::string mine = "/tmp/prepared-" + std::to_string(request);
                      if (::mkdir(mine.c_str(), 0755) != 0)
                          return 1;
                      if (request == 0 && ::mkdir(aside.c_str(), 0755) != 0)
                          return 2;
                      const std::string inAside = aside + "/swapped-" + std::to_string(inodeOf(mine));
                      const std::string inMine = mine + "/swapped-" + std::to_string(inodeOf(aside));
                      if (::mkdir(inAside.c_str(), 0755) != 0 || !makeChain(inAside, 12) ||
                          ::mkdir(inMine.c_str(), 0755) != 0 || !makeChain(inMine, 12))
                          return 3;
                      return ::rename(mine.c_str(), trigger.c_str()) == 0 ? 0 : 4;
                  }));
        zuerr::ScopedStatus down;
        zukronapi_bringDownService(nullptr, down);
        EXPECT_EQ(down.get()->code, 0) << details(*down.get());
        ASSERT_EQ(waitCount("Finished bringing down Tempora daemon.", request + 1), request + 1);
        zuerr::ScopedStatus up;
        zukronapi_bringUpService(nullptr, up);
        EXPECT_EQ(up.get()->code, 0) << details(*up.get());
    }
    EXPECT_EQ(namesAt(trigger), std::vector<std::string>{"zuTemporaManagerBringDownDaemon.set-aside"});
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}
