// Enumerators over property tags (ascending, from a std::set).
//
// A bag hands out a ChqSysEnumPropertyTagsSTL that owns a copy of its tags, so
// later changes of the bag do not disturb it. Clone makes a CZUComEnumOnSTL
// that shares the container and holds a reference to whoever keeps it alive,
// so a clone outlives the enumerator it was made from. An enumerator takes no
// lock: one enumerator must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <new>
#include <set>

#include "comobj/comobj.h"

template <class Base, const IID* piid, class T, class Copy, class Container>
class IZUEnumOnSTLImpl : public Base {
public:
    HRESULT Next(uint32_t count, T* items, uint32_t* fetched) override
    {
        if (items == nullptr || (fetched == nullptr && count != 1))
            return E_POINTER;
        if (container == nullptr)
            return E_FAIL;
        uint32_t copied = 0;
        while (copied < count && cursor != container->end()) {
            Copy::copy(&items[copied], &*cursor);
            ++cursor;
            ++copied;
        }
        if (fetched != nullptr)
            *fetched = copied;
        return copied == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(uint32_t n) override
    {
        for (uint32_t i = 0; i < n; ++i) {
            if (container == nullptr || cursor == container->end())
                return S_FALSE;
            ++cursor;
        }
        return S_OK;
    }

    HRESULT Reset() override
    {
        if (container == nullptr)
            return E_FAIL;
        cursor = container->begin();
        return S_OK;
    }

    IUnknown* owner = nullptr;            // keeps the container alive, or null
    const Container* container = nullptr; // enumerated in order
    typename Container::const_iterator cursor{};
};

template <class Base, const IID* piid, class T, class Copy, class Container, class ThreadModel>
class CZUComEnumOnSTL : public IZUEnumOnSTLImpl<Base, piid, T, Copy, Container>,
                        public CZUComObjectRootEx<ThreadModel> {
public:
    using Self = CZUComEnumOnSTL;

    static const ComInterfaceEntry* comInterfaceTable()
    {
        static const ComInterfaceEntry table[] = {
            {piid, 0, kComEntryPlain},
            {nullptr, 0, kComEntryEnd},
        };
        return table;
    }

    ~CZUComEnumOnSTL()
    {
        if (this->owner != nullptr)
            this->owner->Release();
    }

    HRESULT Clone(Base** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        auto* clone = new (std::nothrow) CZUComObject<Self>();
        if (clone == nullptr)
            return E_OUTOFMEMORY;
        clone->container = this->container;
        clone->cursor = this->cursor;
        clone->owner = this->owner != nullptr ? this->owner : static_cast<IUnknown*>(this);
        clone->owner->AddRef();
        const HRESULT hr = clone->QueryInterface(*piid, reinterpret_cast<void**>(out));
        if (hr < 0) {
            delete clone; // releases the owner reference
            return hr;
        }
        return S_OK;
    }
};

struct ChqTagCopy {
    static void copy(uint32_t* dst, const uint32_t* src) { *dst = *src; }
};

template <class Container>
class ChqSysEnumPropertyTagsSTL
    : public CZUComEnumOnSTL<IhqSysEnumPropertyTag, &IID_IhqSysEnumPropertyTag, uint32_t, ChqTagCopy,
                             Container, CZUComMultiThreadModelNoCS> {
public:
    ~ChqSysEnumPropertyTagsSTL()
    {
        if (this->owner == nullptr)
            delete this->container;
    }
};

using TagSet = std::set<uint32_t>;

// Creates an enumerator that owns a copy of tags, with one reference for the
// caller, positioned on the first tag. E_OUTOFMEMORY leaves *out null.
HRESULT createTagEnumerator(const TagSet& tags, IhqSysEnumPropertyTag** out);
