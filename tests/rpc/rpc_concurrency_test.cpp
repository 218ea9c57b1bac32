// Threads meeting in the RPC library: stopping the serving thread while a call
// is inside the handler, connections served side by side, and the client
// session's one-call-at-a-time lock.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/condition_waits.h"
#include "zutest/isolation.h"
#include "zutest/wait.h"

using rpctest::Bytes;
using rpctest::RawConnection;
using rpctest::Status;
using rpctest::StubServer;

namespace {

std::string callOnce(const std::string& attribute)
{
    KronRpcThriftClient client(zukronrpc::socketPath());
    client.openConnection();
    std::string answer;
    client.getKronAttrJson(answer, attribute);
    client.closeConnection();
    return answer;
}

class ConcurrencyTest : public ::testing::Test {};

TEST_F(ConcurrencyTest, StopWaitsForTheCallInsideTheHandler)
{
    StubServer server;
    ASSERT_TRUE(server.listening());
    server.handler().closeGate();
    std::string answer;
    std::thread caller([&answer] { answer = callOnce("hold"); });
    server.handler().waitForHeldCall();

    // The stop's own wait is the serving thread's for its connections to end:
    // the one wait for a condition, other than the held call's, from here on.
    const pid_t self = zutest::threadId();
    const zutest::ConditionWaits waits(zutest::untimedWaitsOtherThan({self, server.handler().heldThread()}));
    std::atomic<bool> stopped{false};
    std::atomic<pid_t> stopperId{0};
    std::thread stopper([&] {
        stopperId = zutest::threadId();
        server.stop();
        stopped = true;
    });
    // The stop ends, which it must not yet, or it waits: its thread for the
    // serving thread, and that for the connection.
    EXPECT_TRUE(zutest::waitUntil([&] {
        return stopped ||
               (!waits.picked().empty() && stopperId != 0 && zutest::sleepingIn(stopperId) == SYS_futex);
    }));
    EXPECT_FALSE(stopped);
    server.handler().openGate();
    caller.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(R"({"hold":null})", answer);
    // The name is gone with the listening socket.
    RawConnection after;
    EXPECT_FALSE(after.connected());
}

TEST_F(ConcurrencyTest, StopEndsIdleConnections)
{
    StubServer server;
    ASSERT_TRUE(server.listening());
    RawConnection idle;
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send(Bytes().header(1, "persistConfig").stop().data));
    EXPECT_EQ(26u, idle.receive(26).size());
    server.stop();
    bool closed = false;
    idle.receiveUntilClosed(&closed);
    EXPECT_TRUE(closed);
}

TEST_F(ConcurrencyTest, ConnectionsAreServedSideBySide)
{
    StubServer server;
    ASSERT_TRUE(server.listening());
    server.handler().closeGate();
    std::string held;
    std::thread first([&held] { held = callOnce("hold"); });
    server.handler().waitForHeldCall();
    // The stub takes no lock of its own: a second connection is answered while
    // the first waits inside the handler.
    EXPECT_EQ(R"({"selectedTrId":null})", callOnce("selectedTrId"));
    server.handler().openGate();
    first.join();
    EXPECT_EQ(R"({"hold":null})", held);
}

TEST_F(ConcurrencyTest, TheClientSessionRunsOneCallAtATime)
{
    StubServer server;
    ASSERT_TRUE(server.listening());
    server.handler().closeGate();
    std::thread first([] {
        Status status;
        zuapal::HeapText buffer;
        zukronrpcc_getKronAttrJson("hold", zuapal_reallocate, zuapal::slot(buffer), status.get());
    });
    server.handler().waitForHeldCall();
    std::atomic<bool> secondDone{false};
    std::atomic<pid_t> secondId{0};
    std::thread second([&secondDone, &secondId] {
        secondId = zutest::threadId();
        Status status;
        zuapal::HeapText buffer;
        zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
        secondDone = true;
    });
    // The second call ends, which it must not yet, or it waits for the lock.
    EXPECT_TRUE(zutest::waitUntil(
        [&] { return secondDone || (secondId != 0 && zutest::sleepingIn(secondId) == SYS_futex); }));
    EXPECT_FALSE(secondDone);
    EXPECT_EQ(1u, server.handler().calls().size());
    server.handler().openGate();
    first.join();
    second.join();
    EXPECT_EQ((std::vector<std::string>{"getKronAttrJson(hold)", "getKronAttrJson(selectedTrId)"}),
              server.handler().calls());
}

TEST_F(ConcurrencyTest, ManyClientsAtOnceAreAllAnswered)
{
    StubServer server;
    ASSERT_TRUE(server.listening());
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([i, &good] {
            for (int n = 0; n < 20; ++n) {
                std::string name = "c" + std::to_string(i) + "_" + std::to_string(n);
                if (callOnce(name) == "{\"" + name + "\":null}") {
                    ++good;
                }
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(16 * 20, good);
}

TEST_F(ConcurrencyTest, ASocketNameInUseFailsTheStartInsteadOfTheProcess)
{
    zuapal::FileDescriptor squatter(socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = rpctest::serviceAddress();
    ASSERT_EQ(0, bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    {
        StubServer server;
        EXPECT_FALSE(server.listening());
        EXPECT_THAT(server.failure(), ::testing::HasSubstr("Could not bind"));
    }
    squatter.reset();
    StubServer again;
    EXPECT_TRUE(again.listening()) << again.failure();
}

} // namespace
