// Attacks of other local users on the server's bounds: requests a peer queued
// before a stop, one user's connections against another user's, a user who
// connects as fast as he can, strings that a peer really sends, an answer
// taken slowly, a client refused by the bounds, and connections that come and
// go, and a flood while the service is stopped. Each case runs as other
// uids, like the hostile-peer suite.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Admission.h"
#include "BoundedProtocol.h"
#include "ClosingAcceptor.h"
#include "Listener.h"
#include "rpc_test_support.h"
#include "attack_support.h"
#include "rpcsocket.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_rpc.h"
#include "zutest/isolation.h"
#include "zutest/thread_clock.h"

using rpctest::Bytes;
using rpctest::connectAs;
using rpctest::ForeignConnections;
using rpctest::RawConnection;
using rpctest::ServerProcess;
using rpctest::StubServer;
using zukronrpc::kPerUserConnectionLimit;
using zukronrpc::kUnprivilegedConnectionLimit;

using rpctest::kUsersForAllPlaces;
using rpctest::loggedLines;
using rpctest::placeHolder;

namespace {

constexpr uint8_t CALL = 1, T_STRING = 11;
constexpr int32_t kMiB = 1024 * 1024;
// A second unprivileged user beside the attacker (nobody).
constexpr uid_t kBystanderUid = 65533;

Bytes attrCall(const std::string& name)
{
    return Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str(name).stop();
}

// The stub's answer to attrCall(name).
size_t attrReplySize(const std::string& name)
{
    return Bytes()
        .header(2, "getKronAttrJson")
        .field(T_STRING, 0)
        .str("{\"" + name + "\":null}")
        .stop()
        .data.size();
}

// Each connection makes a call and takes its answer: the server holds every
// one it has admitted as a served connection. How many were answered; the
// others were refused (closed at once).
size_t holdPlaces(ForeignConnections& peers)
{
    size_t answered = 0;
    for (auto& connection : peers.connections) {
        if (connection->send(attrCall("busy").data) && !connection->receive(1).empty()) {
            ++answered;
        }
    }
    return answered;
}

class PeerAttack : public ::testing::Test {};

// Once a stop has shut the server's reading side of the connection down, the
// peer's sends fail. The shut-down has no event on the peer's side, so it is
// looked for; false when it has not come within the guard time.
bool waitUntilServerStopsReading(RawConnection& peer)
{
    for (int i = 0; i < 20000; ++i) {
        if (::send(peer.fd(), "\x80", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The stub, but the call held at its gate answers with far more than a
// socket's buffer holds: its answer cannot leave unless the peer reads it.
class HeldLongAnswer : public rpctest::StubHandler {
public:
    void getKronAttrJson(std::string& out, const std::string& kronAttrName) override
    {
        StubHandler::getKronAttrJson(out, kronAttrName);
        if (kronAttrName == "hold") {
            out.assign(size_t(4 * kMiB), 'a');
        }
    }
};

// A peer queues many requests behind one that is inside the handler. The stop
// shuts the connection's reading side down, yet the requests already queued
// (in the connection's buffer and in the socket) could still be read: none of
// them may be served once the stop has begun, and the held one is answered.
TEST_F(PeerAttack, AStopServesNoRequestQueuedBeforeIt)
{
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
    ASSERT_TRUE(waitUntilServerStopsReading(attacker));
    server.handler().openGate();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
    int served = 0;
    for (const std::string& call : server.handler().calls()) {
        served += call == "getKronAttrJson(queued)" ? 1 : 0;
    }
    EXPECT_EQ(0, served) << "requests queued before the stop were served after it";
    // The call that was inside the handler has its answer.
    EXPECT_EQ(attrReplySize("hold"), attacker.receive(attrReplySize("hold")).size());
}

// A call that is inside the handler when a stop begins still runs to its end,
// but its answer goes to a peer that need not read it: the stop must not wait
// for that peer. Were the answer's deadline waited for, any user could add it
// to every stop: a read that waits inside the engine, its answer (or the
// answers queued before it) beyond what the socket holds, never read.
TEST_F(PeerAttack, AStopDoesNotWaitForTheAnswerOfACallInsideTheHandler)
{
    StubServer server(std::make_shared<HeldLongAnswer>());
    ASSERT_TRUE(server.listening()) << server.failure();
    server.handler().closeGate();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    RawConnection& attacker = *peers.connections[0];
    ASSERT_TRUE(attacker.send(attrCall("hold").data));
    server.handler().waitForHeldCall();
    auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
    // The stop has begun and found the call inside the handler.
    ASSERT_TRUE(waitUntilServerStopsReading(attacker));
    server.handler().openGate();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
    // The attacker has read nothing: a stop that waited for it has let the
    // whole answer's deadline pass.
    EXPECT_EQ(0, loggedLines("RPC connection of uid 65534 closed: its answer was not read within 5 s."))
        << "the stop waited for another user to take his answer";
}

// One user who keeps as many connections busy as he likes (one request every
// few seconds keeps each below the idle deadline) holds no more than his own
// share of the places: another unprivileged user is still served.
TEST_F(PeerAttack, OneUsersConnectionsDoNotLockOutAnotherUser)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections attacker = connectAs(rpctest::kOtherUid, kUnprivilegedConnectionLimit);
    REQUIRE_OTHER_USER(attacker);
    EXPECT_EQ(kPerUserConnectionLimit, holdPlaces(attacker));
    ForeignConnections bystander = connectAs(kBystanderUid, 1);
    REQUIRE_OTHER_USER(bystander);
    RawConnection& other = *bystander.connections[0];
    ASSERT_TRUE(other.send(attrCall("mine").data));
    const std::string answer = other.receive(1);
    EXPECT_FALSE(answer.empty()) << "uid " << kBystanderUid << " was refused because uid "
                                 << rpctest::kOtherUid << " holds the bound";
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 refused: 8 connections of this user are open."));
}

// A peer that takes its answer slowly, a piece well within any per-send
// time-out, still has to take the whole answer within the answer's deadline:
// 16 MiB taken 64 KiB every 500 ms would hold a connection thread for two
// minutes if the deadline were waited for afresh with every piece the kernel
// moves.
TEST_F(PeerAttack, AnAnswerReadSlowlyEndsAtItsDeadline)
{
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
            // The attacker's pace, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    slow.join();
    EXPECT_TRUE(closed)
        << "the slow reader still held its connection after 30 s (the whole answer takes 128 s at its pace)";
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: its answer was not read within 5 s."));
}

// A client that the bounds refuse (the server closes its connection at once,
// unread) makes its call again until its budget ends, then fails it; none of
// that may reach Thrift's process-wide output, which belongs to the
// application (by default its standard error). When the server's close comes
// before the client's send, Thrift's socket would report the broken pipe
// there: "TSocket::write_partial() send() ...: Broken pipe".
// Which comes first is a race, so the bystander calls a number of times. The
// library's Thrift is its own copy, whose output goes to standard error: both
// that and the output function of this program's copy are watched. The
// budget is about five seconds of the session's clock: on a clock of the
// bystander's own they pass at once, and every attempt is refused.
TEST_F(PeerAttack, ARefusedClientWritesNothingToTheApplicationsOutput)
{
    rpctest::ForkedPeer bystander(kBystanderUid, [] {
        rpctest::CapturedStandardError err;
        rpctest::CapturedThriftOutput output;
        const zutest::ThreadClock clock;
        int32_t code = 0;
        for (int i = 0; i < 100; ++i) {
            rpctest::Status status;
            zuapal::HeapText answer;
            zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(answer), status.get());
            code = status.s.code;
        }
        const auto lines = rpctest::CapturedThriftOutput::lines();
        const std::string written = err.text();
        return std::to_string(lines.size() + (written.empty() ? 0 : 1)) +
               (lines.empty() ? "" : " lines, e.g. " + lines[0]) +
               (written.empty() ? "" : " / on standard error: " + written) + " / last code " +
               std::to_string(code);
    });
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    // The bystander's own places are all taken: each of its calls is refused.
    ForeignConnections held = connectAs(kBystanderUid, kPerUserConnectionLimit);
    REQUIRE_OTHER_USER(held);
    ASSERT_EQ(kPerUserConnectionLimit, holdPlaces(held));
    bystander.go();
    const std::string seen = bystander.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_EQ(0, std::atoi(seen.c_str())) << seen;
    // The calls failed as refused calls do.
    EXPECT_NE(std::string::npos, seen.find("last code -52024")) << seen;
}

// The bounds count open connections: each one that ends gives its place back,
// in the user's count and in the total. One after the other, far more
// connections than either bound are all served.
TEST_F(PeerAttack, ConnectionsThatEndGiveTheirPlaceBack)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    for (size_t i = 0; i < 2 * kUnprivilegedConnectionLimit; ++i) {
        ForeignConnections peer = connectAs(rpctest::kOtherUid, 1);
        REQUIRE_OTHER_USER(peer);
        ASSERT_TRUE(peer.connections[0]->send(attrCall("next").data)) << i;
        ASSERT_FALSE(peer.connections[0]->receive(1).empty()) << "connection " << i << " refused";
        // Its end is seen by the server before the next connection comes.
        peer.connections[0]->shutdownWrite();
        ASSERT_TRUE(peer.connections[0]->waitUntilClosedByServer()) << i;
    }
}

// A user who connects and closes again as fast as he can: beyond his rate of
// new connections each is closed at accept (no thread is started for it), a
// refusal that is logged once; root and another user are served meanwhile.
TEST_F(PeerAttack, AConnectFloodIsRefusedAtAcceptAndOthersAreServed)
{
    rpctest::ForkedPeer flooder(rpctest::kOtherUid, [] {
        // Calls on fresh connections until one is closed without an answer.
        // Each one's end is seen by the server before the next one comes, so
        // the user never holds more than one place.
        for (unsigned i = 0; i < 100 * zukronrpc::kNewConnectionBurst; ++i) {
            RawConnection connection;
            if (!connection.connected()) {
                return std::string("connect failed: ") + std::strerror(connection.error());
            }
            if (!connection.send(attrCall("flood").data) || connection.receive(1).empty()) {
                return "refused after " + std::to_string(i);
            }
            connection.shutdownWrite();
            if (!connection.waitUntilClosedByServer()) {
                return std::string("a connection not ended by the server");
            }
        }
        return std::string("never refused");
    });
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    flooder.go();
    const std::string seen = flooder.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    // Refused only once its burst was used up.
    ASSERT_EQ(0u, seen.rfind("refused after ", 0)) << seen;
    EXPECT_GE(std::atoi(seen.c_str() + std::strlen("refused after ")), int(zukronrpc::kNewConnectionBurst))
        << seen;
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 refused: more than 64 new connections a second."));
    // Refused at accept, not after a request was read: nothing of it is logged
    // as a request that cannot be read.
    EXPECT_EQ(0, loggedLines("a request that cannot be read"));
    ForeignConnections bystander = connectAs(kBystanderUid, 1);
    REQUIRE_OTHER_USER(bystander);
    ASSERT_TRUE(bystander.connections[0]->send(attrCall("mine").data));
    EXPECT_EQ(attrReplySize("mine"), bystander.connections[0]->receive(attrReplySize("mine")).size());
    RawConnection root;
    ASSERT_TRUE(root.send(attrCall("root").data));
    EXPECT_EQ(attrReplySize("root"), root.receive(attrReplySize("root")).size());
}

// Another user's strings are read up to a small limit only: his requests
// name instances and attributes. Root's strings may be long.
TEST_F(PeerAttack, OtherUsersStringsEndAtTheirLimit)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    const std::string longest(size_t(zukronrpc::kUnprivilegedStringLimit), 'n');
    const std::string beyond(size_t(zukronrpc::kUnprivilegedStringLimit) + 1, 'n');
    ForeignConnections peers = connectAs(rpctest::kOtherUid, 2);
    REQUIRE_OTHER_USER(peers);
    ASSERT_TRUE(peers.connections[0]->send(attrCall(longest).data));
    EXPECT_EQ(attrReplySize(longest), peers.connections[0]->receive(attrReplySize(longest)).size());
    peers.connections[1]->send(attrCall(beyond).data);
    bool closed = false;
    EXPECT_EQ("", peers.connections[1]->receiveUntilClosed(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: a request that cannot be read: "
                             "TProtocolException: Exceeded size limit."));
    RawConnection root;
    ASSERT_TRUE(root.send(attrCall(beyond).data));
    EXPECT_EQ(attrReplySize(beyond), root.receive(attrReplySize(beyond)).size());
}

// The bytes a peer gets into the server's side of a connection: head, then
// piece after piece as fast as the server takes them, until the server
// closes the connection or atMost bytes have gone (a guard time bounds a
// server that neither reads nor closes).
size_t streamUntilClosed(RawConnection& connection, const std::string& head, const std::string& piece,
                         size_t atMost)
{
    size_t taken = 0;
    for (std::string next = head; taken < atMost; next = piece) {
        for (size_t at = 0; at < next.size();) {
            pollfd ready{connection.fd(), POLLOUT, 0};
            if (::poll(&ready, 1, 20000) <= 0) {
                return taken;
            }
            const ssize_t sent =
                ::send(connection.fd(), next.data() + at, next.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                return taken; // closed by the server
            }
            at += sent > 0 ? size_t(sent) : 0;
            taken += sent > 0 ? size_t(sent) : 0;
        }
    }
    return taken;
}

constexpr uint8_t T_STRUCT = 12, T_MAP = 13, T_SET = 14, T_LIST = 15;

// The start of an open method's call (its argument, but not its stop).
Bytes readCallStart()
{
    return Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("selectedTrId");
}

// A request that another user streams: its head, then its piece again and
// again.
struct EndlessRequest {
    const char* what;
    Bytes head;
    std::string piece;
};

// Each request on a connection of its own of another user: the server takes
// little of it (the bound and what the sockets hold), reaches no handler and
// closes the connection, logged once (the later ones are left out of the
// rate-limited log) as one whose request cannot be read, for the reason
// given. Without a bound each connection keeps a server thread reading at
// the speed its peer sends until the request's deadline.
void expectEachEndedEarly(const std::vector<EndlessRequest>& requests, const std::string& reason)
{
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peers = connectAs(rpctest::kOtherUid, requests.size());
    REQUIRE_OTHER_USER(peers);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].what);
        RawConnection& peer = *peers.connections[i];
        const size_t taken =
            streamUntilClosed(peer, requests[i].head.data, requests[i].piece, 16 * size_t(kMiB));
        EXPECT_LT(taken, size_t(kMiB)) << "the server took " << taken / kMiB << " MiB of one request";
        EXPECT_TRUE(peer.waitUntilClosedByServer());
    }
    EXPECT_TRUE(server.handler().calls().empty());
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: a request that cannot be read: " + reason));
}

// No method takes a container, so another user's request that holds one with
// elements is refused at its header, wherever it stands; an empty one is
// skipped. Root's unknown containers are skipped as before.
TEST_F(PeerAttack, AnotherUsersUnknownContainersAreRefusedAtTheirHeader)
{
    const std::string zeros(64 * 1024, '\0');
    expectEachEndedEarly(
        {
            {"an unknown list of 16 Mi empty structs",
             readCallStart().field(T_LIST, 2).u8(T_STRUCT).i32(16 * kMiB), zeros},
            {"an unknown set of one byte", readCallStart().field(T_SET, 2).u8(3).i32(1), zeros},
            {"an unknown map inside an unknown struct",
             readCallStart().field(T_STRUCT, 2).field(T_MAP, 1).u8(3).u8(3).i32(1), zeros},
        },
        "TProtocolException: Exceeded size limit.");
    const Bytes emptyContainers =
        readCallStart().field(T_LIST, 2).u8(T_STRUCT).i32(0).field(T_MAP, 3).u8(3).u8(3).i32(0).stop();
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peer = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peer);
    ASSERT_TRUE(peer.connections[0]->send(emptyContainers.data));
    EXPECT_EQ(attrReplySize("selectedTrId"),
              peer.connections[0]->receive(attrReplySize("selectedTrId")).size());
    RawConnection root;
    ASSERT_TRUE(
        root.send(readCallStart().field(T_LIST, 2).u8(T_STRUCT).i32(3).stop().stop().stop().stop().data));
    EXPECT_EQ(attrReplySize("selectedTrId"), root.receive(attrReplySize("selectedTrId")).size());
}

// A request of another user without end, field after unknown field, is
// refused once it has more bytes than an open method's arguments may take.
// Root's requests may be longer.
TEST_F(PeerAttack, AnotherUsersRequestIsRefusedPastItsBytes)
{
    std::string emptyStructs;
    for (int i = 0; i < 4096; ++i) {
        emptyStructs += Bytes().field(T_STRUCT, int16_t(2 + i)).stop().data;
    }
    const std::string longest(size_t(zukronrpc::kUnprivilegedStringLimit), 'n');
    expectEachEndedEarly(
        {
            {"unknown empty structs without end", readCallStart(), emptyStructs},
            {"unknown strings at their limit without end", readCallStart(),
             Bytes().field(T_STRING, 3).str(longest).data},
        },
        "Exceeded size limit: a request of more than " +
            std::to_string(zukronrpc::kUnprivilegedRequestLimit) + " bytes.");
    // The longest request of an open method is read whole.
    StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    ForeignConnections peer = connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peer);
    const Bytes twoLongest = Bytes()
                                 .header(CALL, "getTrAttrJson")
                                 .field(T_STRING, 1)
                                 .str(longest)
                                 .field(T_STRING, 2)
                                 .str(longest)
                                 .stop();
    ASSERT_TRUE(peer.connections[0]->send(twoLongest.data));
    EXPECT_EQ(1u, peer.connections[0]->receive(1).size()) << "not answered";
    EXPECT_EQ(1u, server.handler().calls().size());
    const std::string name(size_t(zukronrpc::kUnprivilegedRequestLimit), 'r');
    RawConnection root;
    ASSERT_TRUE(root.send(attrCall(name).data));
    EXPECT_EQ(attrReplySize(name), root.receive(attrReplySize(name)).size());
}

// Memory follows the bytes received, and every connection of other users
// could send a string of up to the limit and then wait for the rest until its
// deadline. With every place of the bound taken by users who each send 16 MiB
// strings, the server must still hold far less than the strings' size.
TEST_F(PeerAttack, SentStringsDoNotPinHundredsOfMegabytes)
{
    ServerProcess server(ServerProcess::Options{});
    ASSERT_TRUE(server.ready()) << server.failure();
    const long long before = rpctest::residentBytes(server.pid());
    std::vector<ForeignConnections> users;
    for (size_t u = 0; u < kUsersForAllPlaces; ++u) {
        users.push_back(connectAs(placeHolder(u), kPerUserConnectionLimit));
        REQUIRE_OTHER_USER(users.back());
    }
    const std::string body(size_t(16 * kMiB) - 1, 'x');
    for (ForeignConnections& peers : users) {
        for (auto& connection : peers.connections) {
            // All of the string but its last byte: the request never completes.
            // The server may refuse the string at its length, and the sends fail.
            const Bytes start = Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(16 * kMiB);
            if (connection->send(start.data)) {
                connection->send(body);
            }
            ASSERT_TRUE(connection->waitUntilTaken());
        }
    }
    const long long after = rpctest::residentBytes(server.pid());
    ASSERT_GT(after, 0) << "the server process has ended";
    // The strings' 512 MiB against the service's goal under attack (the
    // connections' threads take their part of it, more so under a sanitizer).
    EXPECT_LT(after - before, 64LL * kMiB) << "resident growth " << (after - before) / kMiB << " MiB";
    users.clear();
    const ServerProcess::Ending ending = server.stop();
    EXPECT_TRUE(ending.stopped);
}

// The service's listening socket as the closing thread sees it while a user
// connects as fast as it takes his connections: one always waits. Each is
// handed over as a fresh descriptor for the thread to close; once released,
// the real socket's backlog is taken again (and found empty soon).
class NeverEmptyBacklog : public zukronrpc::Listener {
public:
    NeverEmptyBacklog() : Listener(zukronrpc::socketPath()) {}

    int acceptOne() override
    {
        if (released_) {
            return Listener::acceptOne();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taking_ = true;
        }
        changed_.notify_all();
        return ::eventfd(0, EFD_CLOEXEC);
    }

    // True once the thread takes connections, false when it has not begun
    // within the guard time.
    bool waitUntilTaking()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return taking_; });
    }

    void release() { released_ = true; }

private:
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool taking_ = false;
};

// While the service is stopped, a thread takes and closes every connection;
// the next start (the end of a bring-down, a restart) or the process's end
// first ends that thread. A user who keeps a connection waiting all the time
// must not keep it taking them: the start, and with it the daemon's main
// thread, would wait for as long as he goes on.
TEST_F(PeerAttack, AFloodWhileStoppedDoesNotHoldTheNextStart)
{
    auto listener = std::make_shared<NeverEmptyBacklog>();
    listener->listen();
    auto closer = std::make_unique<zukronrpc::ClosingAcceptor>(listener);
    RawConnection first;
    ASSERT_TRUE(first.connected()) << std::strerror(first.error());
    ASSERT_TRUE(listener->waitUntilTaking());
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread ender([&closer, &done] {
        closer.reset();
        done.set_value();
    });
    // The guard only bounds an end that waits for the flood; a failure then
    // ends the flood so that the thread can finish.
    const bool endedDuringTheFlood = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    listener->release();
    ender.join();
    EXPECT_TRUE(endedDuringTheFlood) << "the closing thread went on taking connections after its end began";
}

} // namespace
