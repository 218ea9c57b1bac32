// Plug-in threads reporting measurements, qualities and metadata while the
// host thread starts and stops instances, re-selects and queries. Run under
// ThreadSanitizer in CI: any unguarded access shows there.
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "zuerr/json_reader.h"
#include "zutest/status_file.h"
#include "zutest/wait.h"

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
        trs_setPriority(instance, seed);          // unguarded by design: an atomic exchange
        trs_getBestTR(instance->session, status); // without the session lock, by design
        if (!acceptable(status.code())) {
            ++unexpected;
        }
    }
}

TEST_F(ConcurrencyTest, CallbacksRaceTheHostThread)
{
    servo_.setRecording(false);
    tk_.setRecording(false);
    alpha_.setRecording(false);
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

    // A number of rounds rather than a while, so that a loaded machine does
    // the same: every instance restarted 50 times, the session 4 times.
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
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

// What the time reference's stop saw of the servo. A measurement still inside
// the servo when the instances are stopped would reach the servo after the
// stop began, so none may be inside at that moment.
struct StopWitness {
    const zukron_fakes::FakeServo* servo;
    std::atomic<int> stops{0};
    std::atomic<int> stopsWhileInside{0};
};

void watchStops(const char* line, void* context)
{
    auto* witness = static_cast<StopWitness*>(context);
    const std::string call(line);
    const std::string stop = " stop";
    if (call.size() < stop.size() || call.compare(call.size() - stop.size(), stop.size(), stop) != 0) {
        return;
    }
    ++witness->stops;
    if (witness->servo->count("adjustTime.begin") > witness->servo->count("adjustTime")) {
        ++witness->stopsWhileInside;
        // Let the held call finish, so the stop can complete and show it.
        witness->servo->release("adjustTime");
    }
}

TEST_F(ConcurrencyTest, StopWaitsForACallInsideTheServo)
{
    TRInstanceStruct* a = create("a");
    start();
    StopWitness witness{&servo_};
    alpha_.onCall(watchStops, &witness);
    servo_.hold("adjustTime");
    std::thread reporter([&] {
        Status status;
        zukron_adjustTime(a, 10, 20, status);
    });
    ASSERT_TRUE(servo_.waitCount("adjustTime.begin", 1));

    std::atomic<pid_t> stopper{0};
    std::thread stopping([&] {
        stopper = zutest::threadId();
        Status status;
        zukron_stop(session_, status);
    });
    // The stop either waits for the measurement inside the servo (it then
    // sleeps on the engine's lock) or stops the instance at once, which the
    // witness sees. Only then is the servo let go.
    EXPECT_TRUE(zutest::waitUntil(
        [&] { return witness.stops != 0 || (stopper != 0 && zutest::sleepingIn(stopper) == SYS_futex); }));
    servo_.release("adjustTime");
    stopping.join();
    reporter.join();
    alpha_.onCall(nullptr, nullptr);

    EXPECT_EQ(witness.stops, 1);
    EXPECT_EQ(witness.stopsWhileInside, 0);
    EXPECT_EQ(servo_.count("adjustTime"), 1);
    EXPECT_EQ(alpha_.calls().back(), "a stop");
}

// A plug-in thread started in initialise asks for the best instance and the
// instance names without pause while the host creates many instances (the
// instance list grows, and shrinks again when a creation is undone).
TEST_F(ConcurrencyTest, PluginThreadAsksWhileInstancesAreCreated)
{
    constexpr int kInstances = 1000;
    servo_.setRecording(false);
    tk_.setRecording(false);
    alpha_.setRecording(false);
    alpha_.script("first", R"({"caller":{"allowedBest":["first","better"]}})");
    create("first", 1);
    ASSERT_TRUE(alpha_.waitCount(nullptr, "caller.round", 1));
    for (int i = 0; i < kInstances; ++i) {
        create(("n" + std::to_string(i)).c_str(), 1);
        if (i % 50 == 25) {
            // Selected on joining, then the servo fails: the creation is undone.
            servo_.fail("clearHistory", -31);
            Status status;
            zukron_createTR(session_, kAlpha, "better", 0, true, 0, nullptr, status);
            EXPECT_EQ(status.code(), -31);
            servo_.fail("clearHistory", 0);
        }
    }
    // The thread is still answered after the last creation.
    const int32_t rounds = alpha_.count(nullptr, "caller.round");
    EXPECT_TRUE(alpha_.waitCount(nullptr, "caller.round", rounds + 1));
    alpha_.stopCaller();
    EXPECT_EQ(session_->trInstanceCount, uint32_t(kInstances + 1));
    EXPECT_EQ(alpha_.count(nullptr, "caller.wrongBest"), 0);
    EXPECT_EQ(alpha_.count(nullptr, "caller.error"), 0);
}

// The servo asks for the best instance and the instance names from inside the
// calls the engine makes to it while it holds its session lock.
TEST_F(ConcurrencyTest, TheServoMayAskForTheBestFromInsideItsCalls)
{
    TRInstanceStruct* a = create("a", 1);
    create("b", 2);
    start();
    servo_.askBest("clearHistory", session_);
    servo_.askBest("applyMetaData", session_);
    setQuality(a, 1, -2, 1);
    EXPECT_EQ(servo_.count("clearHistory.best"), 1);
    EXPECT_EQ(servo_.count("applyMetaData.best"), 1);
    const std::vector<std::string> log = servo_.calls();
    EXPECT_NE(std::find(log.begin(), log.end(), "clearHistory.best b [\"a\",\"b\"]"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "applyMetaData.best b [\"a\",\"b\"]"), log.end());
    servo_.askBest("clearHistory", nullptr);
    servo_.askBest("applyMetaData", nullptr);
}

// A servo may have the engine re-run its selection from inside an entry point
// that the engine runs under its session lock (here after a plug-in changed a
// priority without re-selecting): the selection runs under that hold, the
// engine's call comes back, and the change is made like any other. The call
// runs on a thread of its own, so a call that waits for itself fails this test
// instead of hanging the suite.
TEST_F(ConcurrencyTest, TheServoMayReselectFromInsideItsCalls)
{
    struct Row {
        const char* entry;
        bool (*trigger)(TRInstanceStruct* selected, zuerr_Status* status);
    };
    const Row rows[] = {
        {"applyMetaData",
         [](TRInstanceStruct* selected, zuerr_Status* status) {
             zukron_updateMetaData(selected, "{\"m\":1}", status);
             return true;
         }},
        {"adjustTime", [](TRInstanceStruct* selected,
                          zuerr_Status* status) { return zukron_adjustTime(selected, 1000, 1100, status); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        TearDown();
        SetUp();
        TRInstanceStruct* a = create("a", 1);
        TRInstanceStruct* b = create("b", 2);
        start();
        ASSERT_EQ(session_->selectedTr, a);
        trs_setPriority(b, 0);
        servo_.reset();
        markSyslog();
        servo_.reselect(row.entry, session_);

        std::promise<int32_t> answered;
        std::future<int32_t> code = answered.get_future();
        std::thread plugin([&] {
            Status status;
            row.trigger(a, status);
            answered.set_value(status.code());
        });
        if (code.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the engine's call never came back: the re-selection from inside " << row.entry
                          << " waits for the session lock its caller holds";
            std::fflush(stdout);
            std::_Exit(1);
        }
        plugin.join();
        EXPECT_EQ(code.get(), 0);

        EXPECT_EQ(session_->selectedTr, b);
        const std::vector<std::string> calls = servo_.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), std::string(row.entry) + ".reselect 0"), calls.end());
        EXPECT_EQ(servo_.count("clearHistory"), 1);
        EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 1u);
        EXPECT_EQ(syslogLines("Time Reference b was selected.").size(), 1u);
        EXPECT_EQ(zutest::statusFileSelection(), "b");
        Status status;
        EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":\"b\"}");
        servo_.reselect(row.entry, nullptr);
    }
}

} // namespace
} // namespace etest
