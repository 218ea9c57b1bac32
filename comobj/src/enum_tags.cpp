/*
 * Hands out a reference-counted enumerator over its own heap copy of the given tag set, so later
 * changes to the caller's set do not reach it.
 */
#include "comobj/enum_tags.h"

#include <memory>

HRESULT createTagEnumerator(const TagSet& tags, IhqSysEnumPropertyTag** out)
{
    *out = nullptr;
    try {
        auto copy = std::make_unique<TagSet>(tags);
        auto* e = new CZUComObject<ChqSysEnumPropertyTagsSTL<TagSet>>();
        e->container = copy.release();
        e->cursor = e->container->begin();
        e->InternalAddRef();
        *out = e;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
