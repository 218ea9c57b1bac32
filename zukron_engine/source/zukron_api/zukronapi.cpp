#include "zukron/zukronapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "internal/getDeviceName.h"
#include "internal/readToEnd.h"
#include "zuapal/CallersBlock.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/HeapText.h"
#include "zuapal/LocalUsers.h"
#include "zuapal/ReplacementFile.h"
#include "zuapal/zuapal.h"
#include "zuerr/details.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_service_files.h"

struct DeviceIterState {
    std::vector<std::string> names; // always exactly one, possibly ""
    size_t cursor = 0;              // next name to hand out
};

namespace {

// One lock per direction, built when the library is loaded: requests of one
// direction from this process must not share a count change between them.
boost::mutex bringDownMutex;
boost::mutex bringUpMutex;

constexpr int kCountReadAttempts = 100;
constexpr useconds_t kCountReadPauseUs = 1000;
constexpr int kServedPolls = 150;
constexpr useconds_t kServedPollPauseUs = 100000;

// Where this library's reports say they were made: fixed "line" values that
// callers see in the details, whatever the layout of this file.
constexpr zuerr_Location kCountNeverWritten = ZU_LOCATION(306, "zuapalerr_operationTimedOut");
constexpr zuerr_Location kTriggerNotCreated = ZU_LOCATION(434, "zuapalerr_osFault");
constexpr zuerr_Location kRequestNotServed = ZU_LOCATION(448, "zuapalerr_operationTimedOut");
constexpr zuerr_Location kNoSuchDevice = ZU_LOCATION(99, "zupulseerr_deviceNotFound");
constexpr zuerr_Location kKeyMissing = ZU_LOCATION(682, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kOffsetNumberNotInt64 = ZU_LOCATION(504, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kOffsetBufferTooSmall = ZU_LOCATION(518, "zuapalerr_bufferTooSmall");
constexpr zuerr_Location kOffsetNotDecoded = ZU_LOCATION(530, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kOffsetTextNotInt64 = ZU_LOCATION(546, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kOffsetNotText = ZU_LOCATION(556, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kTrIdNotText = ZU_LOCATION(617, "zupulseerr_trAttrNotFound");
constexpr zuerr_Location kTrIdNoMemory = ZU_LOCATION(626, "zuapalerr_memoryFull");
constexpr zuerr_Location kTrIdNotDecoded = ZU_LOCATION(640, "zupulseerr_trAttrNotFound");

// The whole file as text, with its owner; empty unless it is a regular file
// with one name that root or the caller's user owns. Anyone may write /tmp:
// - a symbolic link is not followed: it would lend the name any file of
//   root's, one whose number changes (a request looks served) or one that
//   holds no number at all;
// - a second name of a file (a hard link) carries the owner of that file, not
//   of whoever made the link;
// - a pipe or a device must not block the client or feed it endless data;
// - another user's file could forge a count while no service runs (the
//   service runs as root or as the caller's user, or the caller could not be
//   served anyway).
std::string readRegularFile(const char* path, uid_t* owner)
{
    std::string text;
    zuapal::FileDescriptor file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        !zuapal::trustedUser(info.st_uid))
        return text;
    *owner = info.st_uid;
    zutempora::appendToEnd(file.get(), text);
    return text;
}

// The service rewrites a count file by renaming a complete new file over it,
// but one that truncates and rewrites in place can be caught in between, so
// an empty read only means "not written yet". A missing file (no service)
// reads as empty too. owner gets the user the count file belongs to, which
// is the service's.
uint32_t readCountFile(const char* path, zuerr_Status* status, uid_t* owner)
{
    for (int attempt = 0; attempt < kCountReadAttempts; ++attempt) {
        std::string text = readRegularFile(path, owner);
        boost::algorithm::trim(text);
        if (!text.empty())
            return boost::lexical_cast<uint32_t>(text);
        usleep(kCountReadPauseUs);
    }
    zuerr::Details::fail(status, zuerr::kOperationTimedOut, kCountNeverWritten);
    return 0;
}

// The trigger lies in a directory that everybody may write, where another
// user may keep anything at its name and make it again as fast as it goes.
// What stands there may be the caller's own earlier request, which is used as
// it is; anything else of the caller's own (a link, a pipe, a folder) nobody
// else made, so it is not cleared away. Otherwise the trigger is a new file
// made under a unique name of the caller's and put at the name in one step:
// renamed over another user's file or link, or swapped with his folder, which
// is then disposed of (zuapal/ReplacementFile.h). He cannot take the name
// back from the caller's file (/tmp is sticky), so no race of his defeats
// root. Only root may replace another user's entry in /tmp: for the service's
// own user such an entry keeps the name. False when the name cannot be had.
bool createTriggerFile(const char* path)
{
    struct stat info {};
    if (::lstat(path, &info) == 0 && info.st_uid == ::geteuid()) {
        if (S_ISREG(info.st_mode) && info.st_nlink == 1)
            return true;
        if (!S_ISREG(info.st_mode))
            return false;
    }
    zuapal::ReplacementFile::Options options;
    options.clearForeignFolder = true;
    // The service reports what stands at its names; a client's line would
    // only repeat it in the application's log.
    options.reportClearedFolder = false;
    zuapal::ReplacementFile trigger(path, options);
    return trigger.commit(0644, zuapal::Sync::none);
}

// A bring-up is served by starting the service, which may fail (settings
// that cannot start, persistent settings that could not be put in place):
// the count changes all the same. Whether it came up is asked once, with a
// read that never waits inside the engine; a service that is down does not
// answer it.
void checkServiceAnswers(zuerr_Status* status, const char* failMessage)
{
    zuerr::ScopedStatus answered;
    zuapal::HeapText answer;
    zukronrpcc_getKronAttrJson("selectedTrId", defaultReallocator, zuapal::slot(answer), answered);
    if (answered.code() >= 0)
        return;
    zuerr::Details::fail(status, zuerr::kResourceNotFound, ZU_HERE("zuapalerr_resourceNotFound"))
        .object("zutempora_debug")
        .str("message", std::string(failMessage) +
                            " The service did not come up: it does not answer after its bring-up. The "
                            "service's system log (zukrond) says why.")
        .num("rpc_code", answered.code())
        .leave();
}

// Only root and the service's own user are served (the service ignores
// anyone else's trigger): anyone else is told so before any trigger is made.
void permissionDenied(zuerr_Status* status, const char* failMessage, uid_t serviceUid)
{
    zuerr::Details::fail(status, ZUKRONRPC_PERMISSION_DENIED_CODE, ZU_HERE("zukronrpcerr_permissionDenied"))
        .object("zutempora_debug")
        .str("message",
             std::string(failMessage) +
                 " Permission denied: the service serves requests of root and of its own user only.")
        .unsignedNum("caller_uid", uint32_t(::geteuid()))
        .unsignedNum("service_uid", uint32_t(serviceUid))
        .leave();
}

void requestServiceTransition(zuerr_Status* status, const char* countPath, const char* triggerPath,
                              const char* failMessage, bool comesUp)
{
    uid_t serviceUid = 0;
    const uint32_t before = readCountFile(countPath, status, &serviceUid);
    if (status->code < 0)
        return;
    const uid_t caller = ::geteuid();
    if (caller != 0 && caller != serviceUid) {
        permissionDenied(status, failMessage, serviceUid);
        return;
    }
    if (!createTriggerFile(triggerPath)) {
        zuerr::Details::fail(status, zuerr::kOsFault, kTriggerNotCreated)
            .object("zutempora_debug")
            .str("message", failMessage)
            .leave();
        return;
    }
    for (int poll = 0;; ++poll) {
        uid_t owner = 0;
        const uint32_t now = readCountFile(countPath, status, &owner);
        if (status->code < 0)
            return;
        if (now != before) {
            if (comesUp)
                checkServiceAnswers(status, failMessage);
            return;
        }
        if (poll == kServedPolls)
            break;
        usleep(kServedPollPauseUs);
    }
    zuerr::Details::fail(status, zuerr::kOperationTimedOut, kRequestNotServed);
}

int32_t serveRequest(boost::mutex& lock, zuerr_Status* status, const char* countPath, const char* triggerPath,
                     const char* failMessage, bool comesUp)
{
    if (status->code < 0)
        return status->code;
    boost::lock_guard<boost::mutex> guard(lock);
    requestServiceTransition(status, countPath, triggerPath, failMessage, comesUp);
    return 0;
}

// A pointer the export must write through or call is refused in the status
// rather than followed: a null one would crash the caller's process.
template <typename Pointer>
bool present(zuerr_Status* status, Pointer pointer, const char* parameter)
{
    if (pointer != nullptr)
        return true;
    zuerr::Details::fail(status, zuerr::kInvalidParameter, ZU_HERE("zuapalerr_invalidParameter"))
        .object("zutempora_debug")
        .str("message", "Encountered missing parameter needed for task completion.")
        .str(parameter, "nullptr")
        .leave();
    return false;
}

bool lookupJsonKey(const char* key, const char* jsonText, JsonToken* out)
{
    if (jsonText == nullptr)
        return false;
    const char* value = jsonFindMember(jsonText, key);
    if (value == nullptr)
        return false;
    return jsonParseValue(value, out) != nullptr && out->kind != kJsonError;
}

// The members every failed read of the answer ends its debug object with.
void keyAndAnswer(zuerr::Details& details, const char* key, const char* jsonText)
{
    details.str("key", key).str("jsonObject", jsonText != nullptr ? jsonText : "").leave();
}

void attrNotFound(zuerr_Status* status, const zuerr_Location& where, const char* message, const char* key,
                  const char* jsonText)
{
    zuerr::Details details = zuerr::Details::fail(status, zuerr::kTrAttrNotFound, where);
    details.object("zutempora_debug").str("message", message);
    keyAndAnswer(details, key, jsonText);
}

constexpr const char* kDecodeFailed =
    "Failed to decode string value for specified key; value may have been modified.";
constexpr const char* kNotInt64 = "Value for specified key cannot be converted to an int64_t";

// True when the member is there and JSON null; a missing (or unreadable)
// member is the service answering without what was asked for.
bool checkSelectedTrKey(const char* key, const char* jsonText, zuerr_Status* status)
{
    if (status->code < 0)
        return false;
    JsonToken token{};
    if (lookupJsonKey(key, jsonText, &token))
        return token.kind == kJsonNull;
    attrNotFound(status, kKeyMissing, "Couldn't get a value for the specified key.", key, jsonText);
    return false;
}

// Asks the service for one attribute of the selection; true when its member
// is there with a value to read (false on an error, and for JSON null).
bool fetchSelectedAnswer(const char* key, zuapal::HeapText& answer, zuerr_Status* status)
{
    zukronrpcc_getKronAttrJson(key, defaultReallocator, zuapal::slot(answer), status);
    if (status->code < 0)
        return false;
    return !checkSelectedTrKey(key, answer.get(), status) && status->code >= 0;
}

// The longest 64-bit decimal, the minimum -9223372036854775808, has 20
// characters; one more byte holds the terminator.
constexpr size_t kOffsetTextBuffer = 21;

void parseSelectedTrOffsetNanos(const char* jsonText, int64_t* out, zuerr_Status* status)
{
    static const char* const key = "selectedTrOffsetNanos";
    JsonToken token{};
    if (!lookupJsonKey(key, jsonText, &token)) {
        attrNotFound(status, kKeyMissing, "Couldn't get a value for the specified key.", key, jsonText);
        return;
    }
    if (token.kind == kJsonNumber) {
        int64_t value = 0;
        if (!jsonNumberToInt64(token.text, token.length, token.isFloat, &value)) {
            attrNotFound(status, kOffsetNumberNotInt64,
                         "Value for specified key was numeric, but failed cast to int64_t.", key, jsonText);
            return;
        }
        *out = value;
        return;
    }
    if (token.kind != kJsonString) {
        attrNotFound(status, kOffsetNotText, kNotInt64, key, jsonText);
        return;
    }
    if (token.length + 1 > kOffsetTextBuffer) {
        zuerr::Details details = zuerr::Details::fail(status, zuerr::kBufferTooSmall, kOffsetBufferTooSmall);
        details.object("zutempora_debug")
            .size("bufferSize", kOffsetTextBuffer)
            .size("requiredSize", token.length + 1);
        keyAndAnswer(details, key, jsonText);
        return;
    }
    char decoded[kOffsetTextBuffer] = {};
    const char* end = jsonUnescape(token.text, token.length, decoded);
    if (end == nullptr) {
        attrNotFound(status, kOffsetNotDecoded, kDecodeFailed, key, jsonText);
        return;
    }
    // The decoded text as a whole: sign and digits only, within int64.
    int64_t value = 0;
    if (!boost::conversion::try_lexical_convert(std::string(decoded, size_t(end - decoded)), value)) {
        attrNotFound(status, kOffsetTextNotInt64, kNotInt64, key, jsonText);
        return;
    }
    *out = value;
}

} // namespace

void* defaultReallocator(void* old, size_t size) { return zuapal_reallocate(old, size); }

int32_t zukronapi_getApiVersion(void) { return 1; }

void zukronapi_initialize(SessionHandle* out, const char* device, zuerr_Status* status)
{
    if (status->code < 0 || !present(status, out, "out"))
        return;
    if (device == nullptr)
        throw std::logic_error("zukronapi_initialize: null device name");
    const std::string name = zutempora::getDeviceName();
    if (name != device) {
        zuerr::Details::fail(status, zuerr::kDeviceNotFound, kNoSuchDevice)
            .object("zutempora_debug")
            .str("message", "Couldn't find the device specified.")
            .str("device", device)
            .leave();
        return;
    }
    *out = new int32_t(0);
}

void zukronapi_finalize(SessionHandle handle) { delete handle; }

bool zukronapi_getSelectedTrId(SessionHandle, ReallocFn reallocator, char** buffer, zuerr_Status* status)
{
    static const char* const key = "selectedTrId";
    if (status->code < 0 || !present(status, reallocator, "reallocator") ||
        !present(status, buffer, "buffer"))
        return false;
    zuapal::HeapText answer;
    if (!fetchSelectedAnswer(key, answer, status))
        return false;
    JsonToken token{};
    lookupJsonKey(key, answer.get(), &token);
    if (token.kind != kJsonString) {
        attrNotFound(status, kTrIdNotText, "Value for specified key is not a string.", key, answer.get());
        return false;
    }
    char* block = zuapal::growCallersBlock(reallocator, buffer, token.length + 1);
    if (block == nullptr) {
        zuerr::Details::fail(status, zuerr::kMemoryFull, kTrIdNoMemory);
        return false;
    }
    if (jsonUnescape(token.text, token.length, block) == nullptr)
        attrNotFound(status, kTrIdNotDecoded, kDecodeFailed, key, answer.get());
    return status->code >= 0;
}

bool zukronapi_getSelectedTrOffsetNanos(SessionHandle, int64_t* out, zuerr_Status* status)
{
    static const char* const key = "selectedTrOffsetNanos";
    if (status->code < 0 || !present(status, out, "out"))
        return false;
    zuapal::HeapText answer;
    if (!fetchSelectedAnswer(key, answer, status))
        return false;
    parseSelectedTrOffsetNanos(answer.get(), out, status);
    return status->code >= 0;
}

void zukronapi_getKronAttrJson(SessionHandle, const char* kronAttrName, ReallocFn reallocator, char** buffer,
                               zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_getKronAttrJson(kronAttrName, reallocator, buffer, status);
}

void zukronapi_getKronMetadataJson(SessionHandle, ReallocFn reallocator, char** buffer, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_getKronMetadataJson(reallocator, buffer, status);
}

void zukronapi_getTrAttrJson(SessionHandle, const char* trId, const char* trAttrName, ReallocFn reallocator,
                             char** buffer, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_getTrAttrJson(trId, trAttrName, reallocator, buffer, status);
}

void zukronapi_getTrMetadataJson(SessionHandle, const char* trId, ReallocFn reallocator, char** buffer,
                                 zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_getTrMetadataJson(trId, reallocator, buffer, status);
}

void zukronapi_setTrAttr(SessionHandle, const char* trId, const char* trAttrName, const char* value,
                         zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_setTrAttr(trId, trAttrName, value, status);
}

void zukronapi_updateTrFromConfig(SessionHandle, const char* trId, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_updateTrFromConfig(trId, status);
}

void zukronapi_persistConfig(SessionHandle, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zukronrpcc_persistConfig(status);
}

int32_t zukronapi_adjustTime(SessionHandle, int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status)
{
    if (status->code < 0)
        return status->code;
    return zukronrpcc_adjustTime(trTimeNanos, tkTimeNanos, status);
}

void zukronapi_DeviceIter_initialize(DeviceIterState** out, zuerr_Status* status)
{
    if (status->code < 0 || !present(status, out, "out"))
        return;
    std::unique_ptr<DeviceIterState> state(new DeviceIterState);
    state->names.push_back(zutempora::getDeviceName());
    state->cursor = 0;
    *out = state.release();
}

const char* zukronapi_DeviceIter_next(DeviceIterState* state, zuerr_Status* status)
{
    if (status->code < 0 || !present(status, state, "state") || state->cursor >= state->names.size())
        return nullptr;
    return state->names[state->cursor++].c_str();
}

void zukronapi_DeviceIter_finalize(DeviceIterState* state) { delete state; }

int32_t zukronapi_bringDownService(SessionHandle, zuerr_Status* status)
{
    return serveRequest(bringDownMutex, status, ZUKRON_BRING_DOWN_COUNT_FILE, ZUKRON_BRING_DOWN_TRIGGER_FILE,
                        "Failed call to bring down Tempora.", false);
}

int32_t zukronapi_bringUpService(SessionHandle, zuerr_Status* status)
{
    return serveRequest(bringUpMutex, status, ZUKRON_BRING_UP_COUNT_FILE, ZUKRON_BRING_UP_TRIGGER_FILE,
                        "Failed call to bring up Tempora.", true);
}

int32_t zukronapi_restartService(SessionHandle handle, zuerr_Status* status)
{
    zukronapi_bringDownService(handle, status);
    return zukronapi_bringUpService(handle, status);
}
