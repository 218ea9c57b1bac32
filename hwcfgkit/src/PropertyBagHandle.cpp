/*
 * Obtains IhqSysPropertyBag4 from COM objects and wraps it in handles. The constructor throws when
 * the object is null or lacks the interface, while the enumerator loop skips such items.
 */
#include "hwcfgkit/PropertyBagHandle.h"

namespace hwcfgkit {

PropertyBagHandle::PropertyBagHandle(IUnknown* object)
{
    if (object == nullptr)
        throw UnexpectedException(bagPlace(39));
    IhqSysPropertyBag4* bag = nullptr;
    if (object->QueryInterface(IID_IhqSysPropertyBag4, reinterpret_cast<void**>(&bag)) < 0 || bag == nullptr)
        throw UnexpectedException(bagPlace(39));
    bag_ = bag;
}

void toPropertyBagVector(IhqSysEnumUnknown* items, std::vector<PropertyBagHandle>& out)
{
    if (items == nullptr)
        return;
    for (;;) {
        IUnknown* item = nullptr;
        uint32_t fetched = 0;
        const HRESULT hr = items->Next(1, &item, &fetched);
        UnknownPtr held(item); // released on every way out, with the enumerator's reference
        if (item != nullptr)
            item->Release();
        // Next reports the end with S_FALSE, which is not negative, so a sign test would not stop
        // here. Failures also end the loop, keeping the handles already appended.
        if (hr != S_OK)
            break;
        if (item == nullptr)
            continue;
        IhqSysPropertyBag4* bag = nullptr;
        if (item->QueryInterface(IID_IhqSysPropertyBag4, reinterpret_cast<void**>(&bag)) < 0 ||
            bag == nullptr)
            continue;
        PropertyBagHandle handle = PropertyBagHandle::adopt(bag);
        out.push_back(std::move(handle));
    }
}

} // namespace hwcfgkit
