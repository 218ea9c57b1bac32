// Plug-in threads reporting measurements, qualities and metadata while the
// host thread starts and stops instances, re-selects and queries. Run under
// ThreadSanitizer in CI: any unguarded access shows there.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "zuerr/json_reader.h"

namespace etest {
namespace {

bool acceptable(int32_t code) { return code == 0 || code == -52009; }

class ConcurrencyTest : public SessionTest {};

// One plug-in thread: every callback in turn until told to end.
void pluginThread(TRInstanceStruct* instance, int seed, const std::atomic<bool>& done,
                  std::atomic<int>& unexpected)
{
    uint64_t time = 1000000;
    for (int round = 0; !done.load(); ++round) {
        Status status;
        time += 1000;
        zukron_adjustTime(instance, time, time + uint64_t(seed), status);
        const double q = (round + seed) % 3 == 0 ? -1.0 : double((round + seed) % 5);
        TRQuality quality{q, q, 1.0};
        zukron_setTRQuality(instance, &quality, "round", status);
        const std::string metadata = "{\"round\":" + std::to_string(round) + "}";
        zukron_updateMetaData(instance, metadata.c_str(), status);
        TRSelectionData data{};
        zukron_getTRSelectionData(instance, &data, status);
        char* buffer = nullptr;
        zukron_getSelectedTRMetaData(instance, realloc, &buffer, status);
        if (buffer != nullptr && !jsonCheckDocument(buffer, nullptr)) {
            ++unexpected;
        }
        free(buffer);
        uint64_t nanos = 0;
        zukron_getTime(instance, &nanos, status);
        zukron_isProtocolGatewayEnabled(instance, status);
        char ids[256];
        zukron_getTRInstanceIds(instance->session, ids, sizeof(ids), status);
        trs_setPriority(instance, seed); // unguarded by design: an atomic exchange
        if (!acceptable(status.code())) {
            ++unexpected;
        }
    }
}

TEST_F(ConcurrencyTest, CallbacksRaceTheHostThread)
{
    servo_.script("quiet", 1);
    tk_.script("quiet", 1);
    alpha_.script("quiet", 1);
    std::vector<TRInstanceStruct*> instances;
    for (int i = 0; i < 4; ++i) {
        instances.push_back(create(("t" + std::to_string(i)).c_str(), i));
    }
    start();

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(pluginThread, instances[size_t(i)], i, std::cref(done), std::ref(unexpected));
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        Status status;
        TRInstanceStruct* restarted = instances[size_t(round % 4)];
        zukron_stopTR(session_, restarted, status);
        zukron_clearTRMetadata(session_, restarted, status);
        zukron_setTRSettings(session_, restarted, "{\"cfg\":1}", round % 3, round, true, status);
        zukron_startTR(session_, restarted, status);
        zukron_setSelectedTrAndSendUpdate(session_, status);
        EXPECT_TRUE(acceptable(status.code())) << status.details();

        Status query;
        const std::string selected = kronAttr(session_, "selectedTrId", query);
        EXPECT_TRUE(jsonCheckDocument(selected.c_str(), nullptr)) << selected;
        kronAttr(session_, "allTimeReferences", query);
        kronAttr(session_, "selectedTrOffsetNanos", query);
        trAttr(session_, "t1", "priority", query);
        trAttr(session_, "t2", "round", query);
        trAttr(session_, "t3", "instID", query);
        zukron_isTrReady(session_, "t0", query);
        EXPECT_EQ(query.code(), 0) << query.details();
        if (round % 50 == 25) {
            Status cycle;
            zukron_stop(session_, cycle);
            zukron_start(session_, cycle);
            EXPECT_EQ(cycle.code(), 0) << cycle.details();
        }
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(servo_.count("adjustTime"), 0);
    ASSERT_NE(session_->statusJson, nullptr);
    bool known = session_->selectedTr == nullptr;
    for (TRInstanceStruct* instance : instances) {
        known = known || instance == session_->selectedTr;
    }
    EXPECT_TRUE(known);
}

TEST_F(ConcurrencyTest, StopWaitsForACallInsideTheServo)
{
    TRInstanceStruct* a = create("a");
    start();
    servo_.script("adjustTime.sleepMs", 300);
    std::thread reporter([&] {
        Status status;
        zukron_adjustTime(a, 10, 20, status);
    });
    while (servo_.count("adjustTime.begin") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Status status;
    zukron_stop(session_, status);
    // Every measurement that had entered the servo has left it before the
    // instances were stopped.
    EXPECT_EQ(servo_.count("adjustTime"), 1);
    EXPECT_EQ(alpha_.log().back(), "stop a");
    reporter.join();
}

} // namespace
} // namespace etest
