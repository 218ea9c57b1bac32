// Internal interface between the engine's modules (and the configuration-tool
// runner compiled into the same library). Not installed, not exported.
//
// Locking model. Three engine-wide non-recursive mutexes, always taken in this
// order: the API lock serialises the exports that serve outside requests
// (queries, attribute changes, saving the settings); the session lock guards
// everything plug-in threads can observe: the selection, the instances' times,
// flags, metadata and instID, the instance list, and the status JSON buffer;
// the instance-list lock guards the array of instances (its growth and
// shrinking) against the plug-in callbacks that walk it without the session
// lock (trs_getBestTR, zukron_getTRInstanceIds). Those may be called from
// inside the servo's and time keeper's entry points, which the engine calls
// with the session lock held, so they must not take that lock; the list lock
// is held only around the walk or the change of the array, never while a
// plug-in runs. Functions named ...Locked expect the session lock to be held
// by the caller; the session lock knows which thread holds it (SessionMutex).
// No plug-in initialise/start/stop/finalise runs under any of them, because a
// plug-in's own threads may be waiting for a lock meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kron_time_arithmetic.h"
#include "zukron/zukron_engine.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"

namespace kron {

// The session lock: a non-recursive mutex that also knows whether the calling
// thread holds it. A plug-in may call zukron_setSelectedTrAndSendUpdate from
// inside an entry point that the engine runs under this lock (a servo's
// applyMetaData) as well as from its own threads; the selection then runs
// under the hold it is called in, or takes the lock itself.
class SessionMutex {
public:
    void lock()
    {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock()
    {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    // Only the holder writes its own id, and clears it before it lets go, so
    // a thread never finds its own id here unless it holds the lock.
    bool heldByThisThread() const
    {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// Engine-wide objects, built when the library is loaded.
extern std::mutex g_apiLock;
extern SessionMutex g_sessionLock;
extern std::mutex g_instanceListLock;
// Notified after every accepted time adjustment; waited on with the session
// lock released. Timed waits use the monotonic clock (the service steers the
// realtime one).
extern std::condition_variable_any g_measurementSignal;
// Number of queries waiting on the signal (session lock held for every access).
// A measurement only notifies when someone waits, which spares every
// measurement the signal's own internal lock.
extern int g_measurementWaiters;
inline void notifyMeasurementLocked()
{
    if (g_measurementWaiters > 0) {
        g_measurementSignal.notify_all();
    }
}

constexpr const char* kStatusFilePath = "/tmp/zukron.status";

// The engine describes every status it reports as coming from its chief
// source, whichever module set it, so "file" is the same for all of them.
extern const char* const kEngineSourceFile;
inline zuerr_Location engineLocation(uint32_t line)
{
    return zuerr_Location{kEngineSourceFile, line, ZU_COMPONENT, nullptr};
}
// The "line" of each report that names its place: fixed values that callers
// see in the details, whatever the layout of the sources.
constexpr uint32_t kLineInstanceIdsNoRoom = 737; // not even the empty list fits
constexpr uint32_t kLineInstanceIdsCut = 746;    // a name does not fit
constexpr uint32_t kLineSaveFailed = 1180;
constexpr uint32_t kLineClientAdjustStopping = 1219;
constexpr uint32_t kLineNoSuchInstance = 1278;
constexpr uint32_t kLineNoMetadata = 1288;
constexpr uint32_t kLineOffsetOutOfRange = 2214;

inline bool failed(const zuerr_Status* status) { return status->code < 0; }

// Runs body; anything thrown is turned into the status (bad_alloc -52000,
// other exceptions -52003 with "std_exception_what"). The RAII locks inside
// body are released before the conversion.
template <class Body>
void guarded(zuerr_Status* status, Body&& body)
{
    try {
        body();
    } catch (...) {
        statusFromCurrentException(status);
    }
}

// The entry check of the exports: false when the status already holds an
// error, or when one of the required pointers is null (then -52005).
template <class... Required>
bool acceptsCall(zuerr_Status* status, Required... required)
{
    if (failed(status)) {
        return false;
    }
    const bool anyNull = (... || (required == nullptr));
    if (anyNull) {
        setCode(status, zuerr::kInvalidParameter);
        return false;
    }
    return true;
}

// Fields shared with plug-in threads outside the session lock are accessed
// atomically (the record layout stays plain C).
inline int32_t loadState(const KRONSessionStruct* session)
{
    return __atomic_load_n(&session->state, __ATOMIC_ACQUIRE);
}
inline void storeState(KRONSessionStruct* session, int32_t state)
{
    __atomic_store_n(&session->state, state, __ATOMIC_RELEASE);
}
inline bool isStopping(const KRONSessionStruct* session) { return loadState(session) == KRONSessionStopping; }
inline int32_t loadPriority(const TRInstanceStruct* instance)
{
    return __atomic_load_n(&instance->priority, __ATOMIC_RELAXED);
}
inline int64_t loadCorrection(const TRInstanceStruct* instance)
{
    return __atomic_load_n(&instance->correctionNanos, __ATOMIC_RELAXED);
}
// enabled is read by the selection on plug-in threads without the session
// lock; it is written under that lock (or before the instance is listed).
inline bool loadEnabled(const TRInstanceStruct* instance)
{
    return __atomic_load_n(&instance->enabled, __ATOMIC_RELAXED);
}
inline void storeEnabled(TRInstanceStruct* instance, bool enabled)
{
    __atomic_store_n(&instance->enabled, enabled, __ATOMIC_RELAXED);
}
// instID is non-empty exactly while the instance is started. Its first byte
// alone is read without the session lock (by the selection on plug-in
// threads), so it is written atomically, after the rest when the identifier
// is set and before it when it is cleared.
inline bool isStarted(const TRInstanceStruct* instance)
{
    return __atomic_load_n(&instance->instID[0], __ATOMIC_ACQUIRE) != '\0';
}
void setInstanceIdLocked(TRInstanceStruct* instance);
void clearInstanceIdLocked(TRInstanceStruct* instance);
inline double loadQuality(const double& field)
{
    double value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}
inline void storeQuality(double& field, double value) { __atomic_store(&field, &value, __ATOMIC_RELAXED); }

// Runs body (through guarded) with the session lock held, unless the session
// is stopping: a stopping session refuses the plug-ins' callbacks with -52009.
template <class Body>
void inRunningSession(const KRONSessionStruct* session, zuerr_Status* status, Body&& body)
{
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        if (isStopping(session)) {
            setCode(status, ZUKRON_ERR_SESSION_STOPPING);
            return;
        }
        body();
    });
}

// The instance address as its identifier: lower-case hexadecimal, no prefix.
// out needs 17 bytes; returns the length written (NUL-terminated).
size_t formatInstanceId(const TRInstanceStruct* instance, char* out);

// An instance that joined the list and was withdrawn again by an undone
// creation: plug-in threads may have been handed its address meanwhile
// (trs_getBestTR), so the record stays allocated until its session is released
// (releaseWithdrawnInstances, from _teardownKRONSessionStruct). Both take the
// list lock themselves.
void keepWithdrawnInstance(const KRONSessionStruct* session, TRInstanceStruct* instance);
void releaseWithdrawnInstances(const KRONSessionStruct* session);

// Instances inside a restart by their host (zukron_beginTRRestart to
// zukron_endTRRestart). The selection judges such an instance as if it were
// started when it was started as the restart began
// (startedBeforeRestartListLocked), and its stop and start re-run no
// selection: the end of the restart runs it once. One left stopped before
// (by a start that failed) stays out of every selection until then, so a
// selection in between (another instance's quality report) cannot pick it
// only for the end to drop it again. The marks are kept under the list lock:
// the ...ListLocked functions expect it held. forgetRestarts drops the marks
// of a session whose records are released.
bool startedBeforeRestartListLocked(const TRInstanceStruct* instance);
void forgetRestarts(const KRONSessionStruct* session);

// First instance of that name in creation order, or null (session lock held,
// or on the host thread that alone changes the list).
TRInstanceStruct* findInstance(const KRONSessionStruct* session, const char* name);

// Selection (kron_selection.cpp).
// Usable: enabled, a priority of -1 or more, no quality below -1 (nor NaN),
// and, while the session runs, started or inside a restart: an instance
// stopped on its own (disabled, stopped by its host, or left stopped by a
// restart that failed) is never selected. Before and during the session's
// start, and after its stop, the instances are judged without that test: they
// are about to be started, or the selection is kept for the next start. The
// list lock is held (trs_getBestTR).
bool isUsableTR(const TRInstanceStruct* instance);
int compareSelectionValue(double candidate, double best);
bool isBetterTR(const TRInstanceStruct* candidate, const TRInstanceStruct* best);
void formatQualityValue(char out[64], double value);
// Re-selects and, on a change, clears the servo history, logs and rebuilds
// the status JSON (written to the status file).
void selectAndUpdateLocked(KRONSessionStruct* session, zuerr_Status* status);

// Measurements (kron_measurement.cpp; their time arithmetic is in
// kron_time_arithmetic.h).
uint32_t countEnabledTRs(const KRONSessionStruct* session);

// Status JSON (kron_status.cpp). offsetText null: the rebuild is also written
// to the status file (unless the build itself failed).
void buildStatusJsonLocked(KRONSessionStruct* session, const char* offsetText, zuerr_Status* status);
// A rebuild follows every measurement of the selected instance, so the parts
// of the text that only change with the instance list or an instance's
// metadata are kept between rebuilds. Whoever changes the list or a metadata
// text calls this (session lock held) before the next rebuild; the selected
// instance is compared at every rebuild.
void statusInstancesChangedLocked(const KRONSessionStruct* session);
// Forgets what was kept for a session whose records are released (takes the
// session lock), so that no later session at the same address finds it.
void forgetStatusText(const KRONSessionStruct* session);
void appendStatusText(KRONSessionStruct* session, const char* piece, zuerr_Status* status);
// Appends a double quote, the escaped piece and a double quote, growing the
// buffer as three separate appends would.
void appendQuotedStatusText(KRONSessionStruct* session, const char* piece, zuerr_Status* status);
// Replaces the status file by a new one (new file + rename, mode 0644).
void writeStatusFile(const char* text);

// The escaped text of s as a JSON string body (no quotes).
std::string escapeJson(const char* s);

// Hands text to the caller through its reallocator: length + 1 bytes, text
// and terminator. On failure -52000, *buffer is left as it was and the answer
// is false.
bool handOverText(const char* text, size_t length, ReallocFn reallocFn, char** buffer, zuerr_Status* status);

// Record loading (kron_library.cpp, which alone sees the platform layer's
// library calls).
// An entry point of a plug-in: its symbol, and whether a library may lack it.
struct EntryPoint {
    const char* symbol;
    bool optional;
};

// Opens a plug-in library into its record's library field and looks entry
// points up in the order asked: once a required one is missing (or the
// library did not open) it and every later required one are null, without a
// lookup; an optional one is looked up whenever the library is open, and its
// absence is no failure.
class PluginLibraryLoader {
public:
    // Nothing is opened for a null path.
    PluginLibraryLoader(zuapal_Library* library, const char* path);
    void* find(const EntryPoint& entry);
    // 0, or -52005 when the library did not open or a required entry point
    // is missing.
    int32_t result() const { return failed_ ? -52005 : 0; }

private:
    const zuapal_Library* library_;
    bool failed_;
};

// dlclose when loaded; clears handle and loaded.
void closePluginLibrary(zuapal_Library* library);

// One entry point of a kind of plug-in and the field of the plug-in's record
// that holds it. Each kind has one table of these, in the order of lookup,
// which both binds the library's symbols (bindEntryPoints) and clears the
// fields at release (clearEntryPoints), so no entry point is added to one and
// forgotten in the other.
template <class Record>
struct EntryBinding {
    EntryPoint entry;
    void (*store)(Record& record, void* symbol);
};

template <class Member>
struct MemberOf;
template <class Record, class Type>
struct MemberOf<Type Record::*> {
    using RecordType = Record;
    using FieldType = Type;
};

// The store of an EntryBinding for the record field Field (a function pointer).
template <auto Field>
void storeEntry(typename MemberOf<decltype(Field)>::RecordType& record, void* symbol)
{
    record.*Field = reinterpret_cast<typename MemberOf<decltype(Field)>::FieldType>(symbol);
}

template <class Record, size_t N>
void bindEntryPoints(PluginLibraryLoader& loader, const EntryBinding<Record> (&table)[N], Record& record)
{
    for (const EntryBinding<Record>& binding : table) {
        binding.store(record, loader.find(binding.entry));
    }
}

template <class Record, size_t N>
void clearEntryPoints(const EntryBinding<Record> (&table)[N], Record& record)
{
    for (const EntryBinding<Record>& binding : table) {
        binding.store(record, nullptr);
    }
}

} // namespace kron
