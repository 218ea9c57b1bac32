// Cost of a measurement through the engine, each figure beside a baseline
// measured in the same run (batches of both interleaved):
//   engine_ns    nanoseconds per zukron_adjustTime (also the time column)
//   baseline_ns  the floor: the session lock plus one servo call, without a
//                rebuild of the status text
//   ratio        engine_ns / baseline_ns
//   status_bytes length of the status text rebuilt per measurement
// Printed at the end, from the medians of the repetitions: the ratio at each
// size beside its goal (at most 4x the floor at 16 instances), and the cost of
// one more byte of status text between the sizes, which stays flat when the
// rebuild is linear in the text.
//
// BM_ReportingThreads: measurements per second with one thread reporting for
// the selected instance and seven for the others at once, each kind counted
// apart and compared with the same kind of work done alone in the same run:
//   selected_alone_per_s, selected_shared_per_s   the selected instance's
//                rate alone and with the seven others reporting, and
//                selected_ratio (1 = the others cost it nothing)
//   others_alone_per_s, others_shared_per_s   one thread reporting for the
//                seven others in turn, and seven threads for one each;
//                others_ratio (up to 7 when they scale)
// Every call's status is checked: a failed one ends the benchmark with an
// error instead of turning the calls after it into counted no-ops.
//
// The engine writes "/tmp/zukron.status", so the program re-runs itself
// through the isolation launcher unless it already runs inside it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isolated_bench.h"
#include "zukron/zukron_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;

struct Status {
    zuerr_Status record{0, 0, nullptr, nullptr};
    operator zuerr_Status*() { return &record; }
};

// Tells a fake plug-in to count only (no call log, no text copies).
void quiet(const char* path, const char* control)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    auto setRecording =
        handle != nullptr ? reinterpret_cast<void (*)(bool)>(dlsym(handle, control)) : nullptr;
    if (setRecording != nullptr) {
        setRecording(false);
    }
    // The handle stays open: the plug-ins' state must outlive the session.
}

class Session {
public:
    explicit Session(int instances)
    {
        quiet(ZUKRON_FAKE_SERVO, "fake_servo_setRecording");
        quiet(ZUKRON_FAKE_TK_FULL, "fake_tk_setRecording");
        quiet(ZUKRON_FAKE_TR_ALPHA, "fake_tr_setRecording");
        Status status;
        session_ = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, nullptr, status);
        zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_ALPHA, nullptr, status);
        for (int i = 0; i < instances; ++i) {
            const std::string name = "instance-" + std::to_string(i);
            zukron_createTR(session_, "fakeAlpha", name.c_str(), i, true, 100, nullptr, status);
            TRInstanceStruct* instance = zukron_getTR(session_, name.c_str(), status);
            instances_.push_back(instance);
            // Metadata of a realistic size for every instance.
            const std::string metadata = "{\"port\":\"/dev/ttyS" + std::to_string(i) +
                                         "\",\"baud\":115200,\"satellites\":12,\"fix\":true}";
            zukron_updateMetaData(instance, metadata.c_str(), status);
        }
        zukron_start(session_, status);
        if (status.record.code != 0) {
            fprintf(stderr, "session setup failed: %d\n", status.record.code);
            abort();
        }
    }
    ~Session()
    {
        Status status;
        zukron_stop(session_, status);
        zukron_finalizeSession(session_);
        zukron_deleteSession(session_);
    }
    KRONSessionStruct* get() const { return session_; }
    TRInstanceStruct* instance(size_t i) const { return instances_[i]; }

private:
    KRONSessionStruct* session_ = nullptr;
    std::vector<TRInstanceStruct*> instances_;
};

// The floor under every measurement: one lock and one servo call.
std::mutex g_baselineLock;
void baselineMeasurement(KRONSessionStruct* session, uint64_t tr, uint64_t tk, zuerr_Status* status)
{
    std::lock_guard<std::mutex> lock(g_baselineLock);
    session->servo->adjustTime(session->servo, tr, tk, status);
}

// Per size of the selected path, one value per repetition.
struct Samples {
    std::vector<double> engineNs;
    std::vector<double> baselineNs;
    std::vector<double> ratio;
    double bytes = 0;
};
std::map<int64_t, Samples> g_selected;

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(benchmark::State& state, bool selected)
{
    Session session(static_cast<int>(state.range(0)));
    TRInstanceStruct* instance = session.instance(selected ? 0 : 1);
    if ((session.get()->selectedTr == instance) != selected) {
        state.SkipWithError("unexpected selection");
        return;
    }
    Status status;
    double engineNs = 0;
    double baselineNs = 0;
    uint64_t t = 1000000000;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            ++t;
            benchmark::DoNotOptimize(zukron_adjustTime(instance, t, t + 7, status));
        }
        auto middle = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            ++t;
            baselineMeasurement(session.get(), t, t + 7, status);
        }
        auto end = Clock::now();
        engineNs += std::chrono::duration<double, std::nano>(middle - start).count();
        baselineNs += std::chrono::duration<double, std::nano>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    if (status.record.code != 0) {
        state.SkipWithError("a measurement failed");
        return;
    }
    const double ops = static_cast<double>(state.iterations()) * kBatch;
    const double bytes = session.get()->statusJsonLength;
    state.counters["engine_ns"] = engineNs / ops;
    state.counters["baseline_ns"] = baselineNs / ops;
    state.counters["ratio"] = baselineNs > 0 ? engineNs / baselineNs : 0;
    state.counters["status_bytes"] = bytes;
    state.SetItemsProcessed(static_cast<int64_t>(ops));
    if (selected) {
        Samples& samples = g_selected[state.range(0)];
        samples.engineNs.push_back(engineNs / ops);
        samples.baselineNs.push_back(baselineNs / ops);
        samples.ratio.push_back(baselineNs > 0 ? engineNs / baselineNs : 0);
        samples.bytes = bytes;
    }
}

void BM_SelectedAdjustTime(benchmark::State& state) { measure(state, true); }
void BM_NonSelectedAdjustTime(benchmark::State& state) { measure(state, false); }

// Five repetitions each: the goal is on the median.
BENCHMARK(BM_SelectedAdjustTime)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NonSelectedAdjustTime)->Arg(16)->UseManualTime()->Unit(benchmark::kNanosecond);

// BM_StatusFileWrite: one metadata report, which rewrites the status file,
// with /tmp holding only the service's files (the baseline, argument 0) and
// holding 100,000 more names that any user could have put there. The
// service's writes of a file in /tmp must not cost more the more names others
// put beside it; printed as the ratio of the two at the end.
std::map<int64_t, double> g_statusWriteNs;

// At least names such names in /tmp. The benchmark calls a case several
// times while it settles on its iterations, so they are made once, when a
// case first asks for them, and removed when the program ends.
void fillTmp(int64_t names)
{
    static struct Fill {
        int64_t made = 0;
        static std::string name(int64_t i) { return "/tmp/zubench-fill-" + std::to_string(i); }
        ~Fill()
        {
            for (int64_t i = 0; i < made; ++i)
                ::unlink(name(i).c_str());
        }
    } fill;
    for (; fill.made < names; ++fill.made) {
        const int fd = ::open(Fill::name(fill.made).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
}

void BM_StatusFileWrite(benchmark::State& state)
{
    const int64_t names = state.range(0);
    fillTmp(names);
    {
        Session session(4);
        Status status;
        uint64_t n = 0;
        const auto start = Clock::now();
        for (auto _ : state) {
            const std::string metadata = "{\"n\":" + std::to_string(++n) + "}";
            zukron_updateMetaData(session.instance(1), metadata.c_str(), status);
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (status.record.code != 0)
            state.SkipWithError("a metadata report failed");
        else if (state.iterations() > 0)
            g_statusWriteNs[names] = ns / static_cast<double>(state.iterations());
    }
}

BENCHMARK(BM_StatusFileWrite)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

constexpr int kThreads = 8;

// Rates of one run: the selected instance's measurements and the others', per
// second, both over the same wall time.
struct Rates {
    double selected = 0;
    double others = 0;
    bool failed = false;
};

// One thread per entry of `work`, each reporting for its instances in turn
// (instance 0 is the selected one) until `duration` has passed.
Rates reportingRates(const Session& session, const std::vector<std::vector<size_t>>& work,
                     std::chrono::milliseconds duration)
{
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> selected{0};
    std::atomic<uint64_t> others{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (const std::vector<size_t>& instances : work) {
        workers.emplace_back([&, instances] {
            Status status;
            uint64_t t = 1000000000, selectedCount = 0, otherCount = 0;
            while (!go.load()) {
            }
            while (!done.load(std::memory_order_relaxed)) {
                for (size_t index : instances) {
                    ++t;
                    const bool passed = zukron_adjustTime(session.instance(index), t, t + 7, status);
                    if (status.record.code != 0 || passed != (index == 0)) {
                        failed = true;
                        done = true;
                        break;
                    }
                    ++(index == 0 ? selectedCount : otherCount);
                }
            }
            selected += selectedCount;
            others += otherCount;
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    done = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Rates rates;
    rates.selected = static_cast<double>(selected.load()) / seconds;
    rates.others = static_cast<double>(others.load()) / seconds;
    rates.failed = failed.load();
    return rates;
}

void BM_ReportingThreads(benchmark::State& state)
{
    Session session(kThreads);
    if (session.get()->selectedTr != session.instance(0)) {
        state.SkipWithError("unexpected selection");
        return;
    }
    const std::chrono::milliseconds window(200);
    std::vector<size_t> othersInTurn;
    std::vector<std::vector<size_t>> shared{{0}};
    for (size_t i = 1; i < kThreads; ++i) {
        othersInTurn.push_back(i);
        shared.push_back({i});
    }
    Rates selectedAlone, othersAlone, together;
    for (auto _ : state) {
        selectedAlone = reportingRates(session, {{0}}, window);
        othersAlone = reportingRates(session, {othersInTurn}, window);
        together = reportingRates(session, shared, window);
    }
    if (selectedAlone.failed || othersAlone.failed || together.failed) {
        state.SkipWithError("a measurement failed or was passed on against the selection");
        return;
    }
    state.counters["selected_alone_per_s"] = selectedAlone.selected;
    state.counters["selected_shared_per_s"] = together.selected;
    state.counters["selected_ratio"] =
        selectedAlone.selected > 0 ? together.selected / selectedAlone.selected : 0;
    state.counters["others_alone_per_s"] = othersAlone.others;
    state.counters["others_shared_per_s"] = together.others;
    state.counters["others_ratio"] = othersAlone.others > 0 ? together.others / othersAlone.others : 0;
}

BENCHMARK(BM_ReportingThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

void printStatusWriteSummary()
{
    const auto alone = g_statusWriteNs.find(0);
    const auto crowded = g_statusWriteNs.find(100000);
    if (alone == g_statusWriteNs.end() || crowded == g_statusWriteNs.end() || alone->second <= 0)
        return;
    const double ratio = crowded->second / alone->second;
    std::printf("\nstatus file write: %.1f us with /tmp holding the service's files only (baseline), "
                "%.1f us beside 100,000 other names: %.2fx (goal: at most 2x: %s)\n",
                alone->second / 1000, crowded->second / 1000, ratio, ratio <= 2.0 ? "met" : "NOT met");
}

void printSummary()
{
    printStatusWriteSummary();
    if (g_selected.empty()) {
        return;
    }
    std::printf("\nselected measurement (medians of the repetitions):\n");
    std::printf("  %9s %12s %12s %10s %8s\n", "instances", "engine ns", "floor ns", "bytes", "ratio");
    for (const auto& [instances, samples] : g_selected) {
        const double ratio = median(samples.ratio);
        std::printf("  %9lld %12.1f %12.1f %10.0f %7.2fx", static_cast<long long>(instances),
                    median(samples.engineNs), median(samples.baselineNs), samples.bytes, ratio);
        if (instances == 16) {
            std::printf("   (goal: at most 4x the floor: %s)", ratio <= 4.0 ? "met" : "NOT met");
        }
        std::printf("\n");
    }
    std::printf("  cost of one more byte of status text (flat when linear):\n");
    const Samples* previous = nullptr;
    int64_t previousSize = 0;
    for (const auto& [instances, samples] : g_selected) {
        if (previous != nullptr && samples.bytes > previous->bytes) {
            const double extra = (median(samples.engineNs) - median(samples.baselineNs)) -
                                 (median(previous->engineNs) - median(previous->baselineNs));
            std::printf("    %lld to %lld instances: %8.4f ns/byte\n", static_cast<long long>(previousSize),
                        static_cast<long long>(instances), extra / (samples.bytes - previous->bytes));
        }
        previous = &samples;
        previousSize = instances;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
