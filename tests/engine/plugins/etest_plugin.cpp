// Minimal scriptable plug-ins for the engine tests, one source built into
// several libraries (ETEST_KIND and the variant macros choose what each one
// exports). Every library keeps its own call log and script; the tests reach
// them through the etest_* control exports of a handle of their own, which also
// keeps the state alive across the engine's dlclose.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zukron/zukron_plugin.h"

#define ETEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
// Notified whenever a count changes or a gate opens.
std::condition_variable g_changed;
std::string g_log;
std::map<std::string, int64_t> g_script;
std::map<std::string, int64_t> g_counts;
std::string g_lastText;
std::set<std::string> g_openGates;
// Called with every recorded line, outside the library's own lock.
using CallHook = void (*)(const char* line, void* context);
CallHook g_hook = nullptr;
void* g_hookContext = nullptr;

// Bounds every wait of a plug-in for its test, so a failing test cannot hang.
constexpr auto kGateLimit = std::chrono::seconds(60);

int64_t scripted(const std::string& key, int64_t fallback = 0)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_script.find(key);
    return found == g_script.end() ? fallback : found->second;
}

// Counts every call; logs it unless the script says "quiet" (benchmarks).
void record(const std::string& call, const std::string& line)
{
    CallHook hook = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_counts[call];
        if (g_script.count("quiet") == 0) {
            g_log += line;
            g_log += '\n';
        }
        hook = g_hook;
        context = g_hookContext;
    }
    g_changed.notify_all();
    if (hook != nullptr) {
        hook(line.c_str(), context);
    }
}

// Waits until the test opens the gate (etest_open).
[[maybe_unused]] void passGate(const std::string& gate)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait_for(lock, kGateLimit, [&] { return g_openGates.count(gate) != 0; });
}

// Sets code into the status the way a plug-in reports its failure.
void failWith(zuerr_Status* status, int64_t code)
{
    if (code != 0 && status->code >= 0) {
        status->code = static_cast<int32_t>(code);
    }
}

// The resize function of a status whose details are never kept (the plug-in's
// own calls into the engine only look at codes).
[[maybe_unused]] bool noDetails(zuerr_Status* status, int32_t size)
{
    if (size != 0) {
        return false;
    }
    free(status->json);
    status->json = nullptr;
    status->capacity = 0;
    return true;
}

[[maybe_unused]] std::string text(const char* value) { return value != nullptr ? value : "null"; }

} // namespace

ETEST_EXPORT char* etest_log()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return strdup(g_log.c_str());
}

ETEST_EXPORT int64_t etest_count(const char* call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_counts[call];
}

ETEST_EXPORT void etest_script(const char* key, int64_t value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script[key] = value;
}

ETEST_EXPORT void etest_reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
    g_script.clear();
    g_counts.clear();
    g_lastText.clear();
    g_openGates.clear();
    g_hook = nullptr;
    g_hookContext = nullptr;
}

// Waits until the call was counted at least atLeast times; false after
// timeoutMs (which only bounds a wait for a call that never comes).
ETEST_EXPORT bool etest_waitCount(const char* call, int64_t atLeast, int64_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return g_counts[call] >= atLeast; });
}

// Lets every call waiting at the gate (and every later one) through.
ETEST_EXPORT void etest_open(const char* gate)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_openGates.insert(gate);
    }
    g_changed.notify_all();
}

// hook(line, context) runs on the calling thread at every recorded call.
ETEST_EXPORT void etest_onCall(CallHook hook, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = hook;
    g_hookContext = context;
}

// The last text handed to applyMetaData (servo or time keeper).
ETEST_EXPORT char* etest_lastText()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return strdup(g_lastText.c_str());
}

namespace {
[[maybe_unused]] void keepText(const char* value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lastText = value != nullptr ? value : "";
}
} // namespace

#if ETEST_KIND == 1 // time keeper

ETEST_EXPORT void zukrontk_getName(char* name) { snprintf(name, 256, "etest-tk"); }
ETEST_EXPORT void zukrontk_initialize(zuerr_Status* status)
{
    record("initialize", "initialize");
    failWith(status, scripted("initialize.fail"));
}
#ifndef ETEST_TK_MINIMAL
ETEST_EXPORT void zukrontk_initializeWithPluginConfig(const char* config, zuerr_Status* status)
{
    record("initializeWithPluginConfig", "initializeWithPluginConfig " + text(config));
    failWith(status, scripted("initialize.fail"));
}
#endif
ETEST_EXPORT void zukrontk_getTime(uint64_t* nanos, zuerr_Status* status)
{
    record("getTime", "getTime");
    if (scripted("getTime.fail") != 0) {
        failWith(status, scripted("getTime.fail"));
        return;
    }
    *nanos = static_cast<uint64_t>(scripted("time"));
}
#ifndef ETEST_TK_BROKEN
ETEST_EXPORT void zukrontk_snapTime(uint64_t*, uint64_t*, zuerr_Status*) {}
#endif
ETEST_EXPORT void zukrontk_getCorrectionPerSecond(int64_t*, zuerr_Status*) {}
ETEST_EXPORT void zukrontk_setCorrectionPerSecond(int64_t, zuerr_Status*) {}
ETEST_EXPORT void zukrontk_getMaxCorrectionPerSecond(int64_t*, zuerr_Status*) {}
ETEST_EXPORT void zukrontk_getMinCorrectionPerSecond(int64_t*, zuerr_Status*) {}
ETEST_EXPORT bool zukrontk_isSeeded(zuerr_Status*) { return true; }
#ifndef ETEST_TK_MINIMAL
ETEST_EXPORT void zukrontk_applyMetaData(const char* statusJson, zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    record("applyMetaData", "applyMetaData");
    if (scripted("quiet") == 0) {
        keepText(statusJson);
    }
}
#endif
ETEST_EXPORT void zukrontk_finalize() { record("finalize", "finalize"); }

#elif ETEST_KIND == 2 // servo

namespace {

// The session whose selection the servo asks for from inside its own entry
// points (scripts "clearHistory.askBest", "applyMetaData.askBest").
std::atomic<KRONSessionStruct*> g_session{nullptr};

// Asks the engine, from inside a call it made, for the best instance and the
// instance names, and records what it answered.
void askForTheBest(const char* entry)
{
    KRONSessionStruct* session = g_session.load();
    if (session == nullptr || scripted(std::string(entry) + ".askBest") == 0) {
        return;
    }
    zuerr_Status status{0, 0, noDetails, nullptr};
    TRInstanceStruct* best = trs_getBestTR(session, &status);
    char names[4096];
    zukron_getTRInstanceIds(session, names, sizeof(names), &status);
    const std::string call = std::string(entry) + ".best";
    record(call, call + " " + (best != nullptr ? best->name : "null") + " " +
                     (status.code == 0 ? names : std::to_string(status.code)));
    noDetails(&status, 0);
}

} // namespace

ETEST_EXPORT void etest_useSession(KRONSessionStruct* session) { g_session.store(session); }

ETEST_EXPORT void zukronservo_initialize(ServoPluginStruct*, zuerr_Status* status)
{
    record("initialize", "initialize");
    failWith(status, scripted("initialize.fail"));
}
ETEST_EXPORT void zukronservo_getTime(ServoPluginStruct*, uint64_t* nanos, zuerr_Status* status)
{
    record("getTime", "getTime");
    *nanos = static_cast<uint64_t>(scripted("time"));
    failWith(status, scripted("getTime.fail"));
}
ETEST_EXPORT void zukronservo_adjustTime(ServoPluginStruct*, uint64_t tr, uint64_t tk, zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    if (scripted("adjustTime.hold") != 0) {
        // Held inside until the test opens the gate: shows whether a stop
        // waits for a call that is already inside the servo.
        record("adjustTime.begin", "adjustTime.begin");
        passGate("adjustTime");
    }
    record("adjustTime", "adjustTime " + std::to_string(tr) + " " + std::to_string(tk));
    failWith(status, scripted("adjustTime.fail"));
}
ETEST_EXPORT bool zukronservo_isSeeded(ServoPluginStruct*, zuerr_Status*) { return true; }
ETEST_EXPORT void zukronservo_finalize(ServoPluginStruct*) { record("finalize", "finalize"); }
ETEST_EXPORT void zukronservo_clearHistory(ServoPluginStruct*, zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    record("clearHistory", "clearHistory");
    askForTheBest("clearHistory");
    failWith(status, scripted("clearHistory.fail"));
}
ETEST_EXPORT void zukronservo_applyMetaData(ServoPluginStruct*, const char* statusJson, zuerr_Status* status)
{
    if (status->code < 0) {
        return;
    }
    if (scripted("quiet") != 0) {
        record("applyMetaData", "");
        return;
    }
    record("applyMetaData", "applyMetaData " + text(statusJson));
    askForTheBest("applyMetaData");
    keepText(statusJson);
    failWith(status, scripted("applyMetaData.fail"));
}

#elif ETEST_KIND == 3 // time reference

namespace {

// A thread of the plug-in's own, started from initialise, that asks the
// engine for the best instance and the instance names over and over while the
// host goes on creating instances.
struct Caller {
    std::thread thread;
    std::atomic<bool> stop{false};
};
Caller* g_caller = nullptr; // host thread only

void callerLoop(KRONSessionStruct* session, const std::atomic<bool>* stop)
{
    std::vector<char> names(size_t(1) << 16);
    while (!stop->load()) {
        zuerr_Status status{0, 0, noDetails, nullptr};
        TRInstanceStruct* best = trs_getBestTR(session, &status);
        zukron_getTRInstanceIds(session, names.data(), names.size(), &status);
        // The test keeps "first" the best, but for the moments in which an
        // instance "better" joins before its creation is undone.
        if (best != nullptr && strcmp(best->name, "first") != 0 && strcmp(best->name, "better") != 0) {
            record("caller.wrongBest", std::string("caller.wrongBest ") + best->name);
        }
        if (status.code != 0) {
            record("caller.error", "caller.error " + std::to_string(status.code));
        }
        noDetails(&status, 0);
        record("caller.round", "caller.round");
    }
}

void startCallerOnce(TRInstanceStruct* instance)
{
    if (scripted("initialize.caller") == 0 || g_caller != nullptr) {
        return;
    }
    g_caller = new Caller;
    g_caller->thread = std::thread(callerLoop, instance->session, &g_caller->stop);
}

} // namespace

// Ends the thread of startCallerOnce, if any (before the session goes).
ETEST_EXPORT void etest_stopCaller()
{
    if (g_caller == nullptr) {
        return;
    }
    g_caller->stop = true;
    g_caller->thread.join();
    delete g_caller;
    g_caller = nullptr;
}

ETEST_EXPORT int32_t zukrontr_getAPIVersion() { return ETEST_TR_API_VERSION; }
#if ETEST_TR_API_VERSION == 1
ETEST_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, zuerr_Status* status)
{
    record("initialize", std::string("initializeV1 ") + instance->name);
    failWith(status, scripted(std::string("initialize.fail.") + instance->name));
    startCallerOnce(instance);
}
#else
ETEST_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, const char* config, zuerr_Status* status)
{
    record("initialize", std::string("initialize ") + instance->name + " " + text(config));
    failWith(status, scripted(std::string("initialize.fail.") + instance->name));
    startCallerOnce(instance);
}
#endif
ETEST_EXPORT void zukrontr_start(TRInstanceStruct* instance, zuerr_Status* status)
{
    record("start", std::string("start ") + instance->name);
    failWith(status, scripted(std::string("start.fail.") + instance->name));
}
#ifndef ETEST_TR_NO_STOP
ETEST_EXPORT void zukrontr_stop(TRInstanceStruct* instance) { record("stop", std::string("stop ") + instance->name); }
#endif
ETEST_EXPORT void zukrontr_finalize(TRInstanceStruct* instance)
{
    record("finalize", std::string("finalize ") + instance->name);
}
ETEST_EXPORT void zukrontr_getName(char* typeName)
{
#if defined(ETEST_TR_UNTERMINATED)
    memset(typeName, 'x', 256); // no terminator: the engine must add it
#elif defined(ETEST_TR_QUOTE_TYPE)
    snprintf(typeName, 256, "q\"t\\"); // a quote and a backslash
#else
    snprintf(typeName, 256, "%s", ETEST_TR_TYPE);
#endif
}

#endif
