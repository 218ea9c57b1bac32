// A counted reference to one property bag of the system-configuration library
// (or of our own in-memory bags), with the UTF-8 operations the device lookup
// uses. Copies AddRef, destruction Releases.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hwcfgkit/HResultException.h"
#include "hwcfgkit/sysapi.h"
#include "hwcfgkit/text.h"

namespace hwcfgkit {

constexpr const char* kPropertyBagHandleFile = "hwcfgkit/include/hwcfgkit/PropertyBagHandle.h";

inline SourceLocation bagPlace(int32_t line)
{
    return SourceLocation{kPropertyBagHandleFile, line, kComponent};
}

class PropertyBagHandle {
public:
    PropertyBagHandle() noexcept = default;
    // Asks object for the property-bag interface (the caller keeps its own
    // reference). A null object or one without it throws UnexpectedException.
    explicit PropertyBagHandle(IUnknown* object);
    PropertyBagHandle(const PropertyBagHandle& other) noexcept : bag_(other.bag_)
    {
        if (bag_ != nullptr)
            bag_->AddRef();
    }
    PropertyBagHandle(PropertyBagHandle&& other) noexcept : bag_(std::exchange(other.bag_, nullptr)) {}
    PropertyBagHandle& operator=(PropertyBagHandle other) noexcept
    {
        std::swap(bag_, other.bag_);
        return *this;
    }
    ~PropertyBagHandle()
    {
        if (bag_ != nullptr)
            bag_->Release();
    }

    // Takes over one reference the caller already holds.
    static PropertyBagHandle adopt(IhqSysPropertyBag4* bag) noexcept
    {
        PropertyBagHandle handle;
        handle.bag_ = bag;
        return handle;
    }

    IhqSysPropertyBag4* get() const noexcept { return bag_; }

    void setString(uint32_t tag, const std::string& value)
    {
        const std::wstring wide = toWideString(value);
        const HRESULT hr = bag().setString(tag, wide.c_str());
        if (hr < 0)
            throw HResultException(hr, bagPlace(292));
    }

    void setInt(uint32_t tag, int32_t value)
    {
        const HRESULT hr = bag().setInt(tag, value);
        if (hr < 0)
            throw HResultException(hr, bagPlace(292));
    }

    // Only S_OK counts as present; a failing bag reports absent and nothing is thrown.
    bool has(uint32_t tag) const { return bag_ != nullptr && bag_->has(tag) == S_OK; }

    // "" for an absent, null or empty text; the library's string is freed first.
    std::string getString(uint32_t tag) const
    {
        CzuBStr text;
        const HRESULT hr = bag().getString(tag, &text);
        std::string utf8 = takeText(text);
        if (hr < 0)
            throw HResultException(hr, bagPlace(305));
        return hr == S_OK ? utf8 : std::string();
    }

private:
    // An empty handle is reported like a missing bag interface, never dereferenced.
    IhqSysPropertyBag4& bag() const
    {
        if (bag_ == nullptr)
            throw UnexpectedException(bagPlace(39));
        return *bag_;
    }

    IhqSysPropertyBag4* bag_ = nullptr;
};

// Appends a handle for every item of the enumerator that is a property bag;
// other and null items are skipped, an enumerator error ends the walk quietly.
void toPropertyBagVector(IhqSysEnumUnknown* items, std::vector<PropertyBagHandle>& out);

} // namespace hwcfgkit
