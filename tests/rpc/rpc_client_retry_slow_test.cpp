// The client's full retry budget with no daemon: about five seconds of
// attempts every 100 ms, then -52024 with the transport's text.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "rpc_test_support.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"

namespace {

void* plainRealloc(void* old, size_t size) { return std::realloc(old, size); }

TEST(ClientRetrySlow, WithTheDaemonDownACallGivesUpAfterAboutFiveSeconds) {
    ZUTEST_REQUIRE_ISOLATION();
    rpctest::Status status;
    char* buffer = nullptr;
    int64_t start = zukronrpc::monotonicNanos();
    zukronrpcc_getKronAttrJson("selectedTrId", plainRealloc, &buffer, status.get());
    int64_t elapsed = zukronrpc::monotonicNanos() - start;
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_EQ(
        R"({"error_constant":"kRpcClientFailureCode","file":"zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp","line":48,"component":"zukron_rpc","std_exception_what":"connect() failed: Connection refused"})",
        status.json());
    EXPECT_EQ(nullptr, buffer);
    // The budget is a lower bound of the wait (not a speed goal).
    EXPECT_GE(elapsed, 5000000000);
}

} // namespace
