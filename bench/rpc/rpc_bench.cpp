// Round trips of the local RPC service beside a raw Unix-socket baseline
// measured in the same run.
//
//   raw      connect, write 47 bytes, read them back, close: against a
//            thread-per-connection echo server on an abstract address of its own
//            (a stream socket and a new connection per call, as the client makes)
//   export   zukronrpcc_getKronAttrJson("selectedTrId") through the exports
//            (the process's one session) against zukronrpcs_start over the
//            real engine with the fake plug-ins
//   session  the same call through a client session per thread, as separate
//            client processes would make it (the exports run one call per
//            process at a time)
//
// raw and session run at 1, 4 and 16 clients. Printed at the end: the medians
// side by side, the single-client round trip of the RPC over the echo's (goal:
// at most 1.5), the RPC's rate over the echo's at each number of clients
// (goal at 16: at least 60%), and the system calls per call of each (client
// and server together, counted by strace when it is installed: the
// difference between runs of 400 and 200 calls, so set-up does not count).
//
// Then what the service's private entrance costs a user who may not use it
// (uid 65534, in a process of its own, against the same server): its client
// tries the entrance first, is refused (EACCES), and connects to the abstract
// name, beside a client that connects to the abstract name only, as before
// the entrance. Printed: the calls a second of each (the server paces any
// other user's new connections), the client's CPU time per opening
// (connect, check of the holder, close; no call: their rate is the server's
// rate of refusals), and the client's system calls per opening (strace).
// The daemon's socket name is fixed, so the program runs itself through the
// isolation launcher.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "isolated_bench.h"
#include "KronRpcClientSession.h"
#include "KronRpcThriftClient.h"
#include "product_paths/ProductPaths.h"
#include "rpcsocket.h"
#include "zuerr/status.h"
#include "zukron/zukron_engine.h"
#include "zukron/zukron_rpc.h"

namespace {

// Copied without its terminating zero, which would otherwise become part of the name.
constexpr char kEchoName[] = "zukronrpc_bench_echo";
constexpr size_t kMessageSize = 47; // the size of the RPC call measured

// The first byte of sun_path stays zero, which on Linux puts the name in the abstract namespace:
// no file appears and none has to be unlinked. Server and clients pass the whole sizeof(address),
// so the trailing zeros belong to the name and both sides must use the same length.
sockaddr_un echoAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, kEchoName, sizeof(kEchoName) - 1);
    return address;
}

// Loops because a stream socket may deliver a message in pieces: with 47 bytes wanted and 20
// received, the next recv asks for 27 at offset 20. An error or the peer's close gives false, even
// when part of the message has arrived.
bool readAll(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, so the caller gets false;
        // otherwise SIGPIPE would by default end the whole benchmark.
        ssize_t n = send(fd, buffer + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// The baseline server: one detached thread per connection, echoing messages.
class EchoServer {
public:
    // Binds and listens before the accept thread starts, so clients can connect as soon as the
    // constructor returns; early connections wait in the backlog.
    EchoServer()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = echoAddress();
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, 1024) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        // The loop has no exit and reads fd_ through this, so the object must outlive every
        // benchmark that connects to it.
        std::thread([this] {
            for (;;) {
                int client = accept(fd_, nullptr, nullptr);
                if (client < 0) {
                    continue;
                }
                // Captures the descriptor by value, as the accept loop's variable is gone by the
                // next round. The thread owns it and closes it once the client hangs up and
                // readAll returns false.
                std::thread([client] {
                    char buffer[kMessageSize];
                    while (readAll(client, buffer, sizeof(buffer)) &&
                           writeAll(client, buffer, sizeof(buffer))) {
                    }
                    close(client);
                }).detach();
            }
        }).detach();
    }

private:
    int fd_;
};

// Lets the export allocate its answer on the C heap, which is why BM_RpcExport releases the buffer
// with std::free.
void* plainRealloc(void* old, size_t size) { return std::realloc(old, size); }

// One call of each kind, as the benchmarks and the count mode make it.
bool echoCall(const sockaddr_un& address)
{
    char message[kMessageSize] = {};
    char answer[kMessageSize];
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool done = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                      writeAll(fd, message, sizeof(message)) && readAll(fd, answer, sizeof(answer));
    close(fd);
    return done;
}

bool rpcCall(KronRpcClientSession& session)
{
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    std::string answer;
    session.getKronAttrJson("selectedTrId", answer, &status);
    if (status.json != nullptr) {
        status.resize(&status, 0);
    }
    return status.code == 0;
}

void BM_RawRoundTrip(benchmark::State& state)
{
    const sockaddr_un address = echoAddress();
    for (auto _ : state) {
        if (!echoCall(address)) {
            state.SkipWithError("raw round trip failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RpcExport(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh status for each call keeps one call's code or JSON from reaching the next.
        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        char* buffer = nullptr;
        zukronrpcc_getKronAttrJson("selectedTrId", plainRealloc, &buffer, &status);
        if (status.code != 0) {
            state.SkipWithError("RPC call failed");
        }
        std::free(buffer);
        // Tested apart from the code, so JSON left by a successful call is given back too, through
        // the status's own resize function with size 0.
        if (status.json != nullptr) {
            status.resize(&status, 0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RpcSession(benchmark::State& state)
{
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()));
    for (auto _ : state) {
        if (!rpcCall(session)) {
            state.SkipWithError("RPC call failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawRoundTrip)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RpcExport)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RpcSession)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the medians of every benchmark for the closing comparison.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Median {
        double nanosPerCall = 0;
        double callsPerSecond = 0;
    };
    // Hands the runs to the console first, so the usual table still appears, then picks out the
    // medians; single runs and other aggregates such as the mean are skipped.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            // function_name carries no suffix such as /real_time, so the key is just
            // "BM_RpcSession/threads:16". main looks the medians up by these exact strings.
            Median& m = medians[run.run_name.function_name + "/threads:" + std::to_string(run.threads)];
            // The adjusted time is in the run's own unit: a median of 25 microseconds becomes 25 *
            // 1e3 = 25000 ns.
            m.nanosPerCall = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond   ? 1e3
                                                          : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                                     : 1.0);
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) {
                m.callsPerSecond = rate->second.value;
            }
        }
    }
    std::map<std::string, Median> medians;
};

struct Fixture {
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    KRONSessionStruct* session = nullptr;

    // All steps share one status, which is examined once after the last. Only a negative code is a
    // failure here, while the benchmark loops reject any nonzero code.
    bool start()
    {
        session = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, "", &status);
        zukron_loadTRPlugin(session, ZUKRON_FAKE_TR_ALPHA, "", &status);
        zukron_createTR(session, "fakeAlpha", "gps", 0, true, 0, "{}", &status);
        zukron_start(session, &status);
        zukronrpcs_start(session, &status);
        if (status.code < 0) {
            std::fprintf(stderr, "cannot start the engine and the server: %d %s\n", status.code,
                         status.json != nullptr ? status.json : "");
            return false;
        }
        return true;
    }
    // Undoes start in reverse: the server stops before the session it was given is stopped and
    // deleted. This also runs after a failed start, since main then returns with the fixture in
    // scope.
    ~Fixture()
    {
        zukronrpcs_stop();
        zuerr_Status s{0, 0, defaultJsonResize, nullptr};
        zukron_stop(session, &s);
        zukron_finalizeSession(session);
        zukron_deleteSession(session);
        if (s.json != nullptr) {
            s.resize(&s, 0);
        }
        if (status.json != nullptr) {
            status.resize(&status, 0);
        }
    }
};

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kCountOption[] = "--count-calls";
constexpr char kOtherUserOption[] = "--other-user";
constexpr uid_t kOtherUid = 65534;
// How much the other user does; CI's smoke run (--benchmark_min_time below
// 0.1 s) makes it short.
struct OtherUserPlan {
    int repetitions = 5;
    int calls = 200; // past the server's burst of new connections
    int openings = 20000;
};
OtherUserPlan g_otherUser;

// The private entrance as the server makes it: in the library's run-state
// folder, which this program creates (the library decided its layout when it
// was loaded, before any product folder was there, and so does this).
std::string entrancePathOfTheServer() { return zukronrpc::entrancePath(ProductPaths(false).runStateDir()); }

long long cpuNanos()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void makeFolders(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// The other-user mode: as uid 65534, count calls (or openings only, "open")
// through a client that tries the entrance at path first, or that connects
// to the abstract name only (path "-"); prints the nanoseconds they took and
// the process's CPU time meanwhile.
int otherUserCalls(const std::string& entrance, const std::string& what, int count)
{
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
        std::perror("cannot become uid 65534");
        return 1;
    }
    auto thrift =
        std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath(), entrance == "-" ? "" : entrance);
    KronRpcThriftClient& client = *thrift;
    KronRpcClientSession session(std::move(thrift));
    const auto start = std::chrono::steady_clock::now();
    const long long cpuStart = cpuNanos();
    for (int i = 0; i < count; ++i) {
        if (what == "open") {
            client.openConnection();
            client.closeConnection();
        } else if (!rpcCall(session)) {
            return 1;
        }
    }
    const long long wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("%lld %lld\n", wall, cpuNanos() - cpuStart);
    return 0;
}

// Runs this program in the other-user mode (under strace -c into summary
// when it is not empty); its nanoseconds (and its CPU's in cpu), -1 when it
// failed.
long long runOtherUser(const char* self, const std::string& entrance, const std::string& what, int count,
                       const std::string& summary = "", long long* cpu = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string number = std::to_string(count);
        if (summary.empty())
            execl(self, self, kOtherUserOption, entrance.c_str(), what.c_str(), number.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(kStrace, kStrace, "-f", "-c", "-o", summary.c_str(), self, kOtherUserOption,
                  entrance.c_str(), what.c_str(), number.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    long long wall = -1, used = -1;
    if (std::sscanf(text.c_str(), "%lld %lld", &wall, &used) != 2)
        return -1;
    if (cpu != nullptr)
        *cpu = used;
    return wall;
}

// The total of an strace -c summary file; -1 when there is none.
long long straceTotal(const std::string& summary);

// The other user's client system calls per opening: the difference between
// 400 and 200 openings, over 200.
double otherUserSyscallsPerOpening(const char* self, const std::string& entrance)
{
    const std::string summary = "/tmp/bench_rpc_syscalls.other";
    const bool few = runOtherUser(self, entrance, "open", 200, summary) >= 0;
    const long long fewCalls = few ? straceTotal(summary) : -1;
    const bool many = runOtherUser(self, entrance, "open", 400, summary) >= 0;
    const long long manyCalls = many ? straceTotal(summary) : -1;
    return fewCalls < 0 || manyCalls < 0 ? -1 : double(manyCalls - fewCalls) / 200;
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What trying the entrance first costs another user: each figure the median
// of g_otherUser.repetitions, the two clients alternating.
void printOtherUserCost(const char* self, const std::string& entrance)
{
    struct Rates {
        std::vector<double> calls, cpuPerOpening;
    };
    Rates before, after;
    bool failed = false;
    for (int i = 0; i < g_otherUser.repetitions; ++i) {
        for (auto [path, rates] :
             {std::make_pair(std::string("-"), &before), std::make_pair(entrance, &after)}) {
            const long long calls = runOtherUser(self, path, "call", g_otherUser.calls);
            long long cpu = -1;
            const long long openings = runOtherUser(self, path, "open", g_otherUser.openings, "", &cpu);
            failed = failed || calls <= 0 || openings <= 0;
            rates->calls.push_back(calls > 0 ? g_otherUser.calls * 1e9 / double(calls) : 0);
            rates->cpuPerOpening.push_back(openings > 0 ? double(cpu) / g_otherUser.openings / 1e3 : 0);
        }
    }
    std::printf("another user (uid 65534, one client; medians of %d), abstract name only (as before the "
                "entrance) beside trying the private entrance first (refused there):%s\n",
                g_otherUser.repetitions, failed ? " SOME RUNS FAILED" : "");
    const double callsBefore = medianOf(before.calls), callsAfter = medianOf(after.calls);
    const double cpuBefore = medianOf(before.cpuPerOpening), cpuAfter = medianOf(after.cpuPerOpening);
    std::printf("  calls/s    %9.0f   %9.0f   (%.1f%%; the server paces other users' connections)\n",
                callsBefore, callsAfter, callsBefore > 0 ? 100 * callsAfter / callsBefore : 0.0);
    std::printf("  client CPU per opening %6.2f us   %6.2f us   (%.2f us more)\n", cpuBefore, cpuAfter,
                cpuAfter - cpuBefore);
    if (access(kStrace, X_OK) != 0) {
        std::printf("  client system calls per opening: not counted (needs %s)\n", kStrace);
        return;
    }
    std::printf("  client system calls per opening: %.1f   %.1f\n", otherUserSyscallsPerOpening(self, "-"),
                otherUserSyscallsPerOpening(self, entrance));
}

// The count mode: calls one after the other, nothing else, so that strace
// sees only them and the set-up.
int countCalls(const std::string& kind, int calls)
{
    if (kind == "echo") {
        EchoServer echo;
        const sockaddr_un address = echoAddress();
        for (int i = 0; i < calls; ++i) {
            if (!echoCall(address)) {
                return 1;
            }
        }
        return 0;
    }
    Fixture fixture;
    if (!fixture.start()) {
        return 1;
    }
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()));
    for (int i = 0; i < calls; ++i) {
        if (!rpcCall(session)) {
            return 1;
        }
    }
    return 0;
}

// Every system call of this program in the count mode (all threads), by
// strace; -1 when it cannot be counted.
long long syscallsOf(const char* self, const std::string& kind, int calls)
{
    const std::string summary = "/tmp/bench_rpc_syscalls." + kind;
    const pid_t child = fork();
    if (child == 0) {
        const std::string count = std::to_string(calls);
        execl(kStrace, kStrace, "-f", "-c", "-o", summary.c_str(), self, kCountOption, kind.c_str(),
              count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return straceTotal(summary);
}

long long straceTotal(const std::string& summary)
{
    std::FILE* file = std::fopen(summary.c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    long long total = -1;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // "100.00  seconds  usecs/call  calls  [errors]  total"
        double percent = 0, seconds = 0;
        long long usecs = 0, count = 0;
        if (std::strstr(line, "total") != nullptr &&
            std::sscanf(line, "%lf %lf %lld %lld", &percent, &seconds, &usecs, &count) == 4) {
            total = count;
        }
    }
    std::fclose(file);
    return total;
}

// System calls per call: the difference between 400 and 200 calls, over 200.
double syscallsPerCall(const char* self, const std::string& kind)
{
    const long long few = syscallsOf(self, kind, 200);
    const long long many = syscallsOf(self, kind, 400);
    return few < 0 || many < 0 ? -1 : double(many - few) / 200;
}

} // namespace

int main(int argc, char** argv)
{
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    if (argc == 4 && std::string(argv[1]) == kCountOption) {
        return countCalls(argv[2], std::atoi(argv[3]));
    }
    if (argc == 5 && std::string(argv[1]) == kOtherUserOption) {
        return otherUserCalls(argv[2], argv[3], std::atoi(argv[4]));
    }
    for (int i = 1; i < argc; ++i) {
        const std::string flag = "--benchmark_min_time=";
        if (std::string(argv[i]).rfind(flag, 0) == 0 && std::atof(argv[i] + flag.size()) < 0.1) {
            g_otherUser = OtherUserPlan{1, 20, 1000};
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Counted first, while nothing of this process holds the sockets' names.
    const bool counting = access(kStrace, X_OK) == 0;
    const double rpcSyscalls = counting ? syscallsPerCall(argv[0], "rpc") : -1;
    const double echoSyscalls = counting ? syscallsPerCall(argv[0], "echo") : -1;
    const std::string entrance = entrancePathOfTheServer();
    makeFolders(entrance.substr(0, entrance.rfind('/')));
    Fixture fixture;
    if (!fixture.start()) {
        return 1;
    }
    EchoServer echo;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto median = [&reporter](const std::string& name) { return reporter.medians[name]; };
    std::printf("\nmedians (wall clock), RPC beside the echo baseline:\n");
    const auto export1 = median("BM_RpcExport/threads:1");
    const auto raw1 = median("BM_RawRoundTrip/threads:1");
    const auto session1 = median("BM_RpcSession/threads:1");
    for (int clients : {1, 4, 16}) {
        const std::string threads = "/threads:" + std::to_string(clients);
        const auto raw = median("BM_RawRoundTrip" + threads);
        const auto session = median("BM_RpcSession" + threads);
        std::printf("  %2d client%s  RPC %9.0f calls/s   echo %9.0f calls/s   RPC/echo %5.1f%%%s\n", clients,
                    clients == 1 ? " " : "s", session.callsPerSecond, raw.callsPerSecond,
                    raw.callsPerSecond > 0 ? 100 * session.callsPerSecond / raw.callsPerSecond : 0.0,
                    clients == 16 ? " (goal: at least 60%)" : "");
    }
    std::printf(
        "  one call: RPC session %.0f ns, export %.0f ns, echo %.0f ns; RPC/echo %.2f (goal: at most 1.5)\n",
        session1.nanosPerCall, export1.nanosPerCall, raw1.nanosPerCall,
        raw1.nanosPerCall > 0 ? session1.nanosPerCall / raw1.nanosPerCall : 0.0);
    if (session1.callsPerSecond > 0) {
        std::printf("  16 clients / 1 client: RPC %.2f, echo %.2f\n",
                    median("BM_RpcSession/threads:16").callsPerSecond / session1.callsPerSecond,
                    raw1.callsPerSecond > 0
                        ? median("BM_RawRoundTrip/threads:16").callsPerSecond / raw1.callsPerSecond
                        : 0.0);
    }
    if (rpcSyscalls < 0 || echoSyscalls < 0) {
        std::printf("system calls per call: not counted (needs %s)\n", kStrace);
    } else {
        std::printf("system calls per call (client and server): RPC %.1f, echo %.1f\n", rpcSyscalls,
                    echoSyscalls);
    }
    struct stat made {};
    if (stat(entrance.c_str(), &made) != 0 || !S_ISSOCK(made.st_mode)) {
        std::printf("another user's cost of the private entrance: not measured, no entrance at %s\n",
                    entrance.c_str());
    } else {
        printOtherUserCost(argv[0], entrance);
    }
    benchmark::Shutdown();
    return 0;
}
