// The process's own client session with no daemon: its whole retry budget,
// about five seconds of attempts every 100 ms (on a clock of the test's own),
// then -52024 with the transport's text.
#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "rpc_test_support.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"
#include "zutest/thread_clock.h"

namespace {

TEST(ClientRetry, WithTheDaemonDownACallGivesUpAfterAboutFiveSeconds)
{
    rpctest::Status status;
    zuapal::HeapText buffer;
    std::vector<int64_t> sleeps;
    {
        // The retry's sleeps pass at once and move its clock on.
        const zutest::ThreadClock clock;
        zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
        sleeps = clock.sleeps();
    }
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_EQ(
        R"({"error_constant":"kRpcClientFailureCode","file":"zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp","line":48,"component":"zukron_rpc","std_exception_what":"connect() failed: Connection refused"})",
        status.json());
    EXPECT_EQ(nullptr, buffer.get());
    // An attempt every 100 ms while no more than the budget (a nanosecond
    // short of five seconds) has passed, then a last one at five seconds.
    EXPECT_EQ(std::vector<int64_t>(50, 100000000), sleeps);
}

} // namespace
