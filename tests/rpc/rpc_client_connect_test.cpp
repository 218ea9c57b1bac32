// How the client reaches the daemon's socket: by the whole-length name only,
// and silently. While no daemon listens, the retries must not write a line to
// the caller's standard error, nor hand one to the output function that the
// application gave Thrift (that function is process-wide and stays the
// application's). ISOLATED: the socket name is the test's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TTransportException.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"

using apache::thrift::transport::TTransportException;
using rpctest::Status;
using ::testing::HasSubstr;

namespace {

// Retries every 5 ms for 30 ms against the socket name, nobody listening.
void callWithNoDaemon(Status& status)
{
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()), 30000000,
                                 5000000);
    std::string answer;
    session.getKronAttrJson("selectedTrId", answer, status.get());
}

// A listener of this process on the abstract name "zukronrpc", bound with the
// given address length.
class Listener {
public:
    explicit Listener(socklen_t length) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, zukronrpc::kServiceName, sizeof(zukronrpc::kServiceName) - 1);
        listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::listen(fd_.get(), 4) == 0;
    }
    bool listening() const { return listening_; }
    // Takes one waiting connection, if any (the socket is non-blocking then).
    bool accepted()
    {
        ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
        zuapal::FileDescriptor peer(::accept(fd_.get(), nullptr, nullptr));
        return peer.valid();
    }

private:
    zuapal::FileDescriptor fd_;
    bool listening_ = false;
};

class ClientConnect : public ::testing::Test {
protected:
    void TearDown() override
    {
        apache::thrift::GlobalOutput.setOutputFunction(apache::thrift::TOutput::errorTimeWrapper);
    }
};

TEST_F(ClientConnect, RetriesWriteNothingToTheCallersStandardError)
{
    // Thrift's own default: its output function writes to standard error.
    apache::thrift::GlobalOutput.setOutputFunction(apache::thrift::TOutput::errorTimeWrapper);
    rpctest::CapturedStandardError err;
    Status status;
    callWithNoDaemon(status);
    const std::string written = err.text();
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"connect() failed: Connection refused\""));
    EXPECT_EQ("", written);
}

TEST_F(ClientConnect, TheApplicationsThriftOutputGetsNothingAndStaysInstalled)
{
    rpctest::CapturedThriftOutput output;
    Status status;
    callWithNoDaemon(status);
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_TRUE(rpctest::CapturedThriftOutput::lines().empty())
        << ::testing::PrintToString(rpctest::CapturedThriftOutput::lines());
    // The function is still the application's: the library did not replace it.
    apache::thrift::GlobalOutput("the application's own line");
    EXPECT_EQ(std::vector<std::string>{"the application's own line"}, rpctest::CapturedThriftOutput::lines());
}

TEST_F(ClientConnect, OnlyTheWholeLengthNameIsReached)
{
    // The name as a short address (the zero byte and "zukronrpc") is another
    // socket: the daemon never listens there, and the client never goes there.
    Listener shortName(socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof(zukronrpc::kServiceName) - 1));
    ASSERT_TRUE(shortName.listening());
    KronRpcThriftClient client(zukronrpc::socketPath());
    try {
        client.openConnection();
        ADD_FAILURE() << "connected to the short name";
    } catch (const TTransportException& e) {
        EXPECT_EQ(TTransportException::NOT_OPEN, e.getType());
        EXPECT_STREQ("connect() failed: Connection refused", e.what());
    }
    EXPECT_FALSE(shortName.accepted());

    Listener wholeName(sizeof(sockaddr_un));
    ASSERT_TRUE(wholeName.listening());
    client.openConnection(); // held by this process's own user: trusted
    EXPECT_TRUE(wholeName.accepted());
    client.closeConnection();
}

} // namespace
