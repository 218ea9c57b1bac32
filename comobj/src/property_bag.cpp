/*
 * Keeps one typed value per tag in values_ and, in changed_, the tags marked as changed. The
 * methods that touch either do so through guarded, which holds criticalSection_ and turns
 * exceptions into result codes. Most typed accessors go through setValue and getValue; strings
 * take their own path because they are allocated on the way in and out. Two rules hold throughout:
 * a tag in changed_ also has a value, and a value keeps its type until it is removed. copyFrom
 * refills a bag through another bag's interface, and clone builds on it. Some guarded bodies take
 * the lock again, so it must admit its holder more than once.
 */
#include "comobj/property_bag.h"

#include <cstring>
#include <new>

#include "comobj/enum_tags.h"
#include "zu/vlt/abstime.h"
#include "zu/vlt/exception.h"

namespace {

// Runs body under the bag's lock and turns every exception into an HRESULT.
template <class Body>
HRESULT guarded(Kitbench::CzuCS& cs, Body&& body) noexcept
{
    // The guard lives inside the try block, so the lock is already released when a handler picks
    // the code, and an exception from taking the lock becomes a code as well.
    try {
        Kitbench::CzuCSGuard guard(cs);
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const zu::vlt::exception::Exception& e) {
        return e.code();
    } catch (...) {
        return E_FAIL;
    }
}

bool isZero(const hqSysAttrTimestampUTC& t) { return t.fraction == 0 && t.seconds == 0; }

// Releases an interface pointer on every way out.
template <class I>
struct Releaser {
    // Starts null so that &p can go straight to a call that fills it; if the call gives nothing
    // back, there is nothing to release.
    I* p = nullptr;
    ~Releaser()
    {
        if (p != nullptr)
            p->Release();
    }
};

} // namespace

const ComInterfaceEntry* ChqDynamicPropertyBag::comInterfaceTable()
{
    // All four interface IDs stand at offset 0, so one pointer answers for each of them. The row
    // with the null ID ends the table.
    static const ComInterfaceEntry table[] = {
        {&IID_IhqSysPropertyBag, 0, kComEntryPlain},
        {&IID_IhqSysPropertyBag2, 0, kComEntryPlain},
        {&IID_IhqSysPropertyBag3, 0, kComEntryPlain},
        {&IID_IhqSysPropertyBag4, 0, kComEntryPlain},
        {nullptr, 0, kComEntryEnd},
    };
    return table;
}

HRESULT ChqDynamicPropertyBag::createInstance(IhqSysPropertyBag4** out)
{
    *out = nullptr;
    try {
        auto* bag = new CZUComObject<ChqDynamicPropertyBag>();
        // This first reference belongs to the caller, who gives it up with Release.
        bag->InternalAddRef();
        *out = bag;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Being guarded, clear lets no exception out of the destructor.
ChqDynamicPropertyBag::~ChqDynamicPropertyBag() { clear(); }

// Looks up a value by tag and type, and sets *hr on each of its three ways out. The pointer leads
// into values_, so it is good only while the caller holds the lock and the entry stays.
template <class T>
ChqTemplatePropertyValue<T>* ChqDynamicPropertyBag::find(uint32_t tag, HRESULT* hr)
{
    const auto it = values_.find(tag);
    if (it == values_.end()) {
        *hr = E_PROP_NOT_FOUND;
        return nullptr;
    }
    // This check is what makes the static_cast below valid, since the map holds values of
    // different types behind one base.
    if (it->second->typeCode != ChqPropertyTypeCode<T>::value) {
        *hr = E_PROP_TYPE_MISMATCH;
        return nullptr;
    }
    *hr = S_OK;
    return static_cast<ChqTemplatePropertyValue<T>*>(it->second.get());
}

// Stores a value and marks the tag as changed, even when the new value equals the old one, as
// nothing compares them.
template <class T>
HRESULT ChqDynamicPropertyBag::setValue(uint32_t tag, T&& value)
{
    using V = std::decay_t<T>;
    return guarded(criticalSection_, [&]() -> HRESULT {
        const auto it = values_.find(tag);
        // The first value fixes the type: setInt on a tag that holds a double fails and leaves
        // both value and mark as they were. Only removing the value frees the tag for another
        // type.
        if (it != values_.end() && it->second->typeCode != ChqPropertyTypeCode<V>::value)
            return E_PROP_TYPE_MISMATCH;
        if (it != values_.end()) {
            static_cast<ChqTemplatePropertyValue<V>*>(it->second.get())->value = std::forward<T>(value);
        } else {
            auto fresh = std::make_unique<ChqTemplatePropertyValue<V>>();
            fresh->value = std::forward<T>(value);
            values_.emplace(tag, std::move(fresh)); // a failed insertion destroys the value
        }
        changed_.insert(tag); // on failure the value stays, unmarked
        return S_OK;
    });
}

// Copies the value out under the lock. For a missing tag or another type *out keeps what it held,
// which getTimestampFields relies on.
template <class T>
HRESULT ChqDynamicPropertyBag::getValue(uint32_t tag, T* out)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        HRESULT hr;
        auto* v = find<T>(tag, &hr);
        if (v == nullptr)
            return hr;
        *out = v->value;
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::getTags(IhqSysEnumPropertyTag** out)
{
    if (out == nullptr)
        return E_POINTER;
    return guarded(criticalSection_, [&]() -> HRESULT {
        *out = nullptr;
        // An empty bag yields S_FALSE and a null pointer instead of an empty enumerator, so a
        // caller that only tests for hr < 0 must also test the pointer.
        if (values_.empty())
            return S_FALSE;
        TagSet tags;
        for (const auto& entry : values_)
            tags.insert(tags.end(), entry.first);
        return createTagEnumerator(tags, out);
    });
}

HRESULT ChqDynamicPropertyBag::has(uint32_t tag)
{
    // Absence is S_FALSE and not a failure code, so the result has to be compared with S_OK.
    return guarded(criticalSection_, [&]() -> HRESULT { return values_.count(tag) != 0 ? S_OK : S_FALSE; });
}

HRESULT ChqDynamicPropertyBag::getType(uint32_t tag, int32_t* out)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        const auto it = values_.find(tag);
        if (it == values_.end())
            return E_PROP_NOT_FOUND;
        *out = it->second->typeCode;
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::remove(uint32_t tag)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        const auto it = values_.find(tag);
        if (it == values_.end())
            return E_PROP_NOT_FOUND;
        // Value and mark go together, or getChangedTags would list a tag that getType no longer
        // finds. The removal itself leaves no mark behind.
        values_.erase(it);
        changed_.erase(tag);
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::clear()
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        values_.clear();
        changed_.clear();
        return S_OK;
    });
}

// Any nonzero number becomes true, so a 5 stored here reads back as 1.
HRESULT ChqDynamicPropertyBag::setBool(uint32_t tag, int32_t value) { return setValue(tag, value != 0); }
HRESULT ChqDynamicPropertyBag::setInt(uint32_t tag, int32_t value) { return setValue(tag, int32_t(value)); }
HRESULT ChqDynamicPropertyBag::setUInt(uint32_t tag, uint32_t value)
{
    return setValue(tag, uint32_t(value));
}
HRESULT ChqDynamicPropertyBag::setDouble(uint32_t tag, double value) { return setValue(tag, double(value)); }
HRESULT ChqDynamicPropertyBag::setGuid(uint32_t tag, _GUID value) { return setValue(tag, _GUID(value)); }

HRESULT ChqDynamicPropertyBag::setString(uint32_t tag, const wchar_t* text)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        // The text is copied before the bag is touched, so running out of memory here leaves the
        // old string in place.
        CzuBStr copy(zuBStrAlloc(text), true);
        // A null text is allowed, so a null copy counts as a failed allocation only if there was
        // text to copy.
        if (text != nullptr && static_cast<wchar_t*>(copy) == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr;
        ChqTemplatePropertyValue<CzuBStr>* existing = find<CzuBStr>(tag, &hr);
        // Only a mismatch ends the call; E_PROP_NOT_FOUND goes on to the insertion below.
        if (hr == E_PROP_TYPE_MISMATCH)
            return hr;
        // The copy moves in without a second allocation.
        if (existing != nullptr) {
            // The assignment below writes straight into the string's slot, so the old string must
            // be freed first or it would leak.
            existing->value.Free();
            *&existing->value = copy.Detach();
        } else {
            // Allocated before copy gives up its string: if this throws, copy still owns the text.
            auto fresh = std::make_unique<ChqTemplatePropertyValue<CzuBStr>>();
            *&fresh->value = copy.Detach();
            values_.emplace(tag, std::move(fresh));
        }
        changed_.insert(tag);
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::reserved14() { return E_NOTIMPL; }

HRESULT ChqDynamicPropertyBag::getBool(uint32_t tag, int32_t* out)
{
    *out = 0;
    // The variable has to be a bool, because its type selects the type code that find compares; an
    // int32_t would look for a value stored by setInt.
    bool value = false;
    const HRESULT hr = getValue(tag, &value);
    if (hr == S_OK)
        *out = value ? 1 : 0;
    return hr;
}

// In these getters the type of out selects the type code to match and nothing is converted: getInt
// on a tag written by setUInt gives E_PROP_TYPE_MISMATCH.
HRESULT ChqDynamicPropertyBag::getInt(uint32_t tag, int32_t* out) { return getValue(tag, out); }
HRESULT ChqDynamicPropertyBag::getUInt(uint32_t tag, uint32_t* out) { return getValue(tag, out); }
HRESULT ChqDynamicPropertyBag::getDouble(uint32_t tag, double* out) { return getValue(tag, out); }
HRESULT ChqDynamicPropertyBag::getGuid(uint32_t tag, _GUID* out) { return getValue(tag, out); }

HRESULT ChqDynamicPropertyBag::getString(uint32_t tag, wchar_t** out)
{
    *out = nullptr;
    return guarded(criticalSection_, [&]() -> HRESULT {
        HRESULT hr;
        auto* v = find<CzuBStr>(tag, &hr);
        if (v == nullptr)
            return hr;
        const wchar_t* stored = v->value;
        // The caller gets a string of its own, since the stored one may be freed by another call
        // as soon as the lock is gone.
        wchar_t* copy = zuBStrAlloc(stored);
        if (stored != nullptr && copy == nullptr)
            return E_OUTOFMEMORY;
        *out = copy;
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::getTimestampFields(uint32_t tag, TimestampFields* out)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        *out = TimestampFields{-1, -1, -1, -1, -1, -1};
        // Starting from zero lets one test below cover both cases: a failed lookup leaves the
        // stamp at zero and its error is returned, while a stored zero stamp returns S_OK with the
        // fields at -1.
        hqSysAttrTimestampUTC stamp = {0, 0};
        const HRESULT hr = getTimestamp(tag, &stamp);
        if (isZero(stamp))
            return hr;
        try {
            const zu::vlt::AbsTime abs = {stamp.fraction, stamp.seconds};
            struct tm local;
            // Called for the struct tm it fills. That counts years from 1900 and months from 0, so
            // tm_year 124 and tm_mon 0 become 2024 and 1.
            zu::vlt::AbsTimeToString(&local, &abs, true);
            *out = TimestampFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour,        local.tm_min,     local.tm_sec};
        } catch (const zu::vlt::exception::Exception&) {
            // Not representable as local time: the fields stay at -1.
        }
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::clone(IhqSysPropertyBag4** out)
{
    IhqSysPropertyBag4* copy = nullptr;
    HRESULT hr = createInstance(&copy);
    if (hr < 0)
        return hr;
    // The downcast is valid because createInstance has just built an object of this very class.
    auto* bag = static_cast<ChqDynamicPropertyBag*>(copy);
    hr = bag->copyFrom(this);
    if (hr < 0) {
        copy->Release();
        return hr;
    }
    // copyFrom brings the source's marks along; a clone starts without any.
    bag->clearChanged();
    *out = copy;
    return S_OK;
}

HRESULT ChqDynamicPropertyBag::clearChanged()
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        if (changed_.empty())
            return S_FALSE;
        changed_.clear();
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::getChangedTags(IhqSysEnumPropertyTag** out)
{
    if (out == nullptr)
        return E_POINTER;
    return guarded(criticalSection_, [&]() -> HRESULT {
        *out = nullptr;
        if (changed_.empty())
            return S_FALSE;
        // The enumerator works on a copy, so marks can be cleared while it is being read. Reading
        // the tags does not clear them.
        return createTagEnumerator(changed_, out);
    });
}

HRESULT ChqDynamicPropertyBag::getTimestamp(uint32_t tag, hqSysAttrTimestampUTC* out)
{
    return getValue(tag, out);
}

HRESULT ChqDynamicPropertyBag::setTimestamp(uint32_t tag, const hqSysAttrTimestampUTC* value)
{
    return setValue(tag, hqSysAttrTimestampUTC(*value));
}

HRESULT ChqDynamicPropertyBag::lockBag()
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        // This lock comes on top of the guard's own and outlives it: when the guard lets go, the
        // caller's thread still holds the bag until unlockBag.
        if (!criticalSection_.lock(0xFFFFFFFFu))
            return E_FAIL;
        ++lockDepth_;
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::unlockBag()
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        // While one thread holds the bag, another waits in guarded and gets here only after the
        // release. The count thus refuses an unlock without a matching lockBag.
        if (lockDepth_ <= 0)
            return E_FAIL;
        --lockDepth_;
        criticalSection_.unlock();
        return S_OK;
    });
}

HRESULT ChqDynamicPropertyBag::unmarkChanged(uint32_t tag, int32_t* anyLeft)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        // S_OK means a mark was removed, S_FALSE that the value had none, and E_PROP_NOT_FOUND
        // that there is no such value. anyLeft is filled in all three cases.
        HRESULT hr = S_FALSE;
        if (values_.count(tag) == 0)
            hr = E_PROP_NOT_FOUND;
        else if (changed_.erase(tag) != 0)
            hr = S_OK;
        if (anyLeft != nullptr)
            *anyLeft = changed_.empty() ? 0 : 1;
        return hr;
    });
}

HRESULT ChqDynamicPropertyBag::markChanged(uint32_t tag)
{
    return guarded(criticalSection_, [&]() -> HRESULT {
        // A mark without a value is refused, which keeps changed_ within the tags of values_.
        if (values_.count(tag) == 0)
            return E_PROP_NOT_FOUND;
        changed_.insert(tag);
        return S_OK;
    });
}

namespace {

// Collects what a tag enumerator yields, one Next at a time.
void collectTags(IhqSysEnumPropertyTag* e, TagSet& tags)
{
    uint32_t tag = 0;
    uint32_t fetched = 0;
    while (e->Next(1, &tag, &fetched) == S_OK)
        tags.insert(tag);
}

hqSysAttrTimestampUTC timestampFromFields(const TimestampFields& f)
{
    // Also catches the -1 fields with which getTimestampFields reports that there is no time.
    if (f.year <= 1903)
        return {0, 0};
    struct tm local = {};
    // Undoes the shift in getTimestampFields: year 2024 and month 1 become 124 and 0. A tm_isdst
    // of -1 means that daylight saving is not known.
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
    local.tm_isdst = -1;
    try {
        zu::vlt::AbsTime abs;
        zu::vlt::LocalDateTimeToAbsTime(&abs, &local);
        if (abs.fraction == zu::vlt::kAbsTimeMinimum.fraction &&
            abs.seconds == zu::vlt::kAbsTimeMinimum.seconds)
            return {0, 0};
        return {abs.fraction, abs.seconds};
    } catch (const zu::vlt::exception::Exception&) {
        return {0, 0};
    }
}

} // namespace

HRESULT ChqDynamicPropertyBag::copyFrom(IhqSysPropertyBag4* source)
{
    if (source == nullptr)
        return E_POINTER;
    try {
        // The old content goes first, so a failure further down leaves the bag with only the
        // values copied so far. A null source is turned away before this and changes nothing.
        clear();
        Releaser<IhqSysPropertyBag4> marked;
        TagSet marks;
        // The second interface supplies the change marks and exact timestamps. A source without it
        // is still copied, but with no marks and with timestamps rebuilt from local time in whole
        // seconds.
        if (source->QueryInterface(IID_IhqSysPropertyBag2, reinterpret_cast<void**>(&marked.p)) == S_OK &&
            marked.p != nullptr) {
            Releaser<IhqSysEnumPropertyTag> changedTags;
            if (marked.p->getChangedTags(&changedTags.p) == S_OK && changedTags.p != nullptr)
                collectTags(changedTags.p, marks);
        } else {
            // Whatever a failed query left in the pointer is not a reference to give back, so the
            // Releaser must not see it.
            marked.p = nullptr;
        }

        Releaser<IhqSysEnumPropertyTag> tags;
        // An empty source answers S_FALSE with no enumerator; that passes this test, and the loop
        // below then does not run.
        HRESULT hr = source->getTags(&tags.p);
        if (hr < 0)
            return hr;
        uint32_t tag = 0;
        uint32_t fetched = 0;
        while (tags.p != nullptr && tags.p->Next(1, &tag, &fetched) == S_OK) {
            int32_t type = 0;
            if ((hr = source->getType(tag, &type)) < 0)
                return hr;
            switch (type) {
            // Bool and int share a branch because both travel as int32_t, but each needs its own
            // getter and setter to keep its type.
            case kPropBool:
            case kPropInt: {
                int32_t v = 0;
                if ((hr = type == kPropBool ? source->getBool(tag, &v) : source->getInt(tag, &v)) < 0)
                    return hr;
                hr = type == kPropBool ? setBool(tag, v) : setInt(tag, v);
                break;
            }
            case kPropUInt: {
                uint32_t v = 0;
                if ((hr = source->getUInt(tag, &v)) < 0)
                    return hr;
                hr = setUInt(tag, v);
                break;
            }
            case kPropDouble: {
                double v = 0;
                if ((hr = source->getDouble(tag, &v)) < 0)
                    return hr;
                hr = setDouble(tag, v);
                break;
            }
            case kPropGuid: {
                _GUID v = {};
                if ((hr = source->getGuid(tag, &v)) < 0)
                    return hr;
                hr = setGuid(tag, v);
                break;
            }
            case kPropString: {
                CzuBStr v;
                if ((hr = source->getString(tag, &v)) < 0)
                    return hr;
                hr = setString(tag, v);
                break;
            }
            case kPropTimestamp: {
                hqSysAttrTimestampUTC v = {0, 0};
                if (marked.p != nullptr) {
                    if ((hr = marked.p->getTimestamp(tag, &v)) < 0)
                        return hr;
                } else {
                    TimestampFields f = {};
                    if ((hr = source->getTimestampFields(tag, &f)) < 0)
                        return hr;
                    v = timestampFromFields(f);
                }
                hr = setTimestamp(tag, &v);
                break;
            }
            default:
                // A type with no branch here ends the whole copy instead of being skipped.
                return E_FAIL;
            }
            if (hr < 0)
                return hr;
        }
        // The setters above marked each tag they stored, so the marks are built anew: if the
        // source holds tags 1, 2 and 3 and only 2 is marked, only 2 is marked here.
        return guarded(criticalSection_, [&]() -> HRESULT {
            // Marks only for tags that arrived, so every mark names a value.
            changed_.clear();
            for (uint32_t t : marks)
                if (values_.count(t) != 0)
                    changed_.insert(t);
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
