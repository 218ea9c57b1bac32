// Status-record helpers of the demo plug-ins (they are built apart from the
// project's libraries: they take the plug-in header from it, and the servo
// also its helper for rate-limited log lines).
#pragma once

#include <cstring>
#include <new>

#include "zukron/zukron_plugin.h"

namespace zudemo {

inline bool hasError(const zuerr_Status* status) { return status && status->code < 0; }

// Reports an error code with empty details; an error already held stays.
inline void setError(zuerr_Status* status, int32_t code)
{
    if (!status || status->code < 0 || code >= 0)
        return;
    status->code = code;
    if (status->json && status->capacity >= 3) {
        std::memset(status->json, 0, status->capacity);
        std::memcpy(status->json, "{}", 2);
        status->json[status->capacity - 1] = 'J';
    }
}

// A status of the plug-in's own for one call into the engine or another
// plug-in; it never holds details (no buffer manager), so nothing to free.
inline zuerr_Status localStatus() { return zuerr_Status{0, 0, nullptr, nullptr}; }

constexpr int32_t kMemoryFull = -52000;
constexpr int32_t kInvalidParameter = -52005;
constexpr int32_t kOsFault = -52008;

// Runs body, turning what it throws into a status: no exception may cross the
// C boundary into the engine.
template <class Body>
void guarded(zuerr_Status* status, Body body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        setError(status, kMemoryFull);
    } catch (...) {
        setError(status, kOsFault);
    }
}

} // namespace zudemo
