// The one way reporting code sets a status and writes its details, so every
// call site is one statement:
//
//   zuerr::Details::fail(status, zuerr::kInvalidParameter, kLoadFailed)
//       .object("zudynlib_debug").str("debug", "failed to zudynlib_load library").str("path", path)
//       .leave()
//       .object("internal_error").str("api", "dlerror").str("string", text).leave();
//
// Members are written only when the code actually changed (the precedence rule
// leaves an earlier error and its details alone). Writing grows the buffer as
// needed; an allocation failure stops further writing and shows in ok().
//
// Also the two RAII holders of a local status used around C-style calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zuerr/exception.h"
#include "zuerr/json_writer.h"
#include "zuerr/status.h"

namespace zuerr {

class Details {
public:
    // setCodeWithLocation, then the cursor from reserveJson(2).
    static Details fail(zuerr_Status* status, int32_t code, const zuerr_Location& where);
    // setCode only: no location members (reporting code that writes them itself).
    static Details code(zuerr_Status* status, int32_t code);
    // Append to the details already present (cursor on the object's closing
    // bracket; a record without details gets "{}"). Writes whatever the code.
    static Details append(zuerr_Status* status);

    Details& str(const char* key, const char* value);
    Details& str(const char* key, const std::string& value);
    Details& num(const char* key, int32_t value);
    Details& unsignedNum(const char* key, uint32_t value);
    Details& size(const char* key, size_t value);
    Details& location(const zuerr_Location& where); // "file", "line", "component"
    Details& object(const char* key);               // enter a nested object
    Details& leave();                               // back to the enclosing container

    bool changed() const { return changed_; } // the code was replaced (append: always)
    bool ok() const { return cursor_ != nullptr || !changed_; }

private:
    Details(zuerr_Status* status, bool changed, char* cursor);
    zuerr_Status* status_;
    bool changed_;
    char* cursor_;
    JsonGrowHandler handler_;
};

// A fresh local status whose details are freed when the scope ends.
class ScopedStatus {
public:
    ScopedStatus();
    ~ScopedStatus();
    ScopedStatus(const ScopedStatus&) = delete;
    ScopedStatus& operator=(const ScopedStatus&) = delete;
    zuerr_Status* get() { return &status_; }
    operator zuerr_Status*() { return &status_; }
    const zuerr_Status& operator*() const { return status_; }
    zuerr_Status* operator->() { return &status_; }
    const zuerr_Status* operator->() const { return &status_; }
    int32_t code() const { return status_.code; }
    // The details JSON text, or null when there are none.
    const char* details() const { return status_.json; }

private:
    zuerr_Status status_;
};

// A fresh local status that throws zuerr::Exception at the end of its scope when
// it holds an error (throwIfError), and frees its details in every case.
class ThrowingStatus {
public:
    ThrowingStatus();
    ~ThrowingStatus() noexcept(false);
    ThrowingStatus(const ThrowingStatus&) = delete;
    ThrowingStatus& operator=(const ThrowingStatus&) = delete;
    zuerr_Status* get() { return &status_; }
    operator zuerr_Status*() { return &status_; }
    int32_t code() const { return status_.code; }

private:
    zuerr_Status status_;
};

} // namespace zuerr
