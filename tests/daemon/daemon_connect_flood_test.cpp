// zukrond while processes of another user (uid 65534) connect and close again
// as fast as they can. Each of those connections waits in the listening
// socket's backlog before the service takes it, and root's connection waits
// behind them: the service must refuse them cheaply, at accept and without a
// thread, once the user opens them faster than its rate, and serve root and
// other users meanwhile. (How long root waits is measured by bench/rpc.)
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"

using namespace daemontest;

namespace {

constexpr int kFloodProcesses = 4;
constexpr uid_t kBystanderUid = 65533;

[[noreturn]] void flood()
{
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(rpctest::kOtherUid, rpctest::kOtherUid, rpctest::kOtherUid) != 0 ||
        ::setresuid(rpctest::kOtherUid, rpctest::kOtherUid, rpctest::kOtherUid) != 0)
        ::_exit(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, zukronrpc::kServiceName, sizeof(zukronrpc::kServiceName) - 1);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
    }
}

// The flooding processes, killed when this goes.
class Flood {
public:
    Flood()
    {
        for (int i = 0; i < kFloodProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0)
                flood();
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    size_t size() const { return pids_.size(); }
    // Each one still floods: none has ended (as one that cannot become the
    // other user does at once).
    bool running() const
    {
        for (pid_t pid : pids_)
            if (::waitpid(pid, nullptr, WNOHANG) != 0)
                return false;
        return true;
    }
    void stop()
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

} // namespace

TEST(DaemonConnectFlood, RootAndOtherUsersAreServedWhileAUserFloodsTheSocket)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    Flood flood;
    ASSERT_EQ(size_t(kFloodProcesses), flood.size());
    // The flood outruns the user's rate: its connections are refused at accept.
    EXPECT_TRUE(waitLog("RPC connection of uid 65534 refused: more than 64 new connections a second."));
    ZUTEST_REQUIRE(flood.running(), "the flooding processes could become uid 65534");
    // Root's calls through the client library are served meanwhile...
    for (int i = 0; i < 20; ++i)
        ASSERT_NE("", kronAttr("selectedTrId")) << "call " << i;
    // ...and so is another user's.
    rpctest::ForeignConnections other = rpctest::connectAs(kBystanderUid, 1);
    ZUTEST_REQUIRE(other.failure.empty(), other.failure);
    const rpctest::Bytes call =
        rpctest::Bytes().header(1, "getKronAttrJson").field(11, 1).str("selectedTrId").stop();
    ASSERT_TRUE(other.connections[0]->send(call.data));
    EXPECT_FALSE(other.connections[0]->receive(20).empty());
    EXPECT_TRUE(flood.running());
    flood.stop();
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
    // One line for the whole flood (the log is rate-limited), not one per
    // refused connection.
    EXPECT_LE(countLog("new connections a second"), 10);
}
