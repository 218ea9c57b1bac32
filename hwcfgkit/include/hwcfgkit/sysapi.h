// Our own declarations of the closed system-configuration library's binary
// interface: HRESULTs, interface identifiers, property tags, and the COM-like
// interfaces with their methods in the positions the library uses.
//
// The interfaces are plain abstract classes WITHOUT virtual destructors: the
// method positions are the contract, and a virtual destructor would occupy
// slots. Objects are destroyed only by their own Release. Unknown methods that
// sit between known ones are declared as placeholders to keep later positions.
//
// Shared by the wrapper (hwcfgkit), the client library's own COM-like objects
// (comobj) and the test stand-in of the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>

using HRESULT = int32_t;

// Success is a matter of sign: the wrapper tests hr < 0, so S_OK and S_FALSE both pass. Where the
// two differ in meaning, as in PropertyBagHandle::has, compare with S_OK instead.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The literal does not fit a signed 32-bit integer, so the cast wraps it: 0x80004001 becomes
// 2147500033 - 4294967296 = -2147467263. The failure constants here all have bit 31 set and so
// come out below 0, which the hr < 0 tests rely on.
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002);
constexpr HRESULT E_POINTER = HRESULT(0x80004003);
constexpr HRESULT E_FAIL = HRESULT(0x80004005);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000E);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
constexpr HRESULT E_PROP_TYPE_MISMATCH = HRESULT(0x80040370);
constexpr HRESULT E_PROP_NOT_FOUND = HRESULT(0x80040371);

// 16-byte interface identifier.
struct _GUID {
    // The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no gap between them. The first three are
    // integers in the machine's byte order, Data4 is plain bytes.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using GUID = _GUID;
using IID = _GUID;
// The size also proves that there is no padding, which the memcmp in operator== needs: padding
// bytes could differ between equal identifiers.
static_assert(sizeof(_GUID) == 16, "GUIDs cross the library boundary");

inline bool operator==(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator!=(const IID& a, const IID& b) { return !(a == b); }

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Some producers write IUnknown's identifier with the ninth and tenth bytes swapped.
inline constexpr IID IID_IUnknownSwapped = {
    0x00000000, 0x0000, 0x0000, {0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Use this instead of == when answering a query for IUnknown; a plain comparison with IID_IUnknown
// would refuse callers that send the swapped form.
inline bool isIUnknownIid(const IID& iid) { return iid == IID_IUnknown || iid == IID_IUnknownSwapped; }

// Property bags: the version the wrapper asks for, and the three it extends.
inline constexpr IID IID_IhqSysPropertyBag4 = {
    0x9F3973B1, 0x2DAD, 0x4ED7, {0x98, 0xE5, 0xDF, 0x0B, 0xDA, 0x39, 0x41, 0x4C}};
// For this identifier and those of versions 2 and 3 the header declares no class of their own;
// IhqSysPropertyBag4 is the only bag class here.
inline constexpr IID IID_IhqSysPropertyBag = {
    0x3E2F201D, 0xCABE, 0x466F, {0x93, 0xAE, 0x50, 0x22, 0x44, 0xC1, 0x8D, 0xDE}};
// The version with changed marks and raw timestamps (read by the bag copy).
inline constexpr IID IID_IhqSysPropertyBag2 = {
    0xE275E061, 0x297B, 0x4463, {0xA5, 0xF1, 0x5D, 0x2D, 0x9D, 0x8F, 0x38, 0x98}};
inline constexpr IID IID_IhqSysPropertyBag3 = {
    0xB122AAB9, 0x2F03, 0x4E75, {0xA0, 0xD1, 0xA0, 0xF7, 0xC7, 0xDF, 0x28, 0x38}};
inline constexpr IID IID_IhqSysNotificationHandler = {
    0x3C565452, 0xF242, 0x4F35, {0xA4, 0xAD, 0x22, 0xAC, 0x69, 0xBD, 0x82, 0x1B}};
inline constexpr IID IID_IhqSysEnumPropertyTag = {
    0xB21429CD, 0x0DDD, 0x48FA, {0x9D, 0xDD, 0x33, 0xA1, 0xCF, 0xA7, 0x9C, 0xDE}};
// Each extension identifier belongs to the class of the same name below. The pointer a query
// returns through void** must be cast to exactly that class, since nothing else ties the
// identifier to the method positions.
inline constexpr IID IID_FrameworkExtension1 = {
    0x1AA54089, 0x6E10, 0x4A5B, {0x87, 0x0D, 0xB2, 0x84, 0x24, 0xFC, 0x37, 0x4B}};
inline constexpr IID IID_FrameworkExtension2 = {
    0x265BBDB2, 0xF3AB, 0x431E, {0xBE, 0xDB, 0xFE, 0xA1, 0x6E, 0x7A, 0xFB, 0x25}};
inline constexpr IID IID_FrameworkExtension3 = {
    0xD7124308, 0x34FC, 0x48F1, {0xAE, 0xE0, 0xDB, 0x02, 0x87, 0xBD, 0x05, 0x17}};
inline constexpr IID IID_FrameworkExtension4 = {
    0xDAF6C039, 0x095D, 0x4EFC, {0x97, 0x1A, 0x0E, 0xBC, 0x48, 0x7D, 0x51, 0x1E}};
inline constexpr IID IID_FrameworkAuxiliary = {
    0x121CA7DA, 0x7A6B, 0x48A5, {0xB7, 0xDC, 0xD4, 0xAC, 0xBC, 0x6A, 0xCA, 0xC6}};
inline constexpr IID IID_PropertyBagCollection = {
    0x218D5EFC, 0x9E03, 0x417E, {0x92, 0x07, 0xD1, 0xE9, 0xDB, 0x0C, 0xD8, 0x7C}};

// Property tags of the timing module's entry.
constexpr uint32_t kTagSerialNumber = 0x1007000; // wide text
constexpr uint32_t kTagModuleFilter = 0x1024000; // int32, 1 in the lookup's filter
constexpr uint32_t kTagDeviceName = 0x101f000;   // wide text

// Value types of a property bag (getType).
enum PropertyType : int32_t {
    // These numbers cross the library boundary through getType's int32_t output, so they must not
    // be renumbered. The enum is unscoped, so a value can be compared with that int32_t without a
    // cast.
    kPropBool = 1,
    kPropInt = 2,
    kPropUInt = 3,
    kPropDouble = 4,
    kPropGuid = 5,
    kPropString = 6,
    kPropTimestamp = 7,
};

// Absolute time: seconds since 1904 as 128-bit fixed point (see zu/vlt/abstime.h).
struct hqSysAttrTimestampUTC {
    // Counts units of 2^-64 second and is added to seconds, also when seconds is negative: seconds
    // 1 with fraction 0x4000000000000000 is 1.25, seconds -1 with fraction 0x8000000000000000 is
    // -0.5.
    uint64_t fraction;
    int64_t seconds;
};

// Broken-down local time exchanged by getTimestampFields.
struct TimestampFields {
    // This form holds whole seconds only and names no time zone, so it cannot replace
    // hqSysAttrTimestampUTC where a time has to be kept exactly.
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// Declaration order is the contract. With single inheritance a derived interface continues its
// base's method table, so the first method of a class derived directly from this one lands in
// position 3.
class IUnknown {
public:
    // By COM's rule a successful query hands out a reference of its own, which the caller must
    // release in addition to the one it already held.
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0; // 0
    virtual uint32_t AddRef() = 0;                                  // 1
    virtual uint32_t Release() = 0;                                 // 2

protected:
    // Protected, so that delete through an interface pointer does not compile. Each derived
    // interface repeats the declaration because its implicit destructor would otherwise be public
    // again.
    ~IUnknown() = default;
};

class IhqSysEnumPropertyTag : public IUnknown {
public:
    // Tags are plain numbers, so fetched items need no freeing, unlike those of the two
    // enumerators below. S_FALSE is not below 0, so a loop that ends only on hr < 0 would run past
    // it.
    virtual HRESULT Next(uint32_t count, uint32_t* items, uint32_t* fetched) = 0; // 3
    virtual HRESULT Skip(uint32_t n) = 0;                                         // 4
    virtual HRESULT Reset() = 0;                                                  // 5
    virtual HRESULT Clone(IhqSysEnumPropertyTag** out) = 0;                       // 6

protected:
    ~IhqSysEnumPropertyTag() = default;
};

// Text enumerator: each item is a length-prefixed string the caller frees.
class IhqSysEnumString : public IUnknown {
public:
    // The strings carry a length prefix and must go back through the matching string functions,
    // for instance by letting a CzuBStr own them; free or delete[] does not fit them.
    virtual HRESULT Next(uint32_t count, wchar_t** items, uint32_t* fetched) = 0; // 3
    virtual HRESULT Skip(uint32_t n) = 0;                                         // 4
    virtual HRESULT Reset() = 0;                                                  // 5
    virtual HRESULT Clone(IhqSysEnumString** out) = 0;                            // 6

protected:
    ~IhqSysEnumString() = default;
};

// Object enumerator: each item carries one reference for the caller.
class IhqSysEnumUnknown : public IUnknown {
public:
    // Constructing an UnknownPtr from an item adds a second reference, so the one delivered here
    // must still be released or the object leaks. The same goes for items the caller skips.
    virtual HRESULT Next(uint32_t count, IUnknown** items, uint32_t* fetched) = 0; // 3
    virtual HRESULT Skip(uint32_t n) = 0;                                          // 4
    virtual HRESULT Reset() = 0;                                                   // 5
    virtual HRESULT Clone(IhqSysEnumUnknown** out) = 0;                            // 6

protected:
    ~IhqSysEnumUnknown() = default;
};

class IhqSysNotificationHandler : public IUnknown {
public:
    // A FrameworkHandle keeps a single handler, made by its first subscribe, so the handler object
    // itself does not tell which subscription an event belongs to.
    virtual HRESULT notify(void* context, int32_t event, IhqSysEnumString* texts) = 0; // 3

protected:
    ~IhqSysNotificationHandler() = default;
};

class IhqSysPropertyBag4 : public IUnknown {
public:
    virtual HRESULT getTags(IhqSysEnumPropertyTag** out) = 0;                           // 3
    // An answer of S_FALSE counts as success by sign, so testing hr >= 0 would take it for a
    // present tag; PropertyBagHandle::has accepts S_OK alone.
    virtual HRESULT has(uint32_t tag) = 0;                                              // 4
    virtual HRESULT getType(uint32_t tag, int32_t* out) = 0;                            // 5
    virtual HRESULT remove(uint32_t tag) = 0;                                           // 6
    virtual HRESULT clear() = 0;                                                        // 7
    // Truth values of a bag travel as int32_t. Passing the address of a bool to getBool through a
    // cast would let four bytes be written over one.
    virtual HRESULT setBool(uint32_t tag, int32_t value) = 0;                           // 8
    virtual HRESULT setInt(uint32_t tag, int32_t value) = 0;                            // 9
    virtual HRESULT setUInt(uint32_t tag, uint32_t value) = 0;                          // 10
    virtual HRESULT setDouble(uint32_t tag, double value) = 0;                          // 11
    // The identifier goes by value here but by pointer in getGuid. Changing this to a reference
    // would still compile for callers, yet pass an address where the other side reads the 16
    // bytes.
    virtual HRESULT setGuid(uint32_t tag, _GUID value) = 0;                             // 12
    // No length is passed, so the text ends at its first 0 character. PropertyBagHandle::setString
    // passes the buffer of a local string that is gone after the call, so an implementation has to
    // copy the text.
    virtual HRESULT setString(uint32_t tag, const wchar_t* text) = 0;                   // 13
    // Holds position 14. Without it getString would be called at position 19 instead of 20, which
    // is getGuid in the library's table; with 8-byte entries that is byte 152 instead of 160.
    virtual HRESULT reserved14() = 0;                                                   // 14
    virtual HRESULT getBool(uint32_t tag, int32_t* out) = 0;                            // 15
    virtual HRESULT getInt(uint32_t tag, int32_t* out) = 0;                             // 16
    virtual HRESULT getUInt(uint32_t tag, uint32_t* out) = 0;                           // 17
    virtual HRESULT getDouble(uint32_t tag, double* out) = 0;                           // 18
    virtual HRESULT getGuid(uint32_t tag, _GUID* out) = 0;                              // 19
    // The caller owns the returned string. PropertyBagHandle::getString takes and frees it before
    // looking at the result, so a text delivered along with a failure does not leak.
    virtual HRESULT getString(uint32_t tag, wchar_t** out) = 0;                         // 20
    virtual HRESULT getTimestampFields(uint32_t tag, TimestampFields* out) = 0;         // 21
    virtual HRESULT clone(IhqSysPropertyBag4** out) = 0;                                // 22
    virtual HRESULT clearChanged() = 0;                                                 // 23
    virtual HRESULT getChangedTags(IhqSysEnumPropertyTag** out) = 0;                    // 24
    virtual HRESULT getTimestamp(uint32_t tag, hqSysAttrTimestampUTC* out) = 0;         // 25
    virtual HRESULT setTimestamp(uint32_t tag, const hqSysAttrTimestampUTC* value) = 0; // 26
    // PropertyBagHandle offers no method for this pair, so code that reaches it through get() must
    // see to unlockBag itself, also when an exception leaves the scope.
    virtual HRESULT lockBag() = 0;                                                      // 27
    virtual HRESULT unlockBag() = 0;                                                    // 28
    virtual HRESULT unmarkChanged(uint32_t tag, int32_t* anyLeft) = 0;                  // 29
    virtual HRESULT markChanged(uint32_t tag) = 0;                                      // 30

protected:
    ~IhqSysPropertyBag4() = default;
};

// Used to pass bags in bulk: importBags takes its two groups of bags as collections rather than as
// arrays.
class IhqSysPropertyBagCollection : public IUnknown {
public:
    virtual HRESULT count(uint32_t* out) = 0;                           // 3
    virtual HRESULT item(uint32_t index, IhqSysPropertyBag4** out) = 0; // 4
    virtual HRESULT add(IhqSysPropertyBag4* bag) = 0;                   // 5

protected:
    ~IhqSysPropertyBagCollection() = default;
};

// One record of a bulk import: three fields whose meaning belongs to the library.
struct ZusysImportRecord {
    // The fields take 20 bytes, but 8-byte alignment rounds the size up to 24, so records[1]
    // starts at byte 24. An array packed to 20 bytes per record would be misread from the second
    // record on.
    uint64_t first;
    uint64_t second;
    uint32_t third;
};

class IhqSysFramework : public IUnknown {
public:
    // Same signature as call7, but the wrapper returns this one's items as property bags and those
    // of call7 as plain UnknownPtr objects.
    virtual HRESULT call3(const wchar_t* text, IhqSysEnumUnknown** out) = 0; // 3
    // Items matching the filter bag under a scope ("//host/zu-pulse" on the lookup path).
    virtual HRESULT findItems(const wchar_t* scope, int32_t depth, IhqSysPropertyBag4* filter,
                              IhqSysEnumUnknown** out) = 0;                  // 4
    virtual HRESULT call5(const wchar_t* text, IhqSysEnumString** out) = 0;  // 5
    virtual HRESULT call6(const wchar_t* text, IUnknown** out) = 0;          // 6
    virtual HRESULT call7(const wchar_t* text, IhqSysEnumUnknown** out) = 0; // 7
    // A null handler cancels the subscription.
    virtual HRESULT subscribe(const wchar_t* text, IhqSysNotificationHandler* handler,
                              void* context) = 0; // 8
    virtual HRESULT call9(IhqSysPropertyBag4* bag, uint32_t count, const uint32_t* tags,
                          bool option) = 0;                          // 9
    // The result is only an IUnknown. PropertyBagHandle's constructor queries it for the bag
    // interface and leaves the caller's reference alone, so that reference must be released
    // afterwards.
    virtual HRESULT createPropertyBag(IUnknown** out) = 0;           // 10
    virtual HRESULT call11(const wchar_t* text, uint32_t value) = 0; // 11
    virtual HRESULT call12(int32_t a, uint32_t b) = 0;               // 12
    // The wrapper exposes flag as bool*, so it needs an int32_t of its own for the call and a
    // conversion afterwards. Both texts are strings the caller must free.
    virtual HRESULT call13(const wchar_t* a, const wchar_t* b, int32_t value, int32_t* flag, wchar_t** first,
                           wchar_t** second) = 0; // 13
    // The message can accompany a failing result, so it has to be taken and freed before an
    // exception is thrown.
    virtual HRESULT call14(IhqSysPropertyBag4* bag, bool option, int32_t* flag,
                           wchar_t** message) = 0;                                               // 14
    virtual HRESULT call15(const wchar_t* a, const wchar_t* b, const wchar_t* c) = 0;            // 15
    virtual HRESULT call16(IhqSysPropertyBag4* bag, uint32_t value, wchar_t** out) = 0;          // 16
    virtual HRESULT call17(const wchar_t* text, bool option) = 0;                                // 17
    // Four placeholders keep call22 at position 22. Their empty parameter lists only fill the
    // slots and say nothing about the real signatures, so they must not be called.
    virtual HRESULT reserved18() = 0;                                                            // 18
    virtual HRESULT reserved19() = 0;                                                            // 19
    virtual HRESULT reserved20() = 0;                                                            // 20
    virtual HRESULT reserved21() = 0;                                                            // 21
    virtual HRESULT call22(const wchar_t* text, bool option, uint32_t value, wchar_t** out) = 0; // 22
    virtual HRESULT call23(const wchar_t* a, const wchar_t* b, int32_t value, const wchar_t* c,
                           IhqSysPropertyBag4* bag) = 0; // 23
    virtual HRESULT call24(const wchar_t* a, const wchar_t* b, int32_t value,
                           const wchar_t* c) = 0;                                                   // 24
    virtual HRESULT call25(const wchar_t* a, const wchar_t* b) = 0;                                 // 25
    virtual HRESULT call26(const wchar_t* text, void* value, int32_t* flag, wchar_t** message) = 0; // 26
    virtual HRESULT call27(bool option) = 0;                                                        // 27

protected:
    ~IhqSysFramework() = default;
};

// The newer interfaces continue the framework's positions.
class FrameworkExtension1 : public IhqSysFramework {
public:
    // Reach this through a query for IID_FrameworkExtension1. Casting a plain IhqSysFramework
    // pointer could index past the end of a table that stops at position 27.
    virtual HRESULT call28(IhqSysPropertyBag4* bag, bool a, bool b, int32_t* flag,
                           wchar_t** message) = 0; // 28
    virtual HRESULT reserved29() = 0;              // 29
    virtual HRESULT reserved30() = 0;              // 30
    virtual HRESULT reserved31() = 0;              // 31
    virtual HRESULT reserved32() = 0;              // 32
    virtual HRESULT call33(const wchar_t* text, IhqSysPropertyBag4* bag, bool makeNew, wchar_t** message,
                           IUnknown** out) = 0; // 33
    virtual HRESULT call34(const wchar_t* text, int32_t value, int32_t* flag,
                           wchar_t** message) = 0; // 34

protected:
    ~FrameworkExtension1() = default;
};

class FrameworkExtension2 : public FrameworkExtension1 {
public:
    virtual HRESULT call35(const wchar_t* text, IhqSysEnumUnknown** out) = 0; // 35
    // inOut is read as well as written, so it must be set before the call. The results matter on
    // failure too: the wrapper puts them into its ImportException, so collect them before checking
    // the HRESULT.
    virtual HRESULT importBags(const wchar_t* text, IhqSysPropertyBagCollection* first,
                               IhqSysPropertyBagCollection* second, int32_t value, uint32_t count,
                               const ZusysImportRecord* records, bool option, int32_t* inOut,
                               IhqSysEnumUnknown** results) = 0; // 36

protected:
    ~FrameworkExtension2() = default;
};

class FrameworkExtension3 : public FrameworkExtension2 {
public:
    virtual HRESULT call37(const wchar_t* a, uint32_t b, int32_t c, const wchar_t* d, uint32_t e,
                           IhqSysPropertyBag4* bag, wchar_t** first, wchar_t** second) = 0; // 37

protected:
    ~FrameworkExtension3() = default;
};

// One pointer of this type reaches positions 3 to 39, but an older library may refuse the query.
// Ask for the lowest extension that declares the method, for example FrameworkExtension1 for
// call28.
class FrameworkExtension4 : public FrameworkExtension3 {
public:
    virtual HRESULT call38(const wchar_t* a, uint32_t value, const wchar_t* b,
                           wchar_t** out) = 0;                                      // 38
    virtual HRESULT call39(const wchar_t* text, uint32_t value, wchar_t** out) = 0; // 39

protected:
    ~FrameworkExtension4() = default;
};

// Derives from IUnknown directly, so its positions start again at 3; call4 here has nothing to do
// with position 4 of the framework, which is findItems.
class FrameworkAuxiliary : public IUnknown {
public:
    virtual HRESULT reserved3() = 0;                                               // 3
    virtual HRESULT call4(const wchar_t* text, uint32_t value, wchar_t** out) = 0; // 4

protected:
    ~FrameworkAuxiliary() = default;
};

extern "C" {
// version 1, reserved null; the framework carries one reference for the caller.
HRESULT zusysInstantiateFramework2(int32_t version, void* reserved, IhqSysFramework** framework);
// With C linkage the name carries no parameter types, so a wrong parameter list here would still
// link and fail only at run time.
HRESULT zusysCreatePropertyBagCollection(IhqSysPropertyBagCollection** collection);
}
