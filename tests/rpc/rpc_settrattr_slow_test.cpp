// An attribute change that restarts an instance which never reports metadata:
// the server waits its whole readiness budget (1000 sleeps of 5 ms) with the
// handler lock held, then answers success. Meanwhile another change waits for
// the lock, and reads are served.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "rpcsocket.h"
#include "settrattr_fixture.h"

using settrattr::SetTrAttrTest;
using settrattr::Status;

namespace {

TEST_F(SetTrAttrTest, AnInstanceThatNeverBecomesReadyIsWaitedForThenSucceeds) {
    std::atomic<bool> changeDone{false};
    std::atomic<bool> persistDone{false};
    Status status;
    int64_t start = zukronrpc::monotonicNanos();
    std::thread change([&] {
        // A protocol setting: the instance is restarted and its metadata cleared.
        zukronrpcc_setTrAttr("b", "quiet", "false", status.get());
        changeDone = true;
    });
    zukronrpc::sleepNanos(1000000000);
    // Another client's change waits for the handler lock...
    std::thread persist([&persistDone] {
        KronRpcThriftClient client(zukronrpc::socketPath());
        client.openConnection();
        client.persistConfig();
        client.closeConnection();
        persistDone = true;
    });
    // ...while a read is answered at once.
    {
        KronRpcThriftClient client(zukronrpc::socketPath());
        client.openConnection();
        std::string answer;
        client.getKronAttrJson(answer, "selectedTrId");
        client.closeConnection();
        EXPECT_EQ(R"({"selectedTrId":"a"})", answer);
    }
    EXPECT_FALSE(changeDone);
    zukronrpc::sleepNanos(1000000000);
    EXPECT_FALSE(persistDone);
    change.join();
    int64_t elapsed = zukronrpc::monotonicNanos() - start;
    persist.join();
    EXPECT_EQ(0, status.s.code) << status.json();
    // At least the 1000 sleeps of 5 ms (a lower bound, not a speed goal).
    EXPECT_GE(elapsed, 5000000000);
    EXPECT_TRUE(persistDone);
}

} // namespace
