// The notification handler that the framework wrapper registers with the
// system-configuration library. The library calls notify with the context the
// subscriber gave; notify collects the texts and passes them on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comobj/comobj.h"

namespace hwcfgkit {

// What a subscription's context must point at. notification is the first
// virtual operation; its result is not used, and no reference to the object is
// kept after notify returns.
class NotificationCallback {
public:
    virtual void notification(int32_t event, std::vector<std::string>& items) = 0;

protected:
    ~NotificationCallback() = default;
};

class ChqNotificationHandler : public IhqSysNotificationHandler,
                               public virtual CZUComObjectRootEx<CZUComMultiThreadModelNoCS> {
public:
    static const ComInterfaceEntry* comInterfaceTable();

    // Null context: S_FALSE; null enumerator: E_POINTER. Otherwise every text is
    // read and the callback called once, even when reading failed at once. An
    // exception ends the call with its HRESULT (HResultException) or E_FAIL.
    HRESULT notify(void* context, int32_t event, IhqSysEnumString* texts) override;
};

// A new handler with one reference; throws the int32 E_OUTOFMEMORY when it
// cannot be allocated.
IhqSysNotificationHandler* createNotificationHandler();

} // namespace hwcfgkit
