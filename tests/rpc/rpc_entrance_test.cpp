// The service's private entrance: a socket file that only root and the
// service's own user can connect to, made only in a folder nobody else can
// write, never over something that is not a stale socket; served like the
// abstract name, and preferred by the client, which goes to the abstract
// name whenever the entrance is not the service's.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thrift/transport/TBufferTransports.h>

#include "GuardedProcessor.h"
#include "KronRpcThriftClient.h"
#include "Listener.h"
#include "PrivateEntrance.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"
#include "zutest/wait.h"

using rpctest::connectError;
using rpctest::statOf;
using ::testing::HasSubstr;

namespace {

// The mode of each socket file of this program right after its bind(),
// before anything else could change it.
std::vector<mode_t> g_modesAtBind;

} // namespace

// In front of the C library's.
extern "C" int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    using Bind = int (*)(int, const struct sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    const int result = real(fd, address, length);
    const auto* unix = reinterpret_cast<const sockaddr_un*>(address);
    struct stat info {};
    if (result == 0 && unix->sun_family == AF_UNIX && unix->sun_path[0] != '\0' &&
        lstat(unix->sun_path, &info) == 0) {
        g_modesAtBind.push_back(info.st_mode & 07777);
    }
    return result;
}

namespace {

// A folder of its own in the private /tmp, made afresh (root's, 0755).
const std::string kFolder = "/tmp/zuentrance";
const std::string kPath = zukronrpc::entrancePath(kFolder);

void freshFolder(mode_t mode = 0755)
{
    ASSERT_EQ(0, std::system(("rm -rf " + kFolder).c_str()));
    ASSERT_EQ(0, mkdir(kFolder.c_str(), 0700));
    ASSERT_EQ(0, chmod(kFolder.c_str(), mode));
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A socket at path that nothing listens on any more, as a killed service
// leaves its entrance.
void staleSocketAt(const std::string& path)
{
    const zuapal::FileDescriptor listening(zukronrpc::listeningSocket(path));
}

// Counts the connections it hands out.
template <class Base>
class Counting : public Base {
public:
    using Base::Base;
    int acceptOne() override
    {
        const int fd = Base::acceptOne();
        taken += fd >= 0 ? 1 : 0;
        return fd;
    }
    std::atomic<int> taken{0};
};

// A stub server on the abstract name and, when given, the entrance.
std::unique_ptr<RpcServerThread> serve(const std::shared_ptr<rpctest::StubHandler>& handler,
                                       std::shared_ptr<zukronrpc::Listener> listener,
                                       std::shared_ptr<zukronrpc::Listener> entrance, std::string& failure)
{
    auto server = std::make_unique<RpcServerThread>(
        std::make_shared<zukronrpc::GuardedProcessor>(handler), std::move(listener),
        std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        zukronrpc::makeProtocolFactory(), std::move(entrance));
    if (!server->start(failure)) {
        server.reset();
    }
    return server;
}

// One getKronAttrJson through the client with the entrance path given.
std::string callThrough(const std::string& entrance)
{
    KronRpcThriftClient client(zukronrpc::socketPath(), entrance);
    client.openConnection();
    std::string answer;
    client.getKronAttrJson(answer, "selectedTrId");
    client.closeConnection();
    return answer;
}

// The stub's answer to that call.
const std::string kAnswer = "{\"selectedTrId\":null}";

TEST(PrivateEntrance, ItsFileIsTheServiceUsersWithModeSixHundredWhateverTheUmask)
{
    ZUTEST_REQUIRE_ISOLATION();
    for (mode_t umaskValue : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(umaskValue);
        freshFolder();
        const mode_t before = umask(umaskValue);
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        g_modesAtBind.clear();
        const bool made = entrance.open(why);
        umask(before);
        ASSERT_TRUE(made) << why;
        // Not even for the moment between the bind and a change of mode.
        ASSERT_EQ(1u, g_modesAtBind.size());
        EXPECT_EQ(0u, g_modesAtBind[0] & ~0600u) << std::oct << g_modesAtBind[0];
        const struct stat info = statOf(kPath);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_EQ(geteuid(), info.st_uid);
        EXPECT_EQ(0, connectError(kPath));
    }
}

// Not even for a moment may another user connect: the mode is the socket's
// before it is bound, so the kernel refuses him in connect() (EACCES).
TEST(PrivateEntrance, AnotherUserCannotConnectToIt)
{
    ZUTEST_REQUIRE_ISOLATION();
    rpctest::ForkedPeer other(rpctest::kOtherUid, [] { return std::to_string(connectError(kPath)); });
    freshFolder();
    zukronrpc::PrivateEntrance entrance(kFolder);
    std::string why;
    ASSERT_TRUE(entrance.open(why)) << why;
    other.go();
    const std::string seen = other.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_EQ(std::to_string(EACCES), seen);
    EXPECT_EQ(0, connectError(kPath)) << "root";
}

// A socket left by a killed service is replaced; everything else at the name
// is left exactly as it is, links not followed, and there is no entrance.
TEST(PrivateEntrance, OnlyAStaleSocketAtItsNameIsReplaced)
{
    ZUTEST_REQUIRE_ISOLATION();
    const std::string elsewhere = "/tmp/zuentrance-target";
    struct Case {
        const char* what;
        std::function<void()> put;        // at kPath
        std::function<void()> expectKept; // what was put is still there, as it was
        const char* why;                  // "" when the entrance is made
    };
    std::unique_ptr<zukronrpc::Listener> live;
    const std::vector<Case> cases = {
        {"nothing", [] {}, [] {}, ""},
        {"a stale socket", [] { staleSocketAt(kPath); }, [] {}, ""},
        {"a socket something listens on",
         [&live] {
             live = std::make_unique<zukronrpc::Listener>(kPath);
             live->listen();
         },
         [] { EXPECT_EQ(0, connectError(kPath)); }, "something listens on "},
        {"a file", [] { std::ofstream(kPath) << "keep"; },
         [] {
             EXPECT_TRUE(S_ISREG(statOf(kPath).st_mode));
             EXPECT_EQ("keep", readText(kPath));
         },
         " is not a socket; it is left as it is"},
        {"a folder", [] { ASSERT_EQ(0, mkdir(kPath.c_str(), 0755)); },
         [] { EXPECT_TRUE(S_ISDIR(statOf(kPath).st_mode)); }, " is not a socket; it is left as it is"},
        {"a link to a stale socket",
         [&elsewhere] {
             unlink(elsewhere.c_str());
             staleSocketAt(elsewhere);
             ASSERT_EQ(0, symlink(elsewhere.c_str(), kPath.c_str()));
         },
         [&elsewhere] {
             EXPECT_TRUE(S_ISLNK(statOf(kPath).st_mode));
             EXPECT_TRUE(S_ISSOCK(statOf(elsewhere).st_mode)) << "the link's target was removed";
         },
         " is not a socket; it is left as it is"},
        {"a dangling link", [] { ASSERT_EQ(0, symlink("/tmp/nowhere", kPath.c_str())); },
         [] { EXPECT_TRUE(S_ISLNK(statOf(kPath).st_mode)); }, " is not a socket; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshFolder();
        c.put();
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        const bool made = entrance.open(why);
        if (*c.why == '\0') {
            EXPECT_TRUE(made) << why;
            EXPECT_TRUE(S_ISSOCK(statOf(kPath).st_mode));
            EXPECT_EQ(0, connectError(kPath));
        } else {
            EXPECT_FALSE(made);
            EXPECT_LT(entrance.fd(), 0);
            EXPECT_THAT(why, HasSubstr(c.why));
            c.expectKept();
        }
        live.reset();
    }
}

// Whoever else could write the folder could replace the entrance, or put
// something at its name while a stale one is replaced.
TEST(PrivateEntrance, ItsFolderMustBeWritableByItsOwnerOnly)
{
    ZUTEST_REQUIRE_ISOLATION();
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why; // "" when the entrance is made
    };
    const std::vector<Case> cases = {
        {"no folder", [] { ASSERT_EQ(0, std::system(("rm -rf " + kFolder).c_str())); }, "cannot be opened"},
        {"a file for a folder",
         [] {
             ASSERT_EQ(0, std::system(("rm -rf " + kFolder).c_str()));
             std::ofstream(kFolder) << "x";
         },
         "cannot be opened"},
        {"writable by everyone", [] { freshFolder(0777); },
         "can be written by others than its owner (mode 0777)"},
        {"writable by everyone, sticky", [] { freshFolder(01777); }, "can be written by others"},
        {"writable by its group", [] { freshFolder(0775); }, "can be written by others"},
        {"another user's",
         [] {
             freshFolder(0755);
             ASSERT_EQ(0, chown(kFolder.c_str(), rpctest::kOtherUid, rpctest::kOtherUid));
         },
         "belongs to uid 65534, neither root nor the service's user"},
        {"root's, 0700", [] { freshFolder(0700); }, ""},
        {"root's, 0755", [] { freshFolder(0755); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        const bool made = entrance.open(why);
        EXPECT_EQ(*c.why == '\0', made) << why;
        EXPECT_THAT(why, HasSubstr(c.why));
        if (!made) {
            EXPECT_EQ(0u, statOf(kPath).st_mode) << "something was made at the name";
        }
        unlink(kFolder.c_str());
    }
}

TEST(PrivateEntrance, OnlyItsOwnFileIsRemoved)
{
    ZUTEST_REQUIRE_ISOLATION();
    freshFolder();
    {
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        ASSERT_TRUE(entrance.open(why)) << why;
        entrance.remove();
        EXPECT_EQ(0u, statOf(kPath).st_mode) << "removed on request";
        EXPECT_EQ(ENOENT, connectError(kPath));
    }
    {
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        ASSERT_TRUE(entrance.open(why)) << why;
    }
    EXPECT_EQ(0u, statOf(kPath).st_mode) << "removed when the object ends";
    {
        zukronrpc::PrivateEntrance entrance(kFolder);
        std::string why;
        ASSERT_TRUE(entrance.open(why)) << why;
        // Someone who may write the folder put another file there since.
        ASSERT_EQ(0, unlink(kPath.c_str()));
        std::ofstream(kPath) << "not yours";
        entrance.remove();
    }
    EXPECT_EQ("not yours", readText(kPath));
}

// Root's call goes through the entrance; another user's, refused there, is
// served on the abstract name; both as before on the wire. The peer's
// credentials are read on the entrance as on the abstract name: root's change
// is served there (an unknown peer's would be refused).
TEST(PrivateEntrance, RootIsServedThroughItAndAnotherUserOnTheAbstractName)
{
    ZUTEST_REQUIRE_ISOLATION();
    rpctest::ForkedPeer other(rpctest::kOtherUid, [] { return callThrough(kPath); });
    freshFolder();
    auto abstractName = std::make_shared<Counting<zukronrpc::Listener>>(zukronrpc::socketPath());
    auto entrance = std::make_shared<Counting<zukronrpc::PrivateEntrance>>(kFolder);
    std::string failure;
    ASSERT_TRUE(entrance->open(failure)) << failure;
    auto handler = std::make_shared<rpctest::StubHandler>();
    auto server = serve(handler, abstractName, entrance, failure);
    ASSERT_TRUE(server) << failure;

    EXPECT_EQ(kAnswer, callThrough(kPath));
    EXPECT_EQ(1, entrance->taken);
    EXPECT_EQ(0, abstractName->taken);
    {
        KronRpcThriftClient client(zukronrpc::socketPath(), kPath);
        client.openConnection();
        client.setTrAttr("gps", "priority", "1");
        client.closeConnection();
    }
    EXPECT_EQ(2, entrance->taken);
    EXPECT_THAT(handler->calls(), ::testing::Contains("setTrAttr(gps,priority,1)"));

    other.go();
    const std::string seen = other.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_EQ(kAnswer, seen);
    EXPECT_EQ(2, entrance->taken);
    EXPECT_EQ(1, abstractName->taken);
}

// Whatever stands at the entrance's path that is not the service's entrance,
// the client connects to the abstract name instead, silently.
TEST(PrivateEntrance, TheClientGoesToTheAbstractNameWhenTheEntranceIsNotTheService)
{
    ZUTEST_REQUIRE_ISOLATION();
    // Another user's socket at the name, in a folder he may write.
    int release[2];
    ASSERT_EQ(0, pipe(release));
    zuapal::FileDescriptor releaseRead(release[0]);
    zuapal::FileDescriptor releaseWrite(release[1]);
    const std::string open = "/tmp/zuentrance-open";
    rpctest::ForkedPeer impostor(rpctest::kOtherUid, [&] {
        // Takes each connection and closes it unread: a client that talked
        // to him would see its call fail.
        zukronrpc::Listener held(zukronrpc::entrancePath(open));
        held.listen();
        for (;;) {
            pollfd ready[2] = {{held.fd(), POLLIN, 0}, {releaseRead.get(), POLLIN, 0}};
            if (poll(ready, 2, -1) < 0 && errno != EINTR) {
                return "poll failed";
            }
            if (ready[1].revents != 0) {
                return "held";
            }
            for (int fd; (fd = held.acceptOne()) >= 0;) {
                close(fd);
            }
        }
    });
    ASSERT_EQ(0, mkdir(open.c_str(), 0777));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    auto handler = std::make_shared<rpctest::StubHandler>();
    std::string failure;
    auto server = serve(handler, makeServiceListener(), nullptr, failure);
    ASSERT_TRUE(server) << failure;
    impostor.go();
    ASSERT_TRUE(zutest::waitUntil([&] { return connectError(zukronrpc::entrancePath(open)) == 0; }));

    struct Case {
        const char* what;
        std::string path;
        std::function<void()> put;
    };
    const std::vector<Case> cases = {
        {"nothing there", kPath, [] { freshFolder(); }},
        {"a stale socket", kPath,
         [] {
             freshFolder();
             staleSocketAt(kPath);
         }},
        {"a file", kPath,
         [] {
             freshFolder();
             std::ofstream(kPath) << "x";
         }},
        {"a file for its folder", kPath + "/zukronrpc",
         [] {
             freshFolder();
             std::ofstream(kPath) << "x";
         }},
        {"another user's socket", zukronrpc::entrancePath(open), [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.put();
        rpctest::CapturedStandardError error;
        std::string answer;
        EXPECT_NO_THROW(answer = callThrough(c.path));
        EXPECT_EQ(kAnswer, answer);
        EXPECT_EQ("", error.text());
    }
    ASSERT_EQ(1, write(releaseWrite.get(), "x", 1));
    EXPECT_EQ("held", impostor.result());
}

// The library's server without the run-state folder: the abstract name only,
// and one line in the log saying why.
TEST(ServiceEntrance, WithoutTheRunStateFolderTheServiceHasTheAbstractNameOnly)
{
    ZUTEST_REQUIRE_ISOLATION();
    zutest::SyslogSink sink;
    rpctest::Status status;
    zukronrpcs_listen(status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_TRUE(rpctest::RawConnection().connected());
    int lines = 0;
    for (const std::string& line : sink.linesAfterSync()) {
        if (line.find("RPC service has no private entrance: the folder ") != std::string::npos) {
            ++lines;
            EXPECT_THAT(line,
                        HasSubstr(" cannot be opened: No such file or directory. It serves on the abstract "
                                  "name only."));
        }
    }
    EXPECT_EQ(1, lines);
    zukronrpcs_removeEntrance(); // nothing to remove
}

} // namespace
