#include "zukron/zukron_json.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings_internal.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/HeapText.h"
#include "zuerr/export.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zusysq/zusysq.h"

using namespace zukronjson;

namespace {

bool failed(const zuerr_Status* status) { return status->code < 0; }

const char* orNull(const char* text) { return text != nullptr ? text : "(NULL)"; }

struct File {
    FILE* f;
    ~File()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

// A decoded copy of a raw string token; null on a bad escape or no memory.
char* decode(const char* raw, size_t length)
{
    char* text = static_cast<char*>(std::calloc(length + 1, 1));
    if (text != nullptr && jsonUnescape(raw, length, text) == nullptr) {
        std::free(text);
        text = nullptr;
    }
    return text;
}

// The decoded "library" string of a plug-in object, or null.
char* readLibraryOf(const char* object)
{
    const char* value = jsonFindMember(object, "library");
    JsonToken token;
    if (value == nullptr || jsonParseValue(value, &token) == nullptr || token.kind != kJsonString)
        return nullptr;
    return decode(token.text, token.length);
}

const char* const kDefaultsHint =
    " This file must be present in order to run ZU-Tempora. Consider uninstalling the corresponding "
    "Time Reference if it is not needed or reinstalling it to restore the missing file.";

// What one entry of a list holds, its texts freed on every path out of it.
struct Entry {
    zuapal::HeapText name;
    zuapal::HeapText defaultsPath;
    zuapal::HeapText typeName;
    zuapal::HeapText library;
    zuapal::HeapText protocolConfig;
    int32_t priority = -1;
    int64_t correction = 0;
};

// The entry's "defaults" file, when it names one: its path, and the type name
// and library that the file gives (the entry's own members may override them
// later). False, with the message, when the member or the file is unusable.
bool readDefaults(const char* text, Entry& e, char** message, zuerr_Status* status)
{
    const char* defaults = jsonFindMember(text, "defaults");
    if (defaults == nullptr)
        return true;
    JsonToken token;
    if (jsonParseValue(defaults, &token) == nullptr || token.kind != kJsonString) {
        setMessage(message, std::string("Bad type for \"defaults\" (expected a string) for ") + e.name.get());
        return false;
    }
    e.defaultsPath.reset(decode(token.text, token.length));
    if (e.defaultsPath == nullptr) {
        setMessage(message, "Problem reading defaults file path: could not decode string or out of memory?");
        return false;
    }
    if (access(e.defaultsPath.get(), F_OK) != 0) {
        if (*message != nullptr && **message != '\0')
            appendString(message, "\nThe defaults file '");
        else
            createErrorMsgFromString("The defaults file '", message);
        appendString(message, e.defaultsPath.get());
        appendString(message, "' does not exist.");
        appendString(message, kDefaultsHint);
        setCode(status, zuerr::kResourceNotFound);
        return false;
    }
    zukronjson_readTRDefaultsFile(e.defaultsPath.get(), zuapal::slot(e.typeName), zuapal::slot(e.library),
                                  message, status);
    return !failed(status);
}

// The entry's own members; false, with the message, when one is unusable or
// the type name or the library is missing (from the entry and its defaults).
bool readMembers(const char* text, Entry& e, char** message)
{
    const char* name = e.name.get();
    if (!readTrTypeName(text, zuapal::slot(e.typeName), name, message) ||
        !readTrLibrary(text, zuapal::slot(e.library), name, message) ||
        !readPriority(text, &e.priority, name, message) ||
        !readCorrectionNanos(text, &e.correction, name, message) ||
        !readProtocolConfig(text, zuapal::slot(e.protocolConfig), name, message))
        return false;
    if (e.typeName == nullptr) {
        setMessage(message, std::string("Missing \"timeReferenceType\" for ") + name);
        return false;
    }
    if (e.library == nullptr) {
        setMessage(message, std::string("Missing \"library\" for ") + name);
        return false;
    }
    return true;
}

// Loads the entry's plug-in and creates its instance, which takes the
// defaults file's path over; false, with the message unless one is there
// already, when either fails.
bool addInstance(KRONSessionStruct* session, Entry& e, bool enabled, char** message, zuerr_Status* status)
{
    const char* name = e.name.get();
    zukron_loadTRPlugin(session, e.library.get(), e.defaultsPath.get(), status);
    if (failed(status)) {
        if (*message == nullptr)
            setMessage(message, std::string("Error adding Time Reference lib '") + e.library.get() +
                                    "'.  Ensure the lib is accessible.");
        return false;
    }
    zukron_createTR(session, e.typeName.get(), name, e.priority, enabled, e.correction,
                    e.protocolConfig.get(), status);
    if (failed(status)) {
        if (*message == nullptr)
            setMessage(message, std::string("Error adding Time Reference '") + name + "' with typeName '" +
                                    e.typeName.get() + "'.  Ensure the parameters are valid.");
        return false;
    }
    if (e.defaultsPath != nullptr) {
        TRInstanceStruct* instance = zukron_getTR(session, name, status);
        if (!failed(status) && instance != nullptr) {
            // The instance was just created from this entry and is not started,
            // so no plug-in thread reads this field yet.
            std::free(instance->defaultsPath);
            instance->defaultsPath = e.defaultsPath.release();
        }
    }
    return true;
}

// Why an entry's name does not decode, naming the entry by its name as
// written and by its list. The engine keeps names as NUL-terminated texts, so
// an escaped NUL would cut the name short.
std::string undecodedNameMessage(const JsonName& rawName, bool enabled)
{
    std::string decoded;
    const char* why = "could not decode it or out of memory?";
    if (!decodeWhole(rawName.text, rawName.length, &decoded))
        why = "it holds a surrogate escape that is not half of a pair.";
    else if (decoded.find('\0') != std::string::npos)
        why = "a name must not hold \\u0000.";
    return std::string("Bad time reference name \"") + std::string(rawName.text, rawName.length) +
           "\" in \"" + (enabled ? "timeReferences" : "disabled") + "\": " + why;
}

// One entry of a list; false to stop the list (the caller sets the entry code).
bool readOneEntry(KRONSessionStruct* session, const JsonName& rawName, const char* text, bool enabled,
                  char** message, zuerr_Status* status)
{
    if (rawName.length == 0) {
        setMessage(message, "Bad timeReferences entry.");
        return false;
    }
    Entry e;
    e.name.reset(decode(rawName.text, rawName.length));
    if (e.name == nullptr) {
        setMessage(message, undecodedNameMessage(rawName, enabled));
        return false;
    }
    return readDefaults(text, e, message, status) && readMembers(text, e, message) &&
           addInstance(session, e, enabled, message, status);
}

} // namespace

namespace zukronjson {

const char* prepareDocument(const char* text, size_t length, char** message, zuerr_Status* status)
{
    const char* start = std::strchr(text, '{');
    if (start == nullptr)
        start = text + std::strlen(text);
    JsonScanError error{};
    if (jsonCheckDocument(start, &error)) {
        const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
        if (nul == nullptr)
            return start;
        error.position = nul; // what the check saw was well-formed; the NUL is not
    }
    formatParseError(start, error.position, message);
    setCode(status, zuerr::kInvalidParameter);
    return nullptr;
}

const char* prepareDocument(const char* text, char** message, zuerr_Status* status)
{
    return prepareDocument(text, std::strlen(text), message, status);
}

void readTimeReferenceList(KRONSessionStruct* session, const char* list, bool enabled, char** message,
                           zuerr_Status* status)
{
    if (failed(status))
        return;
    JsonName name{};
    const char* entry = jsonFirstMember(list, &name);
    while (entry != nullptr) {
        if (!readOneEntry(session, name, entry, enabled, message, status)) {
            setCode(status, kErrBadEntry);
            return;
        }
        const char* end = jsonParseValue(entry, nullptr);
        if (end == nullptr)
            return; // the document was checked: not reached
        entry = jsonFollowingMember(end, &name);
    }
}

} // namespace zukronjson

namespace {

// The whole file as a new heap text of *length bytes and a NUL; the failures
// of zukronjson_readJsonFile.
void readFileText(const char* path, char** text, size_t* length, char** message, zuerr_Status* status)
{
    if (failed(status))
        return;
    const char* notRegular = nullptr;
    zuapal::FileDescriptor fd(path != nullptr ? zusysq::openRegularFile(path, &notRegular) : -1);
    if (notRegular != nullptr) {
        // No size or content to take from it, and a FIFO would block the read.
        setCode(status, zuerr::kResourceNotFound);
        setMessage(message, std::string("Could not read ") + path + ": it is a " + notRegular +
                                ", not a regular file");
        return;
    }
    File file{fd.valid() ? fdopen(fd.get(), "r") : nullptr};
    if (file.f == nullptr) {
        setCode(status, zuerr::kResourceNotFound);
        setMessage(message, std::string("Could not open ") + orNull(path));
        return;
    }
    fd.release(); // the stream owns it now
    long size = -1;
    if (std::fseek(file.f, 0, SEEK_END) == 0)
        size = std::ftell(file.f);
    if (size < 0) {
        setCode(status, zuerr::kOsFault);
        setMessage(message, std::string("Could not get size of file ") + path);
        return;
    }
    std::rewind(file.f);
    char* buffer = static_cast<char*>(std::malloc(size_t(size) + 1));
    if (buffer == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        *text = nullptr;
        return;
    }
    if (std::fread(buffer, 1, size_t(size), file.f) != size_t(size)) {
        std::free(buffer);
        *text = nullptr;
        setCode(status, zuerr::kResourceNotFound);
        setMessage(message, std::string("Could not read ") + path);
        return;
    }
    buffer[size] = '\0';
    *text = buffer;
    *length = size_t(size);
}

} // namespace

ZU_EXPORT_C void zukronjson_readJsonFile(const char* path, char** text, char** message, zuerr_Status* status)
{
    if (failed(status))
        return;
    size_t length = 0;
    readFileText(path, text, &length, message, status);
    if (failed(status) || std::memchr(*text, '\0', length) == nullptr)
        return;
    // Every reader of the text would stop at the NUL and miss the rest.
    prepareDocument(*text, length, message, status);
    std::free(*text);
    *text = nullptr;
}

ZU_EXPORT_C void zukronjson_readTRDefaultsFile(const char* path, char** typeName, char** library,
                                               char** message, zuerr_Status* status)
{
    if (failed(status))
        return;
    zuapal::HeapText text;
    size_t length = 0;
    readFileText(path, zuapal::slot(text), &length, message, status);
    if (failed(status))
        return;
    zuapal::HeapText position;
    const char* document = prepareDocument(text.get(), length, zuapal::slot(position), status);
    if (document == nullptr) {
        setMessage(message,
                   std::string("Problem reading defaults file '") + path + "': " + orNull(position.get()));
        return;
    }
    if (!readTrTypeName(document, typeName, path, message) ||
        !readTrLibrary(document, library, path, message))
        setCode(status, zuerr::kInvalidParameter);
}

namespace {

// The time keeper's "pluginConfig" value as it is written, or the empty text.
std::string pluginConfigOf(const char* timeKeeper)
{
    std::string pluginConfig;
    if (const char* config = jsonFindMember(timeKeeper, "pluginConfig")) {
        const char* end = jsonParseValue(config, nullptr);
        if (end != nullptr)
            pluginConfig.assign(config, size_t(end - config));
    }
    return pluginConfig;
}

// A session with the time keeper and the servo that the document names; the
// status holds an error, and the message says why, when an entry or its
// library is missing or the two cannot be loaded.
KRONSessionStruct* createSessionOf(const char* document, char** message, zuerr_Status* status)
{
    const char* timeKeeper = jsonFindMember(document, "timeKeeper");
    if (timeKeeper == nullptr) {
        setMessage(message, "Missing \"timeKeeper\" entry.");
        setCode(status, kErrTimeKeeper);
        return nullptr;
    }
    const char* servo = jsonFindMember(document, "servo");
    if (servo == nullptr) {
        setMessage(message, "Missing \"servo\" entry.");
        setCode(status, kErrServo);
        return nullptr;
    }
    const zuapal::HeapText timeKeeperLibrary(readLibraryOf(timeKeeper));
    if (timeKeeperLibrary == nullptr) {
        setMessage(message, "Missing \"library\" in timeKeeper entry.");
        setCode(status, kErrTimeKeeper);
        return nullptr;
    }
    const zuapal::HeapText servoLibrary(readLibraryOf(servo));
    if (servoLibrary == nullptr) {
        setMessage(message, "Missing \"library\" in servo entry.");
        setCode(status, kErrServo);
        return nullptr;
    }
    KRONSessionStruct* session = zukron_createSession(servoLibrary.get(), timeKeeperLibrary.get(),
                                                      pluginConfigOf(timeKeeper).c_str(), status);
    if (failed(status)) {
        setMessage(message, "Problem loading Time Keeper and/or Servo. ");
        appendString(message, "Ensure that Time Keeper lib '");
        appendString(message, timeKeeperLibrary.get());
        appendString(message, "' and Servo lib '");
        appendString(message, servoLibrary.get());
        appendString(message, "' are accessible.");
        setCode(status, zuerr::kResourceNotFound);
        zukron_deleteSession(session);
        return nullptr;
    }
    return session;
}

} // namespace

ZU_EXPORT_C KRONSessionStruct* zukronjson_createKRONSessionFromJSON(const char* settingsJson, char** message,
                                                                    zuerr_Status* status)
{
    if (failed(status))
        return nullptr;
    if (settingsJson == nullptr)
        settingsJson = "";
    const char* document = prepareDocument(settingsJson, message, status);
    if (document == nullptr)
        return nullptr;
    KRONSessionStruct* session = createSessionOf(document, message, status);
    if (failed(status))
        return nullptr;

    const char* gateway = jsonFindMember(document, "enableProtocolGateway");
    zukron_configProtocolGateway(session, gateway != nullptr && jsonReadBool(gateway, false, nullptr),
                                 status);

    const char* enabledList = jsonFindMember(document, "timeReferences");
    if (enabledList == nullptr) {
        setMessage(message, "Missing \"timeReferences\" entry.");
        setCode(status, kErrNoTimeReferences);
        zukron_deleteSession(session);
        return nullptr;
    }
    readTimeReferenceList(session, enabledList, true, message, status);
    if (!failed(status)) {
        if (const char* disabledList = jsonFindMember(document, "disabled"))
            readTimeReferenceList(session, disabledList, false, message, status);
    }
    if (failed(status)) {
        // Instances created so far were initialised by their plug-ins; finalise
        // them before their libraries are closed (the release then finalises
        // the servo and the time keeper once more, as every release does).
        zukron_finalizeSession(session);
        zukron_deleteSession(session);
        return nullptr;
    }
    return session;
}
