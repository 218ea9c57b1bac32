// Fake time keeper. Built three times (see CMakeLists.txt):
//   FAKE_TK_OPTIONAL  defines the two optional entry points
//   FAKE_TK_BROKEN    leaves out zukrontk_snapTime, a required one
#include <time.h>

#include <atomic>
#include <string>

#include "fake_common.h"
#include "zukron_fakes.h"

namespace {

// The scripted behaviour of the keeper. applyScript writes it and script() hands out a copy, both
// under g_mutex, so an entry point decides from one consistent state even when a test reconfigures
// meanwhile. A zero code means no failure.
struct Script {
    int32_t failInit = 0;
    int32_t failGetTime = 0;
    bool fixedTime = false;
    uint64_t timeNanos = 0;
};

fake::Recorder g_record{FAKE_LIBRARY};
std::mutex g_mutex;
Script g_script;
std::string g_lastMetaData;
bool g_hasMetaData = false;
// Atomic, so the correction calls need no g_mutex.
std::atomic<int64_t> g_correction{0};

// The correction range the fake keeper claims; the servo must stay within it.
constexpr int64_t kMaxCorrection = 500000;
constexpr int64_t kMinCorrection = -500000;

// Lays the given keys over the current script. The present value serves as the fallback, so an
// absent key changes nothing and configurations add up: {"failInit":-5} followed by
// {"failGetTime":-7} leaves both failures in force until fake_tk_reset.
void applyScript(const char* json)
{
    const fake::Json config(json);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.failInit = fake::readInt(config.member("failInit"), g_script.failInit);
    g_script.failGetTime = fake::readInt(config.member("failGetTime"), g_script.failGetTime);
    // The mere presence of the key fixes the time, and an unreadable value gives 0. No key
    // switches back to the real clock; fake_tk_reset does.
    if (const cJSON* time = config.member("timeNanos")) {
        g_script.fixedTime = true;
        g_script.timeNanos = fake::readU64(time, 0);
    }
}

Script script()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_script;
}

uint64_t realtimeNanos()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened to 64 bits before scaling: 2 s and 5 ns become 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

FAKE_EXPORT void zukrontk_getName(char* name)
{
    g_record.add("getName");
    if (name)
        std::snprintf(name, 256, "%s", "fakeTimeKeeper");
}

FAKE_EXPORT void zukrontk_initialize(zuerr_Status* status)
{
    g_record.add("initialize");
    if (fake::hasError(status))
        return;
    // A code of 0 reports nothing, so an unscripted keeper leaves status as it came.
    fake::fail(status, script().failInit);
}

#ifdef FAKE_TK_OPTIONAL
FAKE_EXPORT void zukrontk_initializeWithPluginConfig(const char* configJson, zuerr_Status* status)
{
    g_record.add("initializeWithPluginConfig",
                 std::string("initializeWithPluginConfig ") + (configJson ? configJson : "null"));
    if (fake::hasError(status))
        return;
    // Applied before the code is looked up, so a configuration that carries failInit makes this
    // very call fail.
    applyScript(configJson);
    fake::fail(status, script().failInit);
}

FAKE_EXPORT void zukrontk_applyMetaData(const char* statusJson, zuerr_Status* status)
{
    g_record.add("applyMetaData", std::string("applyMetaData ") + (statusJson ? statusJson : "null"));
    if (!g_record.recording())
        return; // benchmarks: no copy of the text per measurement
    std::lock_guard<std::mutex> lock(g_mutex);
    // Kept apart from the text, so that fake_tk_lastMetaData can tell a null argument from an
    // empty string.
    g_hasMetaData = statusJson != nullptr;
    g_lastMetaData = statusJson ? statusJson : "";
    (void)status;
}
#endif

FAKE_EXPORT void zukrontk_getTime(uint64_t* nanos, zuerr_Status* status)
{
    g_record.add("getTime");
    if (fake::hasError(status))
        return;
    const Script current = script();
    if (current.failGetTime) {
        fake::fail(status, current.failGetTime);
        return;
    }
    // A fixed time does not advance: every call returns the same value until it is scripted anew.
    if (nanos)
        *nanos = current.fixedTime ? current.timeNanos : realtimeNanos();
}

#ifndef FAKE_TK_BROKEN
FAKE_EXPORT void zukrontk_snapTime(uint64_t* tkNanos, uint64_t* systemNanos, zuerr_Status* status)
{
    g_record.add("snapTime");
    if (fake::hasError(status))
        return;
    const Script current = script();
    // One reading serves both outputs, so without a fixed time they are equal and show no offset.
    // With one, the system side still follows the real clock.
    const uint64_t now = realtimeNanos();
    if (tkNanos)
        *tkNanos = current.fixedTime ? current.timeNanos : now;
    if (systemNanos)
        *systemNanos = now;
}
#endif

FAKE_EXPORT void zukrontk_getCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    g_record.add("getCorrectionPerSecond");
    if (!fake::hasError(status) && nanosPerSecond)
        *nanosPerSecond = g_correction.load();
}

FAKE_EXPORT void zukrontk_setCorrectionPerSecond(int64_t nanosPerSecond, zuerr_Status* status)
{
    g_record.add("setCorrectionPerSecond", "setCorrectionPerSecond " + std::to_string(nanosPerSecond));
    if (fake::hasError(status))
        return;
    // Both limits are inclusive: 500000 is stored, 500001 is refused and the earlier correction
    // stays. The call was recorded before this check, so refused values show up in the lines too.
    if (nanosPerSecond > kMaxCorrection || nanosPerSecond < kMinCorrection) {
        fake::fail(status, -52005);
        return;
    }
    g_correction.store(nanosPerSecond);
}

FAKE_EXPORT void zukrontk_getMaxCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    g_record.add("getMaxCorrectionPerSecond");
    if (!fake::hasError(status) && nanosPerSecond)
        *nanosPerSecond = kMaxCorrection;
}

FAKE_EXPORT void zukrontk_getMinCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    g_record.add("getMinCorrectionPerSecond");
    if (!fake::hasError(status) && nanosPerSecond)
        *nanosPerSecond = kMinCorrection;
}

FAKE_EXPORT bool zukrontk_isSeeded(zuerr_Status* status)
{
    g_record.add("isSeeded");
    return !fake::hasError(status);
}

FAKE_EXPORT void zukrontk_finalize(void) { g_record.add("finalize"); }

// ---- control exports -------------------------------------------------------

FAKE_EXPORT char* fake_tk_calls(void) { return g_record.text(); }

FAKE_EXPORT int32_t fake_tk_count(const char* call) { return g_record.count(call); }

FAKE_EXPORT bool fake_tk_waitCount(const char* call, int32_t atLeast, int32_t timeoutMs)
{
    return g_record.waitCount(call, atLeast, timeoutMs);
}

FAKE_EXPORT void fake_tk_setRecording(bool on) { g_record.setRecording(on); }

FAKE_EXPORT void fake_tk_onCall(FakeCallHook hook, void* context) { g_record.onCall(hook, context); }

// Takes the same path as the plug-in configuration but records no call, and it is there in builds
// without the optional entry points as well.
FAKE_EXPORT void fake_tk_configure(const char* json) { applyScript(json); }

FAKE_EXPORT char* fake_tk_lastMetaData(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The caller receives a malloc'd copy, made while the lock keeps the text from changing.
    return g_hasMetaData ? fake::copyText(g_lastMetaData) : nullptr;
}

FAKE_EXPORT void fake_tk_reset(void)
{
    // The recorder has a lock of its own and is reset before g_mutex is taken, so the two are not
    // nested.
    g_record.reset();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = Script();
    g_lastMetaData.clear();
    g_hasMetaData = false;
    g_correction.store(0);
}
