// zukrond's private entrance beside the abstract name: the socket file
// "zukronrpc" in the folder of the runtime settings that root's calls go
// through and no other user can connect to; a stale one replaced at the next
// start, anything else at its name left alone (the service then serves on
// the abstract name only); kept with the abstract name through a bring-down
// and removed at the process's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "product_paths/ProductPaths.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukronapi.h"
#include "zutest/wait.h"

using namespace daemontest;
using rpctest::connectError;
using rpctest::statOf;
using ::testing::HasSubstr;

namespace {

constexpr uint8_t CALL = 1, T_STRING = 11;

// The entrance where the daemon makes it: in the folder of the runtime
// settings (the current layout, which settingsPaths() makes).
std::string entrance()
{
    settingsPaths();
    return zukronrpc::entrancePath(ProductPaths(false).runStateDir());
}

// The sockets of this network namespace (the test's and the daemon's) bound
// to path: a listening socket and every connection it accepted
// (/proc/net/unix names each by the address it was accepted on).
int socketsAt(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    int count = 0;
    for (std::string line; std::getline(table, line);) {
        count += line.size() > path.size() &&
                         line.compare(line.size() - path.size(), path.size(), path) == 0 &&
                         line[line.size() - path.size() - 1] == ' '
                     ? 1
                     : 0;
    }
    return count;
}

// One getKronAttrJson("allTimeReferences") on a connection of its own,
// through the entrance at path or ("") on the abstract name: the answer's
// bytes, "" when the service closed the connection without one (closed
// set) or it could not be made.
std::string rawCall(const std::string& path, bool* closed)
{
    *closed = false;
    std::unique_ptr<rpctest::RawConnection> connection;
    if (path.empty()) {
        connection = std::make_unique<rpctest::RawConnection>();
    } else if (const int fd = rpctest::connectToPath(path); fd >= 0) {
        connection = rpctest::RawConnection::adopt(fd);
    }
    if (!connection || !connection->connected())
        return "";
    const rpctest::Bytes call =
        rpctest::Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("allTimeReferences").stop();
    if (!connection->send(call.data)) {
        *closed = true; // before the call was sent
        return "";
    }
    connection->shutdownWrite();
    return connection->receiveUntilClosed(closed);
}

int linesWith(const std::string& text)
{
    int count = 0;
    for (const std::string& line : logTexts())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

const char kNoEntrance[] = "RPC service has no private entrance: ";

#define REQUIRE_OTHER_USER(seen) ZUTEST_REQUIRE((seen).rfind("setuid failed", 0) != 0, seen)

} // namespace

// While the service runs: the entrance is root's socket file with mode 0600;
// root's calls go through it; another user's connect is refused there
// (EACCES) and his calls are served on the abstract name as before.
TEST(DaemonEntrance, RootsCallsGoThroughItAndAnotherUsersOnTheAbstractName)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    rpctest::ForkedPeer other(rpctest::kOtherUid, [path] {
        return std::to_string(connectError(path)) + " " + kronAttr("allTimeReferences");
    });
    useSettings("silent_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
    const struct stat info = statOf(path);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ(0, linesWith(kNoEntrance));

    other.go();
    const std::string seen = other.result();
    REQUIRE_OTHER_USER(seen);
    EXPECT_EQ(std::to_string(EACCES) + " {\"allTimeReferences\":[\"quiet\"]}", seen);

    // A read of the silent reference's metadata waits in the service (about
    // 5 s), long enough to see the connection the service accepted for it.
    ASSERT_TRUE(zutest::waitUntil([&path] { return socketsAt(path) == 1; })) << "the listening socket only";
    std::thread call([] {
        zuerr::ScopedStatus status;
        char* text = nullptr;
        zukronrpcc_getTrMetadataJson(
            "quiet",
            [](void* old, size_t size) -> void* {
                return size == 0 ? (std::free(old), nullptr) : std::realloc(old, size);
            },
            &text, status);
        std::free(text);
    });
    EXPECT_TRUE(zutest::waitUntil([&path] { return socketsAt(path) == 2; }))
        << "root's call did not come through the entrance";
    call.join();
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}

// A service that was killed leaves its entrance behind; the next start
// replaces it and serves there.
TEST(DaemonEntrance, AStaleEntranceIsReplacedAtTheNextStart)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    useSettings("one_reference.json");
    {
        Daemon killed;
        ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
        killed.signal(SIGKILL);
        EXPECT_EQ(SIGKILL, killed.wait().signal);
    }
    ASSERT_TRUE(S_ISSOCK(statOf(path).st_mode));
    ASSERT_EQ(ECONNREFUSED, connectError(path));
    Daemon daemon;
    ASSERT_EQ(2, waitCount("Tempora daemon running.", 2)) << ::testing::PrintToString(logTexts());
    bool closed = false;
    EXPECT_THAT(rawCall(path, &closed), HasSubstr("{\"allTimeReferences\":[\"a\"]}"));
    EXPECT_EQ(0, linesWith(kNoEntrance));
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}

// What the service may not trust at the entrance's name or in its folder is
// left as it is, through the start and the end of the process; the service
// says why once and serves on the abstract name as before.
TEST(DaemonEntrance, WithoutAnEntranceItCanTrustTheServiceServesOnTheAbstractName)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    const std::string folder = path.substr(0, path.rfind('/'));
    struct Case {
        const char* what;
        std::function<void()> put;
        std::function<void()> expectKept;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a file", [&path] { writeFile(path, "keep"); },
         [&path] {
             EXPECT_TRUE(isRegularFile(path));
             EXPECT_EQ("keep", readFile(path));
         },
         path + " is not a socket; it is left as it is"},
        {"a folder", [&path] { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); },
         [&path] { EXPECT_TRUE(S_ISDIR(statOf(path).st_mode)); },
         path + " is not a socket; it is left as it is"},
        {"a link", [&path] { ASSERT_EQ(0, ::symlink("/tmp/elsewhere", path.c_str())); },
         [&path] { EXPECT_TRUE(S_ISLNK(statOf(path).st_mode)); },
         path + " is not a socket; it is left as it is"},
        {"a folder that others can write", [&folder] { ASSERT_EQ(0, ::chmod(folder.c_str(), 0777)); },
         [&path] { EXPECT_EQ(0u, statOf(path).st_mode); },
         "the folder " + folder + " can be written by others than its owner (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useSettings("one_reference.json");
        ::chmod(folder.c_str(), 0755);
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
        c.put();
        const std::string line = std::string(kNoEntrance) + c.why + ". It serves on the abstract name only.";
        const int before = linesWith(kNoEntrance);
        const int beforeLine = linesWith(line);
        Daemon daemon;
        ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
        EXPECT_EQ("{\"allTimeReferences\":[\"a\"]}", kronAttr("allTimeReferences"));
        EXPECT_EQ(before + 1, linesWith(kNoEntrance));
        EXPECT_EQ(beforeLine + 1, linesWith(line));
        c.expectKept();
        daemon.signal(SIGTERM);
        EXPECT_EQ(SIGTERM, daemon.wait().signal);
        c.expectKept();
    }
    ::chmod(folder.c_str(), 0755);
}

// While the service is down both names stay the service's and every
// connection on either is closed unread; the next start serves both again.
TEST(DaemonEntrance, ABringDownKeepsBothNamesAndClosesTheirConnectionsUnread)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    useSettings("one_reference.json", "one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
    const ino_t made = statOf(path).st_ino;
    {
        zuerr::ScopedStatus status;
        ASSERT_EQ(0, zukronapi_bringDownService(nullptr, status)) << details(*status);
    }
    EXPECT_EQ(made, statOf(path).st_ino);
    for (bool viaEntrance : {true, false}) {
        SCOPED_TRACE(viaEntrance ? "entrance" : "abstract name");
        bool closed = false;
        const std::string answer = rawCall(viaEntrance ? path : "", &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ("", answer);
    }
    {
        zuerr::ScopedStatus status;
        ASSERT_EQ(0, zukronapi_bringUpService(nullptr, status)) << details(*status);
    }
    EXPECT_EQ(made, statOf(path).st_ino);
    for (bool viaEntrance : {true, false}) {
        SCOPED_TRACE(viaEntrance ? "entrance" : "abstract name");
        bool closed = false;
        EXPECT_THAT(rawCall(viaEntrance ? path : "", &closed), HasSubstr("{\"allTimeReferences\":[\"a\"]}"));
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}

// However the process ends (short of being killed), the entrance goes with it.
TEST(DaemonEntrance, TheProcessEndRemovesTheEntrance)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    struct Case {
        const char* what;
        const char* settings;
        int signal; // 0: the process exits with status 1 (a failed start)
    };
    for (const Case& c :
         {Case{"SIGTERM", "one_reference.json", SIGTERM}, Case{"SIGINT", "one_reference.json", SIGINT},
          Case{"a failed start", "invalid.json", 0}}) {
        SCOPED_TRACE(c.what);
        useSettings(c.settings);
        Daemon daemon;
        if (c.signal != 0) {
            ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
            ASSERT_TRUE(S_ISSOCK(statOf(path).st_mode));
            daemon.signal(c.signal);
        }
        const Ending ending = daemon.wait();
        EXPECT_EQ(c.signal, ending.signal);
        EXPECT_EQ(c.signal != 0 ? -1 : 1, ending.exitCode);
        EXPECT_EQ(0u, statOf(path).st_mode) << "left behind";
    }
}

// A SIGTERM between the taking of the names and the installation of the
// handlers (the start is held there at a gate, a FIFO) waits until the
// handlers are in place: then the start ends as a stop does, by the signal,
// and the entrance goes with the process. By the default action the process
// would end at once and leave the entrance's file behind.
TEST(DaemonEntrance, ASigtermBeforeTheHandlersAreInPlaceEndsTheStartAsAStop)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string path = entrance();
    useSettings("one_reference.json");
    const std::string gate = "/tmp/zufixtures/handlers_gate";
    ::unlink(gate.c_str());
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    std::vector<std::string> environment = preloading(ZUTEST_SIGACTION_GATE);
    environment.push_back("ZUTEST_SIGACTION_GATE=" + gate);
    Daemon daemon({}, "", "", environment);
    // The writer's end opens only while the daemon waits at the gate.
    zuapal::FileDescriptor writer;
    ASSERT_TRUE(zutest::waitUntil([&] {
        writer.reset(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
    })) << ::testing::PrintToString(logTexts());
    ASSERT_TRUE(S_ISSOCK(statOf(path).st_mode)) << "the names are not taken before the handlers";
    daemon.signal(SIGTERM);
    EXPECT_TRUE(signalPending(daemon.pid(), SIGTERM)) << "the signal did not wait";
    writer.reset();

    const Ending ending = daemon.wait();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(SIGTERM, ending.signal);
    EXPECT_EQ(0u, statOf(path).st_mode) << "left behind";
    EXPECT_EQ(missingInOrderNow(
                  {"Tempora daemon running.", "Tempora daemon stopping...", "Tempora daemon cleaning up."},
                  kDaemonInfo),
              "");
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}
