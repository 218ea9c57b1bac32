// The engine session: its engine-wide objects, the life cycle of a session,
// loading the time keeper and the servo, and the release functions of the
// session, servo and instance records.
#include "zukron/zukron_engine.h"

#include <unistd.h>

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "kron_internal.h"
#include "zuerr/export.h"

namespace kron {

std::mutex g_apiLock;
SessionMutex g_sessionLock;
std::mutex g_instanceListLock;
std::condition_variable_any g_measurementSignal;
int g_measurementWaiters = 0;
const char* const kEngineSourceFile = __FILE__;

namespace {

// The time keeper's entry points live in the session record.
const EntryBinding<KRONSessionStruct> kTimeKeeperEntries[] = {
    {{"zukrontk_getName", false}, storeEntry<&KRONSessionStruct::tkGetName>},
    {{"zukrontk_initialize", false}, storeEntry<&KRONSessionStruct::tkInitialize>},
    {{"zukrontk_initializeWithPluginConfig", true},
     storeEntry<&KRONSessionStruct::tkInitializeWithPluginConfig>},
    {{"zukrontk_getTime", false}, storeEntry<&KRONSessionStruct::tkGetTime>},
    {{"zukrontk_snapTime", false}, storeEntry<&KRONSessionStruct::tkSnapTime>},
    {{"zukrontk_getCorrectionPerSecond", false}, storeEntry<&KRONSessionStruct::tkGetCorrectionPerSecond>},
    {{"zukrontk_setCorrectionPerSecond", false}, storeEntry<&KRONSessionStruct::tkSetCorrectionPerSecond>},
    {{"zukrontk_getMaxCorrectionPerSecond", false},
     storeEntry<&KRONSessionStruct::tkGetMaxCorrectionPerSecond>},
    {{"zukrontk_getMinCorrectionPerSecond", false},
     storeEntry<&KRONSessionStruct::tkGetMinCorrectionPerSecond>},
    {{"zukrontk_isSeeded", false}, storeEntry<&KRONSessionStruct::tkIsSeeded>},
    {{"zukrontk_applyMetaData", true}, storeEntry<&KRONSessionStruct::tkApplyMetaData>},
    {{"zukrontk_finalize", false}, storeEntry<&KRONSessionStruct::tkFinalize>},
};

const EntryBinding<ServoPluginStruct> kServoEntries[] = {
    {{"zukronservo_initialize", false}, storeEntry<&ServoPluginStruct::initialize>},
    {{"zukronservo_getTime", false}, storeEntry<&ServoPluginStruct::getTime>},
    {{"zukronservo_adjustTime", false}, storeEntry<&ServoPluginStruct::adjustTime>},
    {{"zukronservo_isSeeded", false}, storeEntry<&ServoPluginStruct::isSeeded>},
    {{"zukronservo_finalize", false}, storeEntry<&ServoPluginStruct::finalize>},
    {{"zukronservo_clearHistory", false}, storeEntry<&ServoPluginStruct::clearHistory>},
    {{"zukronservo_applyMetaData", false}, storeEntry<&ServoPluginStruct::applyMetaData>},
};

constexpr uint32_t kInitialStatusCapacity = 512;

// Releases every record of one of the session's lists (its teardown, then
// free) and the list itself.
template <class Record>
void releaseList(Record**& records, uint32_t& count, void (*teardown)(Record*))
{
    for (uint32_t i = 0; i < count; ++i) {
        teardown(records[i]);
        free(records[i]);
        records[i] = nullptr;
    }
    free(records);
    records = nullptr;
    count = 0;
}

void loadTimeKeeperPlugin(KRONSessionStruct* session, const char* path, zuerr_Status* status)
{
    if (failed(status)) {
        return;
    }
    storeState(session, KRONSessionStopped);
    session->statusJsonCapacity = kInitialStatusCapacity;
    session->statusJsonLength = 0;
    session->statusJson = static_cast<char*>(calloc(kInitialStatusCapacity, 1));
    session->tkLibraryPath = path != nullptr ? strdup(path) : nullptr;
    if (session->statusJson == nullptr || (path != nullptr && session->tkLibraryPath == nullptr)) {
        setCode(status, zuerr::kMemoryFull);
        return;
    }
    session->tkPluginConfig = nullptr;
    PluginLibraryLoader loader(&session->tkLibrary, path);
    bindEntryPoints(loader, kTimeKeeperEntries, *session);
    if (loader.result() != 0) {
        setCode(status, loader.result());
    }
}

void loadServoPlugin(const KRONSessionStruct* session, ServoPluginStruct* servo, const char* path,
                     zuerr_Status* status)
{
    servo->libraryPath = path != nullptr ? strdup(path) : nullptr;
    if (path != nullptr && servo->libraryPath == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        return;
    }
    // The servo steers the time keeper itself, so it gets the time keeper's
    // entry points before its own library is opened.
    servo->tk.getName = session->tkGetName;
    servo->tk.initialize = session->tkInitialize;
    servo->tk.getTime = session->tkGetTime;
    servo->tk.snapTime = session->tkSnapTime;
    servo->tk.getCorrectionPerSecond = session->tkGetCorrectionPerSecond;
    servo->tk.setCorrectionPerSecond = session->tkSetCorrectionPerSecond;
    servo->tk.getMaxCorrectionPerSecond = session->tkGetMaxCorrectionPerSecond;
    servo->tk.getMinCorrectionPerSecond = session->tkGetMinCorrectionPerSecond;
    servo->tk.isSeeded = session->tkIsSeeded;
    servo->tk.finalize = session->tkFinalize;
    servo->tk.initializeWithPluginConfig = session->tkInitializeWithPluginConfig;

    PluginLibraryLoader loader(&servo->library, path);
    bindEntryPoints(loader, kServoEntries, *servo);
    if (loader.result() != 0) {
        setCode(status, loader.result());
    }
}

void initializeTimeKeeper(KRONSessionStruct* session, const char* config, zuerr_Status* status)
{
    const bool haveConfig = config != nullptr && config[0] != '\0';
    if (haveConfig && session->tkInitializeWithPluginConfig != nullptr) {
        session->tkInitializeWithPluginConfig(config, status);
        // Kept whatever the time keeper reported: the host-synchronisation
        // attribute reads it.
        session->tkPluginConfig = strdup(config);
        if (session->tkPluginConfig == nullptr) {
            setCode(status, zuerr::kMemoryFull);
        }
        return;
    }
    if (haveConfig) {
        syslog(LOG_ERR, "%s",
               "Given timekeeper configuration JSON is not applicable for the current timekeeper. "
               "Initializing timekeeper without the configuration.");
    }
    session->tkInitialize(status);
}

} // namespace
} // namespace kron

using namespace kron;

ZU_EXPORT_C KRONSessionStruct* zukron_createSession(const char* servoLibraryPath,
                                                    const char* timeKeeperLibraryPath,
                                                    const char* tkPluginConfigJson, zuerr_Status* status)
{
    if (failed(status)) {
        return nullptr;
    }
    // A status file of an earlier session must never describe this one.
    unlink(kStatusFilePath);

    auto* session = static_cast<KRONSessionStruct*>(calloc(1, sizeof(KRONSessionStruct)));
    auto* servo = static_cast<ServoPluginStruct*>(calloc(1, sizeof(ServoPluginStruct)));
    if (session == nullptr || servo == nullptr) {
        free(session);
        free(servo);
        setCode(status, zuerr::kMemoryFull);
        return nullptr;
    }
    loadTimeKeeperPlugin(session, timeKeeperLibraryPath, status);
    if (!failed(status)) {
        loadServoPlugin(session, servo, servoLibraryPath, status);
    }
    session->servo = servo;

    // A warning on entry (or from loading) leaves both plug-ins uninitialised.
    if (status->code == 0) {
        initializeTimeKeeper(session, tkPluginConfigJson, status);
    }
    if (status->code == 0) {
        servo->initialize(servo, status);
    }
    if (failed(status)) {
        _teardownServoPluginStruct(servo);
        free(servo);
        session->servo = nullptr;
        _teardownKRONSessionStruct(session);
        free(session);
        return nullptr;
    }
    return session;
}

ZU_EXPORT_C void zukron_configProtocolGateway(KRONSessionStruct* session, bool enable, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return;
    }
    __atomic_store_n(&session->protocolGatewayEnabled, enable, __ATOMIC_RELAXED);
}

ZU_EXPORT_C void zukron_start(KRONSessionStruct* session, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return;
    }
    storeState(session, KRONSessionStarting);
    // The count is read again after each start: only this thread changes it.
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        zukron_startTR(session, session->trInstances[i], status);
    }
    storeState(session, KRONSessionRunning);
}

ZU_EXPORT_C void zukron_stop(KRONSessionStruct* session, zuerr_Status* status)
{
    if (session == nullptr || failed(status)) {
        return;
    }
    storeState(session, KRONSessionStopping);
    // A callback that tested the state before the store above may still be
    // inside the servo; passing through the session lock once waits for it,
    // and every later callback sees the stopping state.
    guarded(status, [] { std::lock_guard<SessionMutex> drain(g_sessionLock); });
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        zukron_stopTR(session, session->trInstances[i], status);
    }
    unlink(kStatusFilePath);
    storeState(session, KRONSessionStopped);
}

ZU_EXPORT_C void zukron_finalizeSession(KRONSessionStruct* session)
{
    if (session == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        zukron_finalizeTR(session, session->trInstances[i]);
    }
    // The servo and the time keeper are finalised again when their records
    // are released (zukron_deleteSession): see _teardownKRONSessionStruct.
    if (session->servo != nullptr && session->servo->finalize != nullptr) {
        session->servo->finalize(session->servo);
    }
    if (session->tkFinalize != nullptr) {
        session->tkFinalize();
    }
}

ZU_EXPORT_C void zukron_deleteSession(KRONSessionStruct* session)
{
    if (session == nullptr) {
        return;
    }
    _teardownKRONSessionStruct(session);
    free(session);
}

ZU_EXPORT_C void _teardownKRONSessionStruct(KRONSessionStruct* session)
{
    if (session == nullptr) {
        return;
    }
    forgetStatusText(session);
    forgetRestarts(session);
    // On purpose even after zukron_finalizeSession, so a normal shutdown
    // finalises the time keeper (and the servo, below) twice: the release
    // alone is what a failed creation, or a caller that never finalised,
    // runs, and a plug-in must still let go of its clock there. Plug-ins
    // accept a second finalise, and one without a successful initialise.
    if (session->tkFinalize != nullptr) {
        session->tkFinalize();
    }
    free(session->tkPluginConfig);
    session->tkPluginConfig = nullptr;
    free(session->statusJson);
    session->statusJson = nullptr;
    session->statusJsonLength = 0;
    session->statusJsonCapacity = 0;
    free(session->tkLibraryPath);
    session->tkLibraryPath = nullptr;
    clearEntryPoints(kTimeKeeperEntries, *session);
    if (session->servo != nullptr) {
        _teardownServoPluginStruct(session->servo);
        free(session->servo);
        session->servo = nullptr;
    }
    releaseList(session->trPlugins, session->trPluginCount, _teardownTRPluginStruct);
    releaseList(session->trInstances, session->trInstanceCount, _teardownTRInstanceStruct);
    session->selectedTr = nullptr;
    releaseWithdrawnInstances(session);
    closePluginLibrary(&session->tkLibrary);
}

ZU_EXPORT_C void _teardownServoPluginStruct(ServoPluginStruct* servo)
{
    if (servo == nullptr) {
        return;
    }
    // Also after zukron_finalizeSession, on purpose: see _teardownKRONSessionStruct.
    if (servo->finalize != nullptr) {
        servo->finalize(servo);
    }
    free(servo->libraryPath);
    servo->libraryPath = nullptr;
    servo->pluginData = nullptr;
    clearEntryPoints(kServoEntries, *servo);
    memset(&servo->tk, 0, sizeof(servo->tk));
    closePluginLibrary(&servo->library);
}

ZU_EXPORT_C void _teardownTRInstanceStruct(TRInstanceStruct* instance)
{
    if (instance == nullptr) {
        return;
    }
    instance->pluginData = nullptr;
    free(instance->protocolConfig);
    instance->protocolConfig = nullptr;
    free(instance->defaultsPath);
    instance->defaultsPath = nullptr;
    free(instance->metadata);
    instance->metadata = nullptr;
}
