// Fake time-reference plug-in. Built under several file and type names (see
// CMakeLists.txt) from these definitions:
//   FAKE_TR_TYPE            the type name zukrontr_getName writes
//   FAKE_TR_API             the answer of zukrontr_getAPIVersion; 1 builds the
//                           version-1 form of zukrontr_initialize
//   FAKE_TR_THREAD_DEFAULT  the reporting thread runs unless the configuration
//                           says "thread": false
//   FAKE_TR_BROKEN          leaves out zukrontr_stop, a required entry point
//   FAKE_TR_GATED           zukrontr_start first waits at the FIFO named by the
//                           configuration's "startGate", until the other side
//                           has opened it and closed it again: a start that
//                           lasts exactly as long as the test wants
//   FAKE_TR_QUOTE_TYPE      the type name is q"t\ (a quote and a backslash)
//   FAKE_TR_NOT_UTF8_TYPE   the type name is t and the bytes FF FE, which are
//                           not UTF-8
//   FAKE_TR_UNTERMINATED    zukrontr_getName fills the whole field without a
//                           terminator (the engine must add it)
//
// Instances are told apart by name; their configuration is the protocol
// configuration the engine hands over (read from the record for version 1),
// overlaid by what a test scripted with fake_tr_script.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_common.h"
#include "zukron_fakes.h"

#ifdef FAKE_TR_GATED
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#if defined(FAKE_TR_QUOTE_TYPE)
#define FAKE_TR_TYPE "q\"t\\"
#elif defined(FAKE_TR_NOT_UTF8_TYPE)
#define FAKE_TR_TYPE "t\xff\xfe"
#elif defined(FAKE_TR_UNTERMINATED)
#define FAKE_TR_TYPE ""
#endif
#ifndef FAKE_TR_TYPE
#error "FAKE_TR_TYPE must name the plug-in type"
#endif

// Asked only by the caller thread (script key "caller"); weak, so a process
// that offers only the measurement callbacks can still load the fake.
#pragma weak trs_getBestTR
#pragma weak zukron_getTRInstanceIds
#ifndef FAKE_TR_API
#define FAKE_TR_API 2
#endif

namespace {

#ifdef FAKE_TR_THREAD_DEFAULT
constexpr bool kThreadByDefault = true;
#else
constexpr bool kThreadByDefault = false;
#endif

// What the reporting thread sends. The times are computed from the round number and not read from
// a clock; intervalUs merely paces the rounds. A qualityEvery or metadataEvery of 0 or less
// switches that kind of report off.
struct ThreadConfig {
    bool on = kThreadByDefault;
    int64_t intervalUs = 1000;
    int64_t count = 0; // 0: until stopped
    uint64_t startNanos = 1000000000000000000ull;
    uint64_t stepNanos = 1000000;
    int64_t offsetNanos = 0;
    std::vector<TRQuality> qualities;
    int32_t qualityEvery = 1;
    int32_t metadataEvery = 1;
    std::string metadata; // fixed text; empty: {"fake":<name>,"seq":<n>}
};

// The parsed form of an instance's configuration. It is not stored: initialize and zukrontr_start
// each build it afresh with readScript, so a fake_tr_script between the two calls already shapes
// the start.
struct Script {
    int32_t failInit = 0;
    int32_t failStart = 0;
    std::string failDetails;
    bool failCodeOnly = false; // "failDetails": null
    bool hasStartQuality = false;
    TRQuality startQuality{};
    std::string startMetadata;
    bool hasStartMeasurement = false;
    uint64_t startTr = 0;
    uint64_t startTk = 0;
    ThreadConfig thread;
    std::string startGate;
    bool caller = false;
    std::vector<std::string> allowedBest; // empty: any answer is right
};

// Everything the fake knows of one instance name. The state mutex guards the record pointer,
// configuration, script, statistics and worker handle; wakeMutex guards stopRequested. The address
// goes into pluginData and to the worker, so the object must stay in place until fake_tr_reset has
// joined the thread and drops it.
struct Instance {
    std::string name;
    TRInstanceStruct* record = nullptr;
    bool hasConfig = false;
    std::string lastConfig;
    std::string scripted; // JSON object from fake_tr_script
    FakeThreadStats stats{};
    std::thread worker;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopRequested = false;
};

// A thread of the plug-in's own (script key "caller"), started from the
// initialise of the instance that asks for it, that asks the engine for the
// best instance and the instance names over and over, as a plug-in may do
// from any thread while the host goes on creating and removing instances.
struct Caller {
    std::thread thread;
    std::atomic<bool> stop{false};
};

// The state of this library copy. Its mutex is not recursive and the worker takes it to count
// reports, so it must be free whenever a thread is joined.
struct State {
    fake::Recorder record{FAKE_LIBRARY};
    std::mutex mutex;
    std::condition_variable statsChanged;
    std::map<std::string, std::unique_ptr<Instance>> instances;
    std::atomic<int32_t> apiVersion{FAKE_TR_API};
    std::unique_ptr<Caller> caller; // mutex held

    // Destroying a std::thread that is still joinable terminates the process, hence the explicit
    // joins here.
    ~State();
    Instance& instance(const std::string& name); // mutex held
};

State g_state;

// Creates the entry on first use, so a test can script an instance or wait for it before the
// engine has initialised it. The reference outlives the lock and stays good until fake_tr_reset
// clears the map.
Instance& State::instance(const std::string& name)
{
    std::unique_ptr<Instance>& slot = instances[name];
    if (!slot) {
        slot = std::make_unique<Instance>();
        slot->name = name;
    }
    return *slot;
}

std::string nameOf(const TRInstanceStruct* record)
{
    if (!record)
        return "(null)";
    // The length is bounded by the field, so a name that fills it without a terminator is still
    // read correctly.
    return std::string(record->name, strnlen(record->name, sizeof record->name));
}

// Counts the call twice, per instance and over all instances. For name "a", call "initialize" and
// argument "{}" the line is "a initialize {}", and the counts of "a initialize" and "initialize"
// both go up by one.
void record(const std::string& name, const std::string& call, const std::string& arg = std::string())
{
    const std::string line = name + " " + call + (arg.empty() ? std::string() : " " + arg);
    g_state.record.add(name + " " + call, line, call);
}

// The protocol configuration with the scripted members laid over it.
Script readScript(const char* protocolConfig, const std::string& scripted)
{
    cJSON* merged = protocolConfig ? cJSON_Parse(protocolConfig) : nullptr;
    // Null, broken JSON and JSON that is no object all end as an empty object, so the scripted
    // members still have something to be laid over.
    if (!cJSON_IsObject(merged)) {
        cJSON_Delete(merged);
        merged = cJSON_CreateObject();
    }
    cJSON* overlay = scripted.empty() ? nullptr : cJSON_Parse(scripted.c_str());
    if (cJSON_IsObject(overlay)) {
        // Replacement works on whole top-level members. With {"thread":{"count":5}} configured and
        // {"thread":{"stepNanos":2}} scripted, the count is back at its default of 0.
        for (cJSON* item = overlay->child; item; item = item->next) {
            // cJSON_AddItemToObject appends without replacing, and a lookup finds the first match,
            // so the old member has to go first or it would win.
            cJSON_DeleteItemFromObjectCaseSensitive(merged, item->string);
            // A deep copy, because the overlay tree keeps ownership of its items and is deleted
            // below.
            cJSON_AddItemToObject(merged, item->string, cJSON_Duplicate(item, 1));
        }
    }
    cJSON_Delete(overlay);

    Script script;
    const auto member = [merged](const char* key) { return cJSON_GetObjectItemCaseSensitive(merged, key); };
    script.failInit = fake::readInt(member("failInit"), 0);
    script.failStart = fake::readInt(member("failStart"), 0);
    script.failDetails = fake::printed(member("failDetails"));
    // An absent key is not a JSON null: cJSON_IsNull is false for a null pointer. Leaving out
    // "failDetails" therefore still takes the path with details.
    script.failCodeOnly = cJSON_IsNull(member("failDetails"));
    script.hasStartQuality = fake::readQuality(member("startQuality"), &script.startQuality);
    script.startMetadata = fake::printed(member("startMetadata"));
    const cJSON* measurement = member("startMeasurement");
    // Must be exactly [tr, tk]; anything else counts as no start measurement. [100, 90] reports tr
    // 100 and tk 90.
    if (cJSON_IsArray(measurement) && cJSON_GetArraySize(measurement) == 2) {
        script.hasStartMeasurement = true;
        script.startTr = fake::readU64(cJSON_GetArrayItem(measurement, 0), 0);
        script.startTk = fake::readU64(cJSON_GetArrayItem(measurement, 1), 0);
    }
#ifdef FAKE_TR_GATED
    const cJSON* gate = member("startGate");
    if (cJSON_IsString(gate))
        script.startGate = gate->valuestring;
#endif
    const cJSON* thread = member("thread");
    ThreadConfig& t = script.thread;
    // A boolean switches the thread and keeps its default settings, while an object switches it on
    // and adjusts them. Any other type leaves the build's default.
    if (cJSON_IsBool(thread))
        t.on = cJSON_IsTrue(thread);
    if (cJSON_IsObject(thread)) {
        const auto get = [thread](const char* key) { return cJSON_GetObjectItemCaseSensitive(thread, key); };
        t.on = true;
        t.intervalUs = fake::readI64(get("intervalUs"), t.intervalUs);
        t.count = fake::readI64(get("count"), t.count);
        t.startNanos = fake::readU64(get("startNanos"), t.startNanos);
        t.stepNanos = fake::readU64(get("stepNanos"), t.stepNanos);
        t.offsetNanos = fake::readI64(get("offsetNanos"), t.offsetNanos);
        t.qualityEvery = fake::readInt(get("qualityEvery"), t.qualityEvery);
        t.metadataEvery = fake::readInt(get("metadataEvery"), t.metadataEvery);
        t.metadata = fake::printed(get("metadata"));
        const cJSON* qualities = get("qualities");
        if (cJSON_IsArray(qualities)) {
            for (const cJSON* item = qualities->child; item; item = item->next) {
                TRQuality quality{};
                // Entries that are not a valid quality are skipped, so the list the thread cycles
                // through can be shorter than the array.
                if (fake::readQuality(item, &quality))
                    t.qualities.push_back(quality);
            }
        }
    }
    const cJSON* caller = member("caller");
    // Plain true accepts any answer as the best instance; the object form can narrow it with
    // "allowedBest".
    script.caller = cJSON_IsTrue(caller) || cJSON_IsObject(caller);
    const cJSON* allowed =
        cJSON_IsObject(caller) ? cJSON_GetObjectItemCaseSensitive(caller, "allowedBest") : nullptr;
    if (cJSON_IsArray(allowed)) {
        for (const cJSON* item = allowed->child; item; item = item->next) {
            if (cJSON_IsString(item))
                script.allowedBest.push_back(item->valuestring);
        }
    }
    // The script holds std::string copies of all texts by now, so nothing in it points into the
    // tree.
    cJSON_Delete(merged);
    return script;
}

// Reports code with the scripted details, or with none ("failDetails": null).
void fail(zuerr_Status* status, int32_t code, const Script& script)
{
    if (script.failCodeOnly)
        fake::failCodeOnly(status, code);
    else
        fake::fail(status, code, script.failDetails);
}

// Bumps one counter of the instance's statistics and wakes the waiters.
void noteCall(Instance& instance, bool isReport, bool isQuality, bool isMetadata, bool accepted, int32_t code)
{
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        FakeThreadStats& stats = instance.stats;
        stats.reports += isReport ? 1 : 0;
        stats.accepted += accepted ? 1 : 0;
        stats.qualities += isQuality ? 1 : 0;
        stats.metadata += isMetadata ? 1 : 0;
        if (code < 0) {
            ++stats.errors;
            stats.lastError = code;
        }
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    g_state.statsChanged.notify_all();
}

void report(Instance& instance, TRInstanceStruct* record, uint64_t tr, uint64_t tk)
{
    // Each report gets a status of its own, because an error left in a shared one would carry over
    // into the next call.
    zuerr_Status status = fake::freshStatus();
    const bool accepted = zukron_adjustTime(record, tr, tk, &status);
    noteCall(instance, true, false, false, accepted, status.code);
    fake::releaseStatus(&status);
}

void reportQuality(Instance& instance, TRInstanceStruct* record, const TRQuality& quality, const char* reason)
{
    zuerr_Status status = fake::freshStatus();
    zukron_setTRQuality(record, &quality, reason, &status);
    noteCall(instance, false, true, false, false, status.code);
    fake::releaseStatus(&status);
}

void reportMetadata(Instance& instance, TRInstanceStruct* record, const std::string& text)
{
    zuerr_Status status = fake::freshStatus();
    zukron_updateMetaData(record, text.c_str(), &status);
    noteCall(instance, false, false, true, false, status.code);
    fake::releaseStatus(&status);
}

// The body of the reporting thread. Each round sends a measurement, then a quality and metadata
// when they are due, and sleeps. The configuration is passed by value because the Script it came
// from ends with zukrontr_start.
void runThread(Instance* instance, TRInstanceStruct* record, ThreadConfig config)
{
    const std::string name = instance->name;
    for (int64_t i = 0; config.count <= 0 || i < config.count; ++i) {
        {
            // Checked before each report, so a stop requested during the sleep or the previous
            // round prevents another one.
            std::lock_guard<std::mutex> lock(instance->wakeMutex);
            if (instance->stopRequested)
                break;
        }
        // With the default settings round 3 gives 1000000000000000000 + 3 * 1000000 =
        // 1000000000003000000.
        const uint64_t tk = config.startNanos + static_cast<uint64_t>(i) * config.stepNanos;
        // The conversion to unsigned wraps, and so does the subtraction, which makes negative
        // offsets work: an offset of -500 yields tr = tk + 500.
        const uint64_t tr = tk - static_cast<uint64_t>(config.offsetNanos);
        report(*instance, record, tr, tk);
        // The checks for an empty list and a positive step come first because both values are
        // divisors below. With qualityEvery 2 and three qualities, rounds 0, 2, 4 and 6 send
        // entries 0, 1, 2 and 0.
        if (!config.qualities.empty() && config.qualityEvery > 0 && i % config.qualityEvery == 0) {
            const size_t which = static_cast<size_t>(i / config.qualityEvery) % config.qualities.size();
            reportQuality(*instance, record, config.qualities[which], "fake thread quality");
        }
        if (config.metadataEvery > 0 && i % config.metadataEvery == 0) {
            const std::string text = config.metadata.empty() ? "{\"fake\":" + fake::quoted(name) +
                                                                   ",\"seq\":" + std::to_string(i) + "}"
                                                             : config.metadata;
            reportMetadata(*instance, record, text);
        }
        std::unique_lock<std::mutex> lock(instance->wakeMutex);
        // A stop request ends the sleep early through the predicate. With an interval of 0 or less
        // the wait returns at once and the rounds follow each other without a pause.
        instance->wake.wait_for(lock,
                                std::chrono::microseconds(config.intervalUs > 0 ? config.intervalUs : 0),
                                [instance] { return instance->stopRequested; });
    }
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        // Set on the normal end and on a stop alike; this is what fake_tr_waitIdle waits for.
        instance->stats.running = false;
    }
    g_state.statsChanged.notify_all();
}

// Ends the instance's thread, if any, and waits for it. Never called with the
// state mutex held: the thread takes it to count its reports.
void stopThread(Instance& instance)
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        // Moving the handle out under the lock makes this call its sole owner, so two stops at the
        // same time cannot both join the thread.
        worker = std::move(instance.worker);
    }
    // A thread that has reached its count is still joinable and goes through the join as well;
    // only an instance without a thread returns here.
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(instance.wakeMutex);
        // Set under wakeMutex, so the change cannot fall between the worker's check of the flag
        // and its going to sleep, where the notification would be lost.
        instance.stopRequested = true;
    }
    instance.wake.notify_all();
    worker.join();
}

#ifdef FAKE_TR_GATED
// Opens the FIFO for reading (which waits for a writer) and reads until the
// writer has closed it. A signal that interrupts either call does not end the
// wait: the process under test gets its signals while it waits here.
void passGate(const std::string& path)
{
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // A gate that cannot be opened does not hold the start up.
    if (fd < 0)
        return;
    char byte;
    for (;;) {
        const ssize_t got = ::read(fd, &byte, 1);
        // A read of 0 bytes means that no writer has the FIFO open any more. Bytes that arrive
        // before that are thrown away, and errors other than an interruption end the wait too.
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    ::close(fd);
}
#endif
// Each round records "caller.round"; an answer that is none of the allowed
// names records "caller.wrongBest <name>", a failed call "caller.error <code>".
void callerLoop(KRONSessionStruct* session, std::vector<std::string> allowedBest,
                const std::atomic<bool>* stop)
{
    // Allocated once for all rounds, and on the heap, since 65536 bytes are a lot for a thread's
    // stack.
    std::vector<char> names(size_t(1) << 16);
    while (!stop->load()) {
        zuerr_Status status = fake::freshStatus();
        const TRInstanceStruct* best = trs_getBestTR(session, &status);
        // Shares the status with the call before it, so the check further down covers both and a
        // round records at most one error.
        zukron_getTRInstanceIds(session, names.data(), names.size(), &status);
        // No best instance at all is an acceptable answer, whatever the list says.
        if (best && !allowedBest.empty()) {
            const std::string name = nameOf(best);
            bool allowed = false;
            for (const std::string& candidate : allowedBest)
                allowed = allowed || candidate == name;
            if (!allowed)
                g_state.record.add("caller.wrongBest", "caller.wrongBest " + name);
        }
        if (status.code != 0)
            g_state.record.add("caller.error", "caller.error " + std::to_string(status.code));
        fake::releaseStatus(&status);
        // Recorded last, so a test that waits for a number of rounds knows that the engine calls
        // of those rounds have returned.
        g_state.record.add("caller.round");
    }
}

void startCaller(TRInstanceStruct* record, const std::vector<std::string>& allowedBest)
{
    // The weak symbols are null in a process that does not offer them, so they are tested before a
    // thread would call them.
    if (!trs_getBestTR || !zukron_getTRInstanceIds || !record) {
        g_state.record.add("caller.error", "caller.error no engine");
        return;
    }
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // The first request wins: a later instance's allowedBest has no effect while this caller
    // exists.
    if (g_state.caller)
        return; // one caller per library
    g_state.caller = std::make_unique<Caller>();
    // The thread keeps a pointer to the stop flag. It stays valid because stopCaller moves the
    // owning pointer, not the Caller, and joins before the Caller is destroyed.
    g_state.caller->thread = std::thread(callerLoop, record->session, allowedBest, &g_state.caller->stop);
}

// Never called with the state mutex held: the thread records its rounds.
void stopCaller()
{
    std::unique_ptr<Caller> caller;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        // Leaves the slot empty, so a later initialise can start a new caller.
        caller = std::move(g_state.caller);
    }
    if (!caller)
        return;
    caller->stop = true;
    caller->thread.join();
}

// Runs before the members are destroyed, so the threads still find the recorder, the mutex and
// their instances while they finish. The mutex is not taken around the loop because stopThread
// locks it itself.
State::~State()
{
    stopCaller();
    for (auto& entry : instances)
        stopThread(*entry.second);
}

// Looks the instance up by name and notes the record of the latest call, so that fake_tr_instance
// returns the current one when a name is used again.
Instance& instanceFor(TRInstanceStruct* record)
{
    std::lock_guard<std::mutex> lock(g_state.mutex);
    Instance& instance = g_state.instance(nameOf(record));
    instance.record = record;
    return instance;
}

void initialize(TRInstanceStruct* record, const char* protocolConfig, zuerr_Status* status)
{
    // A call that arrives with an error is recorded by the entry point but leaves no trace here:
    // no instance is created and no configuration is kept.
    if (fake::hasError(status))
        return;
    Instance& instance = instanceFor(record);
    std::string scripted;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        instance.hasConfig = protocolConfig != nullptr;
        instance.lastConfig = protocolConfig ? protocolConfig : "";
        // Copied under the lock so that the parsing can run without it.
        scripted = instance.scripted;
    }
    const Script script = readScript(protocolConfig, scripted);
    if (record)
        record->pluginData = &instance;
    // Reports nothing when failInit is 0. The caller thread below does not depend on the outcome.
    fail(status, script.failInit, script);
    if (script.caller)
        startCaller(record, script.allowedBest);
}

} // namespace

FAKE_EXPORT int32_t zukrontr_getAPIVersion(void)
{
    g_state.record.add("getAPIVersion");
    return g_state.apiVersion.load();
}

#if FAKE_TR_API == 1
FAKE_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, zuerr_Status* status)
{
    record(nameOf(instance), "initializeV1");
    // The version-1 form gets no configuration; the fake reads the record's.
    initialize(instance, instance ? instance->protocolConfig : nullptr, status);
}
#else
FAKE_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, const char* protocolConfigJson,
                                     zuerr_Status* status)
{
    record(nameOf(instance), "initialize", protocolConfigJson ? protocolConfigJson : "null");
    initialize(instance, protocolConfigJson, status);
}
#endif

// Plays the script in a fixed order: gate, scripted failure, start quality, metadata, measurement
// and finally the thread. The start reports run on the engine's own calling thread before this
// function returns, and a scripted failure suppresses them and the thread.
FAKE_EXPORT void zukrontr_start(TRInstanceStruct* instance, zuerr_Status* status)
{
    record(nameOf(instance), "start");
    if (fake::hasError(status) || !instance)
        return;
    Instance& state = instanceFor(instance);
    std::string scripted;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        scripted = state.scripted;
    }
    // Read from the record again and not from the text that initialize kept, so a configuration
    // changed in the record counts.
    const Script script = readScript(instance->protocolConfig, scripted);
#ifdef FAKE_TR_GATED
    if (!script.startGate.empty())
        passGate(script.startGate);
#endif
    if (script.failStart) {
        fail(status, script.failStart, script);
        return;
    }
    if (script.hasStartQuality)
        reportQuality(state, instance, script.startQuality, "fake start quality");
    if (!script.startMetadata.empty())
        reportMetadata(state, instance, script.startMetadata);
    if (script.hasStartMeasurement)
        report(state, instance, script.startTr, script.startTk);
    if (!script.thread.on)
        return;
    stopThread(state); // a second start replaces the running thread
    {
        std::lock_guard<std::mutex> lock(state.wakeMutex);
        // Cleared after the old thread has been joined; earlier, that thread could miss its stop
        // and the join would wait on.
        state.stopRequested = false;
    }
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // Set before the thread exists and under the mutex it needs to clear the flag, so even a
    // thread with a single round cannot be marked as running after its end.
    state.stats.running = true;
    state.worker = std::thread(runThread, &state, instance, script.thread);
}

#ifndef FAKE_TR_BROKEN
FAKE_EXPORT void zukrontr_stop(TRInstanceStruct* instance)
{
    record(nameOf(instance), "stop");
    if (instance)
        stopThread(instanceFor(instance));
}
#endif

FAKE_EXPORT void zukrontr_finalize(TRInstanceStruct* instance)
{
    record(nameOf(instance), "finalize");
    // Stops the thread here as well, so that none goes on using the record when no stop came
    // first. After a stop there is nothing left to join. The instance itself stays, and its
    // statistics can be read until the reset.
    if (instance)
        stopThread(instanceFor(instance));
}

FAKE_EXPORT void zukrontr_getName(char* typeName)
{
    g_state.record.add("getName");
    if (!typeName)
        return;
#ifdef FAKE_TR_UNTERMINATED
    // Fills all 256 bytes, leaving no room for a terminator.
    std::memset(typeName, 'x', 256);
#else
    std::snprintf(typeName, 256, "%s", FAKE_TR_TYPE);
#endif
}

// ---- control exports -------------------------------------------------------

FAKE_EXPORT char* fake_tr_calls(void) { return g_state.record.text(); }

FAKE_EXPORT int32_t fake_tr_count(const char* instanceName, const char* call)
{
    if (!call)
        return 0;
    // Without an instance name the total over all instances is returned. Calls that belong to no
    // instance, such as "getName" or "caller.round", are found this way only.
    if (!instanceName)
        return g_state.record.count(call);
    return g_state.record.count((std::string(instanceName) + " " + call).c_str());
}

FAKE_EXPORT bool fake_tr_waitCount(const char* instanceName, const char* call, int32_t atLeast,
                                   int32_t timeoutMs)
{
    if (!call)
        return false;
    if (!instanceName)
        return g_state.record.waitCount(call, atLeast, timeoutMs);
    return g_state.record.waitCount((std::string(instanceName) + " " + call).c_str(), atLeast, timeoutMs);
}

FAKE_EXPORT void fake_tr_setRecording(bool on) { g_state.record.setRecording(on); }

FAKE_EXPORT void fake_tr_onCall(FakeCallHook hook, void* context) { g_state.record.onCall(hook, context); }

FAKE_EXPORT void fake_tr_stopCaller(void) { stopCaller(); }

// Replaces the instance's earlier script as a whole, and null clears it. A running thread keeps
// its settings; the next initialise or start reads the new text.
FAKE_EXPORT void fake_tr_script(const char* instanceName, const char* json)
{
    if (!instanceName)
        return;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.instance(instanceName).scripted = json ? json : "";
}

// Changes the answer alone; the form of zukrontr_initialize stays the one compiled in.
FAKE_EXPORT void fake_tr_setAPIVersion(int32_t version) { g_state.apiVersion.store(version); }

FAKE_EXPORT TRInstanceStruct* fake_tr_instance(const char* instanceName)
{
    if (!instanceName)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    const auto found = g_state.instances.find(instanceName);
    // Also null for an instance that so far exists only because a test scripted it or waited for
    // it.
    return found == g_state.instances.end() ? nullptr : found->second->record;
}

FAKE_EXPORT char* fake_tr_lastConfig(const char* instanceName)
{
    if (!instanceName)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    const auto found = g_state.instances.find(instanceName);
    // Tells an instance initialised with a null configuration from one that was given an empty
    // text.
    if (found == g_state.instances.end() || !found->second->hasConfig)
        return nullptr;
    return fake::copyText(found->second->lastConfig);
}

FAKE_EXPORT bool fake_tr_stats(const char* instanceName, FakeThreadStats* out)
{
    if (!instanceName || !out)
        return false;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    const auto found = g_state.instances.find(instanceName);
    // An unknown name is not created here, and out stays untouched.
    if (found == g_state.instances.end())
        return false;
    *out = found->second->stats;
    return true;
}

FAKE_EXPORT bool fake_tr_waitReports(const char* instanceName, int32_t reports, int32_t timeoutMs)
{
    if (!instanceName)
        return false;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    // Creates the instance if need be, so the wait can begin before the engine knows the name. The
    // reference is used throughout the wait, so fake_tr_reset must not run meanwhile.
    Instance& instance = g_state.instance(instanceName);
    // The count runs since the instance was created and includes the start measurement, so after a
    // restart a test has to wait for the old count plus the new reports.
    return g_state.statsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&instance, reports] { return instance.stats.reports >= reports; });
}

FAKE_EXPORT bool fake_tr_waitIdle(const char* instanceName, int32_t timeoutMs)
{
    if (!instanceName)
        return false;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    Instance& instance = g_state.instance(instanceName);
    // An instance whose thread never ran counts as idle, so the call returns true at once.
    return g_state.statsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&instance] { return !instance.stats.running; });
}

FAKE_EXPORT void fake_tr_reset(void)
{
    // The threads end first, then the instances they point to are dropped, and the recorder is
    // cleared last so that no late line of theirs gets into the next test.
    stopCaller();
    std::vector<Instance*> all;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        // Collects the pointers under the lock and stops the threads after it, because stopThread
        // takes the same mutex.
        for (auto& entry : g_state.instances)
            all.push_back(entry.second.get());
    }
    for (Instance* instance : all)
        stopThread(*instance);
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.instances.clear();
    }
    g_state.record.reset();
    g_state.apiVersion.store(FAKE_TR_API);
}
