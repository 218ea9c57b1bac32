// The fakes alone: entry points called directly with hand-made records, the
// engine's callbacks played by this program.
#include "zukron_fakes.h"
#include "zutest/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the engine's callbacks as the fakes see them --------------------------

struct EngineCall {
    // The callback's name without its prefix; engineCalls selects by it.
    std::string kind;
    const TRInstanceStruct* instance;
    // Both times stay 0 for kinds other than adjustTime, as quality stays zeroed for kinds other
    // than setTRQuality.
    uint64_t tr = 0;
    uint64_t tk = 0;
    TRQuality quality{};
    // The reason of a quality or the JSON of a metadata update; empty for a measurement.
    std::string text;
};

// Guards the record of calls and the refusal code, because the fakes' threads call in while a test
// reads.
std::mutex g_engineMutex;
std::vector<EngineCall> g_engineCalls;
int32_t g_engineRefusal = 0; // code the callbacks answer with, 0 for none

// Returns copies in the order of arrival, so a test can go through them while reporting threads
// keep adding to the list.
std::vector<EngineCall> engineCalls(const std::string& kind)
{
    std::lock_guard<std::mutex> lock(g_engineMutex);
    std::vector<EngineCall> out;
    for (const EngineCall& call : g_engineCalls)
        if (call.kind == kind)
            out.push_back(call);
    return out;
}

// The one path that the three recording callbacks share. It records first and answers afterwards,
// so a refused call is in the list too. With g_engineRefusal at -52009 the caller gets false and
// that code in its status; with 0 it gets true and the status is left as it was.
bool engineCall(EngineCall call, zuerr_Status* status)
{
    std::lock_guard<std::mutex> lock(g_engineMutex);
    g_engineCalls.push_back(std::move(call));
    if (g_engineRefusal) {
        status->code = g_engineRefusal;
        return false;
    }
    return true;
}

} // namespace

// Gives the verdict back as the result as well, which lets a fake tell accepted from refused
// reports. Like the other callbacks it is exported under its plain C name, where the loaded fakes
// find it.
extern "C" __attribute__((visibility("default"))) bool
zukron_adjustTime(TRInstanceStruct* instance, uint64_t tr, uint64_t tk, zuerr_Status* status)
{
    return engineCall(EngineCall{"adjustTime", instance, tr, tk, {}, {}}, status);
}

// Has no result, so a refusal shows in status alone. The quality is copied into the record, and a
// null reason is kept as an empty text.
extern "C" __attribute__((visibility("default"))) void zukron_setTRQuality(TRInstanceStruct* instance,
                                                                           const TRQuality* quality,
                                                                           const char* reason,
                                                                           zuerr_Status* status)
{
    engineCall(EngineCall{"setTRQuality", instance, 0, 0, *quality, reason ? reason : ""}, status);
}

// A null text is recorded as the word null, which keeps it apart from an empty one.
extern "C" __attribute__((visibility("default"))) void
zukron_updateMetaData(TRInstanceStruct* instance, const char* json, zuerr_Status* status)
{
    engineCall(EngineCall{"updateMetaData", instance, 0, 0, {}, json ? json : "null"}, status);
}

// The engine's answers to a plug-in that asks for the best instance and the
// instance names (the servo's askBest, the time reference's caller thread).
namespace {
// A lock of its own for the answers below; nothing here holds it together with g_engineMutex, so
// the two cannot deadlock.
std::mutex g_answerMutex;
TRInstanceStruct* g_best = nullptr;
int32_t g_namesRefusal = 0;
const KRONSessionStruct* g_askedSession = nullptr;
} // namespace

// Notes who asked and hands out g_best, which may be null for no best instance. The status is not
// touched.
extern "C" __attribute__((visibility("default"))) TRInstanceStruct* trs_getBestTR(KRONSessionStruct* session,
                                                                                  zuerr_Status*)
{
    std::lock_guard<std::mutex> lock(g_answerMutex);
    g_askedSession = session;
    return g_best;
}

// Answers with two fixed names, whatever instances a test has made. On a refusal the buffer is
// left alone and only the code is set; otherwise snprintf cuts the text to size and terminates it.
extern "C" __attribute__((visibility("default"))) void
zukron_getTRInstanceIds(KRONSessionStruct*, char* buffer, size_t size, zuerr_Status* status)
{
    std::lock_guard<std::mutex> lock(g_answerMutex);
    if (g_namesRefusal) {
        status->code = g_namesRefusal;
        return;
    }
    std::snprintf(buffer, size, "%s", R"(["x","y"])");
}

namespace {

using zukron_fakes::FakeServo;
using zukron_fakes::FakeTimeKeeper;
using zukron_fakes::FakeTimeReference;
using zukron_fakes::Library;

// No buffer and no growth function, so a callee can leave a code here but has nowhere to put
// details.
zuerr_Status okStatus() { return zuerr_Status{0, 0, nullptr, nullptr}; }

// A status with a details buffer manager, as the engine hands out.
bool growDetails(zuerr_Status* status, int32_t size)
{
    // Size 0 gives the buffer back and is also how DetailedStatus cleans up; freeing a null
    // pointer does nothing, so a status that never had details is fine too.
    if (size == 0) {
        std::free(status->json);
        status->json = nullptr;
        status->capacity = 0;
        return true;
    }
    // The new buffer is made before the old one goes, so on failure the status still has its old
    // details. The contents are not carried over: a larger buffer starts again as an empty object.
    char* buffer = static_cast<char*>(std::calloc(static_cast<size_t>(size), 1));
    if (!buffer)
        return false;
    // Takes 3 bytes with the terminator, and the mark below needs one more, so a size other than 0
    // has to be at least 4.
    std::strcpy(buffer, "{}");
    // A mark in the very last byte, at index 63 of 64. It is gone if a fake clears or fills the
    // buffer to its end, which ServoFailureCarriesNoStaleDetails checks.
    buffer[size - 1] = 'J';
    std::free(status->json);
    status->json = buffer;
    status->capacity = static_cast<uint32_t>(size);
    return true;
}

// Owns the details buffer of its status and frees it when the scope ends, also after a failed
// ASSERT. One object per buffer: a copy would free the same memory again.
struct DetailedStatus {
    zuerr_Status status{0, 0, &growDetails, nullptr};
    ~DetailedStatus() { growDetails(&status, 0); }
};

// Builds a zeroed, enabled record with a name, cut to fit its field. The configuration is only
// pointed to, so its text has to outlive the record: string literals do, and a built string must
// be kept in a variable.
TRInstanceStruct makeInstance(const char* name, const char* config = nullptr)
{
    TRInstanceStruct instance{};
    std::snprintf(instance.name, sizeof instance.name, "%s", name);
    instance.protocolConfig = const_cast<char*>(config);
    instance.enabled = true;
    return instance;
}

// Puts the engine's side back to an empty record and no refusals before each test. The fakes keep
// their own state inside their libraries, hence the tests' own reset calls.
class FakesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_engineMutex);
            g_engineCalls.clear();
            g_engineRefusal = 0;
        }
        std::lock_guard<std::mutex> lock(g_answerMutex);
        g_best = nullptr;
        g_namesRefusal = 0;
        g_askedSession = nullptr;
    }
};

// Replaces both answers in one go; leaving out the second argument ends an earlier refusal of the
// names.
void setBest(TRInstanceStruct* best, int32_t namesRefusal = 0)
{
    std::lock_guard<std::mutex> lock(g_answerMutex);
    g_best = best;
    g_namesRefusal = namesRefusal;
}

const KRONSessionStruct* askedSession()
{
    std::lock_guard<std::mutex> lock(g_answerMutex);
    return g_askedSession;
}

// What a hook of onCall saw.
struct Seen {
    // Hooks run on the thread that makes the call, so several threads may add at once. Lines and
    // threads are filled together and share their index.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
};

// Reached through a plain function pointer, so its state comes as context, which has to be the
// Seen given to onCall and has to live as long as calls can come. The line is copied into a
// string.
void seeCall(const char* line, void* context)
{
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->lines.push_back(line);
    seen->threads.push_back(std::this_thread::get_id());
}

// ---- time keeper -----------------------------------------------------------

const char* const kTkSymbols[] = {"zukrontk_getName",
                                  "zukrontk_initialize",
                                  "zukrontk_initializeWithPluginConfig",
                                  "zukrontk_getTime",
                                  "zukrontk_snapTime",
                                  "zukrontk_getCorrectionPerSecond",
                                  "zukrontk_setCorrectionPerSecond",
                                  "zukrontk_getMaxCorrectionPerSecond",
                                  "zukrontk_getMinCorrectionPerSecond",
                                  "zukrontk_isSeeded",
                                  "zukrontk_applyMetaData",
                                  "zukrontk_finalize"};

// Loads each keeper build and compares its exports with the full list of symbols. The check goes
// both ways: a symbol named in missing must be absent, and the others must be present.
TEST_F(FakesTest, TimeKeeperVariantsExportTheirEntryPoints)
{
    struct Case {
        const char* path;
        std::vector<std::string> missing;
    } cases[] = {
        {ZUKRON_FAKE_TK_FULL, {}},
        {ZUKRON_FAKE_TK_BASIC, {"zukrontk_initializeWithPluginConfig", "zukrontk_applyMetaData"}},
        {ZUKRON_FAKE_TK_BROKEN, {"zukrontk_snapTime"}},
    };
    for (const Case& c : cases) {
        Library library(c.path);
        for (const char* symbol : kTkSymbols) {
            const bool expectMissing =
                std::find(c.missing.begin(), c.missing.end(), symbol) != c.missing.end();
            EXPECT_EQ(dlsym(library.handle(), symbol) == nullptr, expectMissing) << c.path << " " << symbol;
        }
    }
}

TEST_F(FakesTest, TimeKeeperFollowsItsPluginConfigAndRecords)
{
    FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    tk.reset();
    const auto initWithConfig =
        tk.get<zukrontk_InitializeWithPluginConfigFn>("zukrontk_initializeWithPluginConfig");
    const auto getTime = tk.get<zukrontk_GetTimeFn>("zukrontk_getTime");
    const auto applyMetaData = tk.get<zukrontk_ApplyMetaDataFn>("zukrontk_applyMetaData");
    const auto finalize = tk.get<zukrontk_FinalizeFn>("zukrontk_finalize");

    zuerr_Status status = okStatus();
    // The failure is scripted in the same text as the time, and the time is still taken over. It
    // is written as a string because doubles near 1.7e18 lie 256 apart, so as a number the final 1
    // would be lost.
    initWithConfig(R"({"failInit":-52006,"timeNanos":"1700000000000000001"})", &status);
    EXPECT_EQ(status.code, -52006);

    status = okStatus();
    uint64_t nanos = 0;
    getTime(&nanos, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(nanos, 1700000000000000001ull); // beyond a double's precision: read from the string

    applyMetaData(R"({"selectedTRInstID":"1"})", &status);
    finalize();
    finalize(); // a normal shutdown finalises twice
    EXPECT_EQ(tk.lastMetaData(), R"({"selectedTRInstID":"1"})");
    EXPECT_EQ(tk.calls(),
              (std::vector<std::string>{
                  R"(initializeWithPluginConfig {"failInit":-52006,"timeNanos":"1700000000000000001"})",
                  "getTime", R"(applyMetaData {"selectedTRInstID":"1"})", "finalize", "finalize"}));
    EXPECT_EQ(tk.count("finalize"), 2);

    // An error on entry: nothing is done, the call is still recorded.
    zuerr_Status failed{-1, 0, nullptr, nullptr};
    // Any value that the fake would not write; still 7 afterwards means that nothing was written.
    nanos = 7;
    getTime(&nanos, &failed);
    EXPECT_EQ(nanos, 7u);
    EXPECT_EQ(failed.code, -1);

    tk.reset();
    EXPECT_TRUE(tk.calls().empty());
    EXPECT_EQ(tk.lastMetaData(), "");
}

TEST_F(FakesTest, BasicTimeKeeperIsScriptedThroughItsControl)
{
    FakeTimeKeeper tk(ZUKRON_FAKE_TK_BASIC);
    tk.reset();
    // This build does not export zukrontk_initializeWithPluginConfig, so the script goes in
    // through configure.
    tk.configure(R"({"failInit":-52005,"failGetTime":-52008})");
    zuerr_Status status = okStatus();
    tk.get<zukrontk_InitializeFn>("zukrontk_initialize")(&status);
    EXPECT_EQ(status.code, -52005);
    status = okStatus();
    uint64_t nanos = 0;
    tk.get<zukrontk_GetTimeFn>("zukrontk_getTime")(&nanos, &status);
    EXPECT_EQ(status.code, -52008);
    tk.reset();
    status = okStatus();
    tk.get<zukrontk_InitializeFn>("zukrontk_initialize")(&status);
    EXPECT_EQ(status.code, 0);
    tk.get<zukrontk_GetTimeFn>("zukrontk_getTime")(&nanos, &status);
    EXPECT_GT(nanos, 0u); // the realtime clock by default
}

// Every kind runs a hook on the calling thread at each recorded call, also
// while recording is off, and lets a test wait for a count.
TEST_F(FakesTest, HooksAndCountWaitsOfEveryKind)
{
    FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    FakeServo servo(ZUKRON_FAKE_SERVO);
    FakeTimeReference tr(ZUKRON_FAKE_TR_ALPHA);
    tk.reset();
    servo.reset();
    tr.reset();
    Seen seen;
    tk.onCall(seeCall, &seen);
    servo.onCall(seeCall, &seen);
    tr.onCall(seeCall, &seen);
    tr.setRecording(false);

    // With a limit of 0 the wait only looks: nothing has been finalised yet, so it gives false at
    // once.
    EXPECT_FALSE(tk.waitCount("finalize", 1, 0));
    // The calls come from a second thread, so the hook's thread can be told from the one that
    // registered it.
    std::thread caller([&] {
        tk.get<zukrontk_FinalizeFn>("zukrontk_finalize")();
        ServoPluginStruct record{};
        servo.get<zukronservo_FinalizeFn>("zukronservo_finalize")(&record);
        TRInstanceStruct h = makeInstance("h");
        tr.get<zukrontr_FinalizeFn>("zukrontr_finalize")(&h);
    });
    EXPECT_TRUE(tk.waitCount("finalize", 1));
    EXPECT_TRUE(servo.waitCount("finalize", 1));
    EXPECT_TRUE(tr.waitCount("h", "finalize", 1));
    // A null name counts over all instances.
    EXPECT_TRUE(tr.waitCount(nullptr, "finalize", 1));
    // Taken before the join, after which the thread object no longer has an id to compare.
    const std::thread::id callerId = caller.get_id();
    caller.join();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"finalize", "finalize", "h finalize"}));
        for (const std::thread::id& id : seen.threads)
            EXPECT_EQ(id, callerId);
    }
    EXPECT_TRUE(tr.calls().empty());

    // A reset removes the hook.
    tk.reset();
    tk.get<zukrontk_FinalizeFn>("zukrontk_finalize")();
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.lines.size(), 3u);
}

TEST_F(FakesTest, TimeKeeperCorrectionStaysWithinItsRange)
{
    FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    tk.reset();
    const auto set = tk.get<zukrontk_SetCorrectionPerSecondFn>("zukrontk_setCorrectionPerSecond");
    const auto get = tk.get<zukrontk_GetCorrectionPerSecondFn>("zukrontk_getCorrectionPerSecond");
    int64_t max = 0, min = 0, value = 0;
    zuerr_Status status = okStatus();
    tk.get<zukrontk_GetMaxCorrectionPerSecondFn>("zukrontk_getMaxCorrectionPerSecond")(&max, &status);
    tk.get<zukrontk_GetMinCorrectionPerSecondFn>("zukrontk_getMinCorrectionPerSecond")(&min, &status);
    set(max, &status);
    get(&value, &status);
    EXPECT_EQ(value, max);
    set(min - 1, &status);
    // One below the minimum is refused, and the status has to be cleared before the next read,
    // which would otherwise do nothing.
    EXPECT_EQ(status.code, -52005);
    status = okStatus();
    get(&value, &status);
    EXPECT_EQ(value, max);
}

// ---- servo -----------------------------------------------------------------

struct ServoEntries {
    // The pointers lead into the loaded servo, so the library has to stay open for as long as they
    // are used.
    zukronservo_InitializeFn initialize;
    zukronservo_GetTimeFn getTime;
    zukronservo_AdjustTimeFn adjustTime;
    zukronservo_FinalizeFn finalize;
    zukronservo_ClearHistoryFn clearHistory;
    zukronservo_ApplyMetaDataFn applyMetaData;

    explicit ServoEntries(const Library& servo)
        : initialize(servo.get<zukronservo_InitializeFn>("zukronservo_initialize")),
          getTime(servo.get<zukronservo_GetTimeFn>("zukronservo_getTime")),
          adjustTime(servo.get<zukronservo_AdjustTimeFn>("zukronservo_adjustTime")),
          finalize(servo.get<zukronservo_FinalizeFn>("zukronservo_finalize")),
          clearHistory(servo.get<zukronservo_ClearHistoryFn>("zukronservo_clearHistory")),
          applyMetaData(servo.get<zukronservo_ApplyMetaDataFn>("zukronservo_applyMetaData"))
    {}
};

TEST_F(FakesTest, ServoRecordsEveryCallInOrder)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    zuerr_Status status = okStatus();
    entries.initialize(&record, &status);
    entries.adjustTime(&record, 100, 150, &status);
    entries.clearHistory(&record, &status);
    entries.adjustTime(&record, 18446744073709551615ull, 0, &status);
    entries.applyMetaData(&record, R"({"a":1})", &status);
    entries.finalize(&record);
    EXPECT_EQ(status.code, 0);
    // finalize leaves the marker in the record, so the check still finds it here, after the last
    // call.
    EXPECT_EQ(record.pluginData, servo.marker());
    EXPECT_EQ(servo.calls(), (std::vector<std::string>{"initialize", "adjustTime 100 150", "clearHistory",
                                                       "adjustTime 18446744073709551615 0",
                                                       R"(applyMetaData {"a":1})", "finalize"}));
    const std::vector<FakeTimePair> pairs = servo.adjustments();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].trTimeNanos, 100u);
    EXPECT_EQ(pairs[0].tkTimeNanos, 150u);
    EXPECT_EQ(pairs[1].trTimeNanos, 18446744073709551615ull);
    EXPECT_EQ(servo.lastMetaData(), R"({"a":1})");
    EXPECT_EQ(servo.count("adjustTime"), 2);
}

TEST_F(FakesTest, ServoFailsAsScripted)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    struct Case {
        const char* entry;
        // How many calls are to fail: with 2 the first two calls answer -52008 and the next two 0,
        // with -1 the failure does not end, and with 0 there is none.
        int32_t times;
        std::vector<int32_t> codes; // of four calls in a row
    } cases[] = {
        {"initialize", 1, {-52006, 0, 0, 0}},
        {"adjustTime", 2, {-52008, -52008, 0, 0}},
        {"clearHistory", -1, {-52008, -52008, -52008, -52008}},
        {"applyMetaData", 0, {0, 0, 0, 0}},
        {"getTime", 3, {-52008, -52008, -52008, 0}},
    };
    for (const Case& c : cases) {
        // Drops what is left of the case before; the endless failure of clearHistory would
        // otherwise still be set.
        servo.reset();
        servo.fail(c.entry, c.entry == std::string("initialize") ? -52006 : -52008, c.times);
        for (const int32_t expected : c.codes) {
            zuerr_Status status = okStatus();
            uint64_t nanos = 0;
            const std::string entry = c.entry;
            if (entry == "initialize")
                entries.initialize(&record, &status);
            else if (entry == "adjustTime")
                entries.adjustTime(&record, 1, 2, &status);
            else if (entry == "clearHistory")
                entries.clearHistory(&record, &status);
            else if (entry == "applyMetaData")
                entries.applyMetaData(&record, "{}", &status);
            else
                entries.getTime(&record, &nanos, &status);
            EXPECT_EQ(status.code, expected) << c.entry;
        }
    }
}

TEST_F(FakesTest, ServoFailureCarriesNoStaleDetails)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    servo.fail("clearHistory", -52008, 1);
    DetailedStatus detailed;
    growDetails(&detailed.status, 64);
    // Details of an earlier event; the failure must not leave them standing beside its own code.
    std::strcpy(detailed.status.json, R"({"old":1})");
    detailed.status.code = 5; // a warning is replaced by the error
    ServoPluginStruct record{};
    ServoEntries(servo).clearHistory(&record, &detailed.status);
    EXPECT_EQ(detailed.status.code, -52008);
    // The old details have given way to an empty object, and the mark in byte 63 shows that the
    // end of the buffer was not written over.
    EXPECT_STREQ(detailed.status.json, "{}");
    EXPECT_EQ(detailed.status.json[detailed.status.capacity - 1], 'J');
}

TEST_F(FakesTest, ServoTimeComesFromItsScriptOrTheTimeKeeper)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    servo.reset();
    tk.reset();
    tk.configure(R"({"timeNanos":424242})");
    ServoPluginStruct record{};
    record.tk.getTime = tk.get<zukrontk_GetTimeFn>("zukrontk_getTime");
    const ServoEntries entries(servo);
    zuerr_Status status = okStatus();
    uint64_t nanos = 0;
    entries.getTime(&record, &nanos, &status);
    EXPECT_EQ(nanos, 424242u);
    servo.setTime(99);
    entries.getTime(&record, &nanos, &status);
    EXPECT_EQ(nanos, 99u);
    EXPECT_EQ(status.code, 0);
}

TEST_F(FakesTest, ServoWithoutRecordingStillCounts)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    servo.setRecording(false);
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    zuerr_Status status = okStatus();
    for (int i = 0; i < 1000; ++i)
        entries.adjustTime(&record, static_cast<uint64_t>(i), 0, &status);
    entries.applyMetaData(&record, R"({"a":1})", &status);
    // Counting does not depend on recording, so long runs can be counted without storing a line
    // for each call.
    EXPECT_TRUE(servo.calls().empty());
    EXPECT_TRUE(servo.adjustments().empty());
    EXPECT_EQ(servo.lastMetaData(), ""); // no copy of the text either
    EXPECT_EQ(servo.count("adjustTime"), 1000);
    EXPECT_EQ(servo.count("applyMetaData"), 1);

    FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    tk.reset();
    tk.setRecording(false);
    tk.get<zukrontk_ApplyMetaDataFn>("zukrontk_applyMetaData")(R"({"a":1})", &status);
    EXPECT_EQ(tk.lastMetaData(), "");
    EXPECT_EQ(tk.count("applyMetaData"), 1);
}

// A held call stays inside the servo until the test releases it.
TEST_F(FakesTest, ServoHoldsAdjustTimeUntilReleased)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    servo.hold("adjustTime");
    std::thread reporter([&] {
        zuerr_Status status = okStatus();
        entries.adjustTime(&record, 1, 2, &status);
    });
    // A held call counts adjustTime.begin on entry and adjustTime only once it is let go, so after
    // this wait the call is surely inside the servo.
    ASSERT_TRUE(servo.waitCount("adjustTime.begin", 1));
    EXPECT_EQ(servo.count("adjustTime"), 0);
    // Must come before the join, which would otherwise wait for ever.
    servo.release("adjustTime");
    reporter.join();
    EXPECT_EQ(servo.count("adjustTime"), 1);

    // Released: later calls pass straight through.
    zuerr_Status status = okStatus();
    entries.adjustTime(&record, 3, 4, &status);
    EXPECT_EQ(servo.calls(),
              (std::vector<std::string>{"adjustTime.begin", "adjustTime 1 2", "adjustTime 3 4"}));
}

// From inside its calls the servo asks the engine of its session for the best
// instance and the names, as told per entry.
TEST_F(FakesTest, ServoAsksForTheBestFromInsideItsCalls)
{
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    TRInstanceStruct best = makeInstance("y");
    KRONSessionStruct* session = reinterpret_cast<KRONSessionStruct*>(&best); // only passed through
    setBest(&best);
    zuerr_Status status = okStatus();
    entries.clearHistory(&record, &status); // not asked yet
    // Applies to this entry alone: the applyMetaData that follows gets no best line.
    servo.askBest("clearHistory", session);
    entries.clearHistory(&record, &status);
    entries.applyMetaData(&record, "{}", &status);
    // Now there is neither a best instance nor a list of names, so the line reads null and then
    // the code in place of the names.
    setBest(nullptr, -52019);
    entries.clearHistory(&record, &status);
    // A null session ends the asking.
    servo.askBest("clearHistory", nullptr);
    entries.clearHistory(&record, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(askedSession(), session);
    EXPECT_EQ(servo.calls(),
              (std::vector<std::string>{"clearHistory", "clearHistory", R"(clearHistory.best y ["x","y"])",
                                        "applyMetaData {}", "clearHistory", "clearHistory.best null -52019",
                                        "clearHistory"}));
    EXPECT_EQ(servo.count("clearHistory.best"), 2);
}

// The second lookup shows that the library did load and export entries, so the first null means a
// missing symbol.
TEST_F(FakesTest, BrokenServoLacksClearHistory)
{
    Library broken(ZUKRON_FAKE_SERVO_BROKEN);
    EXPECT_EQ(dlsym(broken.handle(), "zukronservo_clearHistory"), nullptr);
    EXPECT_NE(dlsym(broken.handle(), "zukronservo_applyMetaData"), nullptr);
}

// ---- time references -------------------------------------------------------

TEST_F(FakesTest, TimeReferenceBuildsDifferInTypeVersionAndEntryPoints)
{
    struct Case {
        const char* path;
        const char* type;
        int32_t version;
        bool hasStop;
    } cases[] = {
        {ZUKRON_FAKE_TR_ALPHA, "fakeAlpha", 2, true},       {ZUKRON_FAKE_TR_BETA, "fakeBeta", 2, true},
        {ZUKRON_FAKE_TR_ALPHA_DUP, "fakeAlpha", 2, true},   {ZUKRON_FAKE_TR_V1, "fakeV1", 1, true},
        {ZUKRON_FAKE_TR_THREADED, "fakeThreaded", 2, true}, {ZUKRON_FAKE_TR_BROKEN, "fakeBroken", 2, false},
        {ZUKRON_FAKE_TR_GATED, "fakeGated", 2, true},       {ZUKRON_FAKE_TR_QUOTE, "q\"t\\", 2, true},
        {ZUKRON_FAKE_TR_NOT_UTF8, "t\xff\xfe", 2, true},
    };
    for (const Case& c : cases) {
        FakeTimeReference tr(c.path);
        tr.reset();
        char type[256];
        // Filled with x so that a name without its terminator would run on and fail the
        // comparison.
        std::memset(type, 'x', sizeof type);
        tr.get<zukrontr_GetNameFn>("zukrontr_getName")(type);
        EXPECT_STREQ(type, c.type);
        EXPECT_EQ(tr.get<zukrontr_GetAPIVersionFn>("zukrontr_getAPIVersion")(), c.version) << c.path;
        EXPECT_EQ(dlsym(tr.handle(), "zukrontr_stop") != nullptr, c.hasStop) << c.path;
        for (const char* symbol : {"zukrontr_initialize", "zukrontr_start", "zukrontr_finalize"})
            EXPECT_NE(dlsym(tr.handle(), symbol), nullptr) << c.path << " " << symbol;
    }
}

TEST_F(FakesTest, UnterminatedBuildFillsTheWholeTypeField)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_UNTERMINATED);
    // One byte more than the field of 256 that the build fills. The last byte stays 0 and ends the
    // string, so the comparison sees exactly the 256 characters.
    char type[257];
    std::memset(type, 0, sizeof type);
    tr.get<zukrontr_GetNameFn>("zukrontr_getName")(type);
    EXPECT_EQ(std::string(type), std::string(256, 'x'));
}

TEST_F(FakesTest, TimeReferenceFailsPerInstanceAndCountsCalls)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_ALPHA);
    tr.reset();
    const auto initialize = tr.get<zukrontr_InitializeFn>("zukrontr_initialize");
    const auto start = tr.get<zukrontr_StartFn>("zukrontr_start");
    const auto stop = tr.get<zukrontr_StopFn>("zukrontr_stop");
    const auto finalize = tr.get<zukrontr_FinalizeFn>("zukrontr_finalize");

    const char* failInit = R"({"failInit":-52006,"failDetails":{"why":"scripted"}})";
    const char* failStart = R"({"failStart":-52007})";
    TRInstanceStruct a = makeInstance("a", failInit);
    TRInstanceStruct b = makeInstance("b", failStart);
    TRInstanceStruct c = makeInstance("c");

    // Scripted details need a status that can grow a buffer; the plain okStatus used for b and c
    // has none.
    DetailedStatus sa;
    initialize(&a, a.protocolConfig, &sa.status);
    EXPECT_EQ(sa.status.code, -52006);
    EXPECT_STREQ(sa.status.json, R"({"why":"scripted"})");

    zuerr_Status sb = okStatus();
    initialize(&b, b.protocolConfig, &sb);
    EXPECT_EQ(sb.code, 0);
    start(&b, &sb);
    EXPECT_EQ(sb.code, -52007);

    zuerr_Status sc = okStatus();
    initialize(&c, nullptr, &sc);
    start(&c, &sc);
    stop(&c);
    start(&c, &sc);
    stop(&c);
    finalize(&c);
    EXPECT_EQ(sc.code, 0);

    EXPECT_EQ(tr.count("c", "start"), 2);
    EXPECT_EQ(tr.count("c", "stop"), 2);
    EXPECT_EQ(tr.count("c", "finalize"), 1);
    EXPECT_EQ(tr.count("b", "start"), 1);
    EXPECT_EQ(tr.count("a", "start"), 0);
    // Null adds up all instances: a, b and c once each.
    EXPECT_EQ(tr.count(nullptr, "initialize"), 3);
    EXPECT_EQ(tr.lastConfig("a"), failInit);
    EXPECT_EQ(tr.lastConfig("c"), "null");
    EXPECT_EQ(tr.instance("c"), &c);
    EXPECT_EQ(tr.calls()[0], std::string("a initialize ") + failInit);
    EXPECT_EQ(tr.calls()[2], "b start");

    // A scripted overlay beats the protocol configuration; other members stay.
    tr.script("b", R"({"failStart":0,"failInit":-52005})");
    sb = okStatus();
    initialize(&b, b.protocolConfig, &sb);
    // The overlay's failInit applies although b's own configuration names only failStart.
    EXPECT_EQ(sb.code, -52005);
    // An empty overlay takes the scripted values back, so failStart from the configuration,
    // -52007, is in force again.
    tr.script("b", "{}");
    sb = okStatus();
    start(&b, &sb);
    EXPECT_EQ(sb.code, -52007);

    // "failDetails": null sets the code alone and leaves the details as they are.
    TRInstanceStruct d = makeInstance("d", R"({"failInit":-52006,"failDetails":null})");
    DetailedStatus sd;
    initialize(&d, d.protocolConfig, &sd.status);
    EXPECT_EQ(sd.status.code, -52006);
    EXPECT_EQ(sd.status.json, nullptr);
}

// A caller thread of the plug-in's own, started by the initialise that asks
// for it, asks for the best instance and the names until it is stopped.
TEST_F(FakesTest, CallerThreadAsksUntilStopped)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_ALPHA);
    tr.reset();
    // The caller asks over and over, so each round would add a line; the counts are enough here.
    tr.setRecording(false);
    const auto initialize = tr.get<zukrontr_InitializeFn>("zukrontr_initialize");
    TRInstanceStruct ok = makeInstance("ok");
    TRInstanceStruct wrong = makeInstance("wrong");
    KRONSessionStruct* session = reinterpret_cast<KRONSessionStruct*>(&ok); // only passed through
    ok.session = session;
    // The answer has to be ready first, as the thread may ask as soon as the initialise has
    // started it.
    setBest(&ok);
    // An instance named ok is the only best allowed; another name counts as caller.wrongBest.
    tr.script("first", R"({"caller":{"allowedBest":["ok"]}})");
    TRInstanceStruct first = makeInstance("first");
    first.session = session;
    zuerr_Status status = okStatus();
    initialize(&first, nullptr, &status);
    ASSERT_TRUE(tr.waitCount(nullptr, "caller.round", 1));
    EXPECT_EQ(askedSession(), session);
    EXPECT_EQ(tr.count(nullptr, "caller.wrongBest"), 0);

    setBest(&wrong);
    EXPECT_TRUE(tr.waitCount(nullptr, "caller.wrongBest", 1));
    // The best is right again but the names are refused, which the caller counts as an error
    // rather than as a wrong best.
    setBest(&ok, -52019);
    EXPECT_TRUE(tr.waitCount(nullptr, "caller.error", 1));
    // A second initialise asking for it starts no second thread.
    TRInstanceStruct again = makeInstance("first");
    again.session = session;
    initialize(&again, nullptr, &status);
    tr.stopCaller();
    const int32_t rounds = tr.count(nullptr, "caller.round");
    tr.setRecording(true);
    EXPECT_EQ(tr.count(nullptr, "caller.round"), rounds); // joined: no round after the stop
    EXPECT_EQ(status.code, 0);
    tr.stopCaller(); // none left: nothing to do
}

TEST_F(FakesTest, DuplicateTypeBuildKeepsItsOwnState)
{
    FakeTimeReference alpha(ZUKRON_FAKE_TR_ALPHA);
    FakeTimeReference dup(ZUKRON_FAKE_TR_ALPHA_DUP);
    alpha.reset();
    dup.reset();
    TRInstanceStruct x = makeInstance("x");
    zuerr_Status status = okStatus();
    dup.get<zukrontr_InitializeFn>("zukrontr_initialize")(&x, nullptr, &status);
    // Both builds report the type fakeAlpha, yet each is a library with its own counters, so a
    // call into one leaves the other at 0.
    EXPECT_EQ(dup.count("x", "initialize"), 1);
    EXPECT_EQ(alpha.count("x", "initialize"), 0);
}

TEST_F(FakesTest, VersionOneFormReadsTheRecordsConfiguration)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_V1);
    tr.reset();
    // The symbol is the same as in version 2, but the function takes two arguments, so it has to
    // be fetched with the V1 type; the configuration then comes from the record's protocolConfig.
    const auto initialize = tr.get<zukrontr_InitializeV1Fn>("zukrontr_initialize");
    TRInstanceStruct v = makeInstance("v", R"({"failInit":-52006})");
    zuerr_Status status = okStatus();
    initialize(&v, &status);
    EXPECT_EQ(status.code, -52006);
    EXPECT_EQ(tr.calls(), std::vector<std::string>{"v initializeV1"});
    EXPECT_EQ(tr.count("v", "initialize"), 0);

    // Overrides the version that the build reports until the reset below brings back its own 1.
    tr.setAPIVersion(7);
    EXPECT_EQ(tr.get<zukrontr_GetAPIVersionFn>("zukrontr_getAPIVersion")(), 7);
    tr.reset();
    EXPECT_EQ(tr.get<zukrontr_GetAPIVersionFn>("zukrontr_getAPIVersion")(), 1);
}

TEST_F(FakesTest, StartReportsWhatItsConfigurationAsks)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_BETA);
    tr.reset();
    // The reference time is a string, as 2^64 - 1 does not fit a double exactly; the keeper time 5
    // may be a plain number. The second and third quality values are source accuracy and source
    // stability.
    TRInstanceStruct s = makeInstance(
        "s",
        R"({"startQuality":[1,2.5,-1],"startMetadata":{"k":"v"},"startMeasurement":["18446744073709551615",5]})");
    zuerr_Status status = okStatus();
    tr.get<zukrontr_InitializeFn>("zukrontr_initialize")(&s, s.protocolConfig, &status);
    tr.get<zukrontr_StartFn>("zukrontr_start")(&s, &status);
    EXPECT_EQ(status.code, 0);
    const auto qualities = engineCalls("setTRQuality");
    ASSERT_EQ(qualities.size(), 1u);
    EXPECT_EQ(qualities[0].instance, &s);
    EXPECT_EQ(qualities[0].quality.sourceAccuracy, 2.5);
    EXPECT_EQ(qualities[0].quality.sourceStability, -1);
    EXPECT_EQ(engineCalls("updateMetaData").at(0).text, R"({"k":"v"})");
    const auto measurements = engineCalls("adjustTime");
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].tr, 18446744073709551615ull);
    EXPECT_EQ(measurements[0].tk, 5u);
    const FakeThreadStats stats = tr.stats("s");
    EXPECT_EQ(stats.reports, 1);
    EXPECT_EQ(stats.accepted, 1);
    EXPECT_FALSE(stats.running); // no thread asked for
}

TEST_F(FakesTest, ThreadReportsItsCountThenEnds)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_ALPHA);
    tr.reset();
    // The name holds quotes, so the metadata text must escape it. Report i has keeper time 1000 +
    // 10 * i and, as the offset is keeper minus reference, a reference time 250 higher: report 2
    // gives 1020 and 1270. The two qualities take turns, and metadata goes out with reports 0, 2
    // and 4.
    TRInstanceStruct t =
        makeInstance("t \"q\"", R"({"thread":{"count":5,"intervalUs":100,"startNanos":1000,"stepNanos":10,)"
                                R"("offsetNanos":-250,"qualities":[[1,1,1],[2,2,2]],"metadataEvery":2}})");
    zuerr_Status status = okStatus();
    tr.get<zukrontr_InitializeFn>("zukrontr_initialize")(&t, t.protocolConfig, &status);
    tr.get<zukrontr_StartFn>("zukrontr_start")(&t, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_TRUE(tr.waitReports("t \"q\"", 5));
    // The fifth report may be counted before its thread is done, so the lists are read only once
    // it is idle.
    ASSERT_TRUE(tr.waitIdle("t \"q\""));
    tr.get<zukrontr_StopFn>("zukrontr_stop")(&t);

    const auto measurements = engineCalls("adjustTime");
    ASSERT_EQ(measurements.size(), 5u);
    for (size_t i = 0; i < measurements.size(); ++i) {
        EXPECT_EQ(measurements[i].tk, 1000 + 10 * i);
        EXPECT_EQ(measurements[i].tr, 1250 + 10 * i);
        EXPECT_EQ(measurements[i].instance, &t);
    }
    const auto qualities = engineCalls("setTRQuality");
    ASSERT_EQ(qualities.size(), 5u);
    EXPECT_EQ(qualities[0].quality.instanceAccuracy, 1);
    EXPECT_EQ(qualities[1].quality.instanceAccuracy, 2);
    EXPECT_EQ(qualities[2].quality.instanceAccuracy, 1);
    EXPECT_EQ(qualities[0].text, "fake thread quality");
    const auto metadata = engineCalls("updateMetaData");
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[0].text, R"({"fake":"t \"q\"","seq":0})");
    EXPECT_EQ(metadata[2].text, R"({"fake":"t \"q\"","seq":4})");
    const FakeThreadStats stats = tr.stats("t \"q\"");
    EXPECT_EQ(stats.reports, 5);
    EXPECT_EQ(stats.qualities, 5);
    EXPECT_EQ(stats.metadata, 3);
    EXPECT_EQ(stats.errors, 0);
}

TEST_F(FakesTest, ThreadedBuildRunsUntilStoppedAndCountsRefusals)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_THREADED);
    tr.reset();
    TRInstanceStruct t = makeInstance("t");
    zuerr_Status status = okStatus();
    tr.get<zukrontr_InitializeFn>("zukrontr_initialize")(&t, nullptr, &status);
    tr.get<zukrontr_StartFn>("zukrontr_start")(&t, &status);
    ASSERT_TRUE(tr.waitReports("t", 3));
    {
        std::lock_guard<std::mutex> lock(g_engineMutex);
        // From here each recording callback answers -52009; the lock is needed as the thread is
        // calling in meanwhile.
        g_engineRefusal = -52009;
    }
    const int32_t before = tr.stats("t").reports;
    // Two more, not one: a report accepted just before the change may be counted after it, but the
    // next one is surely refused.
    ASSERT_TRUE(tr.waitReports("t", before + 2));
    EXPECT_TRUE(tr.stats("t").running);
    tr.get<zukrontr_StopFn>("zukrontr_stop")(&t); // joins
    const FakeThreadStats stopped = tr.stats("t");
    EXPECT_FALSE(stopped.running);
    EXPECT_GT(stopped.errors, 0);
    EXPECT_EQ(stopped.lastError, -52009);
    EXPECT_LT(stopped.accepted, stopped.reports);
    EXPECT_EQ(tr.stats("t").reports, stopped.reports); // nothing after the stop

    // "thread": false switches the default off.
    TRInstanceStruct quiet = makeInstance("quiet", R"({"thread":false})");
    status = okStatus();
    // Started without an initialise, so the switch is read from the record's configuration at the
    // start.
    tr.get<zukrontr_StartFn>("zukrontr_start")(&quiet, &status);
    EXPECT_FALSE(tr.stats("quiet").running);
    tr.get<zukrontr_FinalizeFn>("zukrontr_finalize")(&t);
}

TEST_F(FakesTest, StateSurvivesAnotherHandlesClose)
{
    FakeTimeReference tr(ZUKRON_FAKE_TR_BETA);
    tr.reset();
    TRInstanceStruct k = makeInstance("k");
    {
        // What the engine does: its own handle, entry points through it, dlclose.
        void* engineHandle = dlopen(ZUKRON_FAKE_TR_BETA, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(engineHandle, nullptr);
        zuerr_Status status = okStatus();
        reinterpret_cast<zukrontr_InitializeFn>(dlsym(engineHandle, "zukrontr_initialize"))(&k, nullptr,
                                                                                            &status);
        // dlclose only takes back one reference. tr still holds the library, so it stays mapped
        // and its counters keep the call made through the other handle.
        dlclose(engineHandle);
    }
    EXPECT_EQ(tr.count("k", "initialize"), 1);
}

// The gated start returns only once the other side of its FIFO has opened
// and closed it: the writer's open itself proves the start is waiting.
TEST_F(FakesTest, GatedStartWaitsUntilTheGateIsOpenedAndClosed)
{
    const std::string gate = zutest::scratchDir(ZUFAKE_TEST_SCRATCH) + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    FakeTimeReference tr(ZUKRON_FAKE_TR_GATED);
    tr.reset();
    const std::string config = "{\"startGate\":\"" + gate + "\"}";
    TRInstanceStruct g = makeInstance("g", config.c_str());
    std::atomic<bool> returned{false};
    // The start blocks until the gate closes, so it needs a thread of its own; this one plays the
    // other side.
    std::thread starter([&] {
        zuerr_Status status = okStatus();
        tr.get<zukrontr_StartFn>("zukrontr_start")(&g, &status);
        returned = true;
    });
    const int writer = open(gate.c_str(), O_WRONLY | O_CLOEXEC); // waits for the start's open
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(write(writer, "x", 1), 1); // data alone does not open the gate
    EXPECT_FALSE(returned.load());
    // The start is recorded on entry, so it counts before it has returned.
    EXPECT_EQ(tr.count("g", "start"), 1);
    // The close gives the reading side its end of file, and that lets the start return; without it
    // the join would wait for ever.
    close(writer);
    starter.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(FakesTest, RecordedLinesReachTheLogFileOfAnotherProcess)
{
    const std::string path = zutest::scratchDir(ZUFAKE_TEST_SCRATCH) + "/log";
    FakeServo servo(ZUKRON_FAKE_SERVO);
    servo.reset();
    const ServoEntries entries(servo);
    ServoPluginStruct record{};
    zuerr_Status status = okStatus();
    // Set after the library was loaded and still obeyed, and ignored again once it is unset: the
    // fake looks at the variable at each call.
    setenv("ZUKRON_FAKE_LOG", path.c_str(), 1);
    entries.adjustTime(&record, 5, 7, &status);
    entries.finalize(&record);
    unsetenv("ZUKRON_FAKE_LOG");
    entries.finalize(&record); // no longer logged
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // Each line carries the library's file name in front; the second finalize is absent, as the
    // variable was gone by then.
    EXPECT_EQ(text.str(), "libfake_servo.so adjustTime 5 7\nlibfake_servo.so finalize\n");
}

} // namespace
