// The client exports and the peer checks against a server on the real socket
// (the generated processor with the stub handler).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "attack_support.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"
#include "zutest/wait.h"

using rpctest::Status;
using rpctest::StubServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class ClientSocketTest : public ::testing::Test {};

TEST_F(ClientSocketTest, ACallReachesTheServerAndItsAnswerTheCaller) {
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    Status status;
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_STREQ(R"({"selectedTrId":null})", buffer.get());
    // The real session now exists and stays the library's.
    EXPECT_NE(nullptr, zukronrpcc_test_getMockSession());

    EXPECT_EQ(42, zukronrpcc_adjustTime(std::numeric_limits<int64_t>::min(), -1, status.get()));
    zukronrpcc_setTrAttr("gps", "priority", "2", status.get());
    zukronrpcc_updateTrFromConfig("gps", status.get());
    zukronrpcc_persistConfig(status.get());
    zukronrpcc_getTrMetadataJson("gps", zuapal_reallocate, zuapal::slot(buffer), status.get());
    EXPECT_STREQ(R"({"tr":"gps"})", buffer.get());
    zukronrpcc_getTrAttrJson("gps", "type", zuapal_reallocate, zuapal::slot(buffer), status.get());
    EXPECT_STREQ(R"({"type":"gps"})", buffer.get());
    zukronrpcc_getKronMetadataJson(zuapal_reallocate, zuapal::slot(buffer), status.get());
    EXPECT_STREQ(R"({"meta":true})", buffer.get());
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ((std::vector<std::string>{
                  "getKronAttrJson(selectedTrId)", "adjustTime(-9223372036854775808,-1)",
                  "setTrAttr(gps,priority,2)", "updateTrFromConfig(gps)", "persistConfig()",
                  "getTrMetadataJson(gps)", "getTrAttrJson(gps,type)", "getKronMetadataJson()"}),
              server.handler().calls());
}

TEST_F(ClientSocketTest, FailuresOfTheServerReachTheCallersStatus) {
    StubServer server;
    ASSERT_TRUE(server.listening());
    struct Case {
        const char* attribute;
        int32_t code;
        const char* details; // exact, or a prefix when ending in '*'
    };
    const Case cases[] = {
        {"fail-empty", -1074100990, ""},
        {"fail-json", -1074100990, R"({"error_constant":"stub","line":7})"},
        {"std-exception", -52024,
         R"({"error_constant":"kRpcClientFailureCode","file":"zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp","line":48,"component":"zukron_rpc","std_exception_what":"stub failure"})"},
        {"huge", -52024, "*\"std_exception_what\":\"TProtocolException: Exceeded size limit\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        Status status;
        char marker[] = "old";
        char* buffer = marker;
        zukronrpcc_getKronAttrJson(c.attribute, zuapal_reallocate, &buffer, status.get());
        EXPECT_EQ(c.code, status.s.code);
        std::string details = c.details;
        if (!details.empty() && details[0] == '*') {
            EXPECT_THAT(status.json(), ::testing::EndsWith(details.substr(1)));
        } else {
            EXPECT_EQ(details, status.json());
        }
        EXPECT_EQ(marker, buffer);
    }
    // An empty answer is handed over as the terminator alone.
    Status status;
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson("empty", zuapal_reallocate, zuapal::slot(buffer), status.get());
    EXPECT_EQ(0, status.s.code);
    EXPECT_STREQ("", buffer.get());
}

TEST_F(ClientSocketTest, WithNoServerTheRetryEndsInTheClientFailureCode) {
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()),
                                 300000000, 100000000);
    Status status;
    std::string answer;
    session.getKronAttrJson("selectedTrId", answer, status.get());
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"line\":48"));
    EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"connect() failed: Connection refused\""));
}

TEST_F(ClientSocketTest, AServerThatStartsWithinTheBudgetIsReached) {
    // The budget only bounds a retry that never succeeds: the server starts
    // once the session has found none and sleeps before its next attempt.
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()),
                                 60000000000, 100000000);
    Status status;
    std::string answer;
    std::atomic<pid_t> callerId{0};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        callerId = zutest::threadId();
        session.getKronAttrJson("selectedTrId", answer, status.get());
        done = true;
    });
    EXPECT_TRUE(zutest::waitUntil(
        [&] { return done || (callerId != 0 && zutest::sleepingIn(callerId) == SYS_clock_nanosleep); }));
    EXPECT_FALSE(done) << "the call ended before a server was there";
    StubServer server;
    EXPECT_TRUE(server.listening()) << server.failure();
    caller.join();
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(R"({"selectedTrId":null})", answer);
}

TEST_F(ClientSocketTest, ASocketHeldByAnotherUserIsRefused) {
    // The impostor listens as nobody; this process (root) must not talk to it.
    rpctest::ForkedPeer impostor(rpctest::kOtherUid, [] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, "zukronrpc", 9);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd, 4) != 0) {
            return std::string("bind failed");
        }
        int client = accept(fd, nullptr, nullptr);
        char buffer[256];
        ssize_t n = client >= 0 ? recv(client, buffer, sizeof(buffer), 0) : -1;
        return std::string("received ") + std::to_string(n);
    });
    impostor.go();
    // The retry covers the time until the impostor listens.
    Status status;
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
    std::string seen = impostor.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, "a peer of another user: " << seen);
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("is held by another user (uid 65534)"));
    EXPECT_EQ(nullptr, buffer.get());
    // Nothing was sent to it: it saw the connection end without a byte.
    EXPECT_EQ("received 0", seen);
}

TEST_F(ClientSocketTest, AnotherUserIsServedTheReadsAndRefusedTheChanges) {
    rpctest::ForkedPeer peer(rpctest::kOtherUid, rpctest::callEveryMethod);
    StubServer server;
    ASSERT_TRUE(server.listening());
    peer.go();
    std::string report = peer.result();
    ZUTEST_REQUIRE(report.rfind("setuid failed", 0) != 0, "a peer of another user: " << report);
    rpctest::expectReadsServedAndChangesRefused(report);
    // Only the reads reached the handler.
    EXPECT_EQ(4u, server.handler().calls().size());
}

// Outside a connection's thread no peer is known: whoever that is, the
// changing methods are refused, with details saying why and naming the method.
TEST_F(ClientSocketTest, AnUnidentifiedPeerIsRefusedTheChanges) {
    std::string report;
    std::thread outside([&report] {
        for (const char* method : {"setTrAttr", "updateTrFromConfig", "adjustTime", "persistConfig"}) {
            try {
                zukronrpc::requireChangeRight(method);
                report += std::string(method) + ":allowed\n";
            } catch (const zukronrpc::thrift_zuerr& e) {
                report += std::string(method) + ":" + std::to_string(e.code) + ":" + e.json + "\n";
            }
        }
    });
    outside.join();
    for (const char* method : {"setTrAttr", "updateTrFromConfig", "adjustTime", "persistConfig"}) {
        SCOPED_TRACE(method);
        EXPECT_THAT(report, HasSubstr(std::string(method) +
                                      ":-52050:{\"error_constant\":\"zukronrpcerr_permissionDenied\""));
        EXPECT_THAT(report, HasSubstr(std::string("\"message\":\"The caller's credentials could not be "
                                                  "read.\",\"method\":\"") + method + "\"}"));
    }
    EXPECT_EQ(std::string::npos, report.find("allowed"));
}

} // namespace
