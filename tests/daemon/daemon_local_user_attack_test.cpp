// Attacks of another local user (uid 65534) on the running service's RPC:
// requests queued on one connection must not hold a SIGTERM, and malformed
// messages must not write a line each to the service's standard error (the
// journal, under a service manager).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukronapi.h"

using namespace daemontest;

namespace {

constexpr uint8_t CALL = 1, T_STRING = 11;

rpctest::Bytes metadataCall(const std::string& trId)
{
    return rpctest::Bytes().header(CALL, "getTrMetadataJson").field(T_STRING, 1).str(trId).stop();
}

#define REQUIRE_OTHER_USER(peers) ZUTEST_REQUIRE((peers).failure.empty(), (peers).failure)

// Binds and listens on the service's full-length address into fd; false
// while the name is taken.
bool bindServiceName(zuapal::FileDescriptor& fd)
{
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = zukronrpc::socketPath();
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
           ::listen(fd.get(), 1) == 0;
}

bool readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

class DaemonLocalUserRestart : public RunningDaemon {};

} // namespace

// A restart that root asks for (a bring-up of the running service) stops the
// RPC server and starts it again. Another user who tries to bind the service's
// name all the while must not get it in between: he would hold the RPC of
// every user for as long as he likes, the restarted service could not listen
// (and would not try again), and root's own clients would connect to his
// socket.
TEST_F(DaemonLocalUserRestart, ARestartDoesNotGiveTheServiceNameToAnotherUser)
{
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    zuapal::FileDescriptor releaseRead(release[0]);
    zuapal::FileDescriptor releaseWrite(release[1]);
    rpctest::ForkedPeer squatter(rpctest::kOtherUid, [&releaseRead] {
        // Binds again and again until the name is his, then holds it until
        // the test lets go.
        for (unsigned long tries = 1; !readable(releaseRead.get()); ++tries) {
            zuapal::FileDescriptor held;
            if (!bindServiceName(held))
                continue;
            while (!readable(releaseRead.get())) {
                pollfd wait{releaseRead.get(), POLLIN, 0};
                ::poll(&wait, 1, 60000);
            }
            return "bound after " + std::to_string(tries) + " tries";
        }
        return std::string("never bound");
    });
    start("one_reference.json", "one_reference.json");
    squatter.go();
    zuerr::ScopedStatus status;
    zukronapi_bringUpService(nullptr, status);
    const std::string answer = kronAttr("allTimeReferences");
    ASSERT_EQ(::write(releaseWrite.get(), "x", 1), 1);
    const std::string seen = squatter.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_EQ("never bound", seen) << "uid 65534 took the service's name during root's restart";
    EXPECT_EQ(0, status.get()->code) << details(*status.get());
    EXPECT_EQ("{\"allTimeReferences\":[\"a\"]}", answer);
    // Once he has let go, the service answers again.
    EXPECT_EQ("{\"allTimeReferences\":[\"a\"]}", kronAttr("allTimeReferences"))
        << "the service's RPC stayed down after the other user let go of its name";
}

// Every read of the metadata of a reference that never reports waits 5 s
// inside the engine. A stop lets the call inside the handler end; what the
// connection had queued before the stop must not be served after it: twenty
// queued reads would hold SIGTERM for about 100 s.
TEST(DaemonLocalUserAttack, QueuedReadsDoNotHoldSigterm)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("silent_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    rpctest::ForeignConnections peers = rpctest::connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    // First as many calls as the service reads in one go (its connection
    // buffer is 512 bytes): once it has taken them, the first is being served
    // and the others wait in the service's buffer; then more, which wait in
    // the socket.
    rpctest::Bytes buffered;
    while (buffered.data.size() + metadataCall("quiet").data.size() <= 512)
        buffered.append(metadataCall("quiet"));
    ASSERT_TRUE(peers.connections[0]->send(buffered.data));
    ASSERT_TRUE(peers.connections[0]->waitUntilTaken());
    rpctest::Bytes queued;
    for (int i = 0; i < 8; ++i)
        queued.append(metadataCall("quiet"));
    ASSERT_TRUE(peers.connections[0]->send(queued.data));
    daemon.signal(SIGTERM);
    // A call that was inside the engine may take its 5 s; the guard allows
    // three times that.
    const Ending ending = daemon.wait(std::chrono::seconds(15));
    EXPECT_TRUE(ending.ended) << "SIGTERM still held by the queued reads after 15 s";
    peers.connections.clear();
    if (!ending.ended) {
        EXPECT_EQ(SIGTERM, daemon.wait(std::chrono::seconds(60)).signal);
    }
}

// The RPC library's connection loop would report every message it cannot
// process through Thrift's process-wide output, which the service leaves at
// its default: a line on standard error. Run in the foreground under a
// service manager, that is the journal; each of another user's malformed
// messages would write one line, without any limit. They go to the system
// log instead, rate-limited.
TEST(DaemonLocalUserAttack, MalformedMessagesDoNotWriteALineEach)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    // Spread over a few users, so that none of them opens connections faster
    // than the service takes from one user: every message is read.
    constexpr int kUsers = 4;
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        rpctest::ForeignConnections peers = rpctest::connectAs(rpctest::kOtherUid - uid_t(i % kUsers), 1);
        REQUIRE_OTHER_USER(peers);
        // A version word that no protocol has.
        ASSERT_TRUE(peers.connections[0]->send(rpctest::Bytes().i32(int32_t(0x80020001)).data));
        ASSERT_TRUE(peers.connections[0]->waitUntilClosedByServer());
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
    // Nothing of the library's on standard error: its lines start with "Thrift: ".
    const std::string err = daemon.err();
    int lines = 0;
    for (size_t at = err.find("Thrift"); at != std::string::npos; at = err.find("Thrift", at + 1))
        ++lines;
    EXPECT_EQ(lines, 0) << "standard error got " << lines << " lines for " << kMessages << " messages, e.g. "
                        << err.substr(0, err.find('\n'));
    // A line in the log, not one per message.
    const int logged = countLog("closed: a request that cannot be read: Bad version identifier.");
    EXPECT_GE(logged, 1);
    EXPECT_LT(logged, kMessages / 10);
}
