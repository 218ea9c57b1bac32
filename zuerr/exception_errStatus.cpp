#include "zuerr/exception.h"

#include <new>
#include <stdexcept>
#include <typeinfo>

#include "zuerr/details.h"
#include "zuerr/json_writer.h"

namespace {

inline void freshStatus(zuerr_Status* status) { *status = zuerr_Status{0, 0, defaultJsonResize, nullptr}; }

inline void releaseDetails(zuerr_Status* status)
{
    if (status->json && status->resize)
        status->resize(status, 0);
}

// Sets the code with the bridge's location and, when it changed, the text of
// the caught standard exception. Allocation failures leave the code set.
void setCaught(zuerr_Status* status, int32_t code, const zuerr_Location& where, const char* what)
{
    if (!setCodeWithLocation(status, code, &where, nullptr) || !what)
        return;
    JsonGrowHandler handler{growJsonCallback, status};
    jsonPutString(reserveJson(status, 2), "std_exception_what", what, &handler);
}

// The code and status name of a caught exception at the caller's place, and
// the exception's text when it has one.
void failCaught(zuerr_Status* status, int32_t code, zuerr_Location where, const char* name, const char* what)
{
    where.errorConstant = name;
    zuerr::Details failure = zuerr::Details::fail(status, code, where);
    if (what != nullptr)
        failure.str("std_exception_what", what);
}

} // namespace

namespace zuerr {

ExceptionBase::ExceptionBase() { freshStatus(&status); }

ExceptionBase::ExceptionBase(const ExceptionBase& other)
{
    freshStatus(&status);
    // A throw copies the thrown object: the details move, so they are freed
    // exactly once, by whichever object holds them last.
    moveMergeStatus(&status, const_cast<zuerr_Status*>(&other.status), nullptr);
}

ExceptionBase::~ExceptionBase() { releaseDetails(&status); }

const char* ExceptionBase::what() const noexcept { return status.json ? status.json : ""; }

Exception::Exception() : ExceptionBase(), std::exception() {}

Exception::Exception(const Exception& other) : ExceptionBase(other), std::exception(other) {}

Exception::~Exception() { releaseDetails(&status); }

const char* Exception::what() const noexcept { return status.json ? status.json : ""; }

void statusFromCaught(zuerr_Status* status, const zuerr_Location& where)
{
    try {
        throw;
    } catch (ExceptionBase& e) {
        moveMergeStatus(status, &e.status, nullptr);
    } catch (const std::logic_error& e) {
        failCaught(status, kInvalidParameter, where, "zuapalerr_invalidParameter", e.what());
    } catch (const std::bad_cast& e) {
        failCaught(status, kDynamicCastFailed, where, "zuapalerr_dynamicCastFailed", e.what());
    } catch (const std::bad_alloc& e) {
        failCaught(status, kMemoryFull, where, "zuapalerr_memoryFull", e.what());
    } catch (const std::exception& e) {
        failCaught(status, kOsFault, where, "zuapalerr_osFault", e.what());
    } catch (...) {
        failCaught(status, kOsFault, where, "zuapalerr_osFault", nullptr);
    }
}

} // namespace zuerr

void throwIfError(zuerr_Status* status)
{
    if (!status)
        return;
    if (status->code < 0 && std::uncaught_exceptions() == 0) {
        zuerr::Exception error;
        moveMergeStatus(&error.status, status, nullptr);
        releaseDetails(status);
        throw error;
    }
    releaseDetails(status);
}

void statusFromCurrentException(zuerr_Status* status)
{
    if (!status)
        return;
    static const zuerr_Location kMemoryFullAt = ZU_LOCATION(62, "zuapalerr_memoryFull");
    static const zuerr_Location kStdExceptionAt =
        ZU_LOCATION(69, "zuapalerr_softwareFaultAPALInternalUseOnly");
    static const zuerr_Location kUnknownAt = ZU_LOCATION(74, "zuapalerr_softwareFaultAPALInternalUseOnly");
    if (!std::current_exception()) {
        // Called outside a handler: still report a failure rather than success.
        setCaught(status, zuerr::kSoftwareFault, kUnknownAt, nullptr);
        return;
    }
    try {
        throw;
    } catch (zuerr::ExceptionBase& e) {
        moveMergeStatus(status, &e.status, nullptr);
    } catch (const std::bad_alloc& e) {
        setCaught(status, zuerr::kMemoryFull, kMemoryFullAt, e.what());
    } catch (const std::exception& e) {
        setCaught(status, zuerr::kSoftwareFault, kStdExceptionAt, e.what());
    } catch (...) {
        setCaught(status, zuerr::kSoftwareFault, kUnknownAt, nullptr);
    }
}
