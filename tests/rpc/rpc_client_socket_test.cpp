// The client exports and the peer checks against a server on the real socket
// (the generated processor with the stub handler).
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "attack_support.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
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

TEST_F(ClientSocketTest, ACallReachesTheServerAndItsAnswerTheCaller)
{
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

TEST_F(ClientSocketTest, FailuresOfTheServerReachTheCallersStatus)
{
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

TEST_F(ClientSocketTest, WithNoServerTheRetryEndsInTheClientFailureCode)
{
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()), 300000000,
                                 100000000);
    Status status;
    std::string answer;
    session.getKronAttrJson("selectedTrId", answer, status.get());
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"line\":48"));
    EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"connect() failed: Connection refused\""));
}

TEST_F(ClientSocketTest, AServerThatStartsWithinTheBudgetIsReached)
{
    // The budget only bounds a retry that never succeeds: the server starts
    // once the session has found none and sleeps before its next attempt.
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()), 60000000000,
                                 100000000);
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

TEST_F(ClientSocketTest, ASocketHeldByAnotherUserIsRefused)
{
    // The impostor listens as nobody; this process (root) must not talk to it.
    rpctest::ForkedPeer impostor(rpctest::kOtherUid, [] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, "zukronrpc", 9);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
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

// Another user who holds the service's name (the daemon is down, or between
// the two halves of a restart) need not take any connection: he may fill his
// socket's backlog with connections of his own, and a connect to it then waits
// for room, for as long as he likes. Root's call must still end, refused like
// any other call to a socket that another user holds, not wait for him; also
// when signals keep interrupting the calling thread's connect (each time it
// starts over, within what is left of its time-out, not afresh).
void expectAnImpostorHoldsNoCall(bool interrupted)
{
    int listening[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(listening));
    ASSERT_EQ(0, ::pipe(release));
    const zuapal::FileDescriptor guards[] = {
        zuapal::FileDescriptor(listening[0]), zuapal::FileDescriptor(listening[1]),
        zuapal::FileDescriptor(release[0]), zuapal::FileDescriptor(release[1])};
    rpctest::ForkedPeer impostor(rpctest::kOtherUid, [&listening, &release] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = rpctest::serviceAddress();
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd, 0) != 0) {
            return std::string("bind failed");
        }
        // His own connections, until the backlog has no room left.
        int own = 0;
        for (; own < 64; ++own) {
            int self = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(self, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                break;
            }
        }
        if (write(listening[1], "l", 1) != 1) {
            return std::string("no word to the test");
        }
        char byte;
        if (read(release[0], &byte, 1) != 1) {
            return std::string("no release");
        }
        return "held with " + std::to_string(own) + " connections of his own";
    });
    impostor.go();
    char byte;
    ASSERT_EQ(1, ::read(listening[0], &byte, 1));
    // A handler that does nothing, so that a signal interrupts the connect.
    struct sigaction ignored {};
    ignored.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &ignored, &previous));
    std::atomic<bool> calling{false};
    pthread_t caller{};
    auto call = std::async(std::launch::async, [&calling, &caller] {
        caller = pthread_self();
        calling = true;
        Status status;
        zuapal::HeapText buffer;
        zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
        return status.s.code;
    });
    ASSERT_TRUE(zutest::waitUntil([&calling] { return calling.load(); }));
    // The guard is far beyond the client's retry budget; it only bounds a
    // call that would wait for the impostor. The signals come every 50 ms,
    // far more often than the connect's time-out.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < guard) {
        if (interrupted) {
            pthread_kill(caller, SIGUSR1);
        }
        ended = call.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    }
    ASSERT_EQ(1, ::write(release[1], "r", 1));
    const std::string seen = impostor.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, "a peer of another user: " << seen);
    EXPECT_TRUE(ended) << "root's call waited for another user's socket (" << seen << ")";
    EXPECT_EQ(-52024, call.get());
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ClientSocketTest, AnImpostorThatTakesNoConnectionDoesNotHoldTheCaller)
{
    expectAnImpostorHoldsNoCall(false);
}

TEST_F(ClientSocketTest, AnImpostorDoesNotHoldACallerWhoseConnectSignalsInterrupt)
{
    expectAnImpostorHoldsNoCall(true);
}

TEST_F(ClientSocketTest, AnotherUserIsServedTheReadsAndRefusedTheChanges)
{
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

// Calls of another user through the client session, each on a session of
// its own that counts its openings; a line per call: "<what>: code <code>,
// openings <n>".
struct OtherUsersCall {
    const char* what;
    std::function<void(KronRpcClientSession&, zuerr_Status*)> call;
    int32_t code; // the expected outcome, on the first opening
};

class CountingClient : public KronRpcThriftClient {
public:
    explicit CountingClient(int& opens) : KronRpcThriftClient(zukronrpc::socketPath()), opens_(opens) {}
    void openConnection() override
    {
        ++opens_;
        KronRpcThriftClient::openConnection();
    }

private:
    int& opens_;
};

void expectEachEndsOnItsFirstOpening(const std::vector<OtherUsersCall>& calls)
{
    rpctest::ForkedPeer peer(rpctest::kOtherUid, [&calls] {
        std::string report;
        for (const OtherUsersCall& c : calls) {
            int opens = 0;
            Status status;
            // A short budget: it only bounds the calls made again.
            KronRpcClientSession session(std::make_unique<CountingClient>(opens), 300000000, 10000000);
            c.call(session, status.get());
            report += std::string(c.what) + ": code " + std::to_string(status.s.code) + ", openings " +
                      std::to_string(opens) + "\n";
        }
        return report;
    });
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    peer.go();
    const std::string report = peer.result();
    ZUTEST_REQUIRE(report.rfind("setuid failed", 0) != 0, "a peer of another user: " << report);
    for (const OtherUsersCall& c : calls) {
        EXPECT_THAT(report,
                    HasSubstr(std::string(c.what) + ": code " + std::to_string(c.code) + ", openings 1\n"));
    }
}

// A change that another user may not make is refused as such, at once, also
// when each of its three strings is as long as he may send: the bound on a
// request's bytes must not turn the refusal into a closed connection. The
// longest arguments of an open method he may send are served.
TEST_F(ClientSocketTest, AnotherUsersLongestCallsGetTheirAnswer)
{
    const std::string longest(size_t(zukronrpc::kUnprivilegedStringLimit), 'x');
    expectEachEndsOnItsFirstOpening({
        {"a change with three strings at the user's limit",
         [&](KronRpcClientSession& s, zuerr_Status* st) { s.setTrAttr(longest, longest, longest, st); },
         -52050},
        {"a change with a value at the user's limit",
         [&](KronRpcClientSession& s, zuerr_Status* st) { s.setTrAttr("gps", "priority", longest, st); },
         -52050},
        {"a read with two strings at the user's limit",
         [&](KronRpcClientSession& s, zuerr_Status* st) {
             std::string answer;
             s.getTrAttrJson(longest, longest, answer, st);
         },
         0},
    });
}

// Another user's call with a string longer than the service reads of him
// (but within the general limit) would be closed by the service with the
// call unread, which the client could not tell from a service that is down:
// it would make the call again for its whole budget (about 5 s by default).
// It fails on its first opening, refused before it is sent.
TEST_F(ClientSocketTest, AnotherUsersStringBeyondHisLimitIsNotCalledAgainForTheWholeBudget)
{
    const std::string beyond(size_t(zukronrpc::kUnprivilegedStringLimit) + 1, 'x');
    expectEachEndsOnItsFirstOpening({
        {"a read with a string of one byte beyond the user's limit",
         [&](KronRpcClientSession& s, zuerr_Status* st) {
             std::string answer;
             s.getKronAttrJson(beyond, answer, st);
         },
         -52024},
        {"a change with a value of one byte beyond the user's limit",
         [&](KronRpcClientSession& s, zuerr_Status* st) { s.setTrAttr("gps", "priority", beyond, st); },
         -52024},
    });
}

// Outside a connection's thread no peer is known: whoever that is, the
// changing methods are refused, with details saying why and naming the method.
TEST_F(ClientSocketTest, AnUnidentifiedPeerIsRefusedTheChanges)
{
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
                                                  "read.\",\"method\":\"") +
                                      method + "\"}"));
    }
    EXPECT_EQ(std::string::npos, report.find("allowed"));
}

} // namespace
