// Fake servo: records every call in order and fails on request. Built twice:
// complete, and with FAKE_SERVO_BROKEN without zukronservo_clearHistory.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_common.h"
#include "zukron/zukron_engine.h"
#include "zukron_fakes.h"

// Asked only when a test makes the servo ask (fake_servo_askBest,
// fake_servo_reselect); weak, so a process without the engine can still load
// the servo.
#pragma weak trs_getBestTR
#pragma weak zukron_getTRInstanceIds
#pragma weak zukron_setSelectedTrAndSendUpdate

namespace {

struct Failure {
    int32_t code = 0;
    int32_t times = 0; // calls still to fail; negative: every call
};

fake::Recorder g_record{FAKE_LIBRARY};
std::mutex g_mutex;
std::map<std::string, Failure> g_failures;
std::vector<FakeTimePair> g_pairs;
bool g_recording = true;
bool g_fixedTime = false;
uint64_t g_time = 0;
std::string g_lastMetaData;
bool g_hasMetaData = false;
// Held entries and the calls waiting in them (fake_servo_hold).
std::set<std::string> g_held;
std::condition_variable g_released;
// Per entry, the session it asks for the best instance (fake_servo_askBest)
// and the session it re-selects in (fake_servo_reselect).
std::map<std::string, KRONSessionStruct*> g_askBest;
std::map<std::string, KRONSessionStruct*> g_reselect;

// Bounds a wait of a held call for its test, so a failing test cannot hang.
constexpr auto kHoldLimit = std::chrono::seconds(60);

// A call of entry held by the test waits here until fake_servo_release.
void passHold(const char* entry)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_held.count(entry) == 0)
            return;
    }
    g_record.add(std::string(entry) + ".begin");
    std::unique_lock<std::mutex> lock(g_mutex);
    g_released.wait_for(lock, kHoldLimit, [entry] { return g_held.count(entry) == 0; });
}

// The session that table names for entry, or null.
KRONSessionStruct* sessionFor(const std::map<std::string, KRONSessionStruct*>& table, const char* entry)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = table.find(entry);
    return found != table.end() ? found->second : nullptr;
}

// Names session for entry in table; null removes the entry.
void setSessionFor(std::map<std::string, KRONSessionStruct*>& table, const char* entry,
                   KRONSessionStruct* session)
{
    if (!entry)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (session)
        table[entry] = session;
    else
        table.erase(entry);
}

// From inside a call the engine made (holding its session lock), asks the
// engine for the best instance and the instance names and records the answer
// as "<entry>.best <name or null> <names JSON or the error code>".
void askForTheBest(const char* entry)
{
    KRONSessionStruct* session = sessionFor(g_askBest, entry);
    if (!session)
        return;
    const std::string call = std::string(entry) + ".best";
    if (!trs_getBestTR || !zukron_getTRInstanceIds) {
        g_record.add(call, call + " no engine");
        return;
    }
    zuerr_Status status = fake::freshStatus();
    const TRInstanceStruct* best = trs_getBestTR(session, &status);
    char names[4096];
    zukron_getTRInstanceIds(session, names, sizeof names, &status);
    g_record.add(call, call + " " + (best ? best->name : "null") + " " +
                           (status.code == 0 ? names : std::to_string(status.code)));
    fake::releaseStatus(&status);
}

// From inside a call the engine made (holding its session lock), has the
// engine re-run its selection, recorded as "<entry>.reselect <code>".
void reselect(const char* entry)
{
    KRONSessionStruct* session = sessionFor(g_reselect, entry);
    if (!session)
        return;
    const std::string call = std::string(entry) + ".reselect";
    if (!zukron_setSelectedTrAndSendUpdate) {
        g_record.add(call, call + " no engine");
        return;
    }
    zuerr_Status status = fake::freshStatus();
    zukron_setSelectedTrAndSendUpdate(session, &status);
    g_record.add(call, call + " " + std::to_string(status.code));
    fake::releaseStatus(&status);
}

// The scripted code for this call of entry, consuming one of its times.
int32_t failureFor(const char* entry)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_failures.find(entry);
    if (found == g_failures.end() || found->second.times == 0)
        return 0;
    if (found->second.times > 0)
        --found->second.times;
    return found->second.code;
}

// Marks the record the servo was initialised with, to show the engine keeps
// handing over the same record and leaves pluginData alone.
char g_marker;

} // namespace

FAKE_EXPORT void zukronservo_initialize(ServoPluginStruct* servo, zuerr_Status* status)
{
    g_record.add("initialize");
    if (fake::hasError(status))
        return;
    if (servo)
        servo->pluginData = &g_marker;
    fake::fail(status, failureFor("initialize"));
}

FAKE_EXPORT void zukronservo_getTime(ServoPluginStruct* servo, uint64_t* nanos, zuerr_Status* status)
{
    g_record.add("getTime");
    if (fake::hasError(status))
        return;
    if (const int32_t code = failureFor("getTime")) {
        fake::fail(status, code);
        return;
    }
    bool fixed;
    uint64_t value;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        fixed = g_fixedTime;
        value = g_time;
    }
    if (!fixed && servo && servo->tk.getTime)
        servo->tk.getTime(&value, status);
    if (nanos && !fake::hasError(status))
        *nanos = value;
}

FAKE_EXPORT void zukronservo_adjustTime(ServoPluginStruct* servo, uint64_t trTimeNanos, uint64_t tkTimeNanos,
                                        zuerr_Status* status)
{
    (void)servo;
    if (!fake::hasError(status))
        passHold("adjustTime");
    g_record.add("adjustTime",
                 "adjustTime " + std::to_string(trTimeNanos) + " " + std::to_string(tkTimeNanos));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_recording)
            g_pairs.push_back(FakeTimePair{trTimeNanos, tkTimeNanos});
    }
    if (fake::hasError(status))
        return;
    reselect("adjustTime");
    fake::fail(status, failureFor("adjustTime"));
}

FAKE_EXPORT bool zukronservo_isSeeded(ServoPluginStruct* servo, zuerr_Status* status)
{
    (void)servo;
    g_record.add("isSeeded");
    return !fake::hasError(status);
}

FAKE_EXPORT void zukronservo_finalize(ServoPluginStruct* servo)
{
    (void)servo;
    g_record.add("finalize");
}

#ifndef FAKE_SERVO_BROKEN
FAKE_EXPORT void zukronservo_clearHistory(ServoPluginStruct* servo, zuerr_Status* status)
{
    (void)servo;
    g_record.add("clearHistory");
    if (fake::hasError(status))
        return;
    askForTheBest("clearHistory");
    fake::fail(status, failureFor("clearHistory"));
}
#endif

FAKE_EXPORT void zukronservo_applyMetaData(ServoPluginStruct* servo, const char* statusJson,
                                           zuerr_Status* status)
{
    (void)servo;
    g_record.add("applyMetaData", std::string("applyMetaData ") + (statusJson ? statusJson : "null"));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_recording) { // benchmarks: no copy of the text per measurement
            g_hasMetaData = statusJson != nullptr;
            g_lastMetaData = statusJson ? statusJson : "";
        }
    }
    if (fake::hasError(status))
        return;
    askForTheBest("applyMetaData");
    reselect("applyMetaData");
    fake::fail(status, failureFor("applyMetaData"));
}

// ---- control exports -------------------------------------------------------

FAKE_EXPORT char* fake_servo_calls(void) { return g_record.text(); }

FAKE_EXPORT int32_t fake_servo_count(const char* call) { return g_record.count(call); }

FAKE_EXPORT bool fake_servo_waitCount(const char* call, int32_t atLeast, int32_t timeoutMs)
{
    return g_record.waitCount(call, atLeast, timeoutMs);
}

FAKE_EXPORT void fake_servo_onCall(FakeCallHook hook, void* context) { g_record.onCall(hook, context); }

FAKE_EXPORT void fake_servo_hold(const char* entry)
{
    if (!entry)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held.insert(entry);
}

FAKE_EXPORT void fake_servo_release(const char* entry)
{
    if (!entry)
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held.erase(entry);
    }
    g_released.notify_all();
}

FAKE_EXPORT void fake_servo_askBest(const char* entry, KRONSessionStruct* session)
{
    setSessionFor(g_askBest, entry, session);
}

FAKE_EXPORT void fake_servo_reselect(const char* entry, KRONSessionStruct* session)
{
    setSessionFor(g_reselect, entry, session);
}

FAKE_EXPORT void fake_servo_setRecording(bool on)
{
    g_record.setRecording(on);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = on;
}

FAKE_EXPORT void fake_servo_fail(const char* entry, int32_t code, int32_t times)
{
    if (!entry)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures[entry] = Failure{code, times};
}

FAKE_EXPORT void fake_servo_setTime(uint64_t nanos)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fixedTime = true;
    g_time = nanos;
}

FAKE_EXPORT size_t fake_servo_adjustments(FakeTimePair* out, size_t max)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t n = g_pairs.size() < max ? g_pairs.size() : max;
    if (out && n)
        std::memcpy(out, g_pairs.data(), n * sizeof(FakeTimePair));
    return g_pairs.size();
}

FAKE_EXPORT char* fake_servo_lastMetaData(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hasMetaData ? fake::copyText(g_lastMetaData) : nullptr;
}

FAKE_EXPORT void* fake_servo_marker(void) { return &g_marker; }

FAKE_EXPORT void fake_servo_reset(void)
{
    g_record.reset();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held.clear();
        g_askBest.clear();
        g_reselect.clear();
    }
    g_released.notify_all();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures.clear();
    g_pairs.clear();
    g_recording = true;
    g_fixedTime = false;
    g_time = 0;
    g_lastMetaData.clear();
    g_hasMetaData = false;
}
