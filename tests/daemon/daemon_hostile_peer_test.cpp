// zukrond against local users: a SIGTERM ends the service while another user
// holds a connection whose answer it never reads, and the service starts with
// as many descriptors as it may have, not the usual soft limit.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "rpc_test_support.h"

using namespace daemontest;

namespace {

constexpr uint8_t CALL = 1;

// The soft and hard "Max open files" of a process, from /proc/<pid>/limits.
std::pair<std::string, std::string> descriptorLimits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {"", ""};
}

} // namespace

TEST(DaemonHostilePeer, SigtermEndsTheServiceWhileAPeerHoldsAnUnreadAnswer)
{
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    rpctest::ForeignConnections peers = rpctest::connectAs(rpctest::kOtherUid, 1);
    ZUTEST_REQUIRE(peers.failure.empty(), peers.failure);
    rpctest::RawConnection& attacker = *peers.connections[0];
    // An unknown method with a 16 MiB name, whose echoing answer is never read.
    attacker.send(rpctest::Bytes().header(CALL, std::string(16u << 20, 'm')).stop().data);
    ASSERT_TRUE(attacker.waitUntilTaken());
    daemon.signal(SIGTERM);
    // The service ends by the signal while the attacker still holds its socket.
    const Ending ending = daemon.wait();
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(SIGTERM, ending.signal);
    peers.connections.clear();
    if (!ending.ended) {
        EXPECT_EQ(SIGTERM, daemon.wait().signal);
    }
}

TEST(DaemonHostilePeer, TheSoftDescriptorLimitIsRaisedToTheHardOne)
{
    useSettings("one_reference.json");
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    ZUTEST_REQUIRE(saved.rlim_max > 256, "a hard descriptor limit above 256");
    // The daemon inherits a soft limit far below the hard one.
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    Daemon daemon;
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(waitRunning());
    const auto limits = descriptorLimits(daemon.pid());
    EXPECT_EQ(std::to_string(saved.rlim_max), limits.first);
    EXPECT_EQ(limits.second, limits.first);
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}
