/* Scriptable fake plug-ins for the tests: control exports and a small C++ helper.
 *
 * USAGE NOTE (for engine, settings, RPC, daemon and client tests, and the benchmarks)
 *
 * The one family of fake plug-ins of the project: the engine's own tests drive
 * them through these controls in-process (exact call logs, scripted failures,
 * a held servo call, hooks, plug-ins that call back into the engine), the
 * tests of the settings reader and the service configure them through the
 * settings file and read them out of process (ZUKRON_FAKE_LOG).
 *
 * Libraries (built into ZUKRON_FAKE_PLUGIN_DIR = <build>/standins/plugins):
 *   libfake_tk_full.so      time keeper, all entry points incl. the two optional ones
 *   libfake_tk_basic.so     time keeper without initializeWithPluginConfig / applyMetaData
 *   libfake_tk_broken.so    time keeper without zukrontk_snapTime (load fails, -52005)
 *   libfake_servo.so        recording servo
 *   libfake_servo_broken.so servo without zukronservo_clearHistory (load fails, -52005)
 *   libfake_tr_alpha.so     time reference, type "fakeAlpha", API version 2
 *   libfake_tr_beta.so      time reference, type "fakeBeta", API version 2
 *   libfake_tr_alpha_dup.so time reference, type "fakeAlpha" again (duplicate type name)
 *   libfake_tr_v1.so        time reference, type "fakeV1", API version 1
 *   libfake_tr_threaded.so  time reference, type "fakeThreaded", reporting thread on by default
 *   libfake_tr_broken.so    time reference, type "fakeBroken", without zukrontr_stop
 *   libfake_tr_gated.so     time reference, type "fakeGated", whose start waits at a gate
 *   libfake_tr_quote.so     time reference, type q"t\ (a quote and a backslash)
 *   libfake_tr_not_utf8.so  time reference, type t and the bytes FF FE (not UTF-8)
 *   libfake_tr_unterminated.so time reference whose zukrontr_getName fills all 256
 *                           bytes without a terminator
 * In CMake call zukron_use_fake_plugins(<target>) (standins/plugins/CMakeLists.txt,
 * usable from every folder configured after standins/): it adds the dependencies, this
 * header's folder, and the compile definitions ZUKRON_FAKE_PLUGIN_DIR,
 * ZUKRON_FAKE_TK_FULL, ZUKRON_FAKE_TK_BASIC, ZUKRON_FAKE_TK_BROKEN, ZUKRON_FAKE_SERVO,
 * ZUKRON_FAKE_SERVO_BROKEN, ZUKRON_FAKE_TR_ALPHA, ZUKRON_FAKE_TR_BETA,
 * ZUKRON_FAKE_TR_ALPHA_DUP, ZUKRON_FAKE_TR_V1, ZUKRON_FAKE_TR_THREADED,
 * ZUKRON_FAKE_TR_BROKEN, ZUKRON_FAKE_TR_GATED, ZUKRON_FAKE_TR_QUOTE,
 * ZUKRON_FAKE_TR_NOT_UTF8, ZUKRON_FAKE_TR_UNTERMINATED (each the library's full path as a string literal).
 * Target names are zufake_<file name without lib and .so>, e.g. zufake_tr_alpha.
 *
 * State and lifetime: each library keeps its own record and script. The
 * libraries are linked with -z nodelete, so the engine's dlclose never unloads
 * them and their state (and any reporting thread) lives until the process
 * ends; reach the control exports through your own dlopen(path,
 * RTLD_NOW | RTLD_GLOBAL) of the same path (zukron_fakes::Library below does
 * that and keeps the handle). Call the fake's reset at the start of each test.
 * The time-reference fakes call zukron_adjustTime, zukron_setTRQuality and
 * zukron_updateMetaData, which the loading process must provide (link
 * libzukron_engine), else dlopen fails.
 *
 * Time keeper: configuration = its plug-in configuration text (the settings'
 *   "timeKeeper"."pluginConfig", through zukrontk_initializeWithPluginConfig) or
 *   fake_tk_configure(json). Keys: "failInit": <code> (both initialise functions
 *   report it), "failGetTime": <code>, "timeNanos": <number or decimal string>
 *   (zukrontk_getTime's answer; default: the realtime clock). Correction range
 *   +-500000 ns/s. Record lines: "getName", "initialize",
 *   "initializeWithPluginConfig <text>", "getTime", "snapTime",
 *   "setCorrectionPerSecond <n>", "applyMetaData <text>", "finalize", ...
 *   (count keys: the first word).
 *   Applying metadata keeps no copy of the text while recording is off.
 * Servo: scripted by fake_servo_fail(entry, code, times) with entry one of
 *   "initialize", "getTime", "adjustTime", "clearHistory", "applyMetaData";
 *   times > 0 fails that many calls, < 0 every call. getTime answers
 *   fake_servo_setTime's value, else the time keeper's time through servo->tk.
 *   Record lines: "initialize", "getTime", "adjustTime <tr> <tk>", "clearHistory",
 *   "applyMetaData <text>", "finalize"; fake_servo_adjustments copies the pairs.
 *   initialize sets servo->pluginData to fake_servo_marker().
 *   fake_servo_hold("adjustTime") holds every later zukronservo_adjustTime inside
 *   the servo (recorded as "adjustTime.begin" on entry) until
 *   fake_servo_release("adjustTime"). fake_servo_askBest(entry, session), entry
 *   "clearHistory" or "applyMetaData", makes that entry ask the engine for the best
 *   instance and the instance names from inside the engine's call, recorded as
 *   "<entry>.best <name or null> <names JSON or error code>" (null session: off).
 *   fake_servo_reselect(entry, session), entry "applyMetaData" or "adjustTime",
 *   makes that entry call zukron_setSelectedTrAndSendUpdate(session) from inside
 *   the engine's call, recorded as "<entry>.reselect <code>" (null session: off).
 *   While recording is off no pairs and no metadata text are kept.
 * Time reference: configuration = the instance's protocol configuration JSON
 *   (version 1 reads instance->protocolConfig), with the members of
 *   fake_tr_script(name, json) laid over it. Keys:
 *     "failInit": <code>, "failStart": <code>, "failDetails": <object> (details
 *     written with either failure; null: the code alone, the details left as they are),
 *     "startQuality": [ia, sa, ss], "startMetadata": <any JSON>,
 *     "startMeasurement": [tr, tk]  (reported from inside zukrontr_start),
 *     "caller": true | { "allowedBest": ["name", ...] }: initialise starts the
 *        library's one caller thread (if none runs), which asks trs_getBestTR and
 *        zukron_getTRInstanceIds of the instance's session over and over, recording
 *        "caller.round" per round, "caller.wrongBest <name>" for a best instance
 *        not in allowedBest, "caller.error <code>" for a failed call; it runs until
 *        fake_tr_stopCaller or fake_tr_reset,
 *     "thread": false | true | { "intervalUs": 1000, "count": 0 (until stopped),
 *        "startNanos": 1e18, "stepNanos": 1000000, "offsetNanos": 0,
 *        "qualities": [[ia,sa,ss], ...] (cycled), "qualityEvery": 1,
 *        "metadataEvery": 1 (0 never), "metadata": <fixed JSON> }.
 *   Only libfake_tr_gated.so: "startGate": "<path of a FIFO>" makes zukrontr_start
 *     wait first until another process has opened the FIFO for writing and
 *     closed it again (signals do not end the wait), for a start-up that lasts
 *     until the test releases it.
 *   The thread starts in zukrontr_start; report i sends tk = startNanos +
 *   i * stepNanos and tr = tk - offsetNanos through zukron_adjustTime, then every
 *   qualityEvery-th report a quality (reason "fake thread quality"), every
 *   metadataEvery-th the metadata (default {"fake":"<name>","seq":<i>}), then
 *   sleeps intervalUs. zukrontr_stop and zukrontr_finalize join it.
 *   Record lines: "getName", "getAPIVersion", "<name> initialize <config or null>",
 *   "<name> initializeV1", "<name> start", "<name> stop", "<name> finalize";
 *   fake_tr_count(name, call) counts per instance (name null: all instances).
 *   Each build keeps its own record: ask the library that served the instance.
 *   fake_tr_instance(name) gives the record last seen, for calling the engine's
 *   callbacks by hand; fake_tr_stats(name) what its reports answered.
 *
 * Out of process (a fake loaded by the service under test): set ZUKRON_FAKE_LOG=<file>
 * in its environment and every recorded line is appended there as
 * "<library file name> <line>", e.g. "libfake_servo.so adjustTime 5 7".
 *
 * Every kind: fake_<kind>_waitCount waits (at most timeoutMs) until a count reaches
 * a number; fake_<kind>_onCall(hook, context) runs hook(line, context) on the calling
 * thread after every recorded call (also while recording is off; null removes it,
 * reset too).
 *
 * Text returned by the control exports (char*) is malloc'd; free it with free(). */
#ifndef ZUKRON_FAKES_H
#define ZUKRON_FAKES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zukron/zukron_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One (reference time, time-keeper time) pair as the servo received it. */
typedef struct FakeTimePair {
    uint64_t trTimeNanos;
    uint64_t tkTimeNanos;
} FakeTimePair;

/* What an instance's callbacks into the engine did (thread and start reports). */
typedef struct FakeThreadStats {
    int32_t reports;   /* zukron_adjustTime calls */
    int32_t accepted;  /* of those, answered true (passed to the servo) */
    int32_t qualities; /* zukron_setTRQuality calls */
    int32_t metadata;  /* zukron_updateMetaData calls */
    int32_t errors;    /* calls that left an error in their status */
    int32_t lastError; /* the latest such code */
    bool running;      /* the reporting thread is running */
} FakeThreadStats;

/* Runs after every recorded call of a fake (fake_<kind>_onCall). */
typedef void (*FakeCallHook)(const char* line, void* context);

/* Time keeper (every libfake_tk_*.so). */
char* fake_tk_calls(void);
int32_t fake_tk_count(const char* call);
bool fake_tk_waitCount(const char* call, int32_t atLeast, int32_t timeoutMs);
void fake_tk_setRecording(bool on); /* counts go on; lines stop */
void fake_tk_onCall(FakeCallHook hook, void* context);
void fake_tk_configure(const char* json);
char* fake_tk_lastMetaData(void); /* null before the first applyMetaData */
void fake_tk_reset(void);

/* Servo (libfake_servo*.so). */
char* fake_servo_calls(void);
int32_t fake_servo_count(const char* call);
bool fake_servo_waitCount(const char* call, int32_t atLeast, int32_t timeoutMs);
void fake_servo_setRecording(bool on); /* lines and pairs stop, counts go on */
void fake_servo_onCall(FakeCallHook hook, void* context);
void fake_servo_hold(const char* entry);
void fake_servo_release(const char* entry);
void fake_servo_askBest(const char* entry, KRONSessionStruct* session);
void fake_servo_reselect(const char* entry, KRONSessionStruct* session);
void fake_servo_fail(const char* entry, int32_t code, int32_t times);
void fake_servo_setTime(uint64_t nanos);
size_t fake_servo_adjustments(FakeTimePair* out, size_t max); /* returns the total */
char* fake_servo_lastMetaData(void);
void* fake_servo_marker(void);
void fake_servo_reset(void);

/* Time reference (every libfake_tr_*.so). */
char* fake_tr_calls(void);
int32_t fake_tr_count(const char* instanceName, const char* call);
bool fake_tr_waitCount(const char* instanceName, const char* call, int32_t atLeast, int32_t timeoutMs);
void fake_tr_setRecording(bool on);
void fake_tr_onCall(FakeCallHook hook, void* context);
void fake_tr_stopCaller(void);
void fake_tr_script(const char* instanceName, const char* json);
void fake_tr_setAPIVersion(int32_t version);
TRInstanceStruct* fake_tr_instance(const char* instanceName); /* the latest record seen */
char* fake_tr_lastConfig(const char* instanceName);           /* null when none was given */
bool fake_tr_stats(const char* instanceName, FakeThreadStats* out);
/* Wait (at most timeoutMs) until the instance made that many reports / its thread ended. */
bool fake_tr_waitReports(const char* instanceName, int32_t reports, int32_t timeoutMs);
bool fake_tr_waitIdle(const char* instanceName, int32_t timeoutMs);
void fake_tr_reset(void); /* joins every thread (and the caller) first */

#ifdef __cplusplus
}

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zukron_fakes {

// Bounds the waits of the C++ helpers; it only ends a wait for a call that
// never comes.
constexpr int32_t kWaitLimitMs = 30000;

// Splits a malloc'd text of control output into lines and frees it.
inline std::vector<std::string> takeLines(char* text)
{
    std::vector<std::string> lines;
    if (!text)
        return lines;
    std::string current;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty())
        lines.push_back(current);
    std::free(text);
    return lines;
}

inline std::string takeText(char* text, const std::string& whenNull = std::string())
{
    if (!text)
        return whenNull;
    std::string result(text);
    std::free(text);
    return result;
}

// A fake library opened by the test itself; the handle is kept for the
// object's life (the library stays loaded anyway, see above).
class Library {
public:
    explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL))
    {
        if (!handle_) {
            const char* why = dlerror();
            throw std::runtime_error("cannot open fake " + path + ": " + (why ? why : "?"));
        }
    }
    ~Library() { dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <class Fn>
    Fn get(const char* name) const
    {
        void* symbol = dlsym(handle_, name);
        if (!symbol)
            throw std::runtime_error(std::string("fake lacks ") + name);
        return reinterpret_cast<Fn>(symbol);
    }
    void* handle() const { return handle_; }

private:
    void* handle_;
};

class FakeTimeKeeper : public Library {
public:
    explicit FakeTimeKeeper(const std::string& path) : Library(path) {}
    std::vector<std::string> calls() const
    {
        return takeLines(get<decltype(&fake_tk_calls)>("fake_tk_calls")());
    }
    int count(const char* call) const { return get<decltype(&fake_tk_count)>("fake_tk_count")(call); }
    bool waitCount(const char* call, int32_t atLeast, int32_t timeoutMs = kWaitLimitMs) const
    {
        return get<decltype(&fake_tk_waitCount)>("fake_tk_waitCount")(call, atLeast, timeoutMs);
    }
    void setRecording(bool on) const { get<decltype(&fake_tk_setRecording)>("fake_tk_setRecording")(on); }
    void onCall(FakeCallHook hook, void* context) const
    {
        get<decltype(&fake_tk_onCall)>("fake_tk_onCall")(hook, context);
    }
    void configure(const std::string& json) const
    {
        get<decltype(&fake_tk_configure)>("fake_tk_configure")(json.c_str());
    }
    std::string lastMetaData() const
    {
        return takeText(get<decltype(&fake_tk_lastMetaData)>("fake_tk_lastMetaData")());
    }
    void reset() const { get<decltype(&fake_tk_reset)>("fake_tk_reset")(); }
};

class FakeServo : public Library {
public:
    explicit FakeServo(const std::string& path) : Library(path) {}
    std::vector<std::string> calls() const
    {
        return takeLines(get<decltype(&fake_servo_calls)>("fake_servo_calls")());
    }
    int count(const char* call) const { return get<decltype(&fake_servo_count)>("fake_servo_count")(call); }
    bool waitCount(const char* call, int32_t atLeast, int32_t timeoutMs = kWaitLimitMs) const
    {
        return get<decltype(&fake_servo_waitCount)>("fake_servo_waitCount")(call, atLeast, timeoutMs);
    }
    void setRecording(bool on) const
    {
        get<decltype(&fake_servo_setRecording)>("fake_servo_setRecording")(on);
    }
    void onCall(FakeCallHook hook, void* context) const
    {
        get<decltype(&fake_servo_onCall)>("fake_servo_onCall")(hook, context);
    }
    void hold(const char* entry) const { get<decltype(&fake_servo_hold)>("fake_servo_hold")(entry); }
    void release(const char* entry) const { get<decltype(&fake_servo_release)>("fake_servo_release")(entry); }
    void askBest(const char* entry, KRONSessionStruct* session) const
    {
        get<decltype(&fake_servo_askBest)>("fake_servo_askBest")(entry, session);
    }
    void reselect(const char* entry, KRONSessionStruct* session) const
    {
        get<decltype(&fake_servo_reselect)>("fake_servo_reselect")(entry, session);
    }
    void fail(const char* entry, int32_t code, int32_t times = -1) const
    {
        get<decltype(&fake_servo_fail)>("fake_servo_fail")(entry, code, times);
    }
    void setTime(uint64_t nanos) const { get<decltype(&fake_servo_setTime)>("fake_servo_setTime")(nanos); }
    std::vector<FakeTimePair> adjustments() const
    {
        const auto fn = get<decltype(&fake_servo_adjustments)>("fake_servo_adjustments");
        std::vector<FakeTimePair> pairs(fn(nullptr, 0));
        const size_t total = fn(pairs.data(), pairs.size());
        if (total < pairs.size())
            pairs.resize(total);
        return pairs;
    }
    std::string lastMetaData() const
    {
        return takeText(get<decltype(&fake_servo_lastMetaData)>("fake_servo_lastMetaData")());
    }
    void* marker() const { return get<decltype(&fake_servo_marker)>("fake_servo_marker")(); }
    void reset() const { get<decltype(&fake_servo_reset)>("fake_servo_reset")(); }
};

class FakeTimeReference : public Library {
public:
    explicit FakeTimeReference(const std::string& path) : Library(path) {}
    std::vector<std::string> calls() const
    {
        return takeLines(get<decltype(&fake_tr_calls)>("fake_tr_calls")());
    }
    int count(const char* instanceName, const char* call) const
    {
        return get<decltype(&fake_tr_count)>("fake_tr_count")(instanceName, call);
    }
    bool waitCount(const char* instanceName, const char* call, int32_t atLeast,
                   int32_t timeoutMs = kWaitLimitMs) const
    {
        return get<decltype(&fake_tr_waitCount)>("fake_tr_waitCount")(instanceName, call, atLeast, timeoutMs);
    }
    void setRecording(bool on) const { get<decltype(&fake_tr_setRecording)>("fake_tr_setRecording")(on); }
    void onCall(FakeCallHook hook, void* context) const
    {
        get<decltype(&fake_tr_onCall)>("fake_tr_onCall")(hook, context);
    }
    void stopCaller() const { get<decltype(&fake_tr_stopCaller)>("fake_tr_stopCaller")(); }
    void script(const std::string& instanceName, const std::string& json) const
    {
        get<decltype(&fake_tr_script)>("fake_tr_script")(instanceName.c_str(), json.c_str());
    }
    void setAPIVersion(int32_t version) const
    {
        get<decltype(&fake_tr_setAPIVersion)>("fake_tr_setAPIVersion")(version);
    }
    TRInstanceStruct* instance(const std::string& name) const
    {
        return get<decltype(&fake_tr_instance)>("fake_tr_instance")(name.c_str());
    }
    std::string lastConfig(const std::string& name, const std::string& whenNull = "null") const
    {
        return takeText(get<decltype(&fake_tr_lastConfig)>("fake_tr_lastConfig")(name.c_str()), whenNull);
    }
    FakeThreadStats stats(const std::string& name) const
    {
        FakeThreadStats out{};
        get<decltype(&fake_tr_stats)>("fake_tr_stats")(name.c_str(), &out);
        return out;
    }
    bool waitReports(const std::string& name, int32_t reports, int32_t timeoutMs = 10000) const
    {
        return get<decltype(&fake_tr_waitReports)>("fake_tr_waitReports")(name.c_str(), reports, timeoutMs);
    }
    bool waitIdle(const std::string& name, int32_t timeoutMs = 10000) const
    {
        return get<decltype(&fake_tr_waitIdle)>("fake_tr_waitIdle")(name.c_str(), timeoutMs);
    }
    void reset() const { get<decltype(&fake_tr_reset)>("fake_tr_reset")(); }
};

} // namespace zukron_fakes

#endif /* __cplusplus */

#endif /* ZUKRON_FAKES_H */
