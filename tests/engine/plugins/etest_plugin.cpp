// Minimal scriptable plug-ins for the engine tests, one source built into
// several libraries (ETEST_KIND and the variant macros choose what each one
// exports). Every library keeps its own call log and script; the tests reach
// them through the etest_* control exports of a handle of their own, which also
// keeps the state alive across the engine's dlclose.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "zukron/zukron_plugin.h"

#define ETEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_log;
std::map<std::string, int64_t> g_script;
std::map<std::string, int64_t> g_counts;
std::string g_lastText;

int64_t scripted(const std::string& key, int64_t fallback = 0)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_script.find(key);
    return found == g_script.end() ? fallback : found->second;
}

// Counts every call; logs it unless the script says "quiet" (benchmarks).
void record(const std::string& call, const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_counts[call];
    if (g_script.count("quiet") == 0) {
        g_log += line;
        g_log += '\n';
    }
}

// Sets code into the status the way a plug-in reports its failure.
void failWith(zuerr_Status* status, int64_t code)
{
    if (code != 0 && status->code >= 0) {
        status->code = static_cast<int32_t>(code);
    }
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
    if (const int64_t pause = scripted("adjustTime.sleepMs")) {
        // A slow servo: shows whether a stop waits for calls already inside.
        record("adjustTime.begin", "adjustTime.begin");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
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
    keepText(statusJson);
    failWith(status, scripted("applyMetaData.fail"));
}

#elif ETEST_KIND == 3 // time reference

ETEST_EXPORT int32_t zukrontr_getAPIVersion() { return ETEST_TR_API_VERSION; }
#if ETEST_TR_API_VERSION == 1
ETEST_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, zuerr_Status* status)
{
    record("initialize", std::string("initializeV1 ") + instance->name);
    failWith(status, scripted(std::string("initialize.fail.") + instance->name));
}
#else
ETEST_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, const char* config, zuerr_Status* status)
{
    record("initialize", std::string("initialize ") + instance->name + " " + text(config));
    failWith(status, scripted(std::string("initialize.fail.") + instance->name));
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
