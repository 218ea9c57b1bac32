// zutemporacli as a whole process (spawn, exec, wait until it has exited)
// against a running zukrond with 8 fake references, beside baselines run in
// the same rounds:
//
//   empty                    a C++ program that does nothing (libstdc++ only):
//                            the cost of starting any C++ program
//   empty + the tool's       the same program loading the client library and
//   libraries                the engine with all they load (and running their
//                            load-time initialisers): the tool's floor
//   --help                   the tool printing its usage (no client call)
//   --getSelectedTrId        one client session and one RPC call
//   --listTrInstances        one client session, one RPC call, the answer
//                            parsed and printed formatted
//   chronyc -c tracking      the peer program of Debian's chrony package, and
//   chronyc -c sources       its sources listing, against a chronyd of its own
//                            (-x: it never steers the clock; port 0, a command
//                            socket in a private folder, one SOCK reference
//                            clock), both from the package unpacked into a
//                            scratch folder by the target bench_cli_peer;
//                            without that folder the columns are skipped
//
// One iteration is one round: every program once, in an order that rotates
// from round to round, so each figure is paired with its baselines. Printed
// at the end: the median wall and CPU time of each program, and the ratios of
// the wall medians beside the goals (--help at most 2x the empty program,
// --getSelectedTrId at most 1.5x chronyc -c tracking).
//
// The rounds run for --benchmark_min_time (3 s unless given). The service's
// fixed files and socket name make the program run itself through the
// isolation launcher.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "isolated_bench.h"
#include "process_bench.h"
#include "service_bench.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    std::string label;
    std::string path;
    std::vector<std::string> args;
    std::vector<double> wallMs;
    std::vector<double> cpuMs;
};

std::vector<Program> g_programs;
std::string g_peerSkipped; // why the peer's columns are missing, or empty

enum Column { kEmpty, kLibraries, kHelp, kSelectedId, kListInstances, kPeerTracking, kPeerSources };

// Runs the program once with its output discarded: wall and CPU time in ms;
// false when it did not exit with status 0.
bool runOnce(const Program& program, double* wallMs, double* cpuMs)
{
    std::vector<const char*> args;
    for (const std::string& arg : program.args)
        args.push_back(arg.c_str());
    const auto start = Clock::now();
    const pid_t pid = zubench::spawnQuiet(program.path.c_str(), args, false);
    if (pid < 0)
        return false;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return false;
    *wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    *cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stopChild(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// ---- the peer: chronyd and chronyc from the unpacked package ----------------

const char* const kPeerRun = "/tmp/zubench-chrony";

std::string peerDir()
{
    const char* dir = std::getenv("ZUBENCH_PEER_DIR");
    return dir != nullptr && *dir != '\0' ? dir : ZUBENCH_PEER_DIR;
}

pid_t g_chronyd = -1;

// Starts chronyd and waits until chronyc answers through its command socket;
// on failure says why in g_peerSkipped.
bool startPeer()
{
    const std::string dir = peerDir();
    const std::string chronyd = dir + "/usr/sbin/chronyd";
    const std::string chronyc = dir + "/usr/bin/chronyc";
    if (::access(chronyd.c_str(), X_OK) != 0 || ::access(chronyc.c_str(), X_OK) != 0) {
        g_peerSkipped = "no chrony unpacked in " + dir +
                        " (cmake --build <build> --target bench_cli_peer fetches Debian's package)";
        return false;
    }
    // The command socket's folder must not be open to others.
    ::mkdir(kPeerRun, 0700);
    ::chmod(kPeerRun, 0700);
    const std::string socket = std::string(kPeerRun) + "/chronyd.sock";
    const std::string conf = std::string(kPeerRun) + "/chrony.conf";
    std::ofstream(conf, std::ios::trunc) << "port 0\n"
                                         << "cmdport 0\n"
                                         << "bindcmdaddress " << socket << "\n"
                                         << "pidfile " << kPeerRun << "/chronyd.pid\n"
                                         << "refclock SOCK " << kPeerRun << "/refclock.sock\n";
    g_chronyd = zubench::spawnQuiet(chronyd.c_str(), {"-x", "-u", "root", "-d", "-f", conf.c_str()}, false);
    if (g_chronyd < 0) {
        g_peerSkipped = "chronyd could not be started from " + chronyd;
        return false;
    }
    Program probe{"", chronyc, {"-h", socket, "-c", "tracking"}, {}, {}};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    double wall = 0, cpu = 0;
    while (!runOnce(probe, &wall, &cpu)) {
        int status = 0;
        if (::waitpid(g_chronyd, &status, WNOHANG) == g_chronyd) {
            g_chronyd = -1;
            g_peerSkipped = "chronyd ended at start (" + chronyd + ")";
            return false;
        }
        if (Clock::now() > deadline) {
            g_peerSkipped = "chronyc got no answer from chronyd within 10 s";
            stopChild(g_chronyd);
            g_chronyd = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_programs.push_back({"chronyc -c tracking", chronyc, {"-h", socket, "-c", "tracking"}, {}, {}});
    g_programs.push_back({"chronyc -c sources", chronyc, {"-h", socket, "-c", "sources"}, {}, {}});
    return true;
}

// ---- the service ------------------------------------------------------------

pid_t g_zukrond = -1;

bool startService()
{
    zubench::installSettings(zubench::fakeSettings(8));
    g_zukrond = zubench::spawnQuiet(ZUKROND_PATH, {});
    if (g_zukrond < 0)
        return false;
    // Answering the tool itself (bounded: a service that never answers ends
    // the benchmark).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    double wall = 0, cpu = 0;
    while (!runOnce(g_programs[kSelectedId], &wall, &cpu)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- the rounds -------------------------------------------------------------

void rounds(benchmark::State& state)
{
    size_t round = 0;
    for (auto _ : state) {
        double total = 0;
        for (size_t i = 0; i < g_programs.size(); ++i) {
            Program& program = g_programs[(i + round) % g_programs.size()];
            double wall = 0, cpu = 0;
            if (!runOnce(program, &wall, &cpu)) {
                state.SkipWithError((program.label + " failed").c_str());
                return;
            }
            program.wallMs.push_back(wall);
            program.cpuMs.push_back(cpu);
            total += wall;
        }
        ++round;
        state.SetIterationTime(total / 1e3);
    }
    state.counters["programs"] = double(g_programs.size());
}
BENCHMARK(rounds)->Name("cli/round")->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printLine(const Program& program)
{
    std::printf("  %-34s %8.2f ms %8.2f ms", program.label.c_str(), median(program.wallMs),
                median(program.cpuMs));
}

void printRatio(const Program& program, const Program& baseline, double goal)
{
    printLine(program);
    const double ratio = median(program.wallMs) / median(baseline.wallMs);
    std::printf("   %5.2fx %s", ratio, baseline.label.c_str());
    if (goal > 0)
        std::printf(" (goal: at most %.1fx: %s)", goal, ratio <= goal ? "met" : "NOT met");
    std::printf("\n");
}

void printSummary()
{
    if (g_programs.empty() || g_programs[kEmpty].wallMs.empty())
        return;
    const size_t n = g_programs[kEmpty].wallMs.size();
    std::printf("\nzutemporacli as a process (medians of %zu paired rounds):\n", n);
    std::printf("  %-34s %11s %11s\n", "", "wall", "CPU");
    printLine(g_programs[kEmpty]);
    std::printf("   (baseline)\n");
    printRatio(g_programs[kLibraries], g_programs[kEmpty], 0);
    printRatio(g_programs[kHelp], g_programs[kEmpty], 2.0);
    if (g_programs.size() > kPeerSources) {
        printLine(g_programs[kPeerTracking]);
        std::printf("   (baseline)\n");
        printRatio(g_programs[kSelectedId], g_programs[kPeerTracking], 1.5);
        printLine(g_programs[kPeerSources]);
        std::printf("   (baseline)\n");
        printRatio(g_programs[kListInstances], g_programs[kPeerSources], 0);
    } else {
        printRatio(g_programs[kSelectedId], g_programs[kEmpty], 0);
        printRatio(g_programs[kListInstances], g_programs[kEmpty], 0);
        std::printf("  chronyc columns skipped: %s\n", g_peerSkipped.c_str());
        std::printf("  (goal: --getSelectedTrId at most 1.5x chronyc -c tracking: not measured)\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    // Enough rounds for steady medians unless the caller chose (the smoke run
    // of CI asks for a moment only).
    std::vector<char*> args(argv, argv + argc);
    bool timeGiven = false;
    for (char* arg : args)
        timeGiven = timeGiven || std::strncmp(arg, "--benchmark_min_time", 20) == 0;
    static char defaultTime[] = "--benchmark_min_time=3";
    if (!timeGiven)
        args.push_back(defaultTime);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    g_programs.push_back({"empty C++ program", ZUBENCH_EMPTY_PATH, {}, {}, {}});
    g_programs.push_back({"empty + the tool's libraries", ZUBENCH_LIBRARIES_PATH, {}, {}, {}});
    g_programs.push_back({"zutemporacli --help", ZUTEMPORACLI_PATH, {"--help"}, {}, {}});
    g_programs.push_back(
        {"zutemporacli --getSelectedTrId", ZUTEMPORACLI_PATH, {"--getSelectedTrId"}, {}, {}});
    g_programs.push_back(
        {"zutemporacli --listTrInstances", ZUTEMPORACLI_PATH, {"--listTrInstances"}, {}, {}});
    if (!startService()) {
        std::fprintf(stderr, "zukrond did not answer the tool\n");
        stopChild(g_zukrond);
        return 1;
    }
    if (!startPeer())
        std::printf("chronyc columns skipped: %s\n", g_peerSkipped.c_str());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    stopChild(g_chronyd);
    stopChild(g_zukrond);
    return 0;
}
