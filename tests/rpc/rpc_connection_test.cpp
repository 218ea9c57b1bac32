// The server's pieces that hold a connection to its bounds, each on its own:
// the deadlines of one connection's transport on a clock of the test's
// (a socket pair stands for the connection), the admission of other users'
// connections, the pacing of their requests, the rule of who may call which
// method, the protocol's reading of a long string, and the report of a
// server whose stop signal cannot be made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "Admission.h"
#include "BoundedProtocol.h"
#include "ConnectionTransport.h"
#include "GuardedProcessor.h"
#include "Pacing.h"
#include "RpcServerThread.h"
#include "attack_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zutest/utf8.h"
#include "zutest/wait.h"

using apache::thrift::transport::TTransportException;
using zukronrpc::Admission;
using zukronrpc::ConnectionTransport;
using namespace std::chrono_literals;

using rpctest::loggedLines;

namespace {

using Clock = std::chrono::steady_clock;

// The transport's clock: moved on by the test only.
Clock::time_point g_now{};
Clock::time_point testNow() { return g_now; }

// A connection's transport on one end of a socket pair; the test is the peer.
class ConnectionDeadlines : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        peer_.reset(ends[1]);
        g_now = Clock::time_point{} + 1000s;
        transport_ = std::make_unique<ConnectionTransport>(ends[0], 65534, stopping_, &testNow);
    }
    void peerSends(const std::string& bytes)
    {
        ASSERT_EQ(ssize_t(bytes.size()), ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    std::string readSome()
    {
        uint8_t buffer[64];
        const uint32_t n = transport_->read(buffer, sizeof buffer);
        return std::string(reinterpret_cast<const char*>(buffer), n);
    }
    void write(const std::string& bytes)
    {
        transport_->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    }
    // The exception's type, or -1 when the call did not throw one.
    template <class Call>
    int failureOf(Call call)
    {
        try {
            call();
        } catch (const TTransportException& e) {
            return e.getType();
        }
        return -1;
    }

    std::atomic<bool> stopping_{false};
    std::unique_ptr<ConnectionTransport> transport_;
    zuapal::FileDescriptor peer_;
};

// An answer written in pieces has one deadline, from its first byte: a piece
// that starts after it is not sent, however quickly it could go.
TEST_F(ConnectionDeadlines, AnAnswerHasOneDeadlineForAllItsPieces)
{
    write("head");
    g_now += zukronrpc::kAnswerDeadline - 1s;
    write("body");
    g_now += 2s;
    EXPECT_EQ(TTransportException::TIMED_OUT, failureOf([&] { write("tail"); }));
    // What would still be flushed goes nowhere either.
    EXPECT_EQ(TTransportException::TIMED_OUT, failureOf([&] { write("more"); }));
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: its answer was not read within 5 s."));
}

// Each answer has its own deadline: the next one starts afresh.
TEST_F(ConnectionDeadlines, TheNextAnswerHasADeadlineOfItsOwn)
{
    peerSends("request");
    EXPECT_EQ("request", readSome());
    write("answer");
    transport_->flush();
    g_now += zukronrpc::kAnswerDeadline - 1s;
    peerSends("next");
    EXPECT_EQ("next", readSome());
    g_now += 2s;
    EXPECT_EQ(-1, failureOf([&] { write("second answer"); }));
    EXPECT_EQ(0, loggedLines("its answer was not read"));
}

// The request deadline runs from the connection's start, and again from the
// end of each answer: a connection that keeps asking is never closed for it.
TEST_F(ConnectionDeadlines, EachAnswerRestartsTheRequestDeadline)
{
    g_now += zukronrpc::kRequestDeadline - 1s;
    peerSends("first");
    EXPECT_EQ("first", readSome());
    write("answer");
    transport_->flush();
    // Past the deadline counted from the start, within the one from the answer.
    g_now += zukronrpc::kRequestDeadline - 1s;
    peerSends("second");
    EXPECT_EQ("second", readSome());
    EXPECT_EQ(0, loggedLines("no complete request within"));
    // Without a further answer the deadline passes.
    g_now += 2s;
    peerSends("third");
    EXPECT_EQ(TTransportException::TIMED_OUT, failureOf([&] { readSome(); }));
    EXPECT_EQ(1, loggedLines("RPC connection of uid 65534 closed: no complete request within 5 s."));
}

// Once the server is stopping, nothing more is read, also what the socket
// already holds: a stop's shut-down for reading still delivers queued bytes.
TEST_F(ConnectionDeadlines, NothingIsReadOnceTheServerIsStopping)
{
    peerSends("queued request");
    stopping_ = true;
    ::shutdown(transport_->fd(), SHUT_RD);
    EXPECT_EQ(TTransportException::INTERRUPTED, failureOf([&] { readSome(); }));
    // The answer of a call already inside the handler still goes out.
    EXPECT_EQ(-1, failureOf([&] { write("answer"); }));
    char buffer[16];
    EXPECT_EQ(6, ::recv(peer_.get(), buffer, sizeof buffer, MSG_DONTWAIT));
}

// A connection with a bound on a request's bytes reads that many between two
// answers, and fails past them with a protocol error (the request cannot be
// read); each answer starts the count afresh.
TEST_F(ConnectionDeadlines, ARequestEndsPastItsBoundAndEachAnswerStartsTheCountAfresh)
{
    transport_->limitRequestBytes(10);
    const auto refusal = [&] {
        try {
            readSome();
        } catch (const apache::thrift::protocol::TProtocolException& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    peerSends("12345");
    EXPECT_EQ("12345", readSome());
    peerSends("67890");
    EXPECT_EQ("67890", readSome());
    write("answer");
    transport_->flush();
    peerSends("abcdefghij");
    EXPECT_EQ("abcdefghij", readSome());
    peerSends("k");
    EXPECT_EQ("Exceeded size limit: a request of more than 10 bytes", refusal());
}

// The peer's end is the end of the connection, not a failure.
TEST_F(ConnectionDeadlines, ThePeersEndReadsAsTheEnd)
{
    peer_.reset();
    EXPECT_EQ("", readSome());
    EXPECT_EQ(TTransportException::END_OF_FILE, failureOf([&] { write("answer"); }));
}

// --- admission of other users' connections ---------------------------------

const Clock::time_point kStart = Clock::time_point{} + 1000s;

TEST(Admission, AllUsersTogetherHoldAtMostTheTotalBound)
{
    Admission admission;
    uid_t uid = 1000;
    for (size_t i = 0; i < zukronrpc::kUnprivilegedConnectionLimit; ++i) {
        uid += i % zukronrpc::kPerUserConnectionLimit == 0 ? 1 : 0;
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(uid, kStart)) << i;
    }
    EXPECT_EQ(Admission::Verdict::allPlacesTaken, admission.admit(5000, kStart));
    admission.release(uid);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(5000, kStart));
    EXPECT_EQ(zukronrpc::kUnprivilegedConnectionLimit, admission.open());
}

TEST(Admission, OneUserHoldsAtMostHisShare)
{
    Admission admission;
    for (size_t i = 0; i < zukronrpc::kPerUserConnectionLimit; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(1000, kStart)) << i;
    }
    EXPECT_EQ(Admission::Verdict::userPlacesTaken, admission.admit(1000, kStart));
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(1001, kStart));
    admission.release(1000);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(1000, kStart));
}

TEST(Admission, NewConnectionsOfOneUserAreBoundedInRate)
{
    Admission admission;
    Clock::time_point now = kStart;
    for (unsigned i = 0; i < zukronrpc::kNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(1000, now)) << i;
        admission.release(1000);
    }
    EXPECT_EQ(Admission::Verdict::tooFast, admission.admit(1000, now));
    // Another user has a rate of his own.
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(1001, now));
    // One more for each 1/rate of a second that passes...
    now += std::chrono::microseconds(1000000 / zukronrpc::kNewConnectionsPerSecond + 1);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(1000, now));
    admission.release(1000);
    EXPECT_EQ(Admission::Verdict::tooFast, admission.admit(1000, now));
    // ...and after a long quiet spell the burst again, not more.
    now += 1h;
    for (unsigned i = 0; i < zukronrpc::kNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(1000, now)) << i;
        admission.release(1000);
    }
    EXPECT_EQ(Admission::Verdict::tooFast, admission.admit(1000, now));
}

TEST(Admission, RefusedConnectionsTakeNoneOfTheRate)
{
    Admission admission;
    for (size_t i = 0; i < zukronrpc::kPerUserConnectionLimit; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(1000, kStart));
    }
    for (unsigned i = 0; i < 10 * zukronrpc::kNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::userPlacesTaken, admission.admit(1000, kStart));
    }
    admission.release(1000);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(1000, kStart));
}

// One person with a subordinate uid range has a rate of new connections for
// each uid; all such users together have one more, and a connection refused
// by it takes none of its user's.
TEST(Admission, NewConnectionsOfAllOtherUsersAreBoundedInRate)
{
    Admission admission;
    Clock::time_point now = kStart;
    uid_t next = 100000;
    for (unsigned i = 0; i < zukronrpc::kOtherUsersNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(next, now)) << i;
        admission.release(next++);
    }
    EXPECT_EQ(Admission::Verdict::othersTooFast, admission.admit(next, now));
    EXPECT_EQ(Admission::Verdict::othersTooFast, admission.admit(1000, now));
    now += std::chrono::microseconds(1000000 / zukronrpc::kOtherUsersNewConnectionsPerSecond + 1);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(next, now));
    admission.release(next);
    EXPECT_EQ(Admission::Verdict::othersTooFast, admission.admit(next + 1, now));
    // Uid 1000's refusals took nothing of his own burst.
    now += 1h;
    for (unsigned i = 0; i < zukronrpc::kNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(1000, now)) << i;
        admission.release(1000);
    }
    EXPECT_EQ(Admission::Verdict::tooFast, admission.admit(1000, now));
}

// One person with a subordinate uid range connects as 65,536 users, one
// after the other: the table of users stays bounded, while a user with open
// connections and one whose rate is used up keep their state through the
// sweep that drops the idle ones.
TEST(Admission, ManyUidsLeaveABoundedTableAndLiveUsersKeepTheirState)
{
    Admission admission;
    Clock::time_point now = kStart;
    const uid_t holder = 1000, hasty = 1001;
    for (size_t i = 0; i < zukronrpc::kPerUserConnectionLimit; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(holder, now));
    }
    ASSERT_EQ(Admission::Verdict::admitted, admission.admit(hasty, now));
    admission.release(hasty);
    uid_t next = 100000;
    // A connection of a new uid that ends at once, as soon as all other
    // users' rate allows.
    constexpr auto kAllInterval =
        std::chrono::nanoseconds(1s) / zukronrpc::kOtherUsersNewConnectionsPerSecond;
    auto passer = [&] {
        now += kAllInterval;
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(next, now)) << next;
        admission.release(next++);
    };
    while (admission.knownUsers() < zukronrpc::kUsersBeforeSweep) {
        passer();
    }
    // The next new uid sweeps the table: the hasty user's rate is used up
    // then, the holder's connections are open.
    for (unsigned i = 0; i < zukronrpc::kNewConnectionBurst; ++i) {
        ASSERT_EQ(Admission::Verdict::admitted, admission.admit(hasty, now));
        admission.release(hasty);
    }
    passer();
    EXPECT_LT(admission.knownUsers(), zukronrpc::kUsersBeforeSweep / 2);
    EXPECT_EQ(Admission::Verdict::tooFast, admission.admit(hasty, now));
    EXPECT_EQ(Admission::Verdict::userPlacesTaken, admission.admit(holder, now));
    size_t most = 0;
    for (int i = 0; i < 65536; ++i) {
        passer();
        most = std::max(most, admission.knownUsers());
    }
    EXPECT_LE(most, zukronrpc::kUsersBeforeSweep);
    EXPECT_EQ(Admission::Verdict::userPlacesTaken, admission.admit(holder, now));
    EXPECT_EQ(zukronrpc::kPerUserConnectionLimit, admission.open());
    admission.release(holder);
    EXPECT_EQ(Admission::Verdict::admitted, admission.admit(holder, now));
}

// --- pacing of other users' requests ----------------------------------------

constexpr auto kUserInterval = std::chrono::nanoseconds(1s) / zukronrpc::kUserRequestsPerSecond;
constexpr auto kAllInterval = std::chrono::nanoseconds(1s) / zukronrpc::kOtherUsersRequestsPerSecond;

// The turns of requests that are all there at kStart: the burst at once,
// then one each interval, in the order the requests came.
TEST(Pacing, OneUsersRequestsBeyondHisBurstAreServedAtHisRate)
{
    zukronrpc::Pacing pacing;
    for (unsigned i = 0; i < zukronrpc::kUserRequestBurst; ++i) {
        ASSERT_EQ(kStart, pacing.reserve(1000, kStart)) << i;
    }
    for (unsigned i = 1; i <= 5; ++i) {
        EXPECT_EQ(kStart + i * kUserInterval, pacing.reserve(1000, kStart)) << i;
    }
    // Another user has a bucket of his own.
    EXPECT_EQ(kStart, pacing.reserve(1001, kStart));
    // After a quiet spell the burst again, not more.
    const auto later = kStart + 1h;
    for (unsigned i = 0; i < zukronrpc::kUserRequestBurst; ++i) {
        ASSERT_EQ(later, pacing.reserve(1000, later)) << i;
    }
    EXPECT_EQ(later + kUserInterval, pacing.reserve(1000, later));
}

TEST(Pacing, OtherUsersTogetherAreServedAtTheTotalRate)
{
    zukronrpc::Pacing pacing;
    // Users enough that none reaches his own bound: only the total holds.
    uid_t uid = 2000;
    unsigned served = 0;
    for (; served < zukronrpc::kOtherUsersRequestBurst; ++served) {
        ASSERT_EQ(kStart, pacing.reserve(uid + served % 8, kStart)) << served;
    }
    for (unsigned i = 1; i <= 5; ++i, ++served) {
        EXPECT_EQ(kStart + i * kAllInterval, pacing.reserve(uid + served % 8, kStart)) << i;
    }
}

// Requests of 65,536 uids, one after the other within the total rate: the
// table of users stays bounded, and a user whose bucket is not full keeps
// his turns through the sweep that drops the full ones.
TEST(Pacing, ManyUidsLeaveABoundedTableAndLiveUsersKeepTheirTurns)
{
    zukronrpc::Pacing pacing;
    Clock::time_point now = kStart;
    const uid_t hasty = 1000;
    ASSERT_EQ(now, pacing.reserve(hasty, now));
    uid_t next = 100000;
    auto passer = [&] { // a request of a new uid, at the pace the total rate allows
        now += 2 * kAllInterval;
        ASSERT_EQ(now, pacing.reserve(next++, now));
    };
    while (pacing.knownUsers() < zukronrpc::kUsersBeforeSweep) {
        passer();
    }
    // The next new uid sweeps the table: a user is beyond his burst then.
    for (unsigned i = 0; i < zukronrpc::kUserRequestBurst; ++i) {
        ASSERT_EQ(now, pacing.reserve(hasty, now));
    }
    passer();
    EXPECT_LT(pacing.knownUsers(), zukronrpc::kUsersBeforeSweep / 2);
    EXPECT_EQ(now + kUserInterval - 2 * kAllInterval, pacing.reserve(hasty, now));
    size_t most = 0;
    for (int i = 0; i < 65536; ++i) {
        passer();
        most = std::max(most, pacing.knownUsers());
    }
    EXPECT_LE(most, zukronrpc::kUsersBeforeSweep);
}

// A connection of another user sends many requests at once: beyond the burst
// they wait for their turns in the server (its thread is seen asleep in that
// wait, which nothing else of this server waits in), and every one of them is
// answered on the same connection.
TEST(Pacing, AnotherUsersRequestsBeyondTheRateWaitAndAreAllAnswered)
{
    rpctest::StubServer server;
    ASSERT_TRUE(server.listening()) << server.failure();
    const auto before = zutest::threads(); // the connection's thread is not among them
    rpctest::ForeignConnections peers = rpctest::connectAs(rpctest::kOtherUid, 1);
    REQUIRE_OTHER_USER(peers);
    constexpr int kRequests = 2 * zukronrpc::kUserRequestBurst + 20;
    const rpctest::Bytes call = rpctest::Bytes().header(1, "getKronAttrJson").field(11, 1).str("x").stop();
    const rpctest::Bytes answer =
        rpctest::Bytes().header(2, "getKronAttrJson").field(11, 0).str(R"({"x":null})").stop();
    std::string calls;
    for (int i = 0; i < kRequests; ++i) {
        calls += call.data;
    }
    rpctest::RawConnection& peer = *peers.connections[0];
    ASSERT_TRUE(peer.send(calls));
    EXPECT_TRUE(zutest::waitUntil([&before] {
        for (pid_t tid : zutest::threads()) {
            if (std::find(before.begin(), before.end(), tid) == before.end() &&
                zutest::sleepingIn(tid) == SYS_ppoll) {
                return true;
            }
        }
        return false;
    })) << "no request waited for its turn";
    std::string expected;
    for (int i = 0; i < kRequests; ++i) {
        expected += answer.data;
    }
    EXPECT_EQ(rpctest::hex(expected), rpctest::hex(peer.receive(expected.size())));
    EXPECT_FALSE(peer.answered()) << "the connection was closed";
}

// --- who may call which method -----------------------------------------------

// The methods of the service as its definition declares them, in its order.
std::vector<std::string> declaredMethods()
{
    std::ifstream file(ZUKRON_RPC_DEFINITION);
    std::stringstream text;
    text << file.rdbuf();
    std::string definition = text.str();
    definition = std::regex_replace(definition, std::regex("//[^\n]*"), "");
    const size_t start = definition.find("service zukronrpc");
    const size_t end = definition.find('}', start);
    std::string body = definition.substr(start, end - start);
    body = std::regex_replace(body, std::regex("throws\\s*\\([^)]*\\)"), "");
    std::vector<std::string> methods;
    const std::regex name("(\\w+)\\s*\\(");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it) {
        methods.push_back((*it)[1]);
    }
    return methods;
}

// Every method of the interface is placed here, as one any local user may
// call or as one that needs the change right; a method added to the
// interface fails this test until it is placed (and the open list of the
// server is not touched for that). Called by a peer that has no right (no
// peer is known on this thread), an open method reaches the handler; every
// other one is answered with the refusal as its error reply and never
// reaches it, whatever the method.
TEST(GuardedProcessor, EveryMethodOfTheInterfaceIsOpenOrNeedsTheChangeRight)
{
    const std::map<std::string, bool> placed = {{"getKronAttrJson", true}, {"getKronMetadataJson", true},
                                                {"getTrAttrJson", true},   {"getTrMetadataJson", true},
                                                {"setTrAttr", false},      {"updateTrFromConfig", false},
                                                {"adjustTime", false},     {"persistConfig", false}};
    const std::vector<std::string> methods = declaredMethods();
    ASSERT_EQ(8u, methods.size()) << "the definition could not be read: " << ZUKRON_RPC_DEFINITION;
    std::set<std::string> open(zukronrpc::kOpenMethods.begin(), zukronrpc::kOpenMethods.end());
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        auto place = placed.find(method);
        ASSERT_NE(placed.end(), place) << "a method of the interface that this test has not placed";
        EXPECT_EQ(place->second, zukronrpc::openToEveryUser(method));
        EXPECT_EQ(place->second, open.erase(method) == 1);

        auto handler = std::make_shared<rpctest::StubHandler>();
        zukronrpc::GuardedProcessor processor(handler);
        const rpctest::Bytes call = rpctest::Bytes().header(1, method, 7).stop();
        auto input = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        input->write(reinterpret_cast<const uint8_t*>(call.data.data()), uint32_t(call.data.size()));
        auto output = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        auto factory = zukronrpc::makeProtocolFactory();
        auto in = factory->getProtocol(input);
        auto out = factory->getProtocol(output);
        ASSERT_TRUE(processor.process(in, out, nullptr));
        const std::string reply = output->getBufferAsString();
        const std::string head = rpctest::Bytes().header(2, method, 7).data;
        ASSERT_EQ(rpctest::hex(head), rpctest::hex(reply.substr(0, head.size())));
        if (place->second) {
            EXPECT_EQ(1u, handler->calls().size());
            continue;
        }
        EXPECT_TRUE(handler->calls().empty()) << "a refused call reached the handler";
        const std::string refusal = rpctest::Bytes().field(12, 1).field(8, 1).i32(-52050).field(11, 2).data;
        EXPECT_EQ(rpctest::hex(refusal), rpctest::hex(reply.substr(head.size(), refusal.size())));
        EXPECT_NE(std::string::npos, reply.find("\"method\":\"" + method + "\""));
    }
    EXPECT_TRUE(open.empty()) << "open methods that the interface does not have: " << *open.begin();
}

// --- a server whose stop signal cannot be made --------------------------------

// Out of descriptors when the server is built: the start fails with the
// reason of the failed eventfd(), which was made on this thread, not with
// whatever errno holds on the serving thread.
TEST(ServerStart, AStopSignalThatCannotBeMadeFailsTheStartWithItsReason)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::deque<zuapal::FileDescriptor> filling; // never moved
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        filling.emplace_back(fd);
    }
    auto server = std::make_unique<RpcServerThread>(
        std::make_shared<zukronrpc::GuardedProcessor>(std::make_shared<rpctest::StubHandler>()),
        makeServiceListener(), std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        zukronrpc::makeProtocolFactory());
    filling.clear();
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    std::string failure;
    EXPECT_FALSE(server->start(failure));
    EXPECT_EQ("eventfd(): Too many open files", failure);
}

// --- the server's protocol ---------------------------------------------------

// A long string sent whole holds its own length, not the next power of two
// (twice as much at worst), though it is read in steps as its bytes arrive.
TEST(BoundedProtocol, ALongStringHoldsItsOwnLength)
{
    const size_t length = 9 * 1024 * 1024 + 123;
    std::string wire(4, '\0');
    wire[0] = char(length >> 24);
    wire[1] = char(length >> 16);
    wire[2] = char(length >> 8);
    wire[3] = char(length);
    wire.append(length, 's');
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(&wire[0]), uint32_t(wire.size()),
        apache::thrift::transport::TMemoryBuffer::OBSERVE);
    zukronrpc::BoundedBinaryProtocol bounded(buffer);
    apache::thrift::protocol::TProtocol& protocol = bounded; // as the processor reads
    std::string read;
    protocol.readString(read);
    EXPECT_EQ(length, read.size());
    EXPECT_EQ(std::string(length, 's'), read);
    EXPECT_LT(read.capacity(), length + zukronrpc::kReadStep);
}

// Containers are only ever skipped (no method takes one). Under a container
// limit every container beyond it is refused at its header, also inside a
// skipped structure and another container; 0 lets empty ones pass only. The
// protocol's default is the general limit.
TEST(BoundedProtocol, ContainersBeyondTheLimitAreRefusedWhereverTheyAreSkipped)
{
    using rpctest::Bytes;
    constexpr uint8_t T_BYTE = 3, T_STRUCT = 12, T_MAP = 13, T_SET = 14, T_LIST = 15;
    struct Case {
        const char* what;
        Bytes skipped; // a structure's fields and stop
        int elements;  // of its largest container
    };
    const Case cases[] = {
        {"an empty list", Bytes().field(T_LIST, 1).u8(T_BYTE).i32(0).stop(), 0},
        {"a list of one byte", Bytes().field(T_LIST, 1).u8(T_BYTE).i32(1).u8(7).stop(), 1},
        {"a set of two bytes", Bytes().field(T_SET, 1).u8(T_BYTE).i32(2).u8(7).u8(8).stop(), 2},
        {"a map of one pair", Bytes().field(T_MAP, 1).u8(T_BYTE).u8(T_BYTE).i32(1).u8(7).u8(8).stop(), 1},
        {"a list of one byte in a structure",
         Bytes().field(T_STRUCT, 1).field(T_LIST, 1).u8(T_BYTE).i32(1).u8(7).stop().stop(), 1},
        {"a list of one byte in a list of structures",
         Bytes().field(T_LIST, 1).u8(T_STRUCT).i32(1).field(T_LIST, 1).u8(T_BYTE).i32(1).u8(7).stop().stop(),
         1},
    };
    for (const Case& c : cases) {
        for (int limit : {-1, 0, 1}) { // -1: the protocol's default
            SCOPED_TRACE(std::string(c.what) + ", limit " + std::to_string(limit));
            std::string wire = c.skipped.data;
            auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
                reinterpret_cast<uint8_t*>(&wire[0]), uint32_t(wire.size()),
                apache::thrift::transport::TMemoryBuffer::OBSERVE);
            zukronrpc::BoundedBinaryProtocol bounded(buffer);
            if (limit >= 0) {
                bounded.limitContainers(limit);
            }
            apache::thrift::protocol::TProtocol& protocol = bounded; // as the processor skips
            const bool refused = limit >= 0 && c.elements > limit;
            try {
                EXPECT_EQ(wire.size(), protocol.skip(apache::thrift::protocol::T_STRUCT));
                EXPECT_FALSE(refused) << "skipped";
            } catch (const apache::thrift::protocol::TProtocolException& e) {
                EXPECT_TRUE(refused) << e.what();
                EXPECT_EQ(apache::thrift::protocol::TProtocolException::SIZE_LIMIT, e.getType());
            }
        }
    }
}

// An error answer carries the status's details as they are, except what is
// not UTF-8: a plug-in may write any bytes into the status it is given, and
// peers in other languages decode every string of an answer as UTF-8.
TEST(ErrorAnswer, DetailsLeaveAsValidUtf8)
{
    struct Case {
        const char* details;
        const char* sent;
    };
    const Case cases[] = {
        {"{\"error_constant\":\"x\",\"line\":7}", "{\"error_constant\":\"x\",\"line\":7}"},
        {"{\"message\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x95\x92\"}",
         "{\"message\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x95\x92\"}"},
        {"{\"message\":\"a\xff\xfe"
         "b\"}",
         "{\"message\":\"a\\ufffd\\ufffdb\"}"},
        {"not json \xc3", "not json \\ufffd"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string details = c.details;
        zuerr_Status status{-1074118546, uint32_t(details.size() + 1), nullptr, &details[0]};
        const zukronrpc::thrift_zuerr error = zukronrpc::thriftError(status);
        EXPECT_EQ(error.code, -1074118546);
        EXPECT_EQ(error.json, c.sent);
        EXPECT_TRUE(zutest::isStrictUtf8(error.json)) << error.json;
    }
    zuerr_Status none{-52005, 0, nullptr, nullptr};
    EXPECT_EQ(zukronrpc::thriftError(none).json, "");
}

} // namespace
