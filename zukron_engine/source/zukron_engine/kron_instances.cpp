// Time-reference plug-ins and their instances: loading (and the release of a
// plug-in's record), creation, the per-instance life cycle, the settings
// reader's locked changes, and the list of instance names for plug-ins.
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kron_internal.h"
#include "zuerr/details.h"
#include "zuerr/export.h"
#include "zuerr/json_writer.h"
#include "zuerr/status_log.h"

namespace kron {

namespace {

// The entry points a time-reference plug-in's record keeps. zukrontr_initialize
// is bound twice: initializeV1 calls it in the version-1 form.
const EntryBinding<TRPluginStruct> kTimeReferenceEntries[] = {
    {{"zukrontr_getAPIVersion", false}, storeEntry<&TRPluginStruct::getAPIVersion>},
    {{"zukrontr_initialize", false}, storeEntry<&TRPluginStruct::initialize>},
    {{"zukrontr_start", false}, storeEntry<&TRPluginStruct::start>},
    {{"zukrontr_stop", false}, storeEntry<&TRPluginStruct::stop>},
    {{"zukrontr_finalize", false}, storeEntry<&TRPluginStruct::finalize>},
    {{"zukrontr_initialize", false}, storeEntry<&TRPluginStruct::initializeV1>},
};
// Looked up after those and called once while loading, for the type name; the
// record does not keep it.
const EntryPoint kTimeReferenceGetName = {"zukrontr_getName", false};

void releasePlugin(TRPluginStruct* plugin)
{
    _teardownTRPluginStruct(plugin);
    free(plugin);
}

void releaseInstance(TRInstanceStruct* instance)
{
    _teardownTRInstanceStruct(instance);
    free(instance);
}

// The instance takes metadata (heap text or null) over; plug-in threads read
// the field under the session lock.
void replaceMetadata(TRInstanceStruct* instance, char* metadata, zuerr_Status* status)
{
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        free(instance->metadata);
        instance->metadata = metadata;
        statusInstancesChangedLocked(instance->session);
    });
}

// Every new instance record starts as a copy of this one.
const TRInstanceStruct kInstanceTemplate = {};

// The loaded plug-in whose type name is typeName, or null.
TRPluginStruct* findPluginOfType(const KRONSessionStruct* session, const char* typeName)
{
    for (uint32_t i = 0; typeName != nullptr && i < session->trPluginCount; ++i) {
        if (strcmp(session->trPlugins[i]->typeName, typeName) == 0) {
            return session->trPlugins[i];
        }
    }
    return nullptr;
}

// A new instance record filled from the arguments, not yet in the session's
// list; null (with -52000) when there is no memory for it. A text that could
// not be copied leaves -52000 in the status and its field null.
TRInstanceStruct* newInstance(KRONSessionStruct* session, TRPluginStruct* plugin, const char* instanceName,
                              int32_t priority, bool enabled, int64_t correctionNanos,
                              const char* protocolConfigJson, zuerr_Status* status)
{
    auto* instance = static_cast<TRInstanceStruct*>(malloc(sizeof(TRInstanceStruct)));
    if (instance == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        return nullptr;
    }
    *instance = kInstanceTemplate;
    instance->plugin = plugin;
    memcpy(instance->name, instanceName, strlen(instanceName) + 1);
    instance->instanceAccuracy = -1.0;
    instance->sourceAccuracy = -1.0;
    instance->sourceStability = -1.0;
    __atomic_exchange_n(&instance->priority, priority, __ATOMIC_RELAXED);
    instance->enabled = enabled;
    __atomic_exchange_n(&instance->correctionNanos, correctionNanos, __ATOMIC_RELAXED);
    instance->session = session;
    if (protocolConfigJson != nullptr) {
        instance->protocolConfig = strdup(protocolConfigJson);
        if (instance->protocolConfig == nullptr) {
            setCode(status, zuerr::kMemoryFull);
        }
    }
    instance->lastTrTimeNanos = 0;
    instance->lastTkTimeNanos = 0;
    instance->reported = false;
    instance->metadata = nullptr;
    if (plugin->defaultsPath != nullptr) {
        instance->defaultsPath = strdup(plugin->defaultsPath);
        if (instance->defaultsPath == nullptr) {
            setCode(status, zuerr::kMemoryFull);
        }
    }
    return instance;
}

// Appends the instance to the session's list, unless the status already holds
// an error, and re-runs the selection. When either fails the instance is taken
// out of the list again, so that the session never refers to a record its
// creator releases. True when the instance was listed at some moment: plug-in
// threads may have been handed its address meanwhile.
bool joinSession(KRONSessionStruct* session, TRInstanceStruct* instance, zuerr_Status* status)
{
    bool listed = false;
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        bool joined = false;
        if (!failed(status)) {
            std::lock_guard<std::mutex> list(g_instanceListLock);
            auto* grown = static_cast<TRInstanceStruct**>(
                realloc(session->trInstances, sizeof(TRInstanceStruct*) * (session->trInstanceCount + 1)));
            if (grown == nullptr) {
                setCode(status, zuerr::kMemoryFull);
            } else {
                session->trInstances = grown;
                session->trInstances[session->trInstanceCount++] = instance;
                statusInstancesChangedLocked(session);
                joined = true;
                listed = true;
            }
        }
        selectAndUpdateLocked(session, status);
        if (failed(status) && joined) {
            // It was appended last.
            std::lock_guard<std::mutex> list(g_instanceListLock);
            --session->trInstanceCount;
            session->trInstances[session->trInstanceCount] = nullptr;
            statusInstancesChangedLocked(session);
            if (session->selectedTr == instance) {
                session->selectedTr = nullptr;
            }
        }
    });
    return listed;
}

} // namespace

size_t formatInstanceId(const TRInstanceStruct* instance, char* out)
{
    auto value = reinterpret_cast<uintptr_t>(instance);
    auto result = std::to_chars(out, out + 16, value, 16);
    *result.ptr = '\0';
    return static_cast<size_t>(result.ptr - out);
}

namespace {

// Records withdrawn from the list by an undone creation, per session.
std::vector<std::pair<const KRONSessionStruct*, TRInstanceStruct*>> g_withdrawn;

} // namespace

void keepWithdrawnInstance(const KRONSessionStruct* session, TRInstanceStruct* instance)
{
    try {
        std::lock_guard<std::mutex> list(g_instanceListLock);
        g_withdrawn.emplace_back(session, instance);
    } catch (...) {
        // Left allocated for good rather than freed under a plug-in's feet.
    }
}

void releaseWithdrawnInstances(const KRONSessionStruct* session)
{
    std::vector<TRInstanceStruct*> released;
    {
        std::lock_guard<std::mutex> list(g_instanceListLock);
        for (auto entry = g_withdrawn.begin(); entry != g_withdrawn.end();) {
            if (entry->first != session) {
                ++entry;
                continue;
            }
            released.push_back(entry->second);
            entry = g_withdrawn.erase(entry);
        }
    }
    for (TRInstanceStruct* instance : released) {
        releaseInstance(instance);
    }
}

namespace {

// An instance inside a restart by its host, and whether it was started when
// the restart began.
struct RestartMark {
    const TRInstanceStruct* instance;
    bool wasStarted;
};

// The marks (list lock). A host restarts one instance at a time, so the list
// stays short.
std::vector<RestartMark> g_restarting;

std::vector<RestartMark>::iterator findRestartLocked(const TRInstanceStruct* instance)
{
    return std::find_if(g_restarting.begin(), g_restarting.end(),
                        [instance](const RestartMark& mark) { return mark.instance == instance; });
}

bool isRestartingListLocked(const TRInstanceStruct* instance)
{
    return findRestartLocked(instance) != g_restarting.end();
}

bool isRestarting(const TRInstanceStruct* instance)
{
    std::lock_guard<std::mutex> list(g_instanceListLock);
    return isRestartingListLocked(instance);
}

} // namespace

bool startedBeforeRestartListLocked(const TRInstanceStruct* instance)
{
    const auto mark = findRestartLocked(instance);
    return mark != g_restarting.end() && mark->wasStarted;
}

void forgetRestarts(const KRONSessionStruct* session)
{
    std::lock_guard<std::mutex> list(g_instanceListLock);
    g_restarting.erase(
        std::remove_if(g_restarting.begin(), g_restarting.end(),
                       [session](const RestartMark& mark) { return mark.instance->session == session; }),
        g_restarting.end());
}

void setInstanceIdLocked(TRInstanceStruct* instance)
{
    // Like snprintf into the 16-byte field: at most 15 digits and a NUL
    // (user-space addresses have 12).
    char id[17];
    const size_t length = formatInstanceId(instance, id);
    const size_t kept = length < sizeof(instance->instID) ? length : sizeof(instance->instID) - 1;
    memcpy(instance->instID + 1, id + 1, kept - 1);
    instance->instID[kept] = '\0';
    __atomic_store_n(&instance->instID[0], id[0], __ATOMIC_RELEASE);
}

void clearInstanceIdLocked(TRInstanceStruct* instance)
{
    __atomic_store_n(&instance->instID[0], '\0', __ATOMIC_RELEASE);
    memset(instance->instID + 1, 0, sizeof(instance->instID) - 1);
}

TRInstanceStruct* findInstance(const KRONSessionStruct* session, const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        if (strcmp(session->trInstances[i]->name, name) == 0) {
            return session->trInstances[i];
        }
    }
    return nullptr;
}

} // namespace kron

using namespace kron;

ZU_EXPORT_C void zukron_loadTRPlugin(KRONSessionStruct* session, const char* libraryPath,
                                     const char* defaultsPath, zuerr_Status* status)
{
    if (!acceptsCall(status, session, libraryPath)) {
        return;
    }
    if (loadState(session) != KRONSessionStopped) {
        setCode(status, ZUKRON_ERR_SESSION_NOT_STOPPED);
        return;
    }
    for (uint32_t i = 0; i < session->trPluginCount; ++i) {
        if (strcmp(session->trPlugins[i]->libraryPath, libraryPath) == 0) {
            return;
        }
    }
    auto* plugin = static_cast<TRPluginStruct*>(calloc(1, sizeof(TRPluginStruct)));
    if (plugin == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        return;
    }
    plugin->libraryPath = strdup(libraryPath);
    if (plugin->libraryPath == nullptr) {
        free(plugin);
        setCode(status, zuerr::kMemoryFull);
        return;
    }
    PluginLibraryLoader loader(&plugin->library, libraryPath);
    bindEntryPoints(loader, kTimeReferenceEntries, *plugin);
    auto getName = reinterpret_cast<zukrontr_GetNameFn>(loader.find(kTimeReferenceGetName));
    if (loader.result() != 0) {
        setCode(status, loader.result());
        releasePlugin(plugin);
        return;
    }
    getName(plugin->typeName);
    // The type name is used as a C string everywhere: never trust the
    // plug-in to have terminated it.
    plugin->typeName[sizeof(plugin->typeName) - 1] = '\0';
    if (defaultsPath != nullptr) {
        plugin->defaultsPath = strdup(defaultsPath);
        if (plugin->defaultsPath == nullptr) {
            setCode(status, zuerr::kMemoryFull);
        }
    }
    if (failed(status)) {
        releasePlugin(plugin);
        return;
    }
    auto* grown = static_cast<TRPluginStruct**>(
        realloc(session->trPlugins, sizeof(TRPluginStruct*) * (session->trPluginCount + 1)));
    if (grown == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        releasePlugin(plugin);
        return;
    }
    session->trPlugins = grown;
    session->trPlugins[session->trPluginCount++] = plugin;
}

ZU_EXPORT_C void _teardownTRPluginStruct(TRPluginStruct* plugin)
{
    if (plugin == nullptr) {
        return;
    }
    free(plugin->libraryPath);
    plugin->libraryPath = nullptr;
    free(plugin->defaultsPath);
    plugin->defaultsPath = nullptr;
    clearEntryPoints(kTimeReferenceEntries, *plugin);
    closePluginLibrary(&plugin->library);
}

ZU_EXPORT_C void zukron_createTR(KRONSessionStruct* session, const char* typeName, const char* instanceName,
                                 int32_t priority, bool enabled, int64_t correctionNanos,
                                 const char* protocolConfigJson, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return;
    }
    if (loadState(session) != KRONSessionStopped) {
        setCode(status, ZUKRON_ERR_SESSION_NOT_STOPPED);
        return;
    }
    // The name must fit its fixed field whole: a cut name could collide with
    // another instance's.
    if (instanceName == nullptr || strlen(instanceName) > ZUKRON_MAX_INSTANCE_NAME) {
        setCode(status, zuerr::kInvalidParameter);
        return;
    }
    if (findInstance(session, instanceName) != nullptr) {
        setCode(status, ZUKRON_ERR_NOT_FOUND);
        return;
    }
    TRPluginStruct* plugin = findPluginOfType(session, typeName);
    if (plugin == nullptr) {
        setCode(status, ZUKRON_ERR_UNKNOWN_TYPE);
        return;
    }
    TRInstanceStruct* instance = newInstance(session, plugin, instanceName, priority, enabled,
                                             correctionNanos, protocolConfigJson, status);
    if (instance == nullptr) {
        return;
    }

    zukron_initializeTR(session, instance, status);
    const bool initialised = !failed(status);
    const bool listed = joinSession(session, instance, status);
    if (!failed(status)) {
        return;
    }
    if (initialised) {
        zukron_finalizeTR(session, instance);
    }
    if (listed) {
        keepWithdrawnInstance(session, instance);
        return;
    }
    releaseInstance(instance);
}

ZU_EXPORT_C TRInstanceStruct* zukron_getTR(KRONSessionStruct* session, const char* name, zuerr_Status* status)
{
    if (failed(status) || session == nullptr) {
        return nullptr;
    }
    TRInstanceStruct* found = nullptr;
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        found = findInstance(session, name);
    });
    return found;
}

ZU_EXPORT_C void zukron_initializeTR(KRONSessionStruct* session, TRInstanceStruct* instance,
                                     zuerr_Status* status)
{
    (void)session;
    if (!acceptsCall(status, instance)) {
        return;
    }
    if (instance->enabled) {
        TRPluginStruct* plugin = instance->plugin;
        if (plugin->getAPIVersion() == 1) {
            plugin->initializeV1(instance, status);
        } else {
            plugin->initialize(instance, instance->protocolConfig, status);
        }
        if (failed(status)) {
            zuerr::logFailedStatus(LOG_ERR, *status,
                                   "Failed to initialize Time Reference %s, got status: ", instance->name);
        }
        return;
    }
    if (instance->protocolConfig == nullptr) {
        return;
    }
    // A disabled instance shows its configuration as its protocol data.
    char* copy = strndup(instance->protocolConfig, strlen(instance->protocolConfig));
    if (copy == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        return;
    }
    replaceMetadata(instance, copy, status);
}

ZU_EXPORT_C void zukron_startTR(KRONSessionStruct* session, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (!acceptsCall(status, session, instance)) {
        return;
    }
    if (!instance->enabled) {
        // A host restarts an instance into the disabled state through here:
        // it must not stay selected (inside a restart, its end re-selects).
        guarded(status, [&] {
            std::lock_guard<SessionMutex> lock(g_sessionLock);
            if (!isStopping(session) && !isRestarting(instance)) {
                selectAndUpdateLocked(session, status);
            }
        });
        return;
    }
    instance->plugin->start(instance, status);
    if (failed(status)) {
        zuerr::logFailedStatus(LOG_ERR, *status,
                               "Failed to start Time Reference %s, got status: ", instance->name);
        return;
    }
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        setInstanceIdLocked(instance);
        syslog(LOG_INFO, "Time Reference %s was started.", instance->name);
        if (!isRestarting(instance)) {
            selectAndUpdateLocked(session, status);
        }
    });
}

ZU_EXPORT_C void zukron_stopTR(KRONSessionStruct* session, TRInstanceStruct* instance, zuerr_Status* status)
{
    (void)session;
    if (!acceptsCall(status, instance)) {
        return;
    }
    if (!instance->enabled) {
        return;
    }
    instance->plugin->stop(instance);
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        clearInstanceIdLocked(instance);
        // The selected instance stopped on its own: its measurements no longer
        // come, so the best remaining one takes over at once. zukron_stop keeps
        // the selection for the next start (and refuses any re-selection), and
        // so does a restart until it ends.
        KRONSessionStruct* owner = instance->session;
        if (!isStopping(owner) && owner->selectedTr == instance && !isRestarting(instance)) {
            selectAndUpdateLocked(owner, status);
        }
    });
}

ZU_EXPORT_C void zukron_beginTRRestart(KRONSessionStruct* session, TRInstanceStruct* instance,
                                       zuerr_Status* status)
{
    if (!acceptsCall(status, session, instance)) {
        return;
    }
    guarded(status, [&] {
        std::lock_guard<std::mutex> list(g_instanceListLock);
        if (!isRestartingListLocked(instance)) {
            g_restarting.push_back(RestartMark{instance, isStarted(instance)});
        }
    });
}

ZU_EXPORT_C void zukron_endTRRestart(KRONSessionStruct* session, TRInstanceStruct* instance,
                                     zuerr_Status* status)
{
    if (session == nullptr || instance == nullptr || status == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> list(g_instanceListLock);
        const auto mark = findRestartLocked(instance);
        if (mark != g_restarting.end()) {
            g_restarting.erase(mark);
        }
    }
    // A restart that failed left the instance stopped (or not initialised):
    // the selection moves all the same, and the restart's error is the one
    // the caller gets.
    zuerr::ScopedStatus own;
    zuerr_Status* selection = failed(status) ? own.get() : status;
    guarded(selection, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        if (!isStopping(session)) {
            selectAndUpdateLocked(session, selection);
        }
    });
}

ZU_EXPORT_C void zukron_finalizeTR(KRONSessionStruct* session, TRInstanceStruct* instance)
{
    (void)session;
    if (instance != nullptr && instance->enabled) {
        instance->plugin->finalize(instance);
    }
}

ZU_EXPORT_C void zukron_clearTRMetadata(KRONSessionStruct* session, TRInstanceStruct* instance,
                                        zuerr_Status* status)
{
    (void)session;
    if (!acceptsCall(status, instance)) {
        return;
    }
    replaceMetadata(instance, nullptr, status);
}

ZU_EXPORT_C void zukron_setTRSettings(KRONSessionStruct* session, TRInstanceStruct* instance,
                                      const char* protocolConfigJson, int32_t priority,
                                      int64_t correctionNanos, bool enabled, zuerr_Status* status)
{
    (void)session;
    if (!acceptsCall(status, instance)) {
        return;
    }
    char* copy = nullptr;
    if (protocolConfigJson != nullptr) {
        copy = strdup(protocolConfigJson);
    }
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        free(instance->protocolConfig);
        instance->protocolConfig = copy;
        if (protocolConfigJson != nullptr && copy == nullptr) {
            setCode(status, zuerr::kMemoryFull);
            return;
        }
        __atomic_exchange_n(&instance->priority, priority, __ATOMIC_RELAXED);
        __atomic_exchange_n(&instance->correctionNanos, correctionNanos, __ATOMIC_RELAXED);
        storeEnabled(instance, enabled);
    });
}

ZU_EXPORT_C void zukron_getTRInstanceIds(KRONSessionStruct* session, char* dst, size_t dstSize,
                                         zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return;
    }
    guarded(status, [&] {
        // Not the session lock: plug-ins may ask from inside the servo's and
        // time keeper's entry points, which run under it. Names never change.
        std::lock_guard<std::mutex> list(g_instanceListLock);
        char* cursor = dst != nullptr ? jsonFillBuffer(dst, dstSize, "[]") : nullptr;
        if (cursor == nullptr) {
            zuerr::Details::code(status, zuerr::kBufferTooSmall)
                .location(engineLocation(kLineInstanceIdsNoRoom))
                .object("zukron_engine_debug")
                .leave();
            return;
        }
        for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
            char* next = jsonAddString(cursor, nullptr, session->trInstances[i]->name);
            if (next == nullptr) {
                zuerr::Details::code(status, zuerr::kBufferTooSmall)
                    .location(engineLocation(kLineInstanceIdsCut))
                    .object("zukron_engine_debug")
                    .leave();
                return;
            }
            cursor = next;
        }
    });
}
