// The server against hostile local users: peers that never read their
// answers, send nothing or trickle, announce huge strings, open many
// connections, exhaust the server's descriptors or threads. Each attack runs
// as another user, with the server's resources limited where exhaustion is
// the point (a server in a process of its own), and the server must survive
// it, stay small, keep its socket name, stop without waiting for the
// attacker, and say in the system log what it survived.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc_test_support.h"
#include "attack_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zutest/isolation.h"
#include "zutest/wait.h"

using rpctest::Bytes;
using rpctest::connectAs;
using rpctest::ForeignConnections;
using rpctest::RawConnection;
using rpctest::ServerProcess;
using rpctest::StubServer;

using rpctest::kUsersForAllPlaces;
using rpctest::loggedLines;
using rpctest::placeHolder;

namespace {

constexpr uint8_t CALL = 1, REPLY = 2, T_STRING = 11;
constexpr int32_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Bytes persistCall() { return Bytes().header(CALL, "persistConfig").stop(); }
Bytes persistReply() { return Bytes().header(REPLY, "persistConfig").stop(); }
Bytes metadataCall() { return Bytes().header(CALL, "getKronMetadataJson").stop(); }
Bytes metadataReply()
{
    return Bytes().header(REPLY, "getKronMetadataJson").field(T_STRING, 0).str(R"({"meta":true})").stop();
}
// A call whose answer (from the stub) is 16 MiB long.
Bytes hugeAnswerCall()
{
    return Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("huge").stop();
}

// One call on a connection of its own, as root; the answer's bytes.
std::string rootCall(const Bytes& call, size_t answerSize)
{
    RawConnection connection;
    if (!connection.connected() || !connection.send(call.data)) {
        return "";
    }
    return connection.receive(answerSize);
}

// Binding the service's name from another socket: 0, or the errno.
int squat()
{
    const zuapal::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = rpctest::serviceAddress();
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
}

// Runs stop on a thread of its own: true when it has returned within the
// guard time, which only bounds a stop that would hang.
bool stopsWithoutWaiting(const std::function<void()>& stop, std::thread& stopper)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    stopper = std::thread([stop, done] {
        stop();
        done->set_value();
    });
    return stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

class HostilePeer : public ::testing::Test {};

TEST_F(HostilePeer, AStopDoesNotWaitForAPeerThatNeverReadsItsAnswer)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    RawConnection& attacker = *peers.connections[0];
    // An unknown method whose name is 16 MiB long: its answer would echo the
    // name, and the attacker never reads it. The send fails when the server
    // refuses the name before it has all of it.
    attacker.send(Bytes().header(CALL, std::string(size_t(16 * kMiB), 'm')).stop().data);
    ASSERT_TRUE(attacker.waitUntilTaken());
    std::thread stopper;
    // The stop returns while the attacker still holds its socket.
    EXPECT_TRUE(stopsWithoutWaiting([&server] { server.stop(); }, stopper));
    peers.connections.clear();
    stopper.join();
}

TEST_F(HostilePeer, AnAnswerThatIsNotReadInTimeEndsItsConnection)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    ASSERT_TRUE(peers.connections[0]->send(hugeAnswerCall().data));
    EXPECT_TRUE(peers.connections[0]->waitUntilClosedByServer());
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: its answer was not read within 5 s."));
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
}

TEST_F(HostilePeer, AStopEndsIdleAndBlockedConnectionsAtOnce)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 2);
    REQUIRE_OTHER_USER(peers);
    RawConnection& idle = *peers.connections[0];
    RawConnection& blocked = *peers.connections[1];
    ASSERT_TRUE(blocked.send(hugeAnswerCall().data));
    // The answer has begun to arrive: the server is sending the rest of it.
    ASSERT_EQ(1u, blocked.receive(1).size());
    std::thread stopper;
    // Both connections are still held by the attacker meanwhile.
    EXPECT_TRUE(stopsWithoutWaiting([&server] { server.stop(); }, stopper));
    EXPECT_TRUE(idle.waitUntilClosedByServer());
    EXPECT_TRUE(blocked.waitUntilClosedByServer());
    peers.connections.clear();
    stopper.join();
    // The stop ended both, not their deadlines.
    EXPECT_EQ(0, loggedLines("no complete request within"));
    EXPECT_EQ(0, loggedLines("its answer was not read within"));
}

// A connection of another user that sends trickledBytes of a request's string
// one at a time after the request's start (nothing at all when 0): the server
// must close it at the request's deadline, before the request is complete,
// and log it.
void expectClosedAtTheDeadline(size_t trickledBytes)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    RawConnection& attacker = *peers.connections[0];
    std::atomic<bool> complete{false};
    std::atomic<bool> done{false};
    std::thread trickler;
    if (trickledBytes > 0) {
        const Bytes start =
            Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(int32_t(trickledBytes));
        ASSERT_TRUE(attacker.send(start.data));
        trickler = std::thread([&] {
            // The attacker's pace: far faster than any per-read time-out, so
            // only a deadline for the whole request closes it.
            for (size_t i = 0; i < trickledBytes && !done; ++i) {
                if (!attacker.send("x")) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            complete = attacker.send(std::string(1, '\0'));
        });
    }
    EXPECT_TRUE(attacker.waitUntilClosedByServer());
    EXPECT_FALSE(complete);
    done = true;
    if (trickler.joinable()) {
        trickler.join();
    }
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: no complete request within 5 s."));
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
}

TEST_F(HostilePeer, AConnectionThatSendsNothingIsClosedAtItsDeadline) { expectClosedAtTheDeadline(0); }

TEST_F(HostilePeer, ARequestThatTricklesInIsClosedAtItsDeadline) { expectClosedAtTheDeadline(1000); }

// How many of the connections are served (a call and its whole answer); the
// others have been closed by the server. The server takes connections on
// several threads, so which of those opened at once it admits is open.
size_t countServed(ForeignConnections& peers)
{
    size_t served = 0;
    for (auto& connection : peers.connections) {
        if (connection->send(metadataCall().data) &&
            connection->receive(metadataReply().data.size()) == metadataReply().data) {
            ++served;
        }
    }
    return served;
}

// Each connection is served: a call and its whole answer.
void expectServed(ForeignConnections& peers)
{
    for (auto& connection : peers.connections) {
        ASSERT_TRUE(connection->send(metadataCall().data));
        EXPECT_EQ(rpctest::hex(metadataReply().data),
                  rpctest::hex(connection->receive(metadataReply().data.size())));
    }
}

TEST_F(HostilePeer, OtherUsersConnectionsBeyondTheBoundAreClosedAtOnce)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    // The bound's 32 places, taken by four users with 8 each.
    std::vector<ForeignConnections> holders;
    for (size_t u = 0; u < kUsersForAllPlaces; ++u) {
        holders.push_back(connectAs(placeHolder(u), zukronrpc::kPerUserConnectionLimit));
        REQUIRE_OTHER_USER(holders.back());
        ASSERT_NO_FATAL_FAILURE(expectServed(holders.back()));
    }
    // Ten more of yet another user, each closed at once.
    ForeignConnections beyond = connectAs(rpctest::kOtherUid, 10);
    REQUIRE_OTHER_USER(beyond);
    for (size_t i = 0; i < beyond.connections.size(); ++i) {
        ASSERT_TRUE(beyond.connections[i]->waitUntilClosedByServer()) << i;
    }
    // Refused, not timed out.
    EXPECT_EQ(0, loggedLines("no complete request within"));
    // Those 32 are still served, and root is accepted beside them.
    for (ForeignConnections& peers : holders) {
        ASSERT_NO_FATAL_FAILURE(expectServed(peers));
    }
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
    // Ten refusals in a moment are one line: an attacker cannot flood the log.
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 refused: 32 connections of other users are open."));
}

TEST_F(HostilePeer, OneUsersConnectionsBeyondHisShareAreClosedAtOnce)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    // Ten more than the user's share (8), opened at once: ten are closed.
    ForeignConnections peers = connectAs(rpctest::kOtherUid, zukronrpc::kPerUserConnectionLimit + 10);
    REQUIRE_OTHER_USER(peers);
    EXPECT_EQ(zukronrpc::kPerUserConnectionLimit, countServed(peers));
    // Refused, not timed out.
    EXPECT_EQ(0, loggedLines("no complete request within"));
    // Another user, and root, are accepted beside them.
    ForeignConnections other = connectAs(placeHolder(0), 1);
    REQUIRE_OTHER_USER(other);
    ASSERT_NO_FATAL_FAILURE(expectServed(other));
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 refused: 8 connections of this user are open."));
}

// A connection announcing a 16 MiB string and sending 32 bytes of it: the
// server holds kilobytes for it. Other users may announce no more than a
// small limit (their connection ends at the announcement), root up to the
// whole string limit, so root's connections show that even a long string
// grows only with its bytes.
void expectAnnouncementsHoldLittle(uid_t uid, size_t connections)
{
    ServerProcess::Options options;
    if (!kSanitized) {
        // Room for the connections' threads, not for what they announce.
        options.extraAddressSpace = 256LL * kMiB;
    } else {
        std::cout << "No address-space limit under a sanitizer (its shadow memory needs the space); "
                     "the resident size is checked all the same.\n";
    }
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.failure();
    const long long before = rpctest::residentBytes(server.pid());
    ForeignConnections peers;
    if (uid == 0) {
        for (size_t i = 0; i < connections; ++i) {
            peers.connections.push_back(std::make_unique<RawConnection>());
        }
    } else {
        peers = connectAs(uid, connections);
        REQUIRE_OTHER_USER(peers);
    }
    for (auto& connection : peers.connections) {
        const Bytes announce = Bytes()
                                   .header(CALL, "getKronAttrJson")
                                   .field(T_STRING, 1)
                                   .i32(16 * kMiB)
                                   .raw(std::string(32, 'x'));
        connection->send(announce.data);
        ASSERT_TRUE(connection->waitUntilTaken());
        // Read by the server only into the string itself.
        connection->send("y");
        ASSERT_TRUE(connection->waitUntilTaken());
    }
    const long long after = rpctest::residentBytes(server.pid());
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0) << "the server process has ended";
    // Kilobytes per connection; one announced string would be 16 MiB. (A
    // sanitizer keeps a megabyte or more of its own for each thread.)
    EXPECT_LT(after - before, (kSanitized ? 64LL : 16LL) * kMiB);
    peers.connections.clear();
    const ServerProcess::Ending ending = server.stop();
    EXPECT_TRUE(ending.stopped);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(0, ending.exitCode);
    EXPECT_EQ(0, ending.signal);
}

TEST_F(HostilePeer, AnnouncedStringsHoldOnlyTheBytesReceived)
{
    expectAnnouncementsHoldLittle(rpctest::kOtherUid, zukronrpc::kPerUserConnectionLimit);
}

TEST_F(HostilePeer, RootsAnnouncedStringsHoldOnlyTheBytesReceived) { expectAnnouncementsHoldLittle(0, 16); }

// The standard error of a process forked while this is in scope (the
// test's own again afterwards), kept in a file.
class ForkedStandardError {
public:
    ForkedStandardError() : path_("/tmp/forked-stderr-XXXXXX")
    {
        file_.reset(::mkstemp(&path_[0]));
        saved_.reset(::dup(2));
        if (file_.valid() && saved_.valid()) {
            ::dup2(file_.get(), 2);
        }
    }
    ~ForkedStandardError() { restore(); }
    // Once the process has been forked.
    void restore()
    {
        if (saved_.valid()) {
            ::dup2(saved_.get(), 2);
            saved_.reset();
        }
    }
    bool valid() const { return file_.valid(); }
    std::string text() const
    {
        std::ostringstream out;
        out << std::ifstream(path_).rdbuf();
        return out.str();
    }

private:
    std::string path_;
    zuapal::FileDescriptor file_;
    zuapal::FileDescriptor saved_;
};

TEST_F(HostilePeer, RunningOutOfDescriptorsNeverEndsServing)
{
    ServerProcess::Options options;
    options.extraFiles = 4;
    ForkedStandardError errors;
    ASSERT_TRUE(errors.valid());
    ServerProcess server(options);
    errors.restore();
    ASSERT_TRUE(server.ready()) << server.failure();
    ForeignConnections flood = connectAs(rpctest::kOtherUid, 20);
    REQUIRE_OTHER_USER(flood);
    zutest::SyslogSink sink;
    EXPECT_TRUE(sink.waitFor("RPC server cannot accept a connection"));
    // The name stays the server's while it cannot accept...
    EXPECT_EQ(EADDRINUSE, squat());
    flood.connections.clear();
    // ...and once the flood has gone, calls are served again.
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
    EXPECT_EQ(EADDRINUSE, squat());
    const ServerProcess::Ending ending = server.stop();
    EXPECT_TRUE(ending.stopped);
    EXPECT_EQ(0, ending.exitCode);
    EXPECT_EQ(0, ending.signal);
    // The failed accepts went to the log only: nothing through Thrift's
    // process-wide output, which would write a line to standard error for
    // each retry ("Thrift: ... Too many open files").
    EXPECT_EQ("", errors.text());
}

TEST_F(HostilePeer, AThreadThatCannotBeCreatedEndsOnlyItsConnection)
{
    // A user of its own for the server, so that its thread limit counts its
    // threads alone.
    std::random_device random;
    const uid_t serverUid = 2000000 + random() % 1000000;
    ServerProcess::Options options;
    options.runAs = serverUid;
    options.extraThreads = 2;
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.failure();
    const int threads = rpctest::threadCount(server.pid());
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 3);
    REQUIRE_OTHER_USER(peers);
    // Two connections get the two threads left; the third none.
    EXPECT_EQ(2u, countServed(peers));
    peers.connections.clear();
    // Their threads end (and free the limit's room) once the server has seen
    // the ends of their connections; there is no event to wait for but the count.
    EXPECT_TRUE(zutest::waitUntil([&] { return rpctest::threadCount(server.pid()) <= threads; }));
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
    EXPECT_EQ(1, loggedLines("RPC server cannot start a thread for a connection of uid 65534"));
    const ServerProcess::Ending ending = server.stop();
    EXPECT_TRUE(ending.stopped);
    EXPECT_EQ(0, ending.exitCode);
    EXPECT_EQ(0, ending.signal);
}

// The server's listening socket, failing once in an unexpected way right
// after it has taken a connection.
class FailingOnceServerSocket : public zukronrpc::Listener {
public:
    FailingOnceServerSocket() : Listener(zukronrpc::socketPath()) {}

    int acceptOne() override
    {
        const int fd = Listener::acceptOne();
        if (fd >= 0 && !failed_.exchange(true)) {
            ::close(fd);
            throw std::runtime_error("an unexpected failure");
        }
        return fd;
    }

private:
    std::atomic<bool> failed_{false};
};

TEST_F(HostilePeer, ServingThatEndsUnexpectedlyServesAgainOnTheSameSocket)
{
    auto handler = std::make_shared<rpctest::StubHandler>();
    RpcServerThread server(std::make_shared<zukronrpc::zukronrpcProcessor>(handler),
                           std::make_shared<FailingOnceServerSocket>(),
                           std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
                           zukronrpc::makeProtocolFactory());
    std::string failure;
    ASSERT_TRUE(server.start(failure)) << failure;
    RawConnection first;
    ASSERT_TRUE(first.connected());
    EXPECT_TRUE(first.waitUntilClosedByServer());
    EXPECT_EQ(EADDRINUSE, squat());
    EXPECT_EQ(persistReply().data, rootCall(persistCall(), 26));
    EXPECT_EQ(1, loggedLines("RPC serving ended unexpectedly: an unexpected failure. "
                             "Serving again on the same socket."));
    server.stop();
}

} // namespace
