// Calls to zukrond while it restarts: the service keeps its name while it is
// down and closes every connection unread, so root's calls made then wait for
// it, as for a service that has not started yet, and are served once it is
// up again; a change that the service read and may have run is never made a
// second time, also when the service ended before it answered.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "product_paths/ProductPaths.h"
#include "daemon_test_support.h"
#include "rpcsocket.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukronapi.h"
#include "zutest/wait.h"

using namespace daemontest;
using zutest::waitUntil;

namespace {

// The gate of the fixture's time reference: its start waits while the other
// side of this FIFO is held open.
const std::string kStartGate = "/tmp/zufixtures/start_gate";

// The client's own session, on a connection of its own per call, as in a
// process of its own: on the abstract name, or through the private entrance
// first as the client library's session makes its calls. Its budget only
// bounds a retry that would never end.
std::unique_ptr<KronRpcClientSession> ownSession(bool throughEntrance = false)
{
    const std::string entrance =
        throughEntrance ? zukronrpc::entrancePath(ProductPaths(false).runStateDir()) : "";
    return std::make_unique<KronRpcClientSession>(
        std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath(), entrance), 60000000000, 100000000);
}

// A thread that makes one query on a session of its own.
struct Query {
    explicit Query(bool throughEntrance) : session(ownSession(throughEntrance)) {}
    std::unique_ptr<KronRpcClientSession> session;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int32_t code = -1;
    std::string answer;
    std::string failure;
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            tid = zutest::threadId();
            zuerr::ScopedStatus status;
            session->getKronAttrJson("selectedTrId", answer, status);
            code = status.code();
            failure = details(*status.get());
            done = true;
        });
    }
};

// Threads that query one after another until told to stop.
class Queries {
public:
    Queries(int threads, bool throughEntrance) : throughEntrance_(throughEntrance)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~Queries() { stop(); }
    void stop()
    {
        stopping_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    int made() const { return made_; }
    int failed() const { return failed_; }
    const std::string& firstFailure() const { return firstFailure_; }

private:
    void run()
    {
        const std::unique_ptr<KronRpcClientSession> session = ownSession(throughEntrance_);
        while (!stopping_) {
            zuerr::ScopedStatus status;
            std::string answer;
            session->getKronAttrJson("selectedTrId", answer, status);
            ++made_;
            if (status.code() != 0 || answer != R"({"selectedTrId":"a"})") {
                if (failed_++ == 0)
                    firstFailure_ = std::to_string(status.code()) + " " + details(*status.get()) + answer;
            }
        }
    }
    const bool throughEntrance_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> made_{0};
    std::atomic<int> failed_{0};
    std::string firstFailure_;
};

class DaemonRestartCalls : public RunningDaemon {
protected:
    void restartWhileRootQueries(bool throughEntrance);
};

} // namespace

// A restart (a bring-down, then a bring-up, as zutemporacli --restartService
// asks for) while root queries the service all the time, and while the
// bring-up's start waits at the gate, 120 more queries that all find the
// service down: every one of them is served once the service is up again.
TEST_F(DaemonRestartCalls, RootsQueriesDuringARestartAllSucceed) { restartWhileRootQueries(false); }

// The same through the private entrance first: the entrance and the
// abstract name make one opening, which is retried as one while the service
// is down (both names kept, every connection closed unread).
TEST_F(DaemonRestartCalls, RootsQueriesThroughTheEntranceDuringARestartAllSucceed)
{
    restartWhileRootQueries(true);
}

void DaemonRestartCalls::restartWhileRootQueries(bool throughEntrance)
{
    // The first start passes the gate, which is not there yet.
    start("gated_start.json", "gated_start.json");
    ASSERT_EQ(::mkfifo(kStartGate.c_str(), 0600), 0) << std::strerror(errno);
    Queries running(4, throughEntrance);
    auto restart = std::async(std::launch::async, [] {
        zuerr::ScopedStatus status;
        const int32_t result = zukronapi_restartService(nullptr, status);
        return std::to_string(result) + " " + std::to_string(status.code()) + " " + details(*status.get());
    });
    // The writer's end opens only while the bring-up's start holds the
    // reader's: from then on the service is down until the gate is closed.
    zuapal::FileDescriptor gate;
    ASSERT_TRUE(waitUntil([&] {
        gate.reset(::open(kStartGate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return gate.valid();
    })) << ::testing::PrintToString(logTexts());
    EXPECT_EQ(countLog("Finished bringing down Tempora daemon."), 1);

    std::vector<std::unique_ptr<Query>> queries;
    for (int i = 0; i < 120; ++i) {
        queries.push_back(std::make_unique<Query>(throughEntrance));
        queries.back()->start();
    }
    // Each one was turned away at least once and sleeps before its next
    // attempt; none was answered while the service was down.
    for (const std::unique_ptr<Query>& query : queries) {
        ASSERT_TRUE(waitUntil([&query] {
            return query->done || (query->tid != 0 && zutest::sleepingIn(query->tid) == SYS_clock_nanosleep);
        }));
        EXPECT_FALSE(query->done) << query->code << " " << query->failure;
    }
    gate.reset();

    EXPECT_EQ(restart.get(), "0 0 ");
    int served = 0;
    for (const std::unique_ptr<Query>& query : queries) {
        query->thread.join();
        EXPECT_EQ(query->code, 0) << query->failure;
        served += query->answer == R"({"selectedTrId":"a"})" ? 1 : 0;
    }
    EXPECT_EQ(served, 120);
    EXPECT_EQ(countLog("Finished bringing up Tempora daemon."), 1);
    running.stop();
    EXPECT_GT(running.made(), 0);
    EXPECT_EQ(running.failed(), 0) << running.firstFailure();
}

namespace {

// The child of parent that is asleep in the system call, 0 while there is none.
pid_t childAsleepIn(pid_t parent, long syscall)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, not ')'.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        if (end == std::string::npos || std::atoi(stat.c_str() + end + 4) != parent)
            continue;
        const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
        if (!call.empty() && std::atol(call.c_str()) == syscall) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace

// A change that the service read and began, when the service ends before it
// answers (here it is killed while the configuration tool runs): the caller
// learns that the call failed, and it is not made again, also not to the
// service that is started next while the caller would still be retrying.
TEST(DaemonCutCall, AChangeWhoseAnswerWasCutIsNotMadeAgain)
{
    useSettings("one_reference.json");
    installConfigurationTool(ZUPLANFORGE_PATH);
    // The tool's log is a FIFO: its open waits until the test reads it.
    const std::string firstLog = "/tmp/planforge-first.log";
    const std::string secondLog = "/tmp/planforge-second.log";
    ASSERT_EQ(::mkfifo(firstLog.c_str(), 0600), 0) << std::strerror(errno);
    auto first = std::make_unique<Daemon>(std::vector<std::string>{}, "", "",
                                          std::vector<std::string>{"ZUPLANFORGE_LOG=" + firstLog});
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());

    const std::unique_ptr<KronRpcClientSession> session = ownSession();
    zuerr::ScopedStatus status;
    std::thread caller([&] { session->setTrAttr("a", "priority", "1", status); });
    pid_t tool = 0;
    ASSERT_TRUE(waitUntil([&] { return (tool = childAsleepIn(first->pid(), SYS_openat)) != 0; }))
        << "the configuration tool never ran";
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait().signal, SIGKILL);
    // The tool logs its arguments once it may, then ends.
    const std::string ran = readFile(firstLog);
    EXPECT_TRUE(waitGone(tool));

    Daemon second({}, "", "", {"ZUPLANFORGE_LOG=" + secondLog});
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
    caller.join();
    EXPECT_EQ(status.code(), -52024) << details(*status.get());
    EXPECT_NE(details(*status.get()).find("\"std_exception_what\":\"No more data to read.\""),
              std::string::npos)
        << details(*status.get());
    // Run once, by the first service; never by the second.
    EXPECT_NE(ran.find("--setTRSelectionPriority\na\n1\n<end>\n"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("<end>"), ran.rfind("<end>")) << ran;
    EXPECT_FALSE(exists(secondLog)) << readFile(secondLog);
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait().signal, SIGTERM);
}
