// Attacks of other local users on the server that its bounds do not stop yet:
// requests a peer queued before a stop are still served after it, one user's
// connections lock every other unprivileged user out, and strings that a peer
// really sends pin memory up to the string limit on every connection. Each
// case runs as another uid, like the hostile-peer suite.
#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"

using rpctest::Bytes;
using rpctest::connectAs;
using rpctest::ForeignConnections;
using rpctest::RawConnection;
using rpctest::ServerProcess;
using rpctest::StubServer;

namespace {

constexpr uint8_t CALL = 1, T_STRING = 11;
constexpr int32_t kMiB = 1024 * 1024;
// A second unprivileged user beside the attacker (nobody).
constexpr uid_t kBystanderUid = 65533;

Bytes attrCall(const std::string& name) {
    return Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str(name).stop();
}

#define REQUIRE_OTHER_USER(peers) ZUTEST_REQUIRE((peers).failure.empty(), (peers).failure)

// Each connection makes a call and takes its answer: the server holds every
// one of them as a served connection.
void holdEveryPlace(ForeignConnections& peers) {
    for (auto& connection : peers.connections) {
        ASSERT_TRUE(connection->send(attrCall("busy").data));
        ASSERT_FALSE(connection->receive(1).empty());
    }
}

class PeerAttack : public ::testing::Test {
protected:
    void SetUp() override { ZUTEST_REQUIRE_ISOLATION(); }
};

// A peer queues many requests behind one that is inside the handler. The stop
// shuts the connection's reading side down, yet the requests already queued
// (in the connection's buffer and in the socket) are still read and served
// one after the other: with reads that wait seconds each inside the engine,
// the stop waits for all of them.
TEST_F(PeerAttack, AStopServesNoRequestQueuedBeforeIt) {
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    server.handler().closeGate();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    RawConnection& attacker = *peers.connections[0];
    Bytes queued = attrCall("hold");
    for (int i = 0; i < 200; ++i) {
        queued.append(attrCall("queued"));
    }
    ASSERT_TRUE(attacker.send(queued.data));
    server.handler().waitForHeldCall();
    auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
    // The stop has shut the server's reading side: the attacker's sends fail.
    bool shutDown = false;
    for (int i = 0; i < 20000 && !shutDown; ++i) {
        shutDown = ::send(attacker.fd(), "\x80", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
        if (!shutDown) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(shutDown);
    server.handler().openGate();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
    int served = 0;
    for (const std::string& call : server.handler().calls()) {
        served += call == "getKronAttrJson(queued)" ? 1 : 0;
    }
    EXPECT_EQ(0, served) << "requests queued before the stop were served after it";
}

// The connection bound counts the connections of all unprivileged users
// together: one user who keeps 32 connections busy (one request every few
// seconds keeps each below the idle deadline) shuts every other
// unprivileged user out of the read-only methods for as long as he likes.
TEST_F(PeerAttack, OneUsersConnectionsDoNotLockOutAnotherUser) {
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections attacker = connectAs(rpctest::kOtherUid, zukronrpc::kUnprivilegedConnectionLimit);
    REQUIRE_OTHER_USER(attacker);
    ASSERT_NO_FATAL_FAILURE(holdEveryPlace(attacker));
    ForeignConnections bystander = connectAs(kBystanderUid, 1);
    REQUIRE_OTHER_USER(bystander);
    RawConnection& other = *bystander.connections[0];
    ASSERT_TRUE(other.send(attrCall("mine").data));
    const std::string answer = other.receive(1);
    EXPECT_FALSE(answer.empty()) << "uid " << kBystanderUid << " was refused because uid "
                                 << rpctest::kOtherUid << " holds the bound";
}

// A peer that takes its answer slowly, a piece well within every send's
// time-out, still has to take the whole answer within the answer's deadline.
// The deadline is checked only between send() calls, and one blocking send()
// of a large answer waits afresh for every piece the kernel moves, so 16 MiB
// taken 64 KiB every 500 ms hold a connection thread for two minutes.
TEST_F(PeerAttack, AnAnswerReadSlowlyEndsAtItsDeadline) {
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    RawConnection& reader = *peers.connections[0];
    ASSERT_TRUE(reader.send(attrCall("huge").data));
    std::atomic<bool> closed{false};
    std::thread slow([&] {
        char piece[64 * 1024];
        for (int i = 0; i < 60 && !closed; ++i) {
            const ssize_t n = ::recv(reader.fd(), piece, sizeof piece, 0);
            if (n <= 0) {
                closed = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    slow.join();
    EXPECT_TRUE(closed) << "the slow reader still held its connection after 30 s (the whole answer takes 128 s at its pace)";
}

// A client that the bound refuses (the server closes its connection at once)
// fails its call; none of that may reach Thrift's process-wide output, which
// belongs to the application (by default its standard error). When the
// server's close comes before the client's send, Thrift's socket reports the
// broken pipe there: "TSocket::write_partial() send() ...: Broken pipe". Which
// comes first is a race, so the bystander calls a number of times.
TEST_F(PeerAttack, ARefusedClientWritesNothingToTheApplicationsOutput) {
    rpctest::ForkedPeer bystander(kBystanderUid, [] {
        rpctest::CapturedThriftOutput output;
        int32_t code = 0;
        for (int i = 0; i < 20; ++i) {
            rpctest::Status status;
            char* answer = nullptr;
            zukronrpcc_getKronAttrJson("selectedTrId", [](void* old, size_t size) -> void* {
                if (size == 0) {
                    std::free(old);
                    return nullptr;
                }
                return std::realloc(old, size);
            }, &answer, status.get());
            std::free(answer);
            code = status.s.code;
        }
        const auto lines = rpctest::CapturedThriftOutput::lines();
        return std::to_string(lines.size()) + (lines.empty() ? "" : " lines, e.g. " + lines[0]) +
               " / last code " + std::to_string(code);
    });
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections attacker = connectAs(rpctest::kOtherUid, zukronrpc::kUnprivilegedConnectionLimit);
    REQUIRE_OTHER_USER(attacker);
    ASSERT_NO_FATAL_FAILURE(holdEveryPlace(attacker));
    bystander.go();
    const std::string seen = bystander.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_EQ(0, std::atoi(seen.c_str())) << seen;
}

// The bound counts open connections: each one that ends gives its place back.
// One after the other, far more connections than the bound are all served
// (a count that is not given back would shut every other user out for good
// after the bound's number of connections).
TEST_F(PeerAttack, ConnectionsThatEndGiveTheirPlaceBack) {
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    for (size_t i = 0; i < 2 * zukronrpc::kUnprivilegedConnectionLimit; ++i) {
        ForeignConnections peer = connectAs(rpctest::kOtherUid, 1);
        REQUIRE_OTHER_USER(peer);
        ASSERT_TRUE(peer.connections[0]->send(attrCall("next").data)) << i;
        ASSERT_FALSE(peer.connections[0]->receive(1).empty()) << "connection " << i << " refused";
    }
}

// Memory follows the bytes received, but every connection may send a string
// of up to 16 MiB and then wait for the rest until its deadline, and grow it
// in steps (so the string's capacity reaches the next power of two). One
// unprivileged user with the bound's 32 connections pins half a gigabyte or
// more, over and over; the service's real requests are a few bytes long.
TEST_F(PeerAttack, SentStringsDoNotPinHundredsOfMegabytes) {
    ServerProcess server(ServerProcess::Options{});
    ASSERT_TRUE(server.ready()) << server.failure();
    const long long before = rpctest::residentBytes(server.pid());
    ForeignConnections peers = connectAs(rpctest::kOtherUid, zukronrpc::kUnprivilegedConnectionLimit);
    REQUIRE_OTHER_USER(peers);
    const std::string body(size_t(16 * kMiB) - 1, 'x');
    for (auto& connection : peers.connections) {
        // All of the string but its last byte: the request never completes.
        const Bytes start = Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(16 * kMiB);
        ASSERT_TRUE(connection->send(start.data));
        ASSERT_TRUE(connection->send(body));
        ASSERT_TRUE(connection->waitUntilTaken());
    }
    const long long after = rpctest::residentBytes(server.pid());
    ASSERT_GT(after, 0) << "the server process has ended";
    EXPECT_LT(after - before, 64LL * kMiB) << "resident growth " << (after - before) / kMiB << " MiB";
    peers.connections.clear();
    const ServerProcess::Ending ending = server.stop();
    EXPECT_TRUE(ending.stopped);
}

} // namespace
