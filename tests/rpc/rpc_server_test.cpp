// The server half over the real engine with fake plug-ins: start and stop,
// calls reaching the session given to the start, the handler lock, the peer
// check, the start failure when the socket name is taken, and the name that
// a stop keeps until the next start and the process's end.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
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
#include "zukron/zukron_engine.h"
#include "zukron/zukron_rpc.h"
#include "zukron_fakes.h"
#include "zutest/condition_waits.h"
#include "zutest/isolation.h"
#include "zutest/wait.h"

using rpctest::RawConnection;
using rpctest::Status;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The engine's wait for a first measurement: five seconds ahead (nothing
// else in this program waits that long).
bool isOffsetWait(const zutest::ConditionWait& wait)
{
    return wait.timed && wait.ahead() > std::chrono::seconds(4) && wait.ahead() < std::chrono::seconds(6);
}

size_t picked(const zutest::ConditionWaits& waits, bool timed)
{
    size_t count = 0;
    for (const zutest::ConditionWait& wait : waits.picked()) {
        count += wait.timed == timed ? 1 : 0;
    }
    return count;
}

// The one offset wait ended by the measurement, not by its time.
void expectWokenOnce(const zutest::ConditionWaits& waits)
{
    std::vector<zutest::ConditionWait> offset;
    for (const zutest::ConditionWait& wait : waits.picked()) {
        if (wait.timed) {
            offset.push_back(wait);
        }
    }
    ASSERT_EQ(1u, offset.size());
    EXPECT_TRUE(offset[0].ended);
    EXPECT_EQ(0, offset[0].result) << "the wait ran out of time";
}

// One engine session with a time keeper, a servo and one enabled instance.
class Engine {
public:
    explicit Engine(const char* instanceName)
    {
        session_ = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, "", status_.get());
        zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_ALPHA, "", status_.get());
        zukron_createTR(session_, "fakeAlpha", instanceName, 0, true, 0, "{}", status_.get());
        zukron_start(session_, status_.get());
        instance_ = zukron_getTR(session_, instanceName, status_.get());
    }
    ~Engine()
    {
        Status status;
        zukron_stop(session_, status.get());
        zukron_finalizeSession(session_);
        zukron_deleteSession(session_);
    }
    bool ok() const { return session_ != nullptr && instance_ != nullptr && status_.s.code >= 0; }
    std::string failure() const { return status_.json(); }
    KRONSessionStruct* session() { return session_; }
    TRInstanceStruct* instance() { return instance_; }

private:
    Status status_;
    KRONSessionStruct* session_ = nullptr;
    TRInstanceStruct* instance_ = nullptr;
};

std::string attribute(const char* name, Status& status)
{
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson(name, zuapal_reallocate, zuapal::slot(buffer), status.get());
    return buffer ? buffer.get() : "<none>";
}

// A call on a connection of its own (the exports run one call per process at a time).
std::string attributeOnOwnConnection(const std::string& name)
{
    KronRpcThriftClient client(zukronrpc::socketPath());
    client.openConnection();
    std::string answer;
    client.getKronAttrJson(answer, name);
    client.closeConnection();
    return answer;
}

// Binds the service's full-length address on a socket of its own; the bind's
// errno, or 0 when the name was free (it is given up again at once).
int bindServiceName()
{
    zuapal::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = zukronrpc::socketPath();
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
}

// The entries of a folder of /proc/self: "fd" (open descriptors, counting the
// one that reads the folder) or "task" (threads).
size_t ownEntries(const char* folder)
{
    DIR* dir = opendir((std::string("/proc/self/") + folder).c_str());
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        servo_ = std::make_unique<zukron_fakes::FakeServo>(ZUKRON_FAKE_SERVO);
        servo_->reset();
        engine_ = std::make_unique<Engine>("gps");
        ASSERT_TRUE(engine_->ok()) << engine_->failure();
    }
    void TearDown() override
    {
        zukronrpcs_stop();
        engine_.reset();
    }
    std::unique_ptr<zukron_fakes::FakeServo> servo_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(ServerTest, AStartWithAnErrorDoesNothingAndWithAWarningServes)
{
    Status failed(-52000);
    zukronrpcs_start(engine_->session(), failed.get());
    EXPECT_EQ(-52000, failed.s.code);
    EXPECT_EQ(nullptr, failed.s.json);
    RawConnection none;
    EXPECT_FALSE(none.connected());

    Status warned(3);
    zukronrpcs_start(engine_->session(), warned.get());
    EXPECT_EQ(3, warned.s.code);
    // A call right after the start is accepted.
    Status status;
    EXPECT_EQ(R"({"selectedTrId":"gps"})", attribute("selectedTrId", status));
    EXPECT_EQ(0, status.s.code) << status.json();
}

TEST_F(ServerTest, ASecondStartDoesNothingAndStopIsIdempotent)
{
    zukronrpcs_stop(); // without a server
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    zukronrpcs_start(nullptr, status.get()); // another session: ignored
    EXPECT_EQ(0, status.s.code);
    EXPECT_EQ(R"({"selectedTrId":"gps"})", attribute("selectedTrId", status));
    zukronrpcs_stop();
    zukronrpcs_stop();
    // The name stays the stopped server's: a connection is taken and closed.
    RawConnection down;
    ASSERT_TRUE(down.connected()) << strerror(down.error());
    EXPECT_TRUE(down.waitUntilClosedByServer());
}

TEST_F(ServerTest, AServerStartedAgainServesTheNewSession)
{
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    EXPECT_EQ(R"({"selectedTrId":"gps"})", attribute("selectedTrId", status));
    zukronrpcs_stop();
    engine_.reset();
    engine_ = std::make_unique<Engine>("ptp");
    ASSERT_TRUE(engine_->ok()) << engine_->failure();
    zukronrpcs_start(engine_->session(), status.get());
    EXPECT_EQ(R"({"selectedTrId":"ptp"})", attribute("selectedTrId", status));
    EXPECT_EQ(0, status.s.code) << status.json();
}

TEST_F(ServerTest, EngineAnswersAndErrorsReachTheClient)
{
    Status start;
    zukronrpcs_start(engine_->session(), start.get());
    struct Case {
        const char* trId;
        const char* attr;
        int32_t code;
        const char* answer;
    };
    const Case cases[] = {
        {"gps", "type", 0, R"({"type":"fakeAlpha"})"},
        {"gps", "priority", 0, R"({"priority":0})"},
        {"nope", "type", ZUKRON_ERR_NO_SUCH_INSTANCE, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trId) + "." + c.attr);
        Status status;
        zuapal::HeapText buffer;
        zukronrpcc_getTrAttrJson(c.trId, c.attr, zuapal_reallocate, zuapal::slot(buffer), status.get());
        EXPECT_EQ(c.code, status.s.code);
        EXPECT_EQ(c.answer, std::string(buffer ? buffer.get() : "<none>"));
        if (c.code != 0) {
            EXPECT_EQ("", status.json()); // no details: json "" on the wire
        }
    }
    Status unknown;
    EXPECT_EQ("<none>", attribute("SelectedTrId", unknown));
    EXPECT_EQ(ZUKRON_ERR_NOT_FOUND, unknown.s.code);

    // No runtime settings file to save: the engine's file error with its details.
    Status persist;
    zukronrpcc_persistConfig(persist.get());
    EXPECT_EQ(int32_t(0xBFFA4006), persist.s.code);
    EXPECT_THAT(persist.json(), HasSubstr("\"component\":\"zukron_engine\""));
}

TEST_F(ServerTest, AdjustTimeReachesTheServoBitForBit)
{
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    EXPECT_EQ(0, zukronrpcc_adjustTime(std::numeric_limits<int64_t>::min(), -1, status.get()));
    EXPECT_EQ(0, status.s.code) << status.json();
    std::vector<FakeTimePair> pairs = servo_->adjustments();
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ(uint64_t(1) << 63, pairs[0].trTimeNanos);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), pairs[0].tkTimeNanos);
}

TEST_F(ServerTest, StopWaitsForTheCallInsideTheEngine)
{
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    // The instance has never reported: the offset query waits in the engine
    // until a measurement arrives. The stop's own wait is the serving thread's
    // for its connections to end (no other thread waits untimed meanwhile).
    const pid_t self = zutest::threadId();
    const zutest::ConditionWaits waits([self](const zutest::ConditionWait& wait) {
        return wait.timed ? isOffsetWait(wait) : wait.thread != self;
    });
    std::atomic<int> order{0};
    int answeredAt = 0;
    int stoppedAt = 0;
    std::string answer;
    std::thread caller([&] {
        answer = attributeOnOwnConnection("selectedTrOffsetNanos");
        answeredAt = ++order;
    });
    ASSERT_TRUE(zutest::waitUntil([&] { return picked(waits, true) == 1; }))
        << "the query never waited in the engine";
    std::atomic<pid_t> stopperId{0};
    std::thread stopper([&] {
        stopperId = zutest::threadId();
        zukronrpcs_stop();
        stoppedAt = ++order;
    });
    // The stop ends, which it must not yet, or it waits: its thread for the
    // serving thread, and that for the connection.
    EXPECT_TRUE(zutest::waitUntil([&] {
        return order != 0 ||
               (picked(waits, false) > 0 && stopperId != 0 && zutest::sleepingIn(stopperId) == SYS_futex);
    }));
    EXPECT_EQ(0, order.load());
    Status measurement;
    zukron_adjustTime(engine_->instance(), 1000, 1125, measurement.get());
    caller.join();
    stopper.join();
    // Neither had finished while the call waited in the engine; now both have
    // (which of the two threads saw its end first is not the server's to say).
    EXPECT_EQ(2, order.load());
    EXPECT_NE(0, answeredAt);
    EXPECT_NE(0, stoppedAt);
    EXPECT_EQ(R"({"selectedTrOffsetNanos":"125"})", answer);
    expectWokenOnce(waits);
}

TEST_F(ServerTest, AReadIsServedWhileAnotherWaitsInTheEngine)
{
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    const zutest::ConditionWaits waits(isOffsetWait);
    std::atomic<int> order{0};
    int firstAt = 0;
    int secondAt = 0;
    std::string first;
    std::thread waiting([&] {
        first = attributeOnOwnConnection("selectedTrOffsetNanos");
        firstAt = ++order;
    });
    ASSERT_TRUE(waits.waitForPicked(1)) << "the query never waited in the engine";
    // Reads take neither the handler lock nor, while they wait, the engine's
    // locks: the second is answered while the first still waits for a
    // measurement (which only comes below).
    EXPECT_EQ(R"({"selectedTrId":"gps"})", attributeOnOwnConnection("selectedTrId"));
    secondAt = ++order;
    Status measurement;
    zukron_adjustTime(engine_->instance(), 1000, 1000, measurement.get());
    waiting.join();
    EXPECT_EQ(1, secondAt);
    EXPECT_EQ(2, firstAt);
    EXPECT_EQ(R"({"selectedTrOffsetNanos":"0"})", first);
    expectWokenOnce(waits);
}

TEST_F(ServerTest, AnotherUserIsServedTheReadsAndRefusedTheChanges)
{
    rpctest::ForkedPeer peer(rpctest::kOtherUid, rpctest::callEveryMethod);
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    // The instance reports a measurement and metadata, so no query waits.
    Status metadata;
    zukron_updateMetaData(engine_->instance(), R"({"fake":"gps"})", metadata.get());
    zukron_adjustTime(engine_->instance(), 1000, 1000, metadata.get());
    const size_t adjustmentsBefore = servo_->adjustments().size();
    peer.go();
    std::string report = peer.result();
    ZUTEST_REQUIRE(report.rfind("setuid failed", 0) != 0, "a peer of another user: " << report);
    rpctest::expectReadsServedAndChangesRefused(report);
    // Nothing of the refused adjustTime reached the servo.
    EXPECT_EQ(adjustmentsBefore, servo_->adjustments().size());
}

TEST_F(ServerTest, ATakenSocketNameFailsTheStartWithItsText)
{
    zuapal::FileDescriptor squatter(socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = rpctest::serviceAddress();
    ASSERT_EQ(0, bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    Status status;
    zukronrpcs_start(engine_->session(), status.get());
    EXPECT_EQ(-52008, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"error_constant\":\"zuapalerr_osFault\""));
    EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"Could not bind"));
    zukronrpcs_stop(); // nothing is left to stop
    squatter.reset();
    Status again;
    zukronrpcs_start(engine_->session(), again.get());
    EXPECT_EQ(0, again.s.code) << again.json();
    EXPECT_EQ(R"({"selectedTrId":"gps"})", attribute("selectedTrId", again));
}

// A serving thread that cannot be created (the thread limit reached) fails
// the start with its reason, like a socket that cannot listen: nothing is
// thrown out of the start, so the C export that starts the service cannot end
// the daemon. The server runs as a user of its own at a thread limit of one,
// so that only its own thread counts.
TEST(ServerStart, AServingThreadThatCannotBeCreatedFailsTheStart)
{
    std::random_device random;
    const uid_t uid = 2000000 + random() % 1000000;
    rpctest::ForkedPeer server(uid, [] {
        const rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) {
            return std::string("setrlimit failed");
        }
        try {
            rpctest::StubServer stub;
            return stub.listening() ? std::string("listening") : "not listening: " + stub.failure();
        } catch (const std::exception& e) {
            return std::string("thrown: ") + e.what();
        }
    });
    server.go();
    const std::string seen = server.result();
    ZUTEST_REQUIRE(seen.rfind("setuid failed", 0) != 0, seen);
    EXPECT_THAT(seen, HasSubstr("not listening: cannot start the serving thread: "));
}

// Between a stop and the next start (a bring-down; a restart, a stop and a
// start about a second apart) the name stays the server's: another local user
// cannot bind it and so cannot make the next start fail. Every connection
// meanwhile, also a flood of more than the backlog holds, is closed at once
// without an answer; a client's call is closed unread and tried again until
// its budget ends, as while nothing listens, instead of waiting in the
// backlog; the next start serves the new session on the same name. Round
// after round, nothing stays behind: no descriptor, no thread.
TEST_F(ServerTest, AStoppedServerKeepsTheNameAndClosesEveryConnectionUntilTheNextStart)
{
    Status started;
    zukronrpcs_start(engine_->session(), started.get());
    ASSERT_EQ(0, started.s.code) << started.json();
    zukronrpcs_stop();
    const size_t descriptors = ownEntries("fd");
    const size_t threads = ownEntries("task");
    const std::string request =
        rpctest::Bytes().header(1, "getKronAttrJson").field(11, 1).str("selectedTrId").stop().data;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(EADDRINUSE, bindServiceName()) << "the stopped server gave its name up";
        std::vector<std::unique_ptr<RawConnection>> flood;
        for (int i = 0; i < 4 * zukronrpc::kListenBacklog; ++i) {
            flood.push_back(std::make_unique<RawConnection>());
            ASSERT_TRUE(flood.back()->connected()) << strerror(flood.back()->error());
            // Unanswered either way; the send may find the connection closed already.
            (void)flood.back()->send(request);
        }
        for (const std::unique_ptr<RawConnection>& connection : flood) {
            ASSERT_TRUE(connection->waitUntilClosedByServer());
            bool closed = false;
            EXPECT_EQ("", connection->receiveUntilClosed(&closed));
        }
        flood.clear();
        Status down;
        {
            // A short budget: the call is tried again until it ends.
            KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()),
                                         300000000, 100000000);
            std::string answer;
            session.getKronAttrJson("selectedTrId", answer, down.get());
        }
        EXPECT_EQ(ZUKRONRPC_CLIENT_FAILURE_CODE, down.s.code);
        EXPECT_THAT(down.json(), Not(HasSubstr("connect() failed"))) << "the client found no server to open";
        EXPECT_EQ(descriptors, ownEntries("fd"));
        EXPECT_EQ(threads, ownEntries("task"));

        engine_.reset();
        engine_ = std::make_unique<Engine>(round % 2 == 0 ? "ptp" : "gps");
        ASSERT_TRUE(engine_->ok()) << engine_->failure();
        Status status;
        zukronrpcs_start(engine_->session(), status.get());
        ASSERT_EQ(0, status.s.code) << status.json();
        EXPECT_EQ(round % 2 == 0 ? R"({"selectedTrId":"ptp"})" : R"({"selectedTrId":"gps"})",
                  attribute("selectedTrId", status));
        EXPECT_EQ(0, status.s.code) << status.json();
        zukronrpcs_stop();
    }
}

// While the server is stopped, a change is closed unread: it is made again
// until the next start serves it, and reaches that start's session once.
TEST_F(ServerTest, AChangeMadeWhileStoppedReachesTheNextStartOnce)
{
    Status started;
    zukronrpcs_start(engine_->session(), started.get());
    ASSERT_EQ(0, started.s.code) << started.json();
    zukronrpcs_stop();
    // The budget only bounds a retry that would never end.
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()), 60000000000,
                                 100000000);
    Status status;
    int32_t result = -1;
    std::atomic<pid_t> callerId{0};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        callerId = zutest::threadId();
        result = session.adjustTime(1000, 1125, status.get());
        done = true;
    });
    // Turned away at least once, the caller sleeps before its next attempt.
    EXPECT_TRUE(zutest::waitUntil(
        [&] { return done || (callerId != 0 && zutest::sleepingIn(callerId) == SYS_clock_nanosleep); }));
    EXPECT_FALSE(done) << "the call ended while the server was stopped: " << status.json();
    zukronrpcs_start(engine_->session(), started.get());
    caller.join();
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(0, result);
    const std::vector<FakeTimePair> pairs = servo_->adjustments();
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ(1000u, pairs[0].trTimeNanos);
    EXPECT_EQ(1125u, pairs[0].tkTimeNanos);
}

// The process may end in either state once the name is held: stopped (a
// thread closes connections) or serving again. Its end joins every thread of
// the server's (a joinable thread left would abort the process), does not
// hang, and the name is free once the process has gone.
TEST(ServerProcessEnd, AProcessThatHeldTheNameEndsCleanlyAndGivesItUp)
{
    for (const bool serving : {false, true}) {
        SCOPED_TRACE(serving ? "serving at the end" : "stopped at the end");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No engine: nothing is called, only served and stopped.
            Status status;
            zukronrpcs_start(nullptr, status.get());
            zukronrpcs_stop();
            if (serving) {
                zukronrpcs_start(nullptr, status.get());
            }
            RawConnection last;
            std::exit(status.s.code == 0 && last.connected() ? 0 : 3);
        }
        int wstatus = 0;
        const bool ended = zutest::waitUntil([&] { return waitpid(child, &wstatus, WNOHANG) == child; });
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
        }
        ASSERT_TRUE(ended) << "the process did not end";
        EXPECT_TRUE(WIFEXITED(wstatus))
            << "ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
        EXPECT_EQ(0, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
        EXPECT_EQ(0, bindServiceName()) << "the name is still taken after the process ended";
    }
}

} // namespace
