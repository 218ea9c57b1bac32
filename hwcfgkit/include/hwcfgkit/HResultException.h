// Exceptions for failing answers of the system-configuration library. The
// HRESULT travels as the code of a status record whose details name the place
// ("file", "line", "component"), so the client library can hand it on like any
// other status. They derive from std::exception only: code that maps exceptions
// to statuses treats them as standard exceptions.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "hwcfgkit/UnknownPtr.h"
#include "hwcfgkit/sysapi.h"
#include "zuerr/status.h"

namespace hwcfgkit {

struct SourceLocation {
    const char* file; // the header that holds the throwing code
    int32_t line;
    const char* component; // null: no "component" detail
};

// Every place in this library reports the client library's component.
constexpr const char* kComponent = "zukron_clientapi";

class HResultException : public virtual std::exception {
public:
    HResultException(HRESULT hr, const SourceLocation& where);
    HResultException(HRESULT hr, const SourceLocation& where, const std::string& message);
    // Copies own their details: a thrown copy and its source never free one buffer twice.
    HResultException(const HResultException& other);
    HResultException& operator=(const HResultException&) = delete;
    ~HResultException() override;

    const char* what() const noexcept override;   // the library's text, or ""
    virtual const char* details() const noexcept; // the status details JSON

    zuerr_Status status;
    std::string message;
};

class UnexpectedException : public HResultException {
public:
    explicit UnexpectedException(const SourceLocation& where) : HResultException(E_UNEXPECTED, where) {}
};

class InvalidArgException : public HResultException {
public:
    explicit InvalidArgException(const SourceLocation& where) : HResultException(E_INVALIDARG, where) {}
};

// A failed bulk import, with one reference of each item the library reported.
class ImportException : public HResultException {
public:
    ImportException(HRESULT hr, const SourceLocation& where, const std::vector<UnknownPtr>& results)
        : HResultException(hr, where), results(results)
    {}
    std::vector<UnknownPtr> results;
};

class FailException : public HResultException {
public:
    using HResultException::HResultException;
};

// Nothing when hr is not below 0; else throws HResultException with the
// message converted to UTF-8 (null or empty: no message).
void checkHResult(HRESULT hr, const SourceLocation& where, const wchar_t* message);

} // namespace hwcfgkit
