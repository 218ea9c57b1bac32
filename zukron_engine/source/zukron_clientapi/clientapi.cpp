#include "zukron/zukronclientapi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"
#include "zukron/zutempora.h"

namespace {

// Where the exports' reports say they were made: fixed "line" values that
// callers see in the details, whatever the layout of this file. Each export
// has its own, with which it reports a refused buffer and whatever it catches.
constexpr uint32_t kLineGetSelectedTrId = 80;
constexpr uint32_t kLineGetSelectedTrOffsetNanos = 96;
constexpr uint32_t kLineGetKronAttrJson = 114;
constexpr uint32_t kLineGetKronMetadataJson = 130;
constexpr uint32_t kLineGetTrAttrJson = 148;
constexpr uint32_t kLineGetTrMetadataJson = 166;
constexpr uint32_t kLineSetTrAttr = 181;
constexpr uint32_t kLineBringDownService = 193;
constexpr uint32_t kLineBringUpService = 205;
constexpr uint32_t kLineRestartService = 217;
constexpr uint32_t kLinePersistConfig = 229;
constexpr uint32_t kLineUpdateTrFromConfig = 242;
constexpr uint32_t kLineAdjustTime = 264;
constexpr zuerr_Location kNoDevice = ZU_LOCATION(34, "zupulseerr_deviceNotFound");
constexpr zuerr_Location kAnswerDoesNotFit = ZU_LOCATION(52, "zuapalerr_bufferTooSmall");
constexpr zuerr_Location kNoOffsetOutput = ZU_LOCATION(93, "zuapalerr_invalidParameter");

// Plain, statically initialised: it guards the first build of the process-wide
// Manager, so concurrent first calls build exactly one.
std::mutex managerMutex;

// The process-wide client session, built on first success and kept for the
// rest of the process. The Api and the owning pointer are function-local
// statics built in this order, so at exit the Manager is deleted (finalizing
// its handle through the Api) before the Api goes.
zutempora::Manager* getManager()
{
    std::lock_guard<std::mutex> lock(managerMutex);
    static zutempora::Api api;
    static std::unique_ptr<zutempora::Manager> manager;
    if (manager)
        return manager.get();
    zutempora::DeviceIter devices(api);
    const char* name = devices.next();
    if (name == nullptr) {
        zuerr::Exception error;
        zuerr::Details::fail(&error.status, zuerr::kDeviceNotFound, kNoDevice)
            .object("zupulse_debug")
            .leave();
        throw error;
    }
    manager.reset(new zutempora::Manager(api, std::string(name)));
    return manager.get();
}

// The caller's buffer and its size: a null buffer goes only with size 0, the
// request for the required size; with any other size it is refused before
// the service is asked.
void requireBuffer(const char* buffer, size_t size, uint32_t line)
{
    if (buffer != nullptr || size == 0)
        return;
    zuerr::Exception error;
    zuerr::Details::fail(&error.status, zuerr::kInvalidParameter,
                         ZU_LOCATION(line, "zuapalerr_invalidParameter"))
        .object("zutempora_debug")
        .str("message", "Encountered missing parameter needed for task completion.")
        .str("buffer", "nullptr")
        .leave();
    throw error;
}

// Nothing is written unless the whole text and its terminator fit (a null
// buffer comes only with size 0, which never fits).
void copyStringToBuffer(const std::string& text, char* buffer, size_t size)
{
    const size_t required = text.size() + 1;
    if (buffer == nullptr || size < required) {
        zuerr::Exception error;
        zuerr::Details::fail(&error.status, zuerr::kBufferTooSmall, kAnswerDoesNotFit)
            .object("zupulse_debug")
            .str("message", "Buffer too small to contain entire string.")
            .size("bufferSize", size)
            .size("requiredSize", required)
            .str("str", text)
            .leave();
        throw error;
    }
    std::memcpy(buffer, text.c_str(), required);
}

// The caller's text argument. A null one is refused with a std::logic_error
// (-52005) whose text is the one the standard library gives a string built
// from null, which is what callers of these exports have always been shown.
std::string textArgument(const char* text)
{
    if (text == nullptr)
        throw std::logic_error("basic_string: construction from null is not valid");
    return std::string(text);
}

// The frame of every export: nothing when the status already holds an error
// on entry; whatever the body throws becomes the status, with the export's own
// catch line naming the place of what carries none. True when the body ran to
// its end.
template <typename Body>
bool runExport(zuerr_Status* status, uint32_t line, Body&& body)
{
    if (status->code < 0)
        return false;
    try {
        body();
        return true;
    } catch (...) {
        zuerr::statusFromCaught(status, ZU_LOCATION(line, nullptr));
    }
    return false;
}

} // namespace

int32_t zukronclientapi_getApiVersion(void) { return 1; }

bool zukronclientapi_getSelectedTrId(char* buffer, size_t size, zuerr_Status* status)
{
    bool selected = false;
    return runExport(status, kLineGetSelectedTrId,
                     [&] {
                         requireBuffer(buffer, size, kLineGetSelectedTrId);
                         std::string trId;
                         selected = getManager()->getSelectedTrId(trId);
                         copyStringToBuffer(selected ? trId : std::string(), buffer, size);
                     }) &&
           selected;
}

bool zukronclientapi_getSelectedTrOffsetNanos(int64_t* out, zuerr_Status* status)
{
    bool known = false;
    return runExport(status, kLineGetSelectedTrOffsetNanos,
                     [&] {
                         if (out == nullptr) {
                             zuerr::Exception error;
                             zuerr::Details::fail(&error.status, zuerr::kInvalidParameter, kNoOffsetOutput)
                                 .object("zutempora_debug")
                                 .str("message", "Encountered missing parameter needed for task completion.")
                                 .str("selectedTrOffsetNanos", "nullptr")
                                 .leave();
                             throw error;
                         }
                         known = getManager()->getSelectedTrOffsetNanos(out);
                     }) &&
           known;
}

void zukronclientapi_getKronAttrJson(const char* kronAttrName, char* buffer, size_t size,
                                     zuerr_Status* status)
{
    runExport(status, kLineGetKronAttrJson, [&] {
        requireBuffer(buffer, size, kLineGetKronAttrJson);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getKronAttrJson(textArgument(kronAttrName), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getKronMetadataJson(char* buffer, size_t size, zuerr_Status* status)
{
    runExport(status, kLineGetKronMetadataJson, [&] {
        requireBuffer(buffer, size, kLineGetKronMetadataJson);
        std::string json;
        getManager()->getKronMetadataJson(json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getTrAttrJson(const char* trId, const char* trAttrName, char* buffer, size_t size,
                                   zuerr_Status* status)
{
    runExport(status, kLineGetTrAttrJson, [&] {
        requireBuffer(buffer, size, kLineGetTrAttrJson);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getTrAttrJson(textArgument(trId), textArgument(trAttrName), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getTrMetadataJson(const char* trId, char* buffer, size_t size, zuerr_Status* status)
{
    runExport(status, kLineGetTrMetadataJson, [&] {
        requireBuffer(buffer, size, kLineGetTrMetadataJson);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getTrMetadataJson(textArgument(trId), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_setTrAttr(const char* trId, const char* trAttrName, const char* value,
                               zuerr_Status* status)
{
    runExport(status, kLineSetTrAttr, [&] {
        zutempora::Manager* manager = getManager();
        manager->setTrAttr(textArgument(trId), textArgument(trAttrName), textArgument(value));
    });
}

void zukronclientapi_bringDownService(zuerr_Status* status)
{
    runExport(status, kLineBringDownService, [] { getManager()->bringDownService(); });
}

void zukronclientapi_bringUpService(zuerr_Status* status)
{
    runExport(status, kLineBringUpService, [] { getManager()->bringUpService(); });
}

void zukronclientapi_restartService(zuerr_Status* status)
{
    runExport(status, kLineRestartService, [] { getManager()->restartService(); });
}

void zukronclientapi_persistConfig(zuerr_Status* status)
{
    runExport(status, kLinePersistConfig, [] { getManager()->persistConfig(); });
}

void zukronclientapi_updateTrFromConfig(const char* trId, zuerr_Status* status)
{
    runExport(status, kLineUpdateTrFromConfig, [&] {
        zutempora::Manager* manager = getManager();
        manager->updateTrFromConfig(textArgument(trId));
    });
}

int32_t zukronclientapi_adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status)
{
    int32_t result = 0;
    const bool ran = runExport(status, kLineAdjustTime,
                               [&] { result = getManager()->adjustTime(trTimeNanos, tkTimeNanos); });
    if (!ran)
        return status->code;
    return result;
}
