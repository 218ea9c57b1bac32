/*
 * Provides the engine's C functions as recorders: an accepted call is appended to a shared list as
 * text, and where a failure can be scripted, its code comes from a shared script. Sessions and
 * instances are real heap structs holding just enough state for the calling code to read back.
 * Most functions return at once when the status already holds a negative code, so calls skipped
 * after a failure leave no entry, while the ending and clean-up calls do not look at a status.
 * Script and list last for the whole process, so a test calls reset(), edits the script, runs its
 * code and then reads the calls.
 */
#include "stub_engine.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "zuerr/status.h"
#include "zukron/zukron_engine.h"

namespace stubengine {

// Returned by reference to a function-local static, so a test's edits are what the engine
// functions below read on their next call.
Script& script()
{
    static Script s;
    return s;
}

std::vector<std::string>& calls()
{
    static std::vector<std::string> c;
    return c;
}

// Assigning a fresh Script restores its default values. Sessions are not touched; they still have
// to go through zukron_deleteSession.
void reset()
{
    script() = Script();
    calls().clear();
}

std::vector<std::string> callsStartingWith(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
        // Searching backwards from position 0 can match only at the start. The prefix "stopTR(a"
        // finds "stopTR(a,1)" but also "stopTR(ab,1)"; end the name with its comma to get one
        // instance. An empty prefix returns the whole list.
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    }
    return out;
}

} // namespace stubengine

namespace {

using stubengine::calls;
using stubengine::script;

// Building a std::string from a null pointer is undefined, hence the substitute. In the record, a
// null argument and the text "null" look the same.
std::string show(const char* text) { return text != nullptr ? text : "null"; }

// Only negative codes stop later calls; a positive one lets them run and be recorded.
bool failed(const zuerr_Status* status) { return status->code < 0; }

// Defaults path of each loaded library, by path.
std::map<std::string, std::string>& loadedDefaults()
{
    static std::map<std::string, std::string> m;
    return m;
}

} // namespace

extern "C" {

KRONSessionStruct* zukron_createSession(const char* servoLibraryPath, const char* timeKeeperLibraryPath,
                                        const char* tkPluginConfigJson, zuerr_Status* status)
{
    if (failed(status))
        return nullptr;
    calls().push_back("createSession(" + show(servoLibraryPath) + "," + show(timeKeeperLibraryPath) + "," +
                      show(tkPluginConfigJson) + ")");
    loadedDefaults().clear();
    setCode(status, script().createSessionCode);
    // A scripted failure has two forms: an error with no session, or an error together with a
    // session that the caller must still delete. With a code that is not negative,
    // createSessionReturnsNull has no effect.
    if (failed(status) && script().createSessionReturnsNull)
        return nullptr;
    // Zeroed memory gives a null instance array and a count of 0, which the realloc in
    // zukron_createTR and the loops over instances depend on.
    auto* session = static_cast<KRONSessionStruct*>(std::calloc(1, sizeof(KRONSessionStruct)));
    session->state = KRONSessionStopped;
    return session;
}

void zukron_configProtocolGateway(KRONSessionStruct* session, bool enable, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back(std::string("configProtocolGateway(") + (enable ? "1" : "0") + ")");
    session->protocolGatewayEnabled = enable;
}

void zukron_loadTRPlugin(KRONSessionStruct*, const char* libraryPath, const char* defaultsPath,
                         zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("loadTRPlugin(" + show(libraryPath) + "," + show(defaultsPath) + ")");
    // Checked after the call is recorded, so a load that fails still appears in the list.
    if (script().failLoadLibrary == show(libraryPath)) {
        setCode(status, script().loadCode);
        return;
    }
    loadedDefaults().emplace(libraryPath, show(defaultsPath));
}

// An unknown name gives null and leaves the status unchanged, so the caller must test the pointer.
// With duplicate names, the one created first is found.
TRInstanceStruct* zukron_getTR(KRONSessionStruct* session, const char* name, zuerr_Status* status)
{
    if (failed(status) || session == nullptr || name == nullptr)
        return nullptr;
    calls().push_back("getTR(" + show(name) + ")");
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        if (std::strcmp(session->trInstances[i]->name, name) == 0)
            return session->trInstances[i];
    }
    return nullptr;
}

void zukron_createTR(KRONSessionStruct* session, const char* typeName, const char* instanceName,
                     int32_t priority, bool enabled, int64_t correctionNanos, const char* protocolConfigJson,
                     zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("createTR(" + show(typeName) + "," + show(instanceName) + "," +
                      std::to_string(priority) + "," + (enabled ? "1" : "0") + "," +
                      std::to_string(correctionNanos) + "," + show(protocolConfigJson) + ")");
    // As the engine: a name that does not fit the record is refused, not cut.
    if (instanceName == nullptr || std::strlen(instanceName) > ZUKRON_MAX_INSTANCE_NAME) {
        setCode(status, -52005);
        return;
    }
    if (script().failCreateName == instanceName) {
        setCode(status, script().createCode);
        return;
    }
    auto* instance = static_cast<TRInstanceStruct*>(std::calloc(1, sizeof(TRInstanceStruct)));
    // strcpy has no bound of its own, so the null and length check above must stay ahead of it.
    std::strcpy(instance->name, instanceName);
    instance->priority = priority;
    instance->enabled = enabled;
    instance->correctionNanos = correctionNanos;
    instance->session = session;
    if (protocolConfigJson != nullptr)
        instance->protocolConfig = strdup(protocolConfigJson);
    // A second copy, not a shared pointer: metadata and protocolConfig are freed separately, and
    // clearing the first must leave the second usable.
    if (!enabled && protocolConfigJson != nullptr)
        instance->metadata = strdup(protocolConfigJson);
    // The array may move as it grows, but it holds pointers, so instances handed out earlier by
    // zukron_getTR stay valid.
    session->trInstances = static_cast<TRInstanceStruct**>(
        std::realloc(session->trInstances, sizeof(TRInstanceStruct*) * (session->trInstanceCount + 1)));
    session->trInstances[session->trInstanceCount++] = instance;
}

void zukron_initializeTR(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("initializeTR(" + std::string(instance->name) + "," + (instance->enabled ? "1" : "0") +
                      ")");
    setCode(status, script().initializeCode);
    if (!instance->enabled && instance->protocolConfig != nullptr)
        instance->metadata = strdup(instance->protocolConfig);
}

void zukron_startTR(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("startTR(" + std::string(instance->name) + "," + (instance->enabled ? "1" : "0") + ")");
    setCode(status, script().startCode);
}

void zukron_stopTR(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (failed(status))
        return;
    // The flag is the instance's value at this moment, which makes order visible: "stopTR(a,1)"
    // shows a stop before new settings disabled the instance, "stopTR(a,0)" one after.
    calls().push_back("stopTR(" + std::string(instance->name) + "," + (instance->enabled ? "1" : "0") + ")");
    setCode(status, script().stopCode);
}

void zukron_beginTRRestart(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("beginTRRestart(" + std::string(instance->name) + ")");
}

// Ends the restart also after a failed one, as the engine does.
void zukron_endTRRestart(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status*)
{
    calls().push_back("endTRRestart(" + std::string(instance->name) + ")");
}

void zukron_finalizeTR(KRONSessionStruct*, TRInstanceStruct* instance)
{
    calls().push_back("finalizeTR(" + std::string(instance->name) + "," + (instance->enabled ? "1" : "0") +
                      ")");
}

void zukron_clearTRMetadata(KRONSessionStruct*, TRInstanceStruct* instance, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("clearTRMetadata(" + std::string(instance->name) + ")");
    std::free(instance->metadata);
    // Reset to null so that a second clear, or the free in zukron_deleteSession, does nothing.
    instance->metadata = nullptr;
}

void zukron_setTRSettings(KRONSessionStruct*, TRInstanceStruct* instance, const char* protocolConfigJson,
                          int32_t priority, int64_t correctionNanos, bool enabled, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("setTRSettings(" + std::string(instance->name) + "," + show(protocolConfigJson) + "," +
                      std::to_string(priority) + "," + std::to_string(correctionNanos) + "," +
                      (enabled ? "1" : "0") + ")");
    // The old configuration goes before the scripted code is looked at. After a scripted failure
    // protocolConfig is therefore null, while priority, correction and enabled keep their old
    // values. The argument must not be the instance's own protocolConfig, since it is copied after
    // this free.
    std::free(instance->protocolConfig);
    instance->protocolConfig = nullptr;
    if (script().settingsCode != 0) {
        setCode(status, script().settingsCode);
        return;
    }
    if (protocolConfigJson != nullptr)
        instance->protocolConfig = strdup(protocolConfigJson);
    instance->priority = priority;
    instance->correctionNanos = correctionNanos;
    instance->enabled = enabled;
}

// Records the request and sets the scripted code; no reference is chosen and no selection is
// stored.
void zukron_setSelectedTrAndSendUpdate(KRONSessionStruct*, zuerr_Status* status)
{
    if (failed(status))
        return;
    calls().push_back("select");
    setCode(status, script().selectCode);
}

// Releases nothing, so the session and its instances remain readable until zukron_deleteSession.
void zukron_finalizeSession(KRONSessionStruct*) { calls().push_back("finalizeSession"); }

// The session owns its instances, so pointers from zukron_getTR end here too. Strings stored in an
// instance must come from malloc or strdup, because they are released with free; fields never set
// are still null and cost nothing.
void zukron_deleteSession(KRONSessionStruct* session)
{
    if (session == nullptr)
        return;
    calls().push_back("deleteSession");
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        TRInstanceStruct* instance = session->trInstances[i];
        std::free(instance->protocolConfig);
        std::free(instance->metadata);
        std::free(instance->defaultsPath);
        std::free(instance);
    }
    std::free(session->trInstances);
    std::free(session);
}

} // extern "C"
