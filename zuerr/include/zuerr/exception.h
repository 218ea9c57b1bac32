// The exception that carries a status record across C++ code inside the
// libraries, and the bridges at each C boundary: throwIfError (status to
// exception at the end of a local status's scope), statusFromCurrentException
// and zuerr::statusFromCaught (the exception being handled back to a status).
//
// The types are visible from every deliverable so that an exception thrown in one
// library is caught by type in another.
#pragma once

#include <exception>

#include "zuerr/export.h"
#include "zuerr/status.h"

namespace zuerr {

class ZU_EXPORT ExceptionBase {
public:
    ExceptionBase();
    ExceptionBase(const ExceptionBase& other); // takes the source's details over
    ExceptionBase& operator=(const ExceptionBase&) = delete;
    virtual ~ExceptionBase();
    virtual const char* what() const noexcept;

    zuerr_Status status;
};

class ZU_EXPORT Exception : public virtual ExceptionBase, public virtual std::exception {
public:
    Exception();
    Exception(const Exception& other); // takes the source's details over
    Exception& operator=(const Exception&) = delete;
    ~Exception() override;
    const char* what() const noexcept override;
};

// Inside a catch block: maps the exception being handled onto *status, as the
// client libraries' exports report what they catch. A status exception gives
// its own status; the rest a code by type at where (its file, line and
// component; the status name is the type's): -52005 std::logic_error, -52004
// std::bad_cast, -52000 std::bad_alloc, -52008 any other, with the what() text
// as "std_exception_what" for a standard exception.
void statusFromCaught(zuerr_Status* status, const zuerr_Location& where);

} // namespace zuerr

// Throws zuerr::Exception carrying *status when it holds an error and no other
// exception is propagating; frees the details in every case.
void throwIfError(zuerr_Status* status);

// Inside a catch-all block: maps the exception being handled onto *status.
void statusFromCurrentException(zuerr_Status* status);
