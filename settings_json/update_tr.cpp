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

void update(const char* settingsPath, KRONSessionStruct* session, const char* trName, zuerr_Status* status)
{
    if (session == nullptr) {
        setCode(status, zuerr::kInvalidParameter);
        return;
    }
    zuapal::HeapText message;
    std::string name = trName != nullptr ? trName : "(NULL)";

    zuapal::HeapText file;
    zukronjson_readJsonFile(settingsPath, zuapal::slot(file), zuapal::slot(message), status);
    if (status->code < 0)
        return logMessage(message);
    const char* document = prepareDocument(file.get(), zuapal::slot(message), status);
    if (document == nullptr)
        return logMessage(message);

    bool enabled = true;
    const char* entry = findEntry(document, "timeReferences", name.c_str());
    if (entry == nullptr) {
        enabled = false;
        entry = findEntry(document, "disabled", name.c_str());
    }
    if (entry == nullptr || trName == nullptr) {
        setMessage(zuapal::slot(message),
                   "Error time reference '" + name + "' could not be found in the KRON config file.");
        setCode(status, kErrBadEntry);
        return logMessage(message);
    }
    const char* entryEnd = jsonParseValue(entry, nullptr);
    std::string entryText(entry, entryEnd != nullptr ? size_t(entryEnd - entry) : std::strlen(entry));
    file.reset(); // everything below reads the copy

    TRInstanceStruct* instance = zukron_getTR(session, trName, status);
    if (instance == nullptr) {
        setMessage(zuapal::slot(message),
                   "Error dynamic addition of time reference '" + name + "' not currently supported. Restart KRON.");
        return logMessage(message);
    }

    int32_t priority = -1;
    int64_t correction = 0;
    zuapal::HeapText newConfig;
    const char* unreadable = nullptr;
    if (!readPriority(entryText.c_str(), &priority, trName, zuapal::slot(message)))
        unreadable = "TR priority";
    else if (!readCorrectionNanos(entryText.c_str(), &correction, trName, zuapal::slot(message)))
        unreadable = "TR correction";
    else if (!readProtocolConfig(entryText.c_str(), zuapal::slot(newConfig), trName, zuapal::slot(message)))
        unreadable = "protocolConfig";
    if (unreadable != nullptr) {
        setMessage(zuapal::slot(message),
                   std::string(unreadable) + " of time reference '" + name + "' could not be read.");
        setCode(status, kErrBadEntry);
        return logMessage(message);
    }

    bool sameConfig = sameProtocolConfig(instance->protocolConfig, newConfig.get());
    bool sameState = instance->enabled == enabled;
    bool inPlace = sameConfig && sameState;
    // Plug-in threads may change the priority meanwhile (atomically); so read it.
    int32_t oldPriority = __atomic_load_n(&instance->priority, __ATOMIC_RELAXED);
    int64_t oldCorrection = __atomic_load_n(&instance->correctionNanos, __ATOMIC_RELAXED);
    if (inPlace && priority == oldPriority && correction == oldCorrection)
        return;

    if (!inPlace) {
        zukron_stopTR(session, instance, status);
        if (status->code < 0)
            return;
        zukron_finalizeTR(session, instance);
        zukron_clearTRMetadata(session, instance, status);
    }
    // The new text, so an equal configuration written differently is stored as
    // the file now writes it.
    zukron_setTRSettings(session, instance, newConfig.get(), priority, correction, enabled, status);
    if (status->code == zuerr::kMemoryFull) {
        syslog(LOG_ERR, "%s", "Unable to allocate memory for protocol config data");
        return;
    }
    if (status->code < 0)
        return;
    if (!inPlace) {
        zukron_initializeTR(session, instance, status);
        if (status->code >= 0)
            zukron_startTR(session, instance, status);
        return;
    }
    char correctionText[24];
    std::snprintf(correctionText, sizeof correctionText, "%lld", static_cast<long long>(correction));
    std::string info = "TR priority for " + name + " updated to " + priorityToText(priority) + ". " +
                       "TR correction for " + name + " updated to " + correctionText + ".";
    syslog(LOG_INFO, "%s", info.c_str());
    zukron_setSelectedTrAndSendUpdate(session, status);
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
