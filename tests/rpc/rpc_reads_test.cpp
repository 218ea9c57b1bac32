// Reads over RPC take no lock of the server's: any local user may call them,
// and one that waits inside the engine (for an instance's metadata, for a
// first measurement) must not hold root's calls behind it. They are safe under
// the engine's own locks, beside each other, beside the plug-ins' callbacks
// and beside the changing methods (run under ThreadSanitizer).
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcThriftClient.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "settrattr_fixture.h"
#include "zutest/wait.h"

using rpctest::Bytes;
using rpctest::connectAs;
using rpctest::ForeignConnections;
using settrattr::SetTrAttrTest;
using settrattr::Status;

namespace {

constexpr uint8_t CALL = 1, T_STRING = 11;

using ReadsTest = SetTrAttrTest;

TEST_F(ReadsTest, ReadsOfAnotherUserWaitingForMetadataDoNotHoldRootsCalls)
{
    // The server's threads for the attackers' connections are the only ones
    // to start from here on.
    const std::vector<pid_t> before = zutest::threads();
    ForeignConnections attackers = connectAs(rpctest::kOtherUid, 3);
    ZUTEST_REQUIRE(attackers.failure.empty(), attackers.failure);
    // Instance "b" never reports metadata: each of these reads waits for it
    // inside the engine, for its whole budget.
    const Bytes read = Bytes().header(CALL, "getTrMetadataJson").field(T_STRING, 1).str("b").stop();
    for (auto& attacker : attackers.connections) {
        ASSERT_TRUE(attacker->send(read.data));
        ASSERT_TRUE(attacker->waitUntilTaken());
    }
    std::vector<pid_t> serving;
    for (pid_t thread : zutest::threads()) {
        if (std::find(before.begin(), before.end(), thread) == before.end()) {
            serving.push_back(thread);
        }
    }
    ASSERT_EQ(3u, serving.size());
    // Every read is inside its wait: asleep between its looks at the metadata,
    // or (were reads to hold a lock) waiting for that lock behind another.
    EXPECT_TRUE(zutest::waitUntil([&] {
        return std::all_of(serving.begin(), serving.end(), [](pid_t thread) {
            const long call = zutest::sleepingIn(thread);
            return call == SYS_clock_nanosleep || call == SYS_futex;
        });
    }));
    KronRpcThriftClient client(zukronrpc::socketPath());
    client.openConnection();
    std::string answer;
    client.getKronAttrJson(answer, "selectedTrId");
    EXPECT_EQ(R"({"selectedTrId":"a"})", answer);
    client.closeConnection();
    client.openConnection();
    EXPECT_EQ(0, client.adjustTime(1000, 1000));
    client.closeConnection();
    // Root has been served while every attacker still waits for its answer.
    for (auto& attacker : attackers.connections) {
        EXPECT_FALSE(attacker->answered());
    }
}

// One read of every kind on a connection of its own; what failed, by kind.
std::string readOnce(int kind)
{
    KronRpcThriftClient client(zukronrpc::socketPath());
    std::string answer;
    try {
        client.openConnection();
        switch (kind) {
        case 0:
            client.getTrAttrJson(answer, "a", "ready");
            break;
        case 1:
            client.getTrMetadataJson(answer, "a");
            break;
        case 2:
            client.getKronMetadataJson(answer);
            break;
        default:
            client.getTrAttrJson(answer, "a", "priority");
            break;
        }
    } catch (const zukronrpc::thrift_zuerr& e) {
        // An instance that is being restarted may have no metadata yet.
        answer = "error " + std::to_string(e.code);
    } catch (const std::exception& e) {
        answer = std::string("failure ") + e.what();
    }
    client.closeConnection();
    return answer;
}

TEST_F(ReadsTest, ReadsRunBesideEachOtherBesideCallbacksAndBesideChanges)
{
    Status lookup;
    TRInstanceStruct* a = zukron_getTR(session_, "a", lookup.get());
    ASSERT_NE(nullptr, a);
    // A first measurement, so the offset is not waited for.
    Status first;
    zukron_adjustTime(a, 1000, 1000, first.get());

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> failures(4);
    for (int kind = 0; kind < 4; ++kind) {
        threads.emplace_back([kind, &done, &failures] {
            while (!done) {
                const std::string answer = readOnce(kind);
                if (answer.rfind("failure", 0) == 0) {
                    failures[size_t(kind)].push_back(answer);
                }
            }
        });
    }
    // The instance's own reports, as its plug-in's thread would make them.
    threads.emplace_back([a, &done] {
        for (uint64_t n = 2000; !done; n += 1000) {
            Status status;
            zukron_adjustTime(a, n, n, status.get());
            const std::string metadata = R"({"ready":true,"seq":)" + std::to_string(n) + "}";
            zukron_updateMetaData(a, metadata.c_str(), status.get());
        }
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Status status;
        // In place (priority), then a restart of the instance (protocol setting).
        zukronrpcc_setTrAttr("a", "priority", std::to_string(round + 1).c_str(), status.get());
        EXPECT_EQ(0, status.s.code) << status.json();
        zukronrpcc_setTrAttr("a", "quiet", round % 2 == 0 ? "true" : "false", status.get());
        EXPECT_EQ(0, status.s.code) << status.json();
        zukronrpcc_updateTrFromConfig("b", status.get());
        EXPECT_EQ(0, status.s.code) << status.json();
        EXPECT_EQ(0, zukronrpcc_adjustTime(5000, 5000, status.get()));
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& kind : failures) {
        EXPECT_THAT(kind, ::testing::IsEmpty());
    }
}

} // namespace
