// Cost of a measurement through the engine, each figure beside a baseline
// measured in the same run (batches of both interleaved):
//   engine_ns    nanoseconds per zukron_adjustTime (also the time column)
//   baseline_ns  the session lock plus one servo call, without a rebuild
//   ratio        engine_ns / baseline_ns
//   status_bytes length of the status text rebuilt per measurement
//   ns_per_byte  (engine_ns - baseline_ns) / status_bytes: flat when the cost
//                grows linearly with the text
// BM_ReportingThreads compares 8 threads reporting at once (one of them for the
// selected instance) with one thread doing the same work round-robin:
//   single_per_s, threads_per_s  measurements per second in total, and ratio.
//
// The engine writes "/tmp/zukron.status", so the program re-runs itself
// through the isolation launcher unless it already runs inside it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    auto setRecording = handle != nullptr ? reinterpret_cast<void (*)(bool)>(dlsym(handle, control)) : nullptr;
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
    state.counters["ns_per_byte"] = selected ? (engineNs - baselineNs) / ops / bytes : 0;
    state.SetItemsProcessed(static_cast<int64_t>(ops));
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

constexpr int kThreads = 8;

// Measurements per second of `threads` threads for `duration`, each thread
// reporting for its own instance (thread 0 for the selected one); one thread
// reports for all of them in turn.
double reportingRate(const Session& session, int threads, std::chrono::milliseconds duration)
{
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            Status status;
            uint64_t t = 1000000000, count = 0;
            while (!go.load()) {
            }
            while (!done.load(std::memory_order_relaxed)) {
                for (int i = 0; i < kThreads; ++i) {
                    const size_t index = threads == 1 ? size_t(i) : size_t(w);
                    ++t;
                    zukron_adjustTime(session.instance(index), t, t + 7, status);
                    ++count;
                }
            }
            total += count;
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
    return static_cast<double>(total.load()) / seconds;
}

void BM_ReportingThreads(benchmark::State& state)
{
    Session session(kThreads);
    double single = 0;
    double threaded = 0;
    for (auto _ : state) {
        single = reportingRate(session, 1, std::chrono::milliseconds(500));
        threaded = reportingRate(session, kThreads, std::chrono::milliseconds(500));
    }
    state.counters["single_per_s"] = single;
    state.counters["threads_per_s"] = threaded;
    state.counters["ratio"] = single > 0 ? threaded / single : 0;
}

BENCHMARK(BM_ReportingThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    return 0;
}
