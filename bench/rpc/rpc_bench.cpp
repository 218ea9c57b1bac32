// Round trips of the local RPC service beside a raw Unix-socket baseline
// measured in the same run.
//
//   raw      connect, write 47 bytes, read them back, close: against a
//            thread-per-connection echo server on an abstract address of its own
//   export   zukronrpcc_getKronAttrJson("selectedTrId") through the exports
//            (the process's one session) against zukronrpcs_start over the
//            real engine with the fake plug-ins
//   session  the same call through a client session per thread, as separate
//            client processes would make it (the exports run one call per
//            process at a time)
//
// Printed at the end: the medians, the single-client ratio export/raw (goal: at
// most 2) and the 16-client rate over the single-client rate (goal: at least 4).
// The daemon's socket name is fixed, so the program runs itself through the
// isolation launcher.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void BM_RawRoundTrip(benchmark::State& state)
{
    const sockaddr_un address = echoAddress();
    char message[kMessageSize] = {};
    char answer[kMessageSize];
    for (auto _ : state) {
        // Socket creation, connect and close stay inside the timed loop, so each iteration pays
        // for a whole connection.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            !writeAll(fd, message, sizeof(message)) || !readAll(fd, answer, sizeof(answer))) {
            state.SkipWithError("raw round trip failed");
        }
        close(fd);
    }
    // Produces the items_per_second counter that MedianReporter reads. Items are summed over the
    // threads, so with 16 clients it is their combined rate.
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
    // The library runs this function once in each benchmark thread, which gives each its own
    // session. Building it before the loop keeps its construction out of the measured time.
    KronRpcClientSession session(std::make_unique<KronRpcThriftClient>(zukronrpc::socketPath()));
    for (auto _ : state) {
        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        std::string answer;
        session.getKronAttrJson("selectedTrId", answer, &status);
        if (status.code != 0) {
            state.SkipWithError("RPC call failed");
        }
        if (status.json != nullptr) {
            status.resize(&status, 0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time is needed because the client's CPU time would leave out its waiting for the server.
// The five repetitions yield the median aggregate that the closing comparison uses.
BENCHMARK(BM_RawRoundTrip)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RpcExport)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RpcSession)->Threads(1)->Threads(16)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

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

} // namespace

int main(int argc, char** argv)
{
    // Must come before Initialize, which removes the arguments it recognises from argv; the
    // relaunched program needs them all.
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Has to stay in scope until the benchmarks are done, because both RPC benchmarks call the
    // server it started.
    Fixture fixture;
    if (!fixture.start()) {
        return 1;
    }
    EchoServer echo;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // A name that was not run, for instance because of a benchmark filter, gets a new entry of
    // zeros instead of an error.
    auto median = [&reporter](const char* name) { return reporter.medians[name]; };
    auto raw1 = median("BM_RawRoundTrip/threads:1");
    auto raw16 = median("BM_RawRoundTrip/threads:16");
    auto export1 = median("BM_RpcExport/threads:1");
    auto session1 = median("BM_RpcSession/threads:1");
    auto session16 = median("BM_RpcSession/threads:16");
    std::printf("\nmedians (per call, wall clock):\n");
    std::printf("  raw baseline, 1 client:     %10.0f ns  %10.0f calls/s\n", raw1.nanosPerCall,
                raw1.callsPerSecond);
    std::printf("  raw baseline, 16 clients:   %10s     %10.0f calls/s\n", "", raw16.callsPerSecond);
    std::printf("  RPC export, 1 client:       %10.0f ns  %10.0f calls/s\n", export1.nanosPerCall,
                export1.callsPerSecond);
    std::printf("  RPC session, 1 client:      %10.0f ns  %10.0f calls/s\n", session1.nanosPerCall,
                session1.callsPerSecond);
    std::printf("  RPC sessions, 16 clients:   %10s     %10.0f calls/s\n", "", session16.callsPerSecond);
    // Skips the ratios when a divisor is zero. With medians of 20000 ns raw and 30000 ns for the
    // export the first prints 1.50; 120000 calls/s against 30000 makes the second 4.00. The raw
    // baseline's own scaling is printed beside it for comparison.
    if (raw1.nanosPerCall > 0 && session1.callsPerSecond > 0) {
        std::printf("ratio RPC/raw, 1 client:      %.2f (goal: at most 2)\n",
                    export1.nanosPerCall / raw1.nanosPerCall);
        std::printf("rate 16 clients / 1 client:   %.2f (goal: at least 4; raw baseline %.2f)\n",
                    session16.callsPerSecond / session1.callsPerSecond,
                    raw1.callsPerSecond > 0 ? raw16.callsPerSecond / raw1.callsPerSecond : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
