/*
 * Carries a failed HRESULT as a C++ exception, with a message text and a zuerr status that holds
 * the code and its JSON details. checkHResult is the throwing helper, and each exception resizes
 * its own status to zero when destroyed.
 */
#include "hwcfgkit/HResultException.h"

#include "zu/vlt/utf8.h"
#include "zuerr/details.h"

namespace hwcfgkit {

namespace {

zuerr_Status freshStatus() { return zuerr_Status{0, 0, defaultJsonResize, nullptr}; }

} // namespace

HResultException::HResultException(HRESULT hr, const SourceLocation& where) : status(freshStatus())
{
    const zuerr_Location place = {where.file, uint32_t(where.line), where.component, nullptr};
    // An allocation failure leaves the code set and the details incomplete.
    zuerr::Details::code(&status, hr).location(place);
}

HResultException::HResultException(HRESULT hr, const SourceLocation& where, const std::string& message)
    : HResultException(hr, where)
{
    this->message = message;
}

// Starts from a fresh status because two exceptions holding the same json pointer would each
// resize it in their destructor.
HResultException::HResultException(const HResultException& other)
    : std::exception(other), status(freshStatus()), message(other.message)
{
    copyStatus(&status, &other.status);
    // Assigned last, so the code matches the source whatever copying the details did to it.
    status.code = other.status.code;
}

HResultException::~HResultException() { status.resize(&status, 0); }

const char* HResultException::what() const noexcept { return message.c_str(); }

const char* HResultException::details() const noexcept { return status.json != nullptr ? status.json : "{}"; }

void checkHResult(HRESULT hr, const SourceLocation& where, const wchar_t* message)
{
    // Failure HRESULTs are negative, so S_FALSE (1) passes as success.
    if (hr >= 0)
        return;
    throw HResultException(hr, where, zu::vlt::wideToUtf8String(message));
}

} // namespace hwcfgkit
