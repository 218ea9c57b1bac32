// The server's pieces that hold a connection to its bounds, each on its own:
// the deadlines of one connection's transport on a clock of the test's
// (a socket pair stands for the connection), the admission of other users'
// connections, and the protocol's reading of a long string.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "Admission.h"
#include "BoundedProtocol.h"
#include "ConnectionTransport.h"
#include "attack_support.h"
#include "zuapal/FileDescriptor.h"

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

} // namespace
