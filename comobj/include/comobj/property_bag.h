// ChqDynamicPropertyBag: the client library's own in-memory property bag, a
// thread-safe map from 32-bit tags to typed values with changed marks, tag
// enumerators, an explicit bag lock and a copy that reads any bag through its
// interface. It never lets an exception out: failures are HRESULTs
// (allocation failure E_OUTOFMEMORY).
//
// Every operation except slots 14 and 22 holds the bag's recursive critical
// section for its whole run; lockBag keeps one extra level, so the locking
// thread can go on using the bag while other threads wait until unlockBag.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "comobj/comobj.h"
#include "locks/CzuCS.h"
#include "zu/vlt/bstr.h"

class ChqPropertyValue {
public:
    explicit ChqPropertyValue(int32_t typeCode) : typeCode(typeCode) {}
    virtual ~ChqPropertyValue() = default;
    int32_t typeCode;
};

template <class T>
struct ChqPropertyTypeCode;
template <>
struct ChqPropertyTypeCode<bool> {
    static constexpr int32_t value = kPropBool;
};
template <>
struct ChqPropertyTypeCode<int32_t> {
    static constexpr int32_t value = kPropInt;
};
template <>
struct ChqPropertyTypeCode<uint32_t> {
    static constexpr int32_t value = kPropUInt;
};
template <>
struct ChqPropertyTypeCode<double> {
    static constexpr int32_t value = kPropDouble;
};
template <>
struct ChqPropertyTypeCode<_GUID> {
    static constexpr int32_t value = kPropGuid;
};
template <>
struct ChqPropertyTypeCode<CzuBStr> {
    static constexpr int32_t value = kPropString;
};
template <>
struct ChqPropertyTypeCode<hqSysAttrTimestampUTC> {
    static constexpr int32_t value = kPropTimestamp;
};

template <class T>
class ChqTemplatePropertyValue : public ChqPropertyValue {
public:
    ChqTemplatePropertyValue() : ChqPropertyValue(ChqPropertyTypeCode<T>::value), value() {}
    T value;
};

class ChqDynamicPropertyBag : public IhqSysPropertyBag4,
                              public virtual CZUComObjectRootEx<CZUComMultiThreadModelNoCS> {
public:
    static const ComInterfaceEntry* comInterfaceTable();

    // A new empty bag with one reference. The system itself only clones; this
    // exists for tests and tools.
    static HRESULT createInstance(IhqSysPropertyBag4** out);

    ChqDynamicPropertyBag() = default;
    ~ChqDynamicPropertyBag();

    HRESULT getTags(IhqSysEnumPropertyTag** out) override;
    HRESULT has(uint32_t tag) override;
    HRESULT getType(uint32_t tag, int32_t* out) override;
    HRESULT remove(uint32_t tag) override;
    HRESULT clear() override;
    HRESULT setBool(uint32_t tag, int32_t value) override;
    HRESULT setInt(uint32_t tag, int32_t value) override;
    HRESULT setUInt(uint32_t tag, uint32_t value) override;
    HRESULT setDouble(uint32_t tag, double value) override;
    HRESULT setGuid(uint32_t tag, _GUID value) override;
    // Stores a copy (null stays null). A failed copy is E_OUTOFMEMORY and the
    // stored value stays as it was, so a failure is never mistaken for null.
    HRESULT setString(uint32_t tag, const wchar_t* text) override;
    HRESULT reserved14() override; // E_NOTIMPL, no lock
    HRESULT getBool(uint32_t tag, int32_t* out) override;
    HRESULT getInt(uint32_t tag, int32_t* out) override;
    HRESULT getUInt(uint32_t tag, uint32_t* out) override;
    HRESULT getDouble(uint32_t tag, double* out) override;
    HRESULT getGuid(uint32_t tag, _GUID* out) override;
    // *out always written: a copy the caller frees with zuBStrFree, or null.
    HRESULT getString(uint32_t tag, wchar_t** out) override;
    // Local time of the stored timestamp, nearest second; all -1 when absent,
    // zero or not representable.
    HRESULT getTimestampFields(uint32_t tag, TimestampFields* out) override;
    // Same values, no marks. Reads operation by operation: hold lockBag for a
    // consistent picture.
    HRESULT clone(IhqSysPropertyBag4** out) override;
    HRESULT clearChanged() override;
    HRESULT getChangedTags(IhqSysEnumPropertyTag** out) override;
    HRESULT getTimestamp(uint32_t tag, hqSysAttrTimestampUTC* out) override;
    HRESULT setTimestamp(uint32_t tag, const hqSysAttrTimestampUTC* value) override;
    HRESULT lockBag() override;
    HRESULT unlockBag() override;
    HRESULT unmarkChanged(uint32_t tag, int32_t* anyLeft) override;
    HRESULT markChanged(uint32_t tag) override;

    // Replaces this bag's contents by those of any bag (also the library's),
    // read through its interface; the marks follow the source's when it reports
    // them. Values copied before a failure stay.
    HRESULT copyFrom(IhqSysPropertyBag4* source);

    int32_t lockDepth() const { return lockDepth_; }

private:
    template <class T>
    HRESULT setValue(uint32_t tag, T&& value);
    template <class T>
    HRESULT getValue(uint32_t tag, T* out);
    template <class T>
    ChqTemplatePropertyValue<T>* find(uint32_t tag, HRESULT* hr);

    Kitbench::CzuCS criticalSection_;
    std::map<uint32_t, std::unique_ptr<ChqPropertyValue>> values_;
    std::set<uint32_t> changed_;
    int32_t lockDepth_ = 0;
};
