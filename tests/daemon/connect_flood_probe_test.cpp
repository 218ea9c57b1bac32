// Root's getKronAttrJson round trip (connect, call, answer) on zukrond, alone
// and while processes of uid 65534 connect and close again as fast as they
// can. Every refused connection still waits in the listening socket's backlog
// before the single accepting thread takes it, so root's connection waits
// behind up to a backlog's worth of them. A probe that prints its figures,
// disabled in the suite (it measures time); seen on a 15-core machine with 4
// attacking processes: alone p50 0.15 ms, p99 0.6 ms; under the flood p50
// 157 ms, p99 448 ms.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"

using namespace daemontest;

namespace {

constexpr int kCalls = 200;
constexpr double kFailedCallMs = 100000;

// Sorted round trips in ms; a failed call counts as kFailedCallMs.
std::vector<double> rootSeries()
{
    const rpctest::Bytes call =
        rpctest::Bytes().header(1, "getKronAttrJson").field(11, 1).str("selectedTrId").stop();
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        rpctest::RawConnection connection;
        std::string answer;
        if (connection.connected() && connection.send(call.data))
            answer = connection.receive(20);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        times.push_back(answer.size() < 20 ? kFailedCallMs : ms);
    }
    std::sort(times.begin(), times.end());
    return times;
}

void print(const char* what, const std::vector<double>& t)
{
    std::printf("%-12s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, t[t.size() / 2],
                t[t.size() * 99 / 100], t.back());
}

[[noreturn]] void flood()
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(rpctest::kOtherUid, rpctest::kOtherUid, rpctest::kOtherUid) != 0 ||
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

} // namespace

TEST(ConnectFloodProbe, DISABLED_RootsRoundTripUnderAConnectFlood)
{
    ZUTEST_REQUIRE_ISOLATION();
    useSettings("one_reference.json");
    Daemon daemon;
    ASSERT_TRUE(waitRunning());
    print("alone", rootSeries());
    const int processes = std::getenv("FLOOD_PROCESSES") ? std::atoi(std::getenv("FLOOD_PROCESSES")) : 4;
    std::vector<pid_t> attackers;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            flood();
        attackers.push_back(pid);
    }
    // The backlog fills within moments of the flood's start.
    ::usleep(300000);
    print("under flood", rootSeries());
    for (pid_t pid : attackers)
        ::kill(pid, SIGKILL);
    for (pid_t pid : attackers)
        ::waitpid(pid, nullptr, 0);
    daemon.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, daemon.wait().signal);
}
