// The service's bytes on the real socket: hand-made messages sent to a server
// running the generated processor (stub handler) and the exact answers, and the
// generated client's messages as a hand-made server sees them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include "KronRpcThriftClient.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "attack_support.h"
#include "zuapal/FileDescriptor.h"

using rpctest::Bytes;
using rpctest::hex;
using rpctest::RawConnection;
using rpctest::StubServer;

namespace {

// Field type codes of Thrift's binary protocol, each written as one byte before the two-byte field
// id. The list (15) and map (13) types stand as plain numbers in the cases that need them.
constexpr uint8_t T_I32 = 8, T_I64 = 10, T_STRING = 11, T_STRUCT = 12;
// The message type travels in the low byte of the strict header's first word, so a call starts
// with 80 01 00 01 and its reply with 80 01 00 02.
constexpr uint8_t CALL = 1, REPLY = 2, EXCEPTION = 3, ONEWAY = 4;

Bytes persistCall() { return Bytes().header(CALL, "persistConfig").stop(); }
// A void method's result has no field to carry, so its reply is the header and the stop byte. The
// sequence id must be that of the call being answered, 0 for persistCall().
Bytes persistReply(int32_t seqid = 0) { return Bytes().header(REPLY, "persistConfig", seqid).stop(); }

// A returned value travels as field 0 of the result struct; a declared exception would be field 1
// instead. That is why the error cases below write their own field 1 rather than use this.
Bytes textReply(const std::string& method, const std::string& text, int32_t seqid = 0)
{
    return Bytes().header(REPLY, method, seqid).field(T_STRING, 0).str(text).stop();
}

// The struct every Thrift peer knows for failures outside the service's own definition: field 1 is
// the message, field 2 the type. The cases use type 0 (unknown) for a failure inside the handler
// and 1 (unknown method) for a name that is not served.
Bytes applicationException(const std::string& method, const std::string& message, int32_t type,
                           int32_t seqid = 0)
{
    return Bytes()
        .header(EXCEPTION, method, seqid)
        .field(T_STRING, 1)
        .str(message)
        .field(T_I32, 2)
        .i32(type)
        .stop();
}

// The exchanges written out byte by byte, independent of the builder above.
std::string bytesOf(std::initializer_list<std::string> pieces)
{
    // Pieces holding a zero byte must come in as strings with an explicit length or through
    // zeros(): a plain literal converts only up to its first zero, so "\x80\x01\x00\x01" without
    // its 4 would add two bytes instead of four.
    std::string out;
    for (const std::string& piece : pieces) {
        out += piece;
    }
    return out;
}
std::string zeros(size_t n) { return std::string(n, '\0'); }

// getKronAttrJson("selectedTrId"): 47 bytes.
Bytes literalCallOf47Bytes()
{
    // The sum is 4 (version and type) + 4 (name length) + 15 (name) + 4 (sequence id) + 3 (field
    // type and id) + 4 (text length) + 12 (text) + 1 (stop) = 47. Each length is big-endian, hence
    // three zeros before 0f and 0c.
    return Bytes().raw(
        bytesOf({std::string("\x80\x01\x00\x01", 4), zeros(3), "\x0f", "getKronAttrJson", zeros(4),
                 std::string("\x0b\x00\x01", 3), zeros(3), "\x0c", "selectedTrId", zeros(1)}));
}

// persistConfig with sequence id 0, as call and as its 26-byte reply.
Bytes literalPersistConfig(uint8_t type)
{
    // Call and reply differ in the fourth byte alone, which is the type passed in. The size is 4 +
    // 4 + 13 + 4 + 1 = 26.
    return Bytes().raw(bytesOf({std::string("\x80\x01\x00", 3), std::string(1, char(type)), zeros(3), "\x0d",
                                "persistConfig", zeros(4), zeros(1)}));
}

// Field 1 of each struct holds the next struct, down to an empty innermost one. A depth of 2 gives
// 0c 00 01 0c 00 01 00 00. The stops close just these structs; the caller still has to add the one
// that ends the arguments.
Bytes nested(int depth)
{
    Bytes b;
    for (int i = 0; i < depth; ++i) {
        b.field(T_STRUCT, 1);
    }
    for (int i = 0; i < depth; ++i) {
        b.stop();
    }
    return b;
}

// One message and what must follow from it. When endsConnection is set, reply stays empty and the
// handler must not have been called; otherwise reply is compared byte for byte and the connection
// must remain usable.
struct WireCase {
    const char* name;
    // Need not be a whole message. Several cases break off right after a bad length, so a server
    // that went on to wait for the announced bytes would fail to end the connection and be
    // noticed.
    Bytes request;
    Bytes reply;            // the whole answer; empty when none is due
    bool endsConnection;    // the server ends the connection after this message
    // Null has two meanings: with endsConnection the test requires that no call was recorded,
    // without it the record is left unchecked, as for the 10000-byte argument, whose answer
    // already shows that it arrived.
    const char* handlerSaw; // the stub's record of the call, or null for none
};

// The first case must stay first, as the test compares entry 0 with the 47 literal bytes.
std::vector<WireCase> wireCases()
{
    const std::string longName = "TApplicationException";
    const std::string name256(256, 'm');
    // One byte more than name256, so that the pair marks the exact border: 256 bytes get an
    // "Invalid method name" answer, 257 end the connection. The longer name is tried in both
    // header forms, because the old form has the name length as its first word and takes another
    // path through the reading.
    const std::string name257(257, 'm');
    const std::string longArgument(10000, 'a');
    // Negative error codes appear in two notations: -1074100991 given to i32() is the same four
    // bytes as the literal bf fa 85 01. The old header form has no version word; it is name
    // length, name, type byte, sequence id, so i32(13) before persistConfig is the length of that
    // name. In the bad version case the word starts with 80 02 where the strict form has 80 01.
    return {
        {"the call of getKronAttrJson selectedTrId",
         Bytes()
             .raw(std::string("\x80\x01\x00\x01\x00\x00\x00\x0f", 8))
             .raw("getKronAttrJson")
             .raw(std::string("\x00\x00\x00\x00\x0b\x00\x01\x00\x00\x00\x0c", 11))
             .raw("selectedTrId")
             .raw(std::string(1, '\0')),
         textReply("getKronAttrJson", R"({"selectedTrId":null})"), false, "getKronAttrJson(selectedTrId)"},
        {"persistConfig answered by the 26-byte reply", persistCall(), persistReply(), false,
         "persistConfig()"},
        {"persistConfig as literal bytes, answered by the 26 literal bytes of its reply",
         literalPersistConfig(CALL), literalPersistConfig(REPLY), false, "persistConfig()"},
        {"a failed getTrAttrJson as literal bytes: a reply holding field 1 only",
         Bytes().raw(bytesOf({std::string("\x80\x01\x00\x01", 4), zeros(3), "\x0d", "getTrAttrJson", zeros(4),
                              std::string("\x0b\x00\x01", 3), zeros(3), "\x07", "unknown",
                              std::string("\x0b\x00\x02", 3), zeros(3), "\x04", "type", zeros(1)})),
         Bytes().raw(
             bytesOf({std::string("\x80\x01\x00\x02", 4), zeros(3), "\x0d", "getTrAttrJson", zeros(4),
                      std::string("\x0c\x00\x01", 3), std::string("\x08\x00\x01", 3), "\xbf\xfa\x85\x01",
                      std::string("\x0b\x00\x02", 3), zeros(4), zeros(1), zeros(1)})),
         false, "getTrAttrJson(unknown,type)"},
        {"an error without details travels as field 1 with json \"\"",
         Bytes()
             .header(CALL, "getTrAttrJson")
             .field(T_STRING, 1)
             .str("unknown")
             .field(T_STRING, 2)
             .str("type")
             .stop(),
         Bytes()
             .header(REPLY, "getTrAttrJson")
             .field(T_STRUCT, 1)
             .field(T_I32, 1)
             .i32(-1074100991)
             .field(T_STRING, 2)
             .str("")
             .stop()
             .stop(),
         false, "getTrAttrJson(unknown,type)"},
        {"an error with details carries them as they are",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("fail-json").stop(),
         Bytes()
             .header(REPLY, "getKronAttrJson")
             .field(T_STRUCT, 1)
             .field(T_I32, 1)
             .i32(-1074100990)
             .field(T_STRING, 2)
             .str(R"({"error_constant":"stub","line":7})")
             .stop()
             .stop(),
         false, "getKronAttrJson(fail-json)"},
        {"the sequence id is copied into the answer",
         Bytes().header(CALL, "getKronMetadataJson", 0x12345678).stop(),
         textReply("getKronMetadataJson", R"({"meta":true})", 0x12345678), false, "getKronMetadataJson()"},
        {"the old header form is served and answered with the strict one",
         Bytes().i32(13).raw("persistConfig").u8(CALL).i32(5).stop(), persistReply(5), false,
         "persistConfig()"},
        {"a one-way message naming a method is served like a call",
         Bytes().header(ONEWAY, "persistConfig", 9).stop(), persistReply(9), false, "persistConfig()"},
        {"a missing argument is served as the empty string", Bytes().header(CALL, "getKronAttrJson").stop(),
         textReply("getKronAttrJson", R"({"":null})"), false, "getKronAttrJson()"},
        {"an argument of the wrong type is skipped",
         Bytes().header(CALL, "getKronAttrJson").field(T_I32, 1).i32(5).stop(),
         textReply("getKronAttrJson", R"({"":null})"), false, "getKronAttrJson()"},
        {"an argument with an unknown id is skipped",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 7).str("selectedTrId").stop(),
         textReply("getKronAttrJson", R"({"":null})"), false, "getKronAttrJson()"},
        {"fields in any order",
         Bytes()
             .header(CALL, "getTrAttrJson")
             .field(T_STRING, 2)
             .str("priority")
             .field(T_STRING, 1)
             .str("gps")
             .stop(),
         textReply("getTrAttrJson", R"({"priority":"gps"})"), false, "getTrAttrJson(gps,priority)"},
        {"two i64 arguments reach the handler bit for bit",
         Bytes()
             .header(CALL, "adjustTime")
             .field(T_I64, 1)
             .i64(-5)
             .field(T_I64, 2)
             .i64(std::numeric_limits<int64_t>::min())
             .stop(),
         Bytes().header(REPLY, "adjustTime").field(T_I32, 0).i32(42).stop(), false,
         "adjustTime(-5,-9223372036854775808)"},
        {"a void method with three arguments",
         Bytes()
             .header(CALL, "setTrAttr")
             .field(T_STRING, 1)
             .str("gps")
             .field(T_STRING, 2)
             .str("priority")
             .field(T_STRING, 3)
             .str("3")
             .stop(),
         Bytes().header(REPLY, "setTrAttr").stop(), false, "setTrAttr(gps,priority,3)"},
        {"nesting within the limit is skipped",
         Bytes().header(CALL, "getKronMetadataJson").append(nested(20)).stop(),
         textReply("getKronMetadataJson", R"({"meta":true})"), false, "getKronMetadataJson()"},
        {"a container field (the service has none) is skipped",
         Bytes()
             .header(CALL, "getKronAttrJson")
             .field(15, 9)
             .u8(T_I64)
             .i32(2)
             .i64(1)
             .i64(2)
             .field(T_STRING, 1)
             .str("x")
             .stop(),
         textReply("getKronAttrJson", R"({"x":null})"), false, "getKronAttrJson(x)"},
        {"a failure of another kind inside the handler is an application exception",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("std-exception").stop(),
         applicationException("getKronAttrJson", "stub failure", 0), false, "getKronAttrJson(std-exception)"},
        {"a method name in other letter case is unknown",
         Bytes().header(CALL, "getkronattrjson", 3).field(T_STRING, 1).str("x").stop(),
         applicationException("getkronattrjson", "Invalid method name: 'getkronattrjson'", 1, 3), false,
         nullptr},
        {"an unknown method name of 256 bytes is answered", Bytes().header(CALL, name256).stop(),
         applicationException(name256, "Invalid method name: '" + name256 + "'", 1), false, nullptr},
        {"a method name of 257 bytes ends the connection without an answer",
         Bytes().header(CALL, name257).stop(), Bytes(), true, nullptr},
        {"an old-form header naming 257 bytes ends the connection without an answer",
         Bytes().i32(257).raw(name257).u8(CALL).i32(0).stop(), Bytes(), true, nullptr},
        {"a string longer than one read step arrives whole",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str(longArgument).stop(),
         textReply("getKronAttrJson", "{\"" + longArgument + "\":null}"), false, nullptr},
        {"a method name with a trailing space is unknown", Bytes().header(CALL, "persistConfig ").stop(),
         applicationException("persistConfig ", "Invalid method name: 'persistConfig '", 1), false, nullptr},
        {"a reply sent to the server is not answered", Bytes().header(REPLY, "persistConfig").stop(), Bytes(),
         true, nullptr},
        {"an exception sent to the server is not answered", applicationException("persistConfig", "x", 0),
         Bytes(), true, nullptr},
        {"a bad version word ends the connection",
         Bytes().i32(int32_t(0x80020001)).str("persistConfig").i32(0).stop(), Bytes(), true, nullptr},
        {"a negative string length ends the connection",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(-1), Bytes(), true, nullptr},
        {"a string beyond the limit ends the connection without being read",
         Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(zukronrpc::kStringLimit + 1), Bytes(),
         true, nullptr},
        {"a method name beyond the limit ends the connection",
         Bytes().i32(int32_t(0x80010001)).i32(std::numeric_limits<int32_t>::max()), Bytes(), true, nullptr},
        {"a container beyond the limit ends the connection",
         Bytes()
             .header(CALL, "getKronAttrJson")
             .field(13, 9)
             .u8(T_I64)
             .u8(T_I64)
             .i32(zukronrpc::kContainerLimit + 1),
         Bytes(), true, nullptr},
        {"nesting beyond 64 levels ends the connection",
         Bytes().header(CALL, "getKronMetadataJson").append(nested(70)).stop(), Bytes(), true, nullptr},
    };
}

// GoogleTest builds a new fixture for each test, so each starts with its own server and its own
// record of calls. The client tests further down use plain TEST instead, because their
// CannedServer has to bind the same address.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<StubServer>();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can take a
        // listening server for granted.
        ASSERT_TRUE(server_->listening()) << server_->failure();
    }
    std::unique_ptr<StubServer> server_;
};

TEST_F(WireTest, EachMessageGetsItsExactAnswer)
{
    // These checks tie the builder to the literal bytes before it is used for the expected
    // answers. Otherwise a mistake in the builder could appear on both sides of a comparison and
    // cancel out.
    ASSERT_EQ(47u, wireCases()[0].request.data.size());
    ASSERT_EQ(hex(literalCallOf47Bytes().data), hex(wireCases()[0].request.data));
    ASSERT_EQ(26u, persistReply().data.size());
    ASSERT_EQ(26u, literalPersistConfig(REPLY).data.size());
    // The builder's messages are the literal ones.
    ASSERT_EQ(hex(literalPersistConfig(REPLY).data), hex(persistReply().data));
    ASSERT_EQ(hex(literalPersistConfig(CALL).data), hex(persistCall().data));
    for (const WireCase& c : wireCases()) {
        SCOPED_TRACE(c.name);
        // Used as an index later: the follow-up calls of this loop are recorded too, so the case's
        // own call is the first new entry and not the last. With 3 calls before, it is entry 3,
        // and the persistConfig() calls come after it.
        size_t callsBefore = server_->handler().calls().size();
        {
            RawConnection connection;
            ASSERT_TRUE(connection.connected()) << std::strerror(connection.error());
            ASSERT_TRUE(connection.send(c.request.data));
            if (c.endsConnection) {
                bool closed = false;
                // An empty answer alone could also mean that nothing has come yet, so the end of
                // the connection is asked for separately.
                std::string answer = connection.receiveUntilClosed(&closed);
                EXPECT_TRUE(closed);
                EXPECT_EQ("", hex(answer));
            } else {
                // Reads just as many bytes as are expected. A surplus byte would go unnoticed
                // here, but it would then stand in front of the next reply and spoil the
                // comparison of those 26 bytes.
                std::string answer = connection.receive(c.reply.data.size());
                EXPECT_EQ(hex(c.reply.data), hex(answer));
                // The connection goes on: the next call on it is served too.
                ASSERT_TRUE(connection.send(persistCall().data));
                EXPECT_EQ(hex(persistReply().data), hex(connection.receive(26)));
            }
        }
        std::vector<std::string> calls = server_->handler().calls();
        if (c.handlerSaw != nullptr) {
            // Fatal, because the next line reads the entry at callsBefore, which exists only if
            // the list has grown.
            ASSERT_LT(callsBefore, calls.size());
            EXPECT_EQ(c.handlerSaw, calls[callsBefore]);
        } else if (c.endsConnection) {
            // Possible only for these cases: where the connection goes on, the follow-up
            // persistConfig has already added a call of its own.
            EXPECT_EQ(callsBefore, calls.size());
        }
        // The server survives every case.
        RawConnection next;
        // A second connection shows that ending one client's connection leaves the server
        // accepting others.
        ASSERT_TRUE(next.connected());
        ASSERT_TRUE(next.send(persistCall().data));
        EXPECT_EQ(hex(persistReply().data), hex(next.receive(26)));
    }
}

// What ends a connection goes to the system log, never to Thrift's
// process-wide output, which belongs to the process (the daemon's standard
// error): a peer could write a line there with every message.
TEST_F(WireTest, InvalidMessagesAreLoggedNotWrittenToTheLibraryOutput)
{
    // Has to exist before the first message is sent, or lines written by the library in the
    // meantime would be missed.
    rpctest::CapturedThriftOutput output;
    for (const Bytes& message :
         {Bytes().header(REPLY, "persistConfig").stop(), Bytes().header(EXCEPTION, "persistConfig").stop(),
          Bytes().i32(int32_t(0x80020001)).str("persistConfig").i32(0).stop(),
          Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).i32(-1)}) {
        RawConnection connection;
        ASSERT_TRUE(connection.send(message.data));
        // Waiting for the end of each connection before the next one is opened keeps the messages
        // in the order of the list, on which the expected log text depends.
        bool closed = false;
        connection.receiveUntilClosed(&closed);
        EXPECT_TRUE(closed);
    }
    // The text after << is evaluated only when the check fails, that is when there is at least one
    // line, so lines()[0] does not touch an empty list.
    EXPECT_EQ(0u, output.lines().size()) << output.lines()[0];
    // One line for the four (the log is rate-limited), saying the first.
    EXPECT_EQ(1, rpctest::loggedLines("a request that cannot be read"));
    // Type 2 is the REPLY at the head of the list; with another message first, this text would no
    // longer match. The uid is that of the connecting process, so the expectation holds for a test
    // run as root.
    EXPECT_EQ(1,
              rpctest::loggedLines("RPC connection of uid 0 closed: a request that cannot be read: received "
                                   "invalid message type 2 from client."));
}

// Both calls leave in a single send, so the server may find the second one already in what it read
// for the first. It must keep those bytes and answer in order.
TEST_F(WireTest, MessagesFollowOneAnotherWithoutFraming)
{
    RawConnection connection;
    // Sequence id 1 on the second call against 0 on the first tells the answers apart. The
    // expected bytes are 26 for persistConfig and 52 for the metadata, 78 in all.
    Bytes twoCalls = Bytes().append(persistCall()).header(CALL, "getKronMetadataJson", 1).stop();
    ASSERT_TRUE(connection.send(twoCalls.data));
    Bytes expected =
        Bytes().append(persistReply()).append(textReply("getKronMetadataJson", R"({"meta":true})", 1));
    EXPECT_EQ(hex(expected.data), hex(connection.receive(expected.data.size())));
}

// In Linux's abstract namespace the name is every byte covered by the address length, trailing
// zeros included. The same text with a shorter length is therefore a different name, and with
// nobody listening there the connect is refused.
TEST_F(WireTest, TheShortAddressNamesAnotherSocket)
{
    RawConnection full(true);
    EXPECT_TRUE(full.connected()) << std::strerror(full.error());
    RawConnection shortAddress(false);
    EXPECT_FALSE(shortAddress.connected());
    EXPECT_EQ(ECONNREFUSED, shortAddress.error());
}

TEST_F(WireTest, TheSocketIsBoundWithTheWholeAddress)
{
    RawConnection connection;
    ASSERT_TRUE(connection.connected());
    // Starts zeroed, so the check for trailing zeros would pass for a short address too. It is the
    // comparison of length below that shows the kernel filled in the whole structure.
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    ASSERT_EQ(0, getpeername(connection.fd(), reinterpret_cast<sockaddr*>(&peer), &length));
    EXPECT_EQ(sizeof(sockaddr_un), length);
    // A leading zero byte marks an abstract name, one without a file. The nine letters then take
    // bytes 1 to 9, and the padding starts at 10.
    EXPECT_EQ('\0', peer.sun_path[0]);
    EXPECT_EQ(0, std::memcmp(peer.sun_path + 1, "zukronrpc", 9));
    for (size_t i = 10; i < sizeof(peer.sun_path); ++i) {
        ASSERT_EQ('\0', peer.sun_path[i]) << "byte " << i;
    }
}

// A hand-made server on the service's address: takes one connection, reads the
// expected number of bytes and sends a canned answer.
class CannedServer {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached: the connection waits in the
    // backlog. requestSize must not exceed what the client sends, since the thread reads until it
    // has that many bytes or the client closes.
    CannedServer(size_t requestSize, std::string answer)
    {
        const sockaddr_un address = rpctest::serviceAddress();
        bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(fd_.get(), 4) == 0;
        // Started in the constructor's body and not in the initializer list, because request_ is
        // declared after thread_ and would not be constructed yet. The answer is captured by copy,
        // as the thread outlives the constructor's parameters.
        thread_ = std::thread([this, requestSize, answer] {
            const zuapal::FileDescriptor client(accept(fd_.get(), nullptr, nullptr));
            // Reached without a client when the destructor shuts the socket down, or when bind or
            // listen failed.
            if (!client.valid()) {
                return;
            }
            std::string got;
            char buffer[512];
            while (got.size() < requestSize) {
                // A stream may deliver the request in pieces, hence the loop. The smaller of
                // buffer and remainder is asked for, so nothing beyond requestSize is taken.
                ssize_t n = recv(client.get(), buffer, std::min(sizeof(buffer), requestSize - got.size()), 0);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, size_t(n));
            }
            // Stored before the answer goes out, so that a client that has its answer knows the
            // request is complete. Once the answer is sent the thread returns and closes the
            // connection, which is how a truncated answer comes to an end on the client's side.
            request_ = got;
            ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    ~CannedServer()
    {
        // Wakes an accept that is still waiting because no client came; without it the join would
        // wait for ever. The descriptor itself is closed later, with the members, when the thread
        // has stopped using it.
        shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    bool bound() const { return bound_; }
    // Valid once the client has had its answer.
    const std::string& request() const { return request_; }

private:
    zuapal::FileDescriptor fd_{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    bool bound_ = false;
    std::thread thread_;
    std::string request_;
};

// The client's side of the same 47 bytes: what the generated code writes is compared with the
// literal call, so client and server are each held to the fixed bytes and not merely to one
// another.
TEST(ThriftClientWire, WritesTheCallOfThe47Bytes)
{
    Bytes call = Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("selectedTrId").stop();
    ASSERT_EQ(47u, call.data.size());
    ASSERT_EQ(hex(literalCallOf47Bytes().data), hex(call.data));
    CannedServer server(call.data.size(), textReply("getKronAttrJson", "{}").data);
    ASSERT_TRUE(server.bound());
    KronRpcThriftClient client(zukronrpc::socketPath());
    // The CannedServer must already be listening at this point, as a connect to an abstract name
    // without a listener fails at once.
    client.openConnection();
    std::string answer;
    client.getKronAttrJson(answer, "selectedTrId");
    client.closeConnection();
    EXPECT_EQ("{}", answer);
    EXPECT_EQ(hex(call.data), hex(server.request()));
}

// Exactly one of answer and failure is set in each case; the null one says which outcome would be
// wrong.
struct ReplyCase {
    const char* name;
    Bytes reply;
    const char* answer;  // the call returns this, or
    const char* failure; // raises an exception whose what() holds this
};

TEST(ThriftClientWire, ReadsTheAnswersOfTheServer)
{
    const Bytes call = Bytes().header(CALL, "getKronAttrJson").field(T_STRING, 1).str("a").stop();
    // The client takes a reply whatever its sequence id (77 for a call sent with 0), and a value
    // in field 0 wins over an error in field 1. The truncated case announces 100 bytes and sends
    // none, so reading meets the end of the connection. The oversized one is refused by its length
    // alone, before any text is expected.
    const std::vector<ReplyCase> cases = {
        {"a plain reply", textReply("getKronAttrJson", "{\"a\":1}"), "{\"a\":1}", nullptr},
        {"a reply with another sequence id", textReply("getKronAttrJson", "x", 77), "x", nullptr},
        {"an old-form reply",
         Bytes().i32(15).raw("getKronAttrJson").u8(REPLY).i32(0).field(T_STRING, 0).str("old").stop(), "old",
         nullptr},
        {"a reply with both fields returns the value",
         Bytes()
             .header(REPLY, "getKronAttrJson")
             .field(T_STRING, 0)
             .str("v")
             .field(T_STRUCT, 1)
             .field(T_I32, 1)
             .i32(-1)
             .stop()
             .stop(),
         "v", nullptr},
        {"a reply with neither field", Bytes().header(REPLY, "getKronAttrJson").stop(), nullptr,
         "getKronAttrJson failed: unknown result"},
        {"an application exception", applicationException("getKronAttrJson", "it broke", 0), nullptr,
         "it broke"},
        {"an error answer",
         Bytes()
             .header(REPLY, "getKronAttrJson")
             .field(T_STRUCT, 1)
             .field(T_I32, 1)
             .i32(-5)
             .field(T_STRING, 2)
             .str("{}")
             .stop()
             .stop(),
         nullptr, "thrift_zuerr"},
        {"a truncated answer", Bytes().header(REPLY, "getKronAttrJson").field(T_STRING, 0).i32(100), nullptr,
         "No more data to read"},
        {"an answer string beyond the limit",
         Bytes().header(REPLY, "getKronAttrJson").field(T_STRING, 0).i32(zukronrpc::kStringLimit + 1),
         nullptr, "Exceeded size limit"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Serves one connection, so each case needs its own. Leaving the loop body joins its
        // thread and closes its socket, which frees the address for the next case's bind.
        CannedServer server(call.data.size(), c.reply.data);
        ASSERT_TRUE(server.bound());
        KronRpcThriftClient client(zukronrpc::socketPath());
        client.openConnection();
        std::string answer;
        try {
            client.getKronAttrJson(answer, "a");
            EXPECT_NE(nullptr, c.answer) << "returned " << answer;
            // The check above does not stop the test, so the null must be kept away from the
            // comparison with a std::string. The same holds for failure and HasSubstr below.
            if (c.answer != nullptr) {
                EXPECT_EQ(c.answer, answer);
            }
        } catch (const apache::thrift::TException& e) {
            // TException is the base of Thrift's transport, protocol and application exceptions as
            // well as of the service's own, so one handler covers each failing case; the text
            // tells them apart.
            EXPECT_NE(nullptr, c.failure) << "raised " << e.what();
            if (c.failure != nullptr) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(c.failure));
            }
        }
        client.closeConnection();
    }
}

// The result of a void method declares no field 0, so the client has to skip the unexpected string
// and still find the stop byte.
TEST(ThriftClientWire, AVoidReplyCarryingAValueSucceeds)
{
    const Bytes call = Bytes()
                           .header(CALL, "setTrAttr")
                           .field(T_STRING, 1)
                           .str("a")
                           .field(T_STRING, 2)
                           .str("b")
                           .field(T_STRING, 3)
                           .str("c")
                           .stop();
    CannedServer server(call.data.size(),
                        Bytes().header(REPLY, "setTrAttr").field(T_STRING, 0).str("odd").stop().data);
    KronRpcThriftClient client(zukronrpc::socketPath());
    client.openConnection();
    EXPECT_NO_THROW(client.setTrAttr("a", "b", "c"));
    client.closeConnection();
    // Three different one-letter arguments make a swap of two of them visible in the bytes, which
    // the call's success alone would not show.
    EXPECT_EQ(hex(call.data), hex(server.request()));
}

} // namespace
