// What the RPC tests of other users' attacks share: the users who take every
// place of the server's bound together, counting the system log's lines
// after the sink's barrier (so every line that was sent before the call is
// counted), and what another user is served of the service's methods.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Admission.h"
#include "rpc_test_support.h"
#include "zutest/isolation.h"

// A test that cannot become the other users (not root) fails under CI and
// is skipped elsewhere.
#define REQUIRE_OTHER_USER(peers) ZUTEST_REQUIRE((peers).failure.empty(), (peers).failure)

namespace rpctest {

// Users enough to take every place of the bound together, each his share.
constexpr size_t kUsersForAllPlaces =
    zukronrpc::kUnprivilegedConnectionLimit / zukronrpc::kPerUserConnectionLimit;
// The i-th of them: neither kOtherUid nor the uid below it, which the tests
// use for single users.
inline uid_t placeHolder(size_t i) { return kOtherUid - 2 - uid_t(i); }

// Every syslog line so far that contains the text.
inline int loggedLines(const std::string& text)
{
    int count = 0;
    for (const std::string& line : zutest::SyslogSink().linesAfterSync()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// The report of callEveryMethod by another user (kOtherUid): the reads are
// served, each change is refused with the details naming it and the peer.
inline void expectReadsServedAndChangesRefused(const std::string& report)
{
    using ::testing::HasSubstr;
    for (const char* read :
         {"getKronAttrJson", "getKronMetadataJson", "getTrAttrJson", "getTrMetadataJson"}) {
        EXPECT_THAT(report, HasSubstr(std::string(read) + ":ok\n"));
    }
    for (const char* change : {"setTrAttr", "updateTrFromConfig", "adjustTime", "persistConfig"}) {
        SCOPED_TRACE(change);
        std::string prefix =
            std::string(change) + ":-52050:{\"error_constant\":\"zukronrpcerr_permissionDenied\"";
        EXPECT_THAT(report, HasSubstr(prefix));
        EXPECT_THAT(report, HasSubstr(std::string("\"method\":\"") + change + "\",\"peer_uid\":65534"));
    }
}

} // namespace rpctest
