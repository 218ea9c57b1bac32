// The demo plug-ins as the engine drives them: this program plays the engine's
// callbacks (one lock, the selected instance's measurements to the servo).
#include <cJSON.h>
#include <dlfcn.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zukron_fakes.h"
#include "zutest/isolation.h"

namespace {

// State that the callbacks below and the test body share. The callbacks may run on the reference's
// own thread, so each access goes through lock. The servo and selected pointers are borrowed from
// the test's stack and have to be cleared before those records go away, because g_engine outlives
// every test.
struct Engine {
    std::mutex lock; // the session lock
    // Signalled for measurements and qualities only; a new metadata entry wakes nobody, so a wait
    // must not depend on metadata alone.
    std::condition_variable changed;
    ServoPluginStruct* servo = nullptr;
    TRInstanceStruct* selected = nullptr;
    int measurements = 0;
    // Runs in step with qualities: entry i of both comes from the same call.
    std::vector<std::string> qualityReasons;
    std::vector<TRQuality> qualities;
    std::vector<std::string> metadata;
};

Engine g_engine;

} // namespace

// Passes a measurement on to the servo if it comes from the selected instance and a servo is set.
// C linkage and default visibility keep the plain name exported from the program, where a loaded
// plug-in can find it. The result says only whether the servo was asked; how the servo fared is in
// status.
extern "C" __attribute__((visibility("default"))) bool
zukron_adjustTime(TRInstanceStruct* instance, uint64_t tr, uint64_t tk, zuerr_Status* status)
{
    std::lock_guard<std::mutex> lock(g_engine.lock);
    const bool selected = instance == g_engine.selected && g_engine.servo;
    if (selected)
        g_engine.servo->adjustTime(g_engine.servo, tr, tk, status);
    // Counted with the lock still held, after the servo has returned and also for an instance that
    // is not selected, so a waiter that reads 40 knows that 40 calls are complete.
    ++g_engine.measurements;
    g_engine.changed.notify_all();
    return selected;
}

extern "C" __attribute__((visibility("default"))) void zukron_getTime(TRInstanceStruct*, uint64_t* nanos,
                                                                      zuerr_Status* status)
{
    std::lock_guard<std::mutex> lock(g_engine.lock);
    g_engine.servo->getTime(g_engine.servo, nanos, status);
}

extern "C" __attribute__((visibility("default"))) void
zukron_setTRQuality(TRInstanceStruct*, const TRQuality* quality, const char* reason, zuerr_Status*)
{
    std::lock_guard<std::mutex> lock(g_engine.lock);
    g_engine.qualities.push_back(*quality);
    // A null reason becomes an empty text rather than being left out, which keeps the two lists
    // the same length.
    g_engine.qualityReasons.push_back(reason ? reason : "");
    g_engine.changed.notify_all();
}

extern "C" __attribute__((visibility("default"))) void zukron_updateMetaData(TRInstanceStruct*,
                                                                             const char* json, zuerr_Status*)
{
    std::lock_guard<std::mutex> lock(g_engine.lock);
    g_engine.metadata.push_back(json ? json : "null");
}

namespace {

using zukron_fakes::Library;

uint64_t realtimeNanos()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The time keeper's entry points as the engine copies them for the servo.
TKFunctionTable tkTable(const Library& tk)
{
    TKFunctionTable table{};
    table.getName = tk.get<zukrontk_GetNameFn>("zukrontk_getName");
    table.initialize = tk.get<zukrontk_InitializeFn>("zukrontk_initialize");
    table.getTime = tk.get<zukrontk_GetTimeFn>("zukrontk_getTime");
    table.snapTime = tk.get<zukrontk_SnapTimeFn>("zukrontk_snapTime");
    table.getCorrectionPerSecond =
        tk.get<zukrontk_GetCorrectionPerSecondFn>("zukrontk_getCorrectionPerSecond");
    table.setCorrectionPerSecond =
        tk.get<zukrontk_SetCorrectionPerSecondFn>("zukrontk_setCorrectionPerSecond");
    table.getMaxCorrectionPerSecond =
        tk.get<zukrontk_GetMaxCorrectionPerSecondFn>("zukrontk_getMaxCorrectionPerSecond");
    table.getMinCorrectionPerSecond =
        tk.get<zukrontk_GetMinCorrectionPerSecondFn>("zukrontk_getMinCorrectionPerSecond");
    table.isSeeded = tk.get<zukrontk_IsSeededFn>("zukrontk_isSeeded");
    table.finalize = tk.get<zukrontk_FinalizeFn>("zukrontk_finalize");
    return table;
}

// Fills in the entry points alone and leaves tk and pluginData as they are, so a test can hand
// initialize a record whose keeper table is still empty.
void loadServo(const Library& servo, ServoPluginStruct* record)
{
    record->initialize = servo.get<zukronservo_InitializeFn>("zukronservo_initialize");
    record->getTime = servo.get<zukronservo_GetTimeFn>("zukronservo_getTime");
    record->adjustTime = servo.get<zukronservo_AdjustTimeFn>("zukronservo_adjustTime");
    record->isSeeded = servo.get<zukronservo_IsSeededFn>("zukronservo_isSeeded");
    record->finalize = servo.get<zukronservo_FinalizeFn>("zukronservo_finalize");
    record->clearHistory = servo.get<zukronservo_ClearHistoryFn>("zukronservo_clearHistory");
    record->applyMetaData = servo.get<zukronservo_ApplyMetaDataFn>("zukronservo_applyMetaData");
}

// The servo on the keeper's entry points, loaded and initialised as the engine does.
void startServo(const Library& servoLibrary, const Library& tk, ServoPluginStruct* servo,
                zuerr_Status* status)
{
    // The keeper's table has to be there before initialize runs: the servo answers -52005 to a
    // record without one.
    servo->tk = tkTable(tk);
    loadServo(servoLibrary, servo);
    servo->initialize(servo, status);
}

zuerr_Status ok() { return zuerr_Status{0, 0, nullptr, nullptr}; }

// Gives how far the keeper is ahead of the realtime clock, negative if it is behind. The unsigned
// subtraction may wrap and the cast brings the sign back: keeper 100 and realtime 350 give 2^64 -
// 250, read as -250. The keeper is read first, so the time between the two reads makes the result
// slightly too low.
int64_t keeperMinusRealtime(const TKFunctionTable& tk)
{
    uint64_t nanos = 0;
    zuerr_Status status = ok();
    tk.getTime(&nanos, &status);
    return static_cast<int64_t>(nanos - realtimeNanos());
}

// Runs the three plug-ins together from start to shutdown. The reference reports through the
// callbacks above, the servo first steps and then slews the keeper, and after about two seconds
// the source is lost, which arrives as a second quality and as metadata.
TEST(DemoPlugins, SimulatedReferenceSteersTheSoftwareClockAndFailsOver)
{
    zutest::SyslogSink syslog;
    Library tk(ZUDEMO_TIMEKEEPER);
    Library servoLibrary(ZUDEMO_SERVO);
    Library reference(ZUDEMO_SIMREF);

    zuerr_Status status = ok();
    // 250000000 ns is the quarter second that the servo must step away; 25000 ppb makes the keeper
    // drift by 25 us per second, which the slewing has to hold down.
    tk.get<zukrontk_InitializeWithPluginConfigFn>("zukrontk_initializeWithPluginConfig")(
        R"({"initialOffsetNanos":"250000000","driftPpb":25000})", &status);
    ASSERT_EQ(status.code, 0);
    ServoPluginStruct servo{};
    startServo(servoLibrary, tk, &servo, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_NE(servo.pluginData, nullptr);
    // The keeper starts a quarter second ahead of the realtime clock.
    EXPECT_NEAR(static_cast<double>(keeperMinusRealtime(servo.tk)), 250e6, 50e6);

    TRInstanceStruct instance{};
    std::snprintf(instance.name, sizeof instance.name, "%s", "live");
    instance.enabled = true;
    char type[256] = {};
    reference.get<zukrontr_GetNameFn>("zukrontr_getName")(type);
    EXPECT_STREQ(type, "demoSimulated");
    EXPECT_EQ(reference.get<zukrontr_GetAPIVersionFn>("zukrontr_getAPIVersion")(), 2);
    // The source is lost by its own clock, which the test cannot hold back:
    // the loss lies far beyond the 40 measurements that the test needs before
    // it (1000 at the 2 ms pace), so a slow machine still makes them in time.
    reference.get<zukrontr_InitializeFn>("zukrontr_initialize")(
        &instance, R"({"intervalMs":2,"quality":[1,2,3],"unusableAfterSeconds":2,"metadataEverySeconds":0})",
        &status);
    ASSERT_EQ(status.code, 0);
    {
        // Both pointers are set before the start, so the very first measurement already finds its
        // servo.
        std::lock_guard<std::mutex> lock(g_engine.lock);
        g_engine.servo = &servo;
        g_engine.selected = &instance;
    }
    reference.get<zukrontr_StartFn>("zukrontr_start")(&instance, &status);
    ASSERT_EQ(status.code, 0);
    {
        // Enough measurements for the step and the lock, then the source is lost.
        std::unique_lock<std::mutex> lock(g_engine.lock);
        // The wait gives the lock up while it sleeps, without which no callback could get in. With
        // the loss due after 2 s, it is normally the second quality that ends the wait; 20 s is
        // only the limit for a run that hangs.
        ASSERT_TRUE(g_engine.changed.wait_for(lock, std::chrono::seconds(20), [] {
            return g_engine.measurements >= 40 && g_engine.qualities.size() >= 2;
        }));
        EXPECT_EQ(g_engine.qualityReasons[0], "simulated source started");
        EXPECT_EQ(g_engine.qualities[0].sourceAccuracy, 2);
        EXPECT_EQ(g_engine.qualityReasons[1], "simulated source lost");
        EXPECT_EQ(g_engine.qualities[1].instanceAccuracy, -2);
    }
    // Called without the lock: the thread being joined may be waiting for it inside a callback,
    // and both sides would then wait for ever.
    reference.get<zukrontr_StopFn>("zukrontr_stop")(&instance); // joins the thread
    {
        std::lock_guard<std::mutex> lock(g_engine.lock);
        ASSERT_GE(g_engine.metadata.size(), 2u);
        // Text that is not JSON gives a null tree; the cJSON lookups pass null along, so the check
        // below then fails without a crash.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> last(cJSON_Parse(g_engine.metadata.back().c_str()),
                                                             &cJSON_Delete);
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(last.get(), "usable")));
    }
    // Stepped and then slewed: the keeper now agrees with the source, which is
    // the realtime clock, far inside the step threshold.
    EXPECT_LT(std::llabs(keeperMinusRealtime(servo.tk)), 1000000);
    // The step is about -250 ms; its exact digits depend on scheduling.
    EXPECT_TRUE(syslog.waitFor("demo servo: stepped the clock by -2"));
    EXPECT_TRUE(syslog.waitFor("demo servo: offset "));
    EXPECT_TRUE(syslog.waitFor("demo reference live: source lost"));
    EXPECT_TRUE(servo.isSeeded(&servo, &status));

    reference.get<zukrontr_FinalizeFn>("zukrontr_finalize")(&instance);
    EXPECT_EQ(instance.pluginData, nullptr);
    {
        // The borrowed pointers are cleared before the servo is finalised and before both records
        // leave the stack.
        std::lock_guard<std::mutex> lock(g_engine.lock);
        g_engine.servo = nullptr;
        g_engine.selected = nullptr;
    }
    servo.finalize(&servo);
    servo.finalize(&servo); // twice on a normal shutdown
    EXPECT_EQ(servo.pluginData, nullptr);
    // The keeper goes last, because the servo works through its entry points.
    servo.tk.finalize();
    servo.tk.finalize();
}

TEST(DemoPlugins, BadConfigurationsAreRefused)
{
    Library tk(ZUDEMO_TIMEKEEPER);
    Library reference(ZUDEMO_SIMREF);
    Library servoLibrary(ZUDEMO_SERVO);
    // In turn: valid JSON that is no object, text that does not parse, a maximum of zero, a drift
    // that is no number, and a minimum above zero.
    const char* keeperConfigs[] = {"[]", "{", R"({"maxCorrectionPerSecond":0})", R"({"driftPpb":"x"})",
                                   R"({"minCorrectionPerSecond":5})"};
    for (const char* text : keeperConfigs) {
        zuerr_Status status = ok();
        tk.get<zukrontk_InitializeWithPluginConfigFn>("zukrontk_initializeWithPluginConfig")(text, &status);
        EXPECT_EQ(status.code, -52005) << text;
    }
    TRInstanceStruct instance{};
    std::snprintf(instance.name, sizeof instance.name, "%s", "bad");
    zuerr_Status status = ok();
    reference.get<zukrontr_InitializeFn>("zukrontr_initialize")(&instance, R"({"intervalMs":0})", &status);
    EXPECT_EQ(status.code, -52005);
    // A refused initialise leaves no plug-in data behind, so the start below meets an instance
    // that was never set up.
    EXPECT_EQ(instance.pluginData, nullptr);
    status = ok();
    reference.get<zukrontr_StartFn>("zukrontr_start")(&instance, &status);
    EXPECT_EQ(status.code, -52005); // never initialised

    ServoPluginStruct servo{};
    loadServo(servoLibrary, &servo);
    status = ok();
    servo.initialize(&servo, &status); // no time keeper in its table
    EXPECT_EQ(status.code, -52005);
}

TEST(DemoPlugins, ServoSlewsAKeeperThatCannotStep)
{
    // The demo keeper is loaded too, so its step extension is in the process;
    // the servo must still use only the keeper it was given.
    Library demoKeeper(ZUDEMO_TIMEKEEPER);
    zukron_fakes::FakeTimeKeeper tk(ZUKRON_FAKE_TK_FULL);
    tk.reset();
    Library servoLibrary(ZUDEMO_SERVO);
    ServoPluginStruct servo{};
    servo.tk = tkTable(tk);
    loadServo(servoLibrary, &servo);
    zuerr_Status status = ok();
    servo.initialize(&servo, &status);
    ASSERT_EQ(status.code, 0);
    // The keeper is 5000000 ns ahead, so the correction must be negative to slow it down: -500000
    // per second.
    servo.adjustTime(&servo, 1000000000, 1005000000, &status); // 5 ms ahead
    EXPECT_EQ(status.code, 0);
    const std::vector<std::string> calls = tk.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setCorrectionPerSecond -500000"), calls.end());
    servo.finalize(&servo);
}

// Pairs whose offset is at a limit of the 64-bit range (a reference stuck at
// an extreme, a keeper time of 0) are refused: the clock is neither stepped
// nor slewed, each call answers -52005, and the warning about them is rate
// limited; the next ordinary measurement is taken as before.
TEST(DemoPlugins, ServoRefusesOffsetsAtTheLimitsOfTheRange)
{
    zutest::SyslogSink syslog;
    Library tk(ZUDEMO_TIMEKEEPER);
    Library servoLibrary(ZUDEMO_SERVO);
    zuerr_Status status = ok();
    tk.get<zukrontk_InitializeFn>("zukrontk_initialize")(&status);
    ASSERT_EQ(status.code, 0);
    ServoPluginStruct servo{};
    startServo(servoLibrary, tk, &servo, &status);
    ASSERT_EQ(status.code, 0);

    uint64_t now = 0;
    servo.tk.getTime(&now, &status);
    // Each pair reaches or passes a limit of a signed 64-bit offset. A plain wrapping subtraction
    // would turn the first two rows into offsets of 1 ns, one either way, which look like perfect
    // measurements; in the third row keeper minus reference is exactly the lowest value, -2^63.
    const struct {
        const char* what;
        uint64_t tr, tk;
    } rows[] = {
        {"reference at the top, keeper at 0", UINT64_MAX, 0},
        {"reference at 0, keeper at the top", 0, UINT64_MAX},
        {"reference exactly 2^63 ahead", uint64_t(1) << 63, 0},
        {"reference at the top, keeper running", UINT64_MAX, now},
    };
    constexpr int kCalls = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int64_t before = keeperMinusRealtime(servo.tk);
        for (int i = 0; i < kCalls; ++i) {
            zuerr_Status refused = ok();
            servo.adjustTime(&servo, row.tr, row.tk, &refused);
            ASSERT_EQ(refused.code, -52005) << i;
        }
        EXPECT_LT(std::llabs(keeperMinusRealtime(servo.tk) - before), 1000000);
    }
    servo.tk.getTime(&now, &status);
    zuerr_Status accepted = ok();
    // The reference is 100 ns behind the keeper, an ordinary offset: the refusals before it have
    // left nothing that blocks it.
    servo.adjustTime(&servo, now - 100, now, &accepted);
    EXPECT_EQ(accepted.code, 0);

    ASSERT_TRUE(syslog.sync());
    int refusals = 0;
    for (const std::string& line : syslog.lines()) {
        EXPECT_EQ(line.find("demo servo: stepped"), std::string::npos) << line;
        refusals += line.find("demo servo: refused a measurement") != std::string::npos ? 1 : 0;
    }
    // One line per spell of 10 s, not one per measurement.
    EXPECT_GE(refusals, 1);
    // There are 4 * 100 = 400 refused calls and a tenth of that, 40, is the bound; at one line per
    // 10 s it leaves room for a slow machine.
    EXPECT_LT(refusals, 4 * kCalls / 10);
    // The number is -2^63. In the first row keeper minus reference is -(2^64 - 1), below that, so
    // it is reported as the limit itself; being the first refusal, it is not held back by the rate
    // limit.
    EXPECT_TRUE(syslog.waitFor("demo servo: refused a measurement whose offset is at the limit of the 64-bit "
                               "range (-9223372036854775808 ns, reference none)"));
    servo.finalize(&servo);
    servo.tk.finalize();
}

TEST(DemoPlugins, SettingsFileNamesTheBuiltPlugins)
{
    std::ifstream file(ZUDEMO_SETTINGS);
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.str().c_str()), &cJSON_Delete);
    ASSERT_TRUE(cJSON_IsObject(root.get()));
    const cJSON* keeper = cJSON_GetObjectItemCaseSensitive(root.get(), "timeKeeper");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(keeper, "library")->valuestring, ZUDEMO_TIMEKEEPER);
    const cJSON* servo = cJSON_GetObjectItemCaseSensitive(root.get(), "servo");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(servo, "library")->valuestring, ZUDEMO_SERVO);
    const cJSON* references = cJSON_GetObjectItemCaseSensitive(root.get(), "timeReferences");
    std::vector<int> priorities;
    for (const cJSON* entry = references ? references->child : nullptr; entry; entry = entry->next) {
        priorities.push_back(cJSON_GetObjectItemCaseSensitive(entry, "priority")->valueint);
        if (const cJSON* defaults = cJSON_GetObjectItemCaseSensitive(entry, "defaults")) {
            EXPECT_TRUE(std::ifstream(defaults->valuestring).good()) << defaults->valuestring;
        }
        // Every protocol configuration is one the simulated reference accepts.
        const cJSON* config = cJSON_GetObjectItemCaseSensitive(entry, "protocolConfig");
        // The printed text is allocated by cJSON and stays needed until the last message has used
        // it, hence the cJSON_free at the end of the round.
        char* printed = cJSON_PrintUnformatted(config);
        Library simref(ZUDEMO_SIMREF);
        TRInstanceStruct instance{};
        zuerr_Status status = ok();
        simref.get<zukrontr_InitializeFn>("zukrontr_initialize")(&instance, printed, &status);
        EXPECT_EQ(status.code, 0) << printed;
        simref.get<zukrontr_FinalizeFn>("zukrontr_finalize")(&instance);
        cJSON_free(printed);
    }
    // Checks number, order and uniqueness of the references at once: three entries, listed from 0
    // upwards.
    EXPECT_EQ(priorities, (std::vector<int>{0, 1, 2}));
}

} // namespace
