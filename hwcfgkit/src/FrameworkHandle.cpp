/*
 * Wraps the system-configuration library's COM-style framework interface in C++ calls. A typical
 * method turns its UTF-8 arguments into wide text, calls the library through the held framework
 * pointer or through an extension interface that query fetches for that one call, then turns
 * failures into exceptions and results into bag handles, strings or vectors. Ref holds the
 * interface pointers a call hands out, while takeText frees the returned strings. Methods that
 * return text take it before they check the result code, because the check can throw. The object
 * itself keeps two references, the framework and a notification handler that the first subscribe
 * creates.
 */
#include "hwcfgkit/FrameworkHandle.h"

#include "comobj/notification.h"
#include "hwcfgkit/text.h"

namespace hwcfgkit {

namespace {

// Releases an interface pointer on every way out.
template <class I>
struct Ref {
    I* p = nullptr;
    Ref() = default;
    // Copying is deleted because two Refs with the same pointer would each release it, one time
    // too many for a single reference.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (p != nullptr)
            p->Release();
    }
    // Hands out the address of p for an output parameter. It does not release a pointer already
    // held, so use it only on a Ref that is still empty, as the calls below do.
    I** operator&() { return &p; }
    I* operator->() const { return p; }
};

// Only negative codes count as failures: S_FALSE (1) passes, while E_FAIL (0x80004005) is negative
// as a signed 32-bit value and throws. A caller to whom S_FALSE matters, such as an enumeration
// loop, must compare with S_OK itself.
void check(HRESULT hr, int32_t line)
{
    if (hr < 0)
        throw HResultException(hr, frameworkPlace(line));
}

// The msg-style check: the library's text (already converted) becomes what().
void checkWithMessage(HRESULT hr, int32_t line, const std::string& message)
{
    if (hr < 0)
        throw HResultException(hr, frameworkPlace(line), message);
}

// The flag is optional: a null pointer means the caller does not want it. Any nonzero library
// value, 1 or -1 alike, becomes true.
void setFlag(bool* flag, int32_t value)
{
    if (flag != nullptr)
        *flag = value != 0;
}

// Bag interface pointer of a handle (null for an empty handle).
template <class Bag>
IhqSysPropertyBag4* ptr(const Bag& bag)
{
    // The pointer is only lent for the library call. Nothing in this code releases it, so the
    // handle must stay alive until the call has returned.
    return bag.get();
}

// The enumerator still belongs to the caller's Ref; only the handles built from its items leave
// this function.
std::vector<PropertyBagHandle> bagsOf(IhqSysEnumUnknown* items)
{
    std::vector<PropertyBagHandle> out;
    toPropertyBagVector(items, out);
    return out;
}

// Makes the object a bag handle (UnexpectedException when it is none); the
// object's own reference is released in every case by the caller's Ref.
PropertyBagHandle bagOf(IUnknown* object) { return PropertyBagHandle(object); }

// One collection per bag list, for the bulk import.
IhqSysPropertyBagCollection* makeCollection(const std::vector<PropertyBagHandle>& bags, int32_t line)
{
    // This Ref drops the creation reference on return. The pointer handed back carries its own
    // reference from QueryInterface, which the caller must release; importPropertyBags does so by
    // storing it in a Ref. An empty bag list still gives a collection, just one without entries,
    // so null means that no collection was obtained.
    Ref<IhqSysPropertyBagCollection> collection;
    check(zusysCreatePropertyBagCollection(&collection), line);
    if (collection.p == nullptr)
        return nullptr;
    for (const PropertyBagHandle& bag : bags)
        collection->add(bag.get());
    IhqSysPropertyBagCollection* queried = nullptr;
    // The pointer is reset on failure, so that the caller's Ref cannot release a leftover value.
    if (collection->QueryInterface(IID_PropertyBagCollection, reinterpret_cast<void**>(&queried)) < 0)
        queried = nullptr;
    return queried;
}

} // namespace

// Returns a pointer with a reference the caller owns, so each use puts it straight into a Ref.
// Success with a null pointer is turned into E_NOINTERFACE; callers can therefore use the result
// without a null test.
template <class Bag>
template <class I>
I* FrameworkHandle<Bag>::query(const IID& iid, int32_t line)
{
    I* itf = nullptr;
    const HRESULT hr = framework->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    if (hr < 0 || itf == nullptr)
        throw HResultException(hr < 0 ? hr : E_NOINTERFACE, frameworkPlace(line));
    return itf;
}

template <class Bag>
FrameworkHandle<Bag>::FrameworkHandle()
{
    IhqSysFramework* made = nullptr;
    const HRESULT hr = zusysInstantiateFramework2(1, nullptr, &made);
    // An object delivered together with a failure code is released by hand: it is not yet in the
    // framework member, and a constructor that throws gets no destructor call.
    if (hr < 0) {
        if (made != nullptr)
            made->Release();
        checkHResult(hr, frameworkPlace(33), nullptr);
    }
    framework = made;
    // A success code alone is not enough. The other methods use framework without a null test, so
    // construction must not finish without it.
    if (framework == nullptr)
        throw UnexpectedException(frameworkPlace(33));
}

template <class Bag>
FrameworkHandle<Bag>::~FrameworkHandle()
{
    // The handler stays null if subscribe was never called, hence the test. No unsubscribe call is
    // made here.
    if (handler != nullptr)
        handler->Release();
    if (framework != nullptr)
        framework->Release();
}

template <class Bag>
Bag FrameworkHandle<Bag>::createPropertyBag()
{
    Ref<IUnknown> object;
    check(framework->createPropertyBag(&object), 215);
    return bagOf(object.p);
}

template <class Bag>
typename FrameworkHandle<Bag>::Bags FrameworkHandle<Bag>::frameworkCall3(const std::string& text)
{
    // The wide copy needs a name of its own because c_str() points into it during the call. Bad
    // UTF-8 throws here, before the library is reached.
    const std::wstring w = toWideString(text);
    Ref<IhqSysEnumUnknown> items;
    check(framework->call3(w.c_str(), &items), 230);
    return bagsOf(items.p);
}

template <class Bag>
typename FrameworkHandle<Bag>::Bags FrameworkHandle<Bag>::findPropertyBags(const std::string& scope,
                                                                           int32_t depth, const Bag& filter)
{
    const std::wstring w = toWideString(scope);
    Ref<IhqSysEnumUnknown> items;
    // An empty filter handle reaches the library as a null pointer; depth is passed on unchanged.
    check(framework->findItems(w.c_str(), depth, ptr(filter), &items), 247);
    return bagsOf(items.p);
}

template <class Bag>
std::vector<std::string> FrameworkHandle<Bag>::frameworkCall5(const std::string& text)
{
    const std::wstring w = toWideString(text);
    Ref<IhqSysEnumString> texts;
    check(framework->call5(w.c_str(), &texts), 261);
    std::vector<std::string> out;
    // Success without an enumerator counts as an empty list.
    if (texts.p == nullptr)
        return out;
    for (;;) {
        CzuBStr item;
        uint32_t fetched = 0;
        const HRESULT hr = texts->Next(1, &item, &fetched);
        // The text is taken before the result is tested, so a string that came with the final,
        // unsuccessful Next is freed too. With two texts, Next runs three times: S_OK, S_OK, then
        // S_FALSE, which ends the loop with two entries. A failure code ends it the same way and
        // keeps the entries read so far.
        std::string utf8 = takeText(item);
        if (hr != S_OK)
            break;
        out.push_back(std::move(utf8));
    }
    return out;
}

template <class Bag>
Bag FrameworkHandle<Bag>::frameworkCall6(const std::string& text)
{
    const std::wstring w = toWideString(text);
    Ref<IUnknown> object;
    check(framework->call6(w.c_str(), &object), 287);
    return bagOf(object.p);
}

template <class Bag>
std::vector<UnknownPtr> FrameworkHandle<Bag>::frameworkCall7(const std::string& text)
{
    const std::wstring w = toWideString(text);
    Ref<IhqSysEnumUnknown> items;
    check(framework->call7(w.c_str(), &items), 302);
    std::vector<UnknownPtr> out;
    if (items.p == nullptr)
        return out; // nothing to keep
    for (;;) {
        // Declared inside the loop so that each pass starts with an empty Ref and releases its
        // item at the end, including on the break.
        Ref<IUnknown> item;
        uint32_t fetched = 0;
        if (items->Next(1, &item, &fetched) != S_OK)
            break;
        if (item.p != nullptr) // a null item carries no reference to keep
            out.emplace_back(item.p);
    }
    return out;
}

template <class Bag>
void FrameworkHandle<Bag>::subscribe(const std::string& text, void* context)
{
    const std::wstring w = toWideString(text);
    // One handler serves all subscriptions of this object. It is kept even if the call below
    // fails, and the next subscribe uses it again.
    if (handler == nullptr)
        handler = createNotificationHandler();
    check(framework->subscribe(w.c_str(), handler, context), 329);
}

template <class Bag>
void FrameworkHandle<Bag>::unsubscribe(const std::string& text)
{
    const std::wstring w = toWideString(text);
    // Goes through the same library call as subscribe, with null for handler and context. The
    // result code is not looked at, so this call reports no library failure. The handler member
    // stays for later subscriptions.
    framework->subscribe(w.c_str(), nullptr, nullptr);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall9(const Bag& bag, const std::vector<uint32_t>& tags, bool option)
{
    // An empty tag list is refused here with its own exception type and never reaches the library.
    if (tags.empty())
        throw InvalidArgException(frameworkPlace(349));
    check(framework->call9(ptr(bag), uint32_t(tags.size()), tags.data(), option), 354);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall11(const std::string& text, uint32_t value)
{
    const std::wstring w = toWideString(text);
    check(framework->call11(w.c_str(), value), 362);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall12(int32_t a, uint32_t b)
{
    check(framework->call12(a, b), 368);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall13(const std::string& a, const std::string& b, int32_t value,
                                           bool* flag, std::string& first, std::string& second)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    int32_t outFlag = 0;
    CzuBStr t1;
    CzuBStr t2;
    const HRESULT hr = framework->call13(wa.c_str(), wb.c_str(), value, &outFlag, &t1, &t2);
    // Both texts are taken into locals before the check, which frees them even on failure. The
    // caller's flag, first and second are written only after it, so they keep their old values
    // when this throws.
    std::string s1 = takeText(t1);
    std::string s2 = takeText(t2);
    check(hr, 384);
    setFlag(flag, outFlag);
    first = std::move(s1);
    second = std::move(s2);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall14(const Bag& bag, bool option, bool* flag, std::string& message)
{
    int32_t outFlag = 0;
    CzuBStr text;
    const HRESULT hr = framework->call14(ptr(bag), option, &outFlag, &text);
    // Unlike frameworkCall13, the outputs are set before the check: when this throws, the caller
    // already has the flag and the message, and the exception carries the same message.
    setFlag(flag, outFlag);
    message = takeText(text);
    checkWithMessage(hr, 403, message);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall15(const std::string& a, const std::string& b, const std::string& c)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    const std::wstring wc = toWideString(c);
    check(framework->call15(wa.c_str(), wb.c_str(), wc.c_str()), 418);
}

template <class Bag>
std::string FrameworkHandle<Bag>::frameworkCall16(const Bag& bag, uint32_t value)
{
    CzuBStr text;
    const HRESULT hr = framework->call16(ptr(bag), value, &text);
    // Taken before the check so that the text is freed even when the check throws and the result
    // is dropped.
    std::string out = takeText(text);
    check(hr, 426);
    return out;
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall17(const std::string& text, bool option)
{
    const std::wstring w = toWideString(text);
    check(framework->call17(w.c_str(), option), 441);
}

template <class Bag>
std::string FrameworkHandle<Bag>::frameworkCall22(const std::string& text, bool option, uint32_t value)
{
    const std::wstring w = toWideString(text);
    CzuBStr out;
    const HRESULT hr = framework->call22(w.c_str(), option, value, &out);
    std::string utf8 = takeText(out);
    check(hr, 454);
    return utf8;
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall23(const std::string& a, const std::string& b, int32_t value,
                                           const std::string& c, const Bag& bag)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    const std::wstring wc = toWideString(c);
    check(framework->call23(wa.c_str(), wb.c_str(), value, wc.c_str(), ptr(bag)), 470);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall24(const std::string& a, const std::string& b, int32_t value,
                                           const std::string& c)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    const std::wstring wc = toWideString(c);
    check(framework->call24(wa.c_str(), wb.c_str(), value, wc.c_str()), 487);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall25(const std::string& a, const std::string& b)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    check(framework->call25(wa.c_str(), wb.c_str()), 499);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall26(const std::string& text, void* value, int32_t* flag,
                                           std::string& message)
{
    const std::wstring w = toWideString(text);
    int32_t outFlag = 0;
    CzuBStr out;
    const HRESULT hr = framework->call26(w.c_str(), value, &outFlag, &out);
    // This flag goes out as the library's plain integer, not reduced to true or false as setFlag
    // would do.
    if (flag != nullptr)
        *flag = outFlag;
    message = takeText(out);
    checkWithMessage(hr, 515, message);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall27(bool option)
{
    check(framework->call27(option), 523);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall28(const Bag& bag, bool a, bool b, bool* flag, std::string& message)
{
    Ref<FrameworkExtension1> ext;
    // The interface is fetched for this call and released when the method ends. A framework
    // without it throws here, before the flag or message is touched.
    ext.p = query<FrameworkExtension1>(IID_FrameworkExtension1, 539);
    int32_t outFlag = 0;
    CzuBStr out;
    const HRESULT hr = ext->call28(ptr(bag), a, b, &outFlag, &out);
    setFlag(flag, outFlag);
    message = takeText(out);
    checkWithMessage(hr, 539, message);
}

template <class Bag>
Bag FrameworkHandle<Bag>::frameworkCall33(const std::string& text, const Bag& bag, bool makeNew,
                                          std::string& message)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkExtension1> ext;
    ext.p = query<FrameworkExtension1>(IID_FrameworkExtension1, 556);
    CzuBStr out;
    Ref<IUnknown> object;
    const HRESULT hr = ext->call33(w.c_str(), ptr(bag), makeNew, &out, &object);
    message = takeText(out);
    checkWithMessage(hr, 556, message);
    // The object is wrapped as a bag only when makeNew is false. Otherwise the caller gets a fresh
    // bag from createPropertyBag, which can itself throw although call33 succeeded; message is
    // already set by then.
    if (makeNew)
        return this->createPropertyBag(); // the library's object is released unused
    return bagOf(object.p);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall34(const std::string& text, int32_t value, bool* flag,
                                           std::string& message)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkExtension1> ext;
    ext.p = query<FrameworkExtension1>(IID_FrameworkExtension1, 585);
    int32_t outFlag = 0;
    CzuBStr out;
    const HRESULT hr = ext->call34(w.c_str(), value, &outFlag, &out);
    setFlag(flag, outFlag);
    message = takeText(out);
    checkWithMessage(hr, 585, message);
}

template <class Bag>
typename FrameworkHandle<Bag>::Bags FrameworkHandle<Bag>::frameworkCall35(const std::string& text)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkExtension2> ext;
    ext.p = query<FrameworkExtension2>(IID_FrameworkExtension2, 596);
    Ref<IhqSysEnumUnknown> items;
    check(ext->call35(w.c_str(), &items), 596);
    return bagsOf(items.p);
}

template <class Bag>
void FrameworkHandle<Bag>::importPropertyBags(const std::string& text, const Bags& first, const Bags* second,
                                              int32_t value, const std::vector<ImportRecord>& records,
                                              bool option, bool* inOut, std::vector<UnknownPtr>& results)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkExtension2> ext;
    ext.p = query<FrameworkExtension2>(IID_FrameworkExtension2, 666);
    Ref<IhqSysPropertyBagCollection> firstCollection;
    firstCollection.p = makeCollection(first, 772);
    Ref<IhqSysPropertyBagCollection> secondCollection;
    // A null second sends a null collection, whereas a pointer to an empty vector sends a
    // collection without entries. The library can tell the two apart.
    if (second != nullptr)
        secondCollection.p = makeCollection(*second, 772);

    // Each field to its own place: the library's record has the caller's shape.
    std::vector<ZusysImportRecord> libraryRecords;
    libraryRecords.reserve(records.size());
    for (const ImportRecord& r : records)
        libraryRecords.push_back(ZusysImportRecord{r.first, r.second, r.third});

    // The flag travels both ways. A null inOut sends 0, like false; with true, 1 goes in, and if
    // the library changes it to 0 the caller reads false afterwards.
    int32_t flag = (inOut != nullptr && *inOut) ? 1 : 0;
    Ref<IhqSysEnumUnknown> itemResults;
    const HRESULT hr = ext->importBags(
        w.c_str(), firstCollection.p, secondCollection.p, value, uint32_t(libraryRecords.size()),
        libraryRecords.empty() ? nullptr : libraryRecords.data(), option, &flag, &itemResults);
    // Cleared only after the library call, so an exception from the conversion, the query or the
    // collections leaves the caller's old results in place.
    results.clear();
    if (itemResults.p != nullptr) {
        for (;;) {
            Ref<IUnknown> item;
            uint32_t fetched = 0;
            if (itemResults->Next(1, &item, &fetched) != S_OK)
                break;
            // Null items are added as well, unlike in frameworkCall7, so the entries keep the
            // count and order in which the enumerator delivered them.
            results.emplace_back(item.p);
        }
    }
    if (inOut != nullptr)
        *inOut = flag != 0;
    // Thrown last because a failed import can still deliver item results: the caller's vector and
    // flag are filled by now, and the exception receives the results too.
    if (hr < 0)
        throw ImportException(hr, frameworkPlace(666), results);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall37(const std::string& a, uint32_t b, int32_t c, const std::string& d,
                                           uint32_t e, const Bag& bag, std::string& first,
                                           std::string& second)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wd = toWideString(d);
    Ref<FrameworkExtension3> ext;
    ext.p = query<FrameworkExtension3>(IID_FrameworkExtension3, 688);
    CzuBStr t1;
    CzuBStr t2;
    const HRESULT hr = ext->call37(wa.c_str(), b, c, wd.c_str(), e, ptr(bag), &t1, &t2);
    // Same order as in frameworkCall13: free both texts, check, then assign, so first and second
    // stay unchanged on failure.
    std::string s1 = takeText(t1);
    std::string s2 = takeText(t2);
    check(hr, 688);
    first = std::move(s1);
    second = std::move(s2);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall38(const std::string& a, uint32_t value, const std::string& b,
                                           std::string& out)
{
    const std::wstring wa = toWideString(a);
    const std::wstring wb = toWideString(b);
    Ref<FrameworkExtension4> ext;
    ext.p = query<FrameworkExtension4>(IID_FrameworkExtension4, 711);
    CzuBStr text;
    const HRESULT hr = ext->call38(wa.c_str(), value, wb.c_str(), &text);
    // A single text serves both outcomes: on success it is the result, on failure it becomes the
    // exception's message and also stays in out.
    out = takeText(text);
    checkWithMessage(hr, 711, out);
}

template <class Bag>
void FrameworkHandle<Bag>::frameworkCall39(const std::string& text, uint32_t value, std::string& out)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkExtension4> ext;
    ext.p = query<FrameworkExtension4>(IID_FrameworkExtension4, 727);
    CzuBStr result;
    const HRESULT hr = ext->call39(w.c_str(), value, &result);
    out = takeText(result);
    checkWithMessage(hr, 727, out);
}

template <class Bag>
void FrameworkHandle<Bag>::auxiliaryCall4(const std::string& text, uint32_t value, std::string& out)
{
    const std::wstring w = toWideString(text);
    Ref<FrameworkAuxiliary> aux;
    // The auxiliary interface is reached from the framework object just like the extensions, so it
    // needs no pointer member of its own.
    aux.p = query<FrameworkAuxiliary>(IID_FrameworkAuxiliary, 742);
    CzuBStr result;
    const HRESULT hr = aux->call4(w.c_str(), value, &result);
    out = takeText(result);
    checkWithMessage(hr, 742, out);
}

// The member bodies are visible only in this source file, so this line generates the code that
// other sources link against. Another bag type would need its own instantiation, and bagOf and
// bagsOf, which are fixed to PropertyBagHandle, would have to suit it.
template class FrameworkHandle<PropertyBagHandle>;

} // namespace hwcfgkit
