// The process's own client session with no daemon, and with the service down
// (its name held, every connection closed unread): its whole retry budget,
// about five seconds of attempts every 100 ms (on a clock of the test's own),
// then -52024 with the transport's text.
#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClosingAcceptor.h"
#include "KronRpcClientSession.h"
#include "Listener.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"
#include "zutest/thread_clock.h"

namespace {

// One query through the exports, on a clock of the calling thread's own: the
// retry's sleeps pass at once and move its clock on. What they asked for.
std::vector<int64_t> queryOnTheThreadClock(rpctest::Status& status)
{
    zuapal::HeapText buffer;
    const zutest::ThreadClock clock;
    zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
    EXPECT_EQ(nullptr, buffer.get());
    return clock.sleeps();
}

TEST(ClientRetry, WithTheDaemonDownACallGivesUpAfterAboutFiveSeconds)
{
    rpctest::Status status;
    const std::vector<int64_t> sleeps = queryOnTheThreadClock(status);
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_EQ(
        R"({"error_constant":"kRpcClientFailureCode","file":"zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp","line":48,"component":"zukron_rpc","std_exception_what":"connect() failed: Connection refused"})",
        status.json());
    // An attempt every 100 ms while no more than the budget (a nanosecond
    // short of five seconds) has passed, then a last one at five seconds.
    EXPECT_EQ(std::vector<int64_t>(50, 100000000), sleeps);
}

TEST(ClientRetry, WithTheServiceDownACallGivesUpAfterAboutFiveSeconds)
{
    auto listener = std::make_shared<zukronrpc::Listener>(zukronrpc::socketPath());
    listener->listen();
    const zukronrpc::ClosingAcceptor closer(listener);
    rpctest::Status status;
    const std::vector<int64_t> sleeps = queryOnTheThreadClock(status);
    EXPECT_EQ(-52024, status.s.code);
    // The last connection was closed before the call arrived or after: either
    // way it was not read.
    EXPECT_THAT(
        status.json(),
        ::testing::AnyOf(::testing::HasSubstr("\"std_exception_what\":\"No more data to read.\"}"),
                         ::testing::HasSubstr("\"std_exception_what\":\"write() send(): Broken pipe\"}")));
    // The same pace and budget as while nothing listens.
    EXPECT_EQ(std::vector<int64_t>(50, 100000000), sleeps);
}

} // namespace
