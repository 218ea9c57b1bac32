#include "zukron/zukron_json.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "settings_internal.h"
#include "zuapal/HeapText.h"
#include "zuerr/exception.h"
#include "zuerr/export.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"

using namespace zukronjson;

namespace {

// The call's own message text: logged at LOG_ERR (when there is one) and freed.
void logMessage(zuapal::HeapText& message)
{
    if (message)
        syslog(LOG_ERR, "%s", message.get());
    message.reset();
}

// Text of the entry named trName in the list, or null.
const char* findEntry(const char* document, const char* list, const char* trName)
{
    const char* object = jsonFindMember(document, list);
    return object != nullptr ? jsonFindMember(object, trName) : nullptr;
}

// The text of trName's entry in the settings file, from "timeReferences"
// (enabled) or else from "disabled"; false, with the message, when the file
// cannot be read or holds no such entry. The file's text is freed before this
// returns: everything later reads the copy.
bool readEntryText(const char* settingsPath, const char* trName, const std::string& name,
                   std::string& entryText, bool& enabled, char** message, zuerr_Status* status)
{
    zuapal::HeapText file;
    zukronjson_readJsonFile(settingsPath, zuapal::slot(file), message, status);
    if (status->code < 0)
        return false;
    const char* document = prepareDocument(file.get(), message, status);
    if (document == nullptr)
        return false;
    enabled = true;
    const char* entry = findEntry(document, "timeReferences", name.c_str());
    if (entry == nullptr) {
        enabled = false;
        entry = findEntry(document, "disabled", name.c_str());
    }
    if (entry == nullptr || trName == nullptr) {
        setMessage(message,
                   "Error time reference '" + name + "' could not be found in the KRON config file.");
        setCode(status, kErrBadEntry);
        return false;
    }
    const char* entryEnd = jsonParseValue(entry, nullptr);
    entryText.assign(entry, entryEnd != nullptr ? size_t(entryEnd - entry) : std::strlen(entry));
    return true;
}

// What a re-read applies to the running instance.
struct EntrySettings {
    bool enabled = true;
    int32_t priority = -1;
    int64_t correction = 0;
    zuapal::HeapText protocolConfig;
};

// The entry's priority, correction and protocol configuration; false, with
// the message, when one of them cannot be read.
bool readEntrySettings(const std::string& entryText, const char* trName, const std::string& name,
                       EntrySettings& settings, char** message, zuerr_Status* status)
{
    const char* unreadable = nullptr;
    if (!readPriority(entryText.c_str(), &settings.priority, trName, message))
        unreadable = "TR priority";
    else if (!readCorrectionNanos(entryText.c_str(), &settings.correction, trName, message))
        unreadable = "TR correction";
    else if (!readProtocolConfig(entryText.c_str(), zuapal::slot(settings.protocolConfig), trName, message))
        unreadable = "protocolConfig";
    if (unreadable == nullptr)
        return true;
    setMessage(message, std::string(unreadable) + " of time reference '" + name + "' could not be read.");
    setCode(status, kErrBadEntry);
    return false;
}

// The new settings into the instance; false when that failed. The new text of
// the configuration is kept, so an equal configuration written differently is
// stored as the file now writes it.
bool storeSettings(KRONSessionStruct* session, TRInstanceStruct* instance, const EntrySettings& settings,
                   zuerr_Status* status)
{
    zukron_setTRSettings(session, instance, settings.protocolConfig.get(), settings.priority,
                         settings.correction, settings.enabled, status);
    if (status->code == zuerr::kMemoryFull) {
        syslog(LOG_ERR, "%s", "Unable to allocate memory for protocol config data");
        return false;
    }
    return status->code >= 0;
}

// The engine's restart of one instance, begun when the guard is made and
// ended when it goes, however the restart went: meanwhile the selection stays
// as it is, and the end runs it once (a restart that failed, or disabled the
// instance, then moves it).
class EngineRestart {
public:
    EngineRestart(KRONSessionStruct* session, TRInstanceStruct* instance, zuerr_Status* status)
        : session_(session), instance_(instance), status_(status)
    {
        zukron_beginTRRestart(session, instance, status);
        begun_ = status->code >= 0;
    }
    ~EngineRestart()
    {
        if (begun_)
            zukron_endTRRestart(session_, instance_, status_);
    }
    EngineRestart(const EngineRestart&) = delete;
    EngineRestart& operator=(const EngineRestart&) = delete;
    bool begun() const { return begun_; }

private:
    KRONSessionStruct* session_;
    TRInstanceStruct* instance_;
    zuerr_Status* status_;
    bool begun_ = false;
};

// The configuration or the enabled state changed: the instance is stopped,
// finalised, given its new settings, initialised and started again.
void restartWith(KRONSessionStruct* session, TRInstanceStruct* instance, const EntrySettings& settings,
                 zuerr_Status* status)
{
    const EngineRestart restart(session, instance, status);
    if (!restart.begun())
        return;
    zukron_stopTR(session, instance, status);
    if (status->code < 0)
        return;
    zukron_finalizeTR(session, instance);
    zukron_clearTRMetadata(session, instance, status);
    if (!storeSettings(session, instance, settings, status))
        return;
    zukron_initializeTR(session, instance, status);
    if (status->code >= 0)
        zukron_startTR(session, instance, status);
}

// Only the priority or the correction changed: both are replaced in the
// running instance, the change is logged and the selection runs again.
void updateInPlace(KRONSessionStruct* session, TRInstanceStruct* instance, const EntrySettings& settings,
                   const std::string& name, zuerr_Status* status)
{
    if (!storeSettings(session, instance, settings, status))
        return;
    char correctionText[24];
    std::snprintf(correctionText, sizeof correctionText, "%lld", static_cast<long long>(settings.correction));
    std::string info = "TR priority for " + name + " updated to " + priorityToText(settings.priority) + ". " +
                       "TR correction for " + name + " updated to " + correctionText + ".";
    syslog(LOG_INFO, "%s", info.c_str());
    zukron_setSelectedTrAndSendUpdate(session, status);
}

void update(const char* settingsPath, KRONSessionStruct* session, const char* trName, zuerr_Status* status)
{
    if (session == nullptr) {
        setCode(status, zuerr::kInvalidParameter);
        return;
    }
    zuapal::HeapText message;
    const std::string name = trName != nullptr ? trName : "(NULL)";
    std::string entryText;
    EntrySettings settings;
    if (!readEntryText(settingsPath, trName, name, entryText, settings.enabled, zuapal::slot(message),
                       status))
        return logMessage(message);

    TRInstanceStruct* instance = zukron_getTR(session, trName, status);
    if (instance == nullptr) {
        setMessage(zuapal::slot(message), "Error dynamic addition of time reference '" + name +
                                              "' not currently supported. Restart KRON.");
        return logMessage(message);
    }
    if (!readEntrySettings(entryText, trName, name, settings, zuapal::slot(message), status))
        return logMessage(message);

    const bool inPlace = sameProtocolConfig(instance->protocolConfig, settings.protocolConfig.get()) &&
                         instance->enabled == settings.enabled;
    // Plug-in threads may change the priority meanwhile (atomically); so read it.
    const int32_t oldPriority = __atomic_load_n(&instance->priority, __ATOMIC_RELAXED);
    const int64_t oldCorrection = __atomic_load_n(&instance->correctionNanos, __ATOMIC_RELAXED);
    if (inPlace && settings.priority == oldPriority && settings.correction == oldCorrection)
        return;
    if (inPlace)
        updateInPlace(session, instance, settings, name, status);
    else
        restartWith(session, instance, settings, status);
}

} // namespace

ZU_EXPORT_C void zukronjson_updateTrFromConfig(const char* settingsPath, KRONSessionStruct* session,
                                               const char* trName, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    try {
        update(settingsPath, session, trName, status);
    } catch (...) {
        statusFromCurrentException(status);
    }
}
