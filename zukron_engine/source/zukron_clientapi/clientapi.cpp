#include "zukron/zukronclientapi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"
#include "zukron/zutempora.h"

namespace {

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
        zuerr::Details::fail(&error.status, zuerr::kDeviceNotFound,
                             ZU_LOCATION(34, "zupulseerr_deviceNotFound"))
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
        zuerr::Details::fail(&error.status, zuerr::kBufferTooSmall,
                             ZU_LOCATION(52, "zuapalerr_bufferTooSmall"))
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

void setCaught(zuerr_Status* status, int32_t code, uint32_t line, const char* name,
               const char* what)
{
    const zuerr_Location where{__FILE__, line, ZU_COMPONENT, name};
    zuerr::Details failure = zuerr::Details::fail(status, code, where);
    if (what != nullptr)
        failure.str("std_exception_what", what);
}

// Inside a catch-all block: the exception being handled becomes the caller's
// status; the export's catch line names the place of what carries none.
void statusFromCaught(zuerr_Status* status, uint32_t line)
{
    try {
        throw;
    } catch (zuerr::ExceptionBase& e) {
        moveMergeStatus(status, &e.status, nullptr);
    } catch (const std::logic_error& e) {
        setCaught(status, zuerr::kInvalidParameter, line, "zuapalerr_invalidParameter", e.what());
    } catch (const std::bad_cast& e) {
        setCaught(status, zuerr::kDynamicCastFailed, line, "zuapalerr_dynamicCastFailed", e.what());
    } catch (const std::bad_alloc& e) {
        setCaught(status, zuerr::kMemoryFull, line, "zuapalerr_memoryFull", e.what());
    } catch (const std::exception& e) {
        setCaught(status, zuerr::kOsFault, line, "zuapalerr_osFault", e.what());
    } catch (...) {
        setCaught(status, zuerr::kOsFault, line, "zuapalerr_osFault", nullptr);
    }
}

// The frame of every export: nothing when the status already holds an error
// on entry; whatever the body throws becomes the status, with the export's own
// catch line. True when the body ran to its end.
template <typename Body>
bool runExport(zuerr_Status* status, uint32_t line, Body&& body)
{
    if (status->code < 0)
        return false;
    try {
        body();
        return true;
    } catch (...) {
        statusFromCaught(status, line);
    }
    return false;
}

} // namespace

int32_t zukronclientapi_getApiVersion(void)
{
    return 1;
}

bool zukronclientapi_getSelectedTrId(char* buffer, size_t size, zuerr_Status* status)
{
    bool selected = false;
    return runExport(status, 80, [&] {
               requireBuffer(buffer, size, 80);
               std::string trId;
               selected = getManager()->getSelectedTrId(trId);
               copyStringToBuffer(selected ? trId : std::string(), buffer, size);
           }) &&
           selected;
}

bool zukronclientapi_getSelectedTrOffsetNanos(int64_t* out, zuerr_Status* status)
{
    bool known = false;
    return runExport(status, 96, [&] {
               if (out == nullptr) {
                   zuerr::Exception error;
                   zuerr::Details::fail(&error.status, zuerr::kInvalidParameter,
                                        ZU_LOCATION(93, "zuapalerr_invalidParameter"))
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
    runExport(status, 114, [&] {
        requireBuffer(buffer, size, 114);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getKronAttrJson(textArgument(kronAttrName), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getKronMetadataJson(char* buffer, size_t size, zuerr_Status* status)
{
    runExport(status, 130, [&] {
        requireBuffer(buffer, size, 130);
        std::string json;
        getManager()->getKronMetadataJson(json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getTrAttrJson(const char* trId, const char* trAttrName, char* buffer,
                                   size_t size, zuerr_Status* status)
{
    runExport(status, 148, [&] {
        requireBuffer(buffer, size, 148);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getTrAttrJson(textArgument(trId), textArgument(trAttrName), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_getTrMetadataJson(const char* trId, char* buffer, size_t size,
                                       zuerr_Status* status)
{
    runExport(status, 166, [&] {
        requireBuffer(buffer, size, 166);
        zutempora::Manager* manager = getManager();
        std::string json;
        manager->getTrMetadataJson(textArgument(trId), json);
        copyStringToBuffer(json, buffer, size);
    });
}

void zukronclientapi_setTrAttr(const char* trId, const char* trAttrName, const char* value,
                               zuerr_Status* status)
{
    runExport(status, 181, [&] {
        zutempora::Manager* manager = getManager();
        manager->setTrAttr(textArgument(trId), textArgument(trAttrName), textArgument(value));
    });
}

void zukronclientapi_bringDownService(zuerr_Status* status)
{
    runExport(status, 193, [] { getManager()->bringDownService(); });
}

void zukronclientapi_bringUpService(zuerr_Status* status)
{
    runExport(status, 205, [] { getManager()->bringUpService(); });
}

void zukronclientapi_restartService(zuerr_Status* status)
{
    runExport(status, 217, [] { getManager()->restartService(); });
}

void zukronclientapi_persistConfig(zuerr_Status* status)
{
    runExport(status, 229, [] { getManager()->persistConfig(); });
}

void zukronclientapi_updateTrFromConfig(const char* trId, zuerr_Status* status)
{
    runExport(status, 242, [&] {
        zutempora::Manager* manager = getManager();
        manager->updateTrFromConfig(textArgument(trId));
    });
}

int32_t zukronclientapi_adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status)
{
    int32_t result = 0;
    if (!runExport(status, 264, [&] { result = getManager()->adjustTime(trTimeNanos, tkTimeNanos); }))
        return status->code;
    return result;
}
