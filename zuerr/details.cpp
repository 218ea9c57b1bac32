/*
 * Writes a status's JSON details through chained calls that share one cursor, and holds local
 * statuses that clean up at scope end. Setting the code opens the chain; each member call hands
 * the cursor to the writer and keeps the one returned, since growth can move the buffer. A null
 * cursor stays null through the JSON writer, so one failed allocation silences the members after
 * it.
 */
#include "zuerr/details.h"

namespace zuerr {

namespace {

inline zuerr_Status freshStatus() { return zuerr_Status{0, 0, defaultJsonResize, nullptr}; }

} // namespace

Details::Details(zuerr_Status* status, bool changed, char* cursor)
    : status_(status), changed_(changed), cursor_(cursor), handler_{growJsonCallback, status}
{}

Details Details::fail(zuerr_Status* status, int32_t code, const zuerr_Location& where)
{
    const bool changed = setCodeWithLocation(status, code, &where, nullptr);
    // A refused code, say a warning arriving over an error, leaves the cursor null, so the earlier
    // details stay untouched.
    return Details(status, changed, changed ? reserveJson(status, 2) : nullptr);
}

Details Details::code(zuerr_Status* status, int32_t code)
{
    const bool changed = setCode(status, code);
    return Details(status, changed, changed ? reserveJson(status, 2) : nullptr);
}

Details Details::append(zuerr_Status* status)
{
    // Appending always writes: "changed" here means the writing is wanted.
    return Details(status, status != nullptr, status ? reserveJson(status, 2) : nullptr);
}

Details& Details::str(const char* key, const char* value)
{
    cursor_ = jsonPutString(cursor_, key, value, &handler_);
    return *this;
}

Details& Details::str(const char* key, const std::string& value)
{
    cursor_ = jsonPutStdString(cursor_, key, value, &handler_);
    return *this;
}

Details& Details::num(const char* key, int32_t value)
{
    cursor_ = jsonPutInt(cursor_, key, value, &handler_);
    return *this;
}

Details& Details::unsignedNum(const char* key, uint32_t value)
{
    cursor_ = jsonPutUnsigned(cursor_, key, value, &handler_);
    return *this;
}

Details& Details::size(const char* key, size_t value)
{
    cursor_ = jsonPutSize(cursor_, key, value, &handler_);
    return *this;
}

Details& Details::location(const zuerr_Location& where)
{
    cursor_ = writeLocationMembers(status_, cursor_, &where);
    return *this;
}

Details& Details::object(const char* key)
{
    cursor_ = jsonPutObject(cursor_, key, &handler_);
    return *this;
}

Details& Details::leave()
{
    // Pairs with object(); without it, later members would land inside the nested object.
    cursor_ = jsonLeaveObject(cursor_);
    return *this;
}

ScopedStatus::ScopedStatus() : status_(freshStatus()) {}

ScopedStatus::~ScopedStatus()
{
    if (status_.json && status_.resize)
        status_.resize(&status_, 0);
}

ThrowingStatus::ThrowingStatus() : status_(freshStatus()) {}

// Needs noexcept(false) because throwIfError can throw here; during another exception's unwinding
// it only frees the details, which avoids std::terminate.
ThrowingStatus::~ThrowingStatus() noexcept(false) { throwIfError(&status_); }

} // namespace zuerr
