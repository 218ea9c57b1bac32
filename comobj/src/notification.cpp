/*
 * Drains a string enumerator into a vector of UTF-8 strings and passes it, with the event number,
 * to the callback object behind the context pointer.
 */
#include "comobj/notification.h"

#include <new>

#include "hwcfgkit/HResultException.h"
#include "zu/vlt/bstr.h"
#include "zu/vlt/utf8.h"

namespace hwcfgkit {

const ComInterfaceEntry* ChqNotificationHandler::comInterfaceTable()
{
    static const ComInterfaceEntry table[] = {
        {&IID_IhqSysNotificationHandler, 0, kComEntryPlain},
        {nullptr, 0, kComEntryEnd},
    };
    return table;
}

HRESULT ChqNotificationHandler::notify(void* context, int32_t event, IhqSysEnumString* texts)
{
    // Without a context there is nobody to tell: the texts stay unread and the result is S_FALSE,
    // not an error.
    if (context == nullptr)
        return S_FALSE;
    if (texts == nullptr)
        return E_POINTER;
    try {
        std::vector<std::string> items;
        CzuBStr text;
        for (;;) {
            text.Free();
            uint32_t fetched = 0;
            if (texts->Next(1, &text, &fetched) != S_OK)
                break;
            std::string utf8 = zu::vlt::wideToUtf8String(text);
            text.Free();
            items.push_back(std::move(utf8));
        }
        text.Free();
        // The context must have been a NotificationCallback* when it became a void*, as the cast
        // adjusts nothing.
        static_cast<NotificationCallback*>(context)->notification(event, items);
        return S_OK;
    } catch (const HResultException& e) {
        return e.status.code;
    } catch (...) {
        return E_FAIL;
    }
}

IhqSysNotificationHandler* createNotificationHandler()
{
    auto* handler = new (std::nothrow) CZUComObject<ChqNotificationHandler>();
    // Callers have to catch an int32_t here, not std::bad_alloc.
    if (handler == nullptr)
        throw int32_t(E_OUTOFMEMORY);
    handler->InternalAddRef();
    return handler;
}

} // namespace hwcfgkit
