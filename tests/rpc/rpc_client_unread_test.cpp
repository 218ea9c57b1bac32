// A call that the service closes unread is made again; one that it read is
// never. While the service is down its name stays held and every connection
// is closed at once (so are connections at a stop, and those a bound
// refuses): the client must wait for the service as for one that has not
// started, but a call the service may have run must not run twice. The
// client's transport tells the two apart by what the kernel leaves on a Unix
// stream socket (here first with a socket pair), then the session over a
// peer on the service's name that ends its first connection each way.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include "ClientTransport.h"
#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zutest/isolation.h"

using apache::thrift::transport::TTransportException;
using rpctest::Bytes;
using rpctest::Status;
using ::testing::HasSubstr;
using zukronrpc::ClientTransport;

namespace {

constexpr uint8_t CALL = 1, REPLY = 2, T_STRING = 11;

// The call the tests make: a change, which must never run twice.
const std::string kCall = Bytes()
                              .header(CALL, "setTrAttr")
                              .field(T_STRING, 1)
                              .str("a")
                              .field(T_STRING, 2)
                              .str("priority")
                              .field(T_STRING, 3)
                              .str("1")
                              .stop()
                              .data;
const std::string kReply = Bytes().header(REPLY, "setTrAttr").stop().data;

// Waits until count bytes wait unread in the socket (the client sends its
// call in one piece).
bool waitPending(int fd, size_t count)
{
    pollfd readable{fd, POLLIN, 0};
    int pending = 0;
    return poll(&readable, 1, 30000) > 0 && ioctl(fd, FIONREAD, &pending) == 0 && size_t(pending) >= count;
}

bool readWhole(int fd, std::string& got, size_t count)
{
    got.assign(count, '\0');
    return recv(fd, &got[0], count, MSG_WAITALL) == ssize_t(count);
}

// How a peer ends a connection on which a whole call was sent to it.
struct Ending {
    const char* name;
    // The peer's side of the connection: what it does before it closes.
    std::function<void(int fd)> act;
    bool callRead; // it read the whole call (and may have run it)
};

std::vector<Ending> endings()
{
    return {
        {"closed with the call unread", [](int) {}, false},
        {"read a part of the call and closed",
         [](int fd) {
             char part[5];
             EXPECT_EQ(ssize_t(sizeof part), recv(fd, part, sizeof part, MSG_WAITALL));
         },
         false},
        {"shut down for reading and closed with the call unread (a stop)",
         [](int fd) { shutdown(fd, SHUT_RD); }, false},
        {"read the whole call and closed without an answer",
         [](int fd) {
             std::string got;
             EXPECT_TRUE(readWhole(fd, got, kCall.size()));
         },
         true},
        {"read the whole call, sent a part of the answer and closed",
         [](int fd) {
             std::string got;
             EXPECT_TRUE(readWhole(fd, got, kCall.size()));
             EXPECT_EQ(5, send(fd, kReply.data(), 5, MSG_NOSIGNAL));
         },
         true},
        {"read the whole call and shut down both ways (a stop while it answers)",
         [](int fd) {
             std::string got;
             EXPECT_TRUE(readWhole(fd, got, kCall.size()));
             shutdown(fd, SHUT_RDWR);
         },
         true},
    };
}

// The kernel's signs, through the client's transport on one end of a socket
// pair: with the call sent, the peer ends the connection each way; the
// transport's next read says whether the call may be made again.
TEST(ClientTransportEnds, APeerThatClosesWithTheCallUnreadIsToldFromOneThatReadIt)
{
    for (const Ending& ending : endings()) {
        SCOPED_TRACE(ending.name);
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        ClientTransport client(pair[0]);
        zuapal::FileDescriptor peer(pair[1]);
        client.write(reinterpret_cast<const uint8_t*>(kCall.data()), uint32_t(kCall.size()));
        ASSERT_TRUE(waitPending(peer.get(), kCall.size()));
        ending.act(peer.get());
        peer.reset();
        uint8_t answer[64];
        if (!ending.callRead) {
            try {
                client.read(answer, sizeof answer);
                ADD_FAILURE() << "no sign that the call was not read";
            } catch (const CallNotReadError& e) {
                EXPECT_EQ(TTransportException::END_OF_FILE, e.getType());
                EXPECT_STREQ("No more data to read.", e.what());
            }
            continue;
        }
        // A plain end, after whatever part of an answer came.
        uint32_t got = 0;
        for (uint32_t n; (n = client.read(answer + got, sizeof answer - got)) > 0;) {
            got += n;
        }
        EXPECT_LE(got, 5u);
    }
}

// A peer that began an answer and then closed with bytes of the call still
// unread has answered: the call is not made again, whatever it left.
TEST(ClientTransportEnds, AnythingOfAnAnswerMeansTheCallIsNotMadeAgain)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ClientTransport client(pair[0]);
    zuapal::FileDescriptor peer(pair[1]);
    client.write(reinterpret_cast<const uint8_t*>(kCall.data()), uint32_t(kCall.size()));
    ASSERT_EQ(3, send(peer.get(), "abc", 3, MSG_NOSIGNAL));
    peer.reset();
    uint8_t answer[64];
    EXPECT_EQ(3u, client.read(answer, sizeof answer));
    EXPECT_EQ(0u, client.read(answer, sizeof answer));
}

// A peer that has closed, or shut down its reading side, before the call is
// sent never gets it: the failed send says the call may be made again.
TEST(ClientTransportEnds, ACallThatCannotBeSentMayBeMadeAgain)
{
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "shut down for reading");
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        ClientTransport client(pair[0]);
        zuapal::FileDescriptor peer(pair[1]);
        if (closed) {
            peer.reset();
        } else {
            shutdown(peer.get(), SHUT_RD);
        }
        try {
            client.write(reinterpret_cast<const uint8_t*>(kCall.data()), uint32_t(kCall.size()));
            ADD_FAILURE() << "the send did not fail";
        } catch (const CallNotReadError& e) {
            EXPECT_EQ(TTransportException::NOT_OPEN, e.getType());
            EXPECT_STREQ("write() send(): Broken pipe", e.what());
        }
    }
}

// A peer on the service's name (this process's user, so the client trusts
// it): its first connection ends as the row says, once the call has arrived
// or at once; every later one reads the whole call and answers it.
class ScriptedService {
public:
    explicit ScriptedService(std::function<void(int fd)> first, bool waitForTheCall = true)
        : first_(std::move(first)), waitForTheCall_(waitForTheCall)
    {
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = rpctest::serviceAddress();
        listening_ =
            bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_.get(), 8) == 0;
        if (listening_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~ScriptedService() { stop(); }
    // Ends the service once it has done with every connection so far.
    void stop()
    {
        if (!thread_.joinable()) {
            return;
        }
        ending_ = true;
        // Wakes the accept, which then sees the end.
        rpctest::RawConnection wake;
        thread_.join();
    }
    bool listening() const { return listening_; }
    int connections() const { return connections_; }
    // Calls that were read whole, on any connection.
    int callsRead() const { return callsRead_; }

private:
    void serve()
    {
        for (;;) {
            zuapal::FileDescriptor fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (ending_ || !fd.valid()) {
                return;
            }
            if (++connections_ == 1 && !waitForTheCall_) {
                continue;
            }
            std::string got;
            if (!waitPending(fd.get(), kCall.size())) {
                continue;
            }
            if (connections_ == 1) {
                first_(fd.get());
                // What the row left of the call, read whole, counts as read.
                int pending = -1;
                ioctl(fd.get(), FIONREAD, &pending);
                callsRead_ += pending == 0 ? 1 : 0;
                continue;
            }
            if (readWhole(fd.get(), got, kCall.size()) && got == kCall) {
                ++callsRead_;
                send(fd.get(), kReply.data(), kReply.size(), MSG_NOSIGNAL);
            }
        }
    }

    std::function<void(int fd)> first_;
    const bool waitForTheCall_;
    zuapal::FileDescriptor listener_;
    bool listening_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> callsRead_{0};
    std::thread thread_;
};

TEST(UnreadCallRetry, ACallClosedUnreadIsMadeAgainAndOneThatWasReadNever)
{
    for (const Ending& ending : endings()) {
        SCOPED_TRACE(ending.name);
        Status status;
        int connections = 0;
        int callsRead = 0;
        {
            ScriptedService service(ending.act);
            ASSERT_TRUE(service.listening()) << strerror(errno);
            // The budget only bounds a retry that would never end.
            KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()),
                                         60000000000, 10000000);
            session.setTrAttr("a", "priority", "1", status.get());
            service.stop();
            connections = service.connections();
            callsRead = service.callsRead();
        }
        // Read whole once, whichever way it went.
        EXPECT_EQ(1, callsRead);
        if (ending.callRead) {
            EXPECT_EQ(-52024, status.s.code);
            EXPECT_THAT(status.json(), HasSubstr("\"line\":131"));
            EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"No more data to read.\""));
            EXPECT_EQ(1, connections);
        } else {
            EXPECT_EQ(0, status.s.code) << status.json();
            EXPECT_EQ(2, connections);
        }
    }
}

// The thread that closes connections while the service is down accepts and
// closes at once: the client's send may come before or after that close,
// and either way the call is made again.
TEST(UnreadCallRetry, AConnectionClosedAtOnceIsMadeAgain)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Status status;
        int connections = 0;
        {
            ScriptedService service([](int) {}, false);
            ASSERT_TRUE(service.listening());
            KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()),
                                         60000000000, 10000000);
            session.setTrAttr("a", "priority", "1", status.get());
            service.stop();
            connections = service.connections();
        }
        EXPECT_EQ(0, status.s.code) << status.json();
        EXPECT_EQ(2, connections);
    }
}

} // namespace
