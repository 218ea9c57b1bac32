// zukrond as a process, beside baselines measured in the same run:
//
//   exec_to_exit/help      exec of "zukrond -h" until it has exited: the cost
//                          of starting the program at all (baseline)
//   exec_to_answer/N       exec until the RPC socket accepts and answers a
//                          query, with N fake references (N = 0 is the
//                          baseline for the settings' own cost); also the
//                          resident memory right after (rss_kB)
//   cycle/client_restart   zukronapi_restartService: a bring-down, then a
//                          bring-up, each waiting for the loop's next pass
//   cycle/one_pass         both request files at once: served in one pass
//   cycle/bring_up         a bring-up request alone, posted as soon as the
//                          one before was served: the time between two of
//                          them is one period of the supervision loop
//                          (baseline of the one-pass goal)
//
// Printed at the end: the medians beside the goals (answering within 100 ms
// of exec, a one-pass cycle within one measured period of the loop, under
// 10 MB resident). The fake plug-ins do no work of their own, so the figures
// are the service's. The fixed files and socket name make the program run
// itself through the isolation launcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "isolated_bench.h"
#include "service_bench.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"

#include "process_bench.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_samples;

void useSettings(int references) { zubench::installSettings(zubench::fakeSettings(references)); }

pid_t spawn(const std::vector<const char*>& args) { return zubench::spawnQuiet(ZUKROND_PATH, args); }

bool socketAccepts()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, "zukronrpc", 9);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool answers()
{
    zuerr::ScopedStatus status;
    char* answer = nullptr;
    zukronrpcc_getKronAttrJson("timeReferences", std::realloc, &answer, status);
    std::free(answer);
    return status.code() == 0;
}

bool waitAnswering(std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!socketAccepts()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return answers();
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void execToExitHelp(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t pid = spawn({"-h"});
        ::waitpid(pid, nullptr, 0);
        const double elapsed = seconds(Clock::now() - start);
        state.SetIterationTime(elapsed);
        g_samples["exec_to_exit/help"].push_back(elapsed);
    }
}

void execToAnswer(benchmark::State& state)
{
    const int references = int(state.range(0));
    useSettings(references);
    long rss = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t pid = spawn({});
        if (pid < 0 || !waitAnswering(std::chrono::seconds(10))) {
            state.SkipWithError("zukrond did not answer");
            break;
        }
        const double elapsed = seconds(Clock::now() - start);
        state.SetIterationTime(elapsed);
        state.PauseTiming();
        rss = std::max(rss, zubench::processStatusKb(pid, "VmRSS:"));
        stop(pid);
        state.ResumeTiming();
        g_samples["exec_to_answer/" + std::to_string(references)].push_back(elapsed);
        g_samples["rss_kB/" + std::to_string(references)].push_back(double(rss));
    }
    state.counters["rss_kB"] = double(rss);
}

unsigned long countIn(const char* path)
{
    std::ifstream in(path);
    unsigned long value = 0;
    in >> value;
    return value;
}

// Posts the request files at once, then waits until all their counts moved.
int32_t requestThroughFiles(std::initializer_list<std::pair<const char*, const char*>> requests,
                            zuerr_Status* status)
{
    std::vector<unsigned long> before;
    for (const auto& request : requests)
        before.push_back(countIn(request.second));
    for (const auto& request : requests)
        std::ofstream(request.first).flush();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t moved = 0, i = 0;
        for (const auto& request : requests)
            moved += countIn(request.second) != before[i++];
        if (moved == requests.size())
            return 0;
        if (Clock::now() > deadline) {
            status->code = -52007;
            return -52007;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int32_t restartThroughFiles(SessionHandle, zuerr_Status* status)
{
    return requestThroughFiles({{ZUKRON_BRING_DOWN_TRIGGER_FILE, ZUKRON_BRING_DOWN_COUNT_FILE},
                                {ZUKRON_BRING_UP_TRIGGER_FILE, ZUKRON_BRING_UP_COUNT_FILE}},
                               status);
}

// One request alone is always served in one pass: back to back, the time
// between two of them is one period of the loop.
int32_t bringUpThroughFile(SessionHandle, zuerr_Status* status)
{
    return requestThroughFiles({{ZUKRON_BRING_UP_TRIGGER_FILE, ZUKRON_BRING_UP_COUNT_FILE}}, status);
}

void cycle(benchmark::State& state, int32_t (*request)(SessionHandle, zuerr_Status*), const char* name)
{
    useSettings(8);
    const pid_t pid = spawn({});
    if (pid < 0 || !waitAnswering(std::chrono::seconds(10))) {
        state.SkipWithError("zukrond did not answer");
        return;
    }
    // Wait for the loop to have written its count files.
    while (::access(ZUKRON_BRING_UP_COUNT_FILE, F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each request is posted as soon as the one before it was served; the
    // time between two served requests is kept as well (for one request file
    // alone that is one period of the loop).
    bool served = false;
    Clock::time_point lastServed;
    for (auto _ : state) {
        zuerr::ScopedStatus status;
        const auto start = Clock::now();
        request(nullptr, status);
        const auto end = Clock::now();
        const double elapsed = seconds(end - start);
        if (status.code() != 0) {
            state.SkipWithError("the request failed");
            break;
        }
        state.SetIterationTime(elapsed);
        g_samples[name].push_back(elapsed);
        if (served)
            g_samples[std::string(name) + "/period"].push_back(seconds(end - lastServed));
        served = true;
        lastServed = end;
    }
    stop(pid);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

BENCHMARK(execToExitHelp)
    ->Name("exec_to_exit/help")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(execToAnswer)
    ->Name("exec_to_answer")
    ->Arg(0)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle, client_restart, zukronapi_restartService, "cycle/client_restart")
    ->Name("cycle/client_restart")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle, one_pass, restartThroughFiles, "cycle/one_pass")
    ->Name("cycle/one_pass")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cycle, bring_up, bringUpThroughFile, "cycle/bring_up")
    ->Name("cycle/bring_up")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double help = median(g_samples["exec_to_exit/help"]) * 1e3;
    const double answer0 = median(g_samples["exec_to_answer/0"]) * 1e3;
    const double answer8 = median(g_samples["exec_to_answer/8"]) * 1e3;
    std::printf("\nzukrond (medians):\n");
    std::printf("  exec to exit of -h (baseline)      %8.2f ms\n", help);
    std::printf("  exec to answering, 0 references    %8.2f ms\n", answer0);
    std::printf("  exec to answering, 8 references    %8.2f ms   (goal: under 100 ms)\n", answer8);
    std::printf("  resident after start, 0 references %8.0f kB\n", median(g_samples["rss_kB/0"]));
    std::printf("  resident after start, 8 references %8.0f kB   (goal: under 10240 kB)\n",
                median(g_samples["rss_kB/8"]));
    const double period = median(g_samples["cycle/bring_up/period"]) * 1e3;
    const double onePass = median(g_samples["cycle/one_pass"]) * 1e3;
    std::printf(
        "  loop period, measured (baseline)   %8.2f ms   (between two bring-ups posted back to back)\n",
        period);
    std::printf("  bring-down + bring-up, client      %8.2f ms   (two requests, each waits for a pass)\n",
                median(g_samples["cycle/client_restart"]) * 1e3);
    // Served in a second pass it would take two periods; the margin covers
    // only the noise between two single passes.
    std::printf("  bring-down + bring-up, one pass    %8.2f ms   (goal: within one period, +10%%: %s)\n",
                onePass, period > 0 && onePass > 0 && onePass <= period * 1.1 ? "met" : "NOT met");
    return 0;
}
