// Stand-in of the closed system-configuration library: answers every call the
// client library makes, records each call with its arguments, and can be told
// to fail methods, to hand out odd objects and to fire notifications.
// Its state lives until process exit (the client releases its framework from
// an exit handler), and every access to it is serialised.
#include "zusysapi_standin.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "hwcfgkit/sysapi.h"

// Each framework call follows one path: the client gets a Framework from
// zusysInstantiateFramework2, and its methods write a text line to the call log, look up an
// injected failure under the method's key and build their outputs from the configured modules and
// modes. Tests steer this through the zusysStandin functions, which change the same process-wide
// State. Bags, enumerators and collections are reference counted and belong to whoever holds a
// reference. State has one non-recursive mutex, so objects are built and client code is called
// only after it has been let go.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Number of Counted objects in existence, changed by the constructor and destructor of Counted. It
// is atomic and outside State because objects come and go on paths that don't hold the state
// mutex.
std::atomic<long> gLive{0};
// 1 makes giveText store null; other values give real strings. A successful Bag::getString calls
// makeBStr directly and so doesn't depend on this.
std::atomic<int> gTextMode{0};

// ---- text helpers (standard UTF-8 is enough for a test library) ----

std::string narrow(const wchar_t* w)
{
    std::string out;
    if (w == nullptr)
        return out;
    // Each wchar_t is taken as one whole code point, so the byte count depends on its value alone.
    // Values from 0x110000 up have no UTF-8 form and become a question mark.
    for (; *w != 0; ++w) {
        const auto c = static_cast<uint32_t>(*w);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // For example 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += '?';
        }
    }
    return out;
}

std::wstring widen(const std::string& s)
{
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes that the lead byte calls for; -1 marks a continuation
        // byte standing where a lead byte is expected.
        int n = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        // A stray byte or a sequence cut off by the end of the text gives one U+FFFD and moves on
        // by a single byte, so the loop can't read past the end. The two bytes 0xE2 0x82 alone
        // thus give two replacement characters.
        if (n < 0 || i + size_t(n) >= s.size()) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        // The shifted mask removes the length bits of the lead byte: 0x1F, 0x0F and 0x07 for one,
        // two and three continuation bytes. For 0xC3 0xA9 that leaves 3, and (3 << 6) | 0x29 is
        // 0xE9.
        uint32_t c = n == 0 ? b : (b & (0x3F >> n));
        for (int k = 1; k <= n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
        out += wchar_t(c);
        i += size_t(n) + 1;
    }
    return out;
}

// A length-prefixed string on the C heap, as the client frees it.
wchar_t* makeBStr(const std::wstring& text)
{
    // The prefix counts characters, not bytes. The block holds 4 bytes of prefix, 4 per character
    // and 4 for the terminator, so "ab" takes 16. The returned pointer is 4 bytes into the block,
    // so freeing it means stepping back to the block's start first.
    const auto length = uint32_t(text.size());
    auto* raw = static_cast<unsigned char*>(std::malloc(size_t(length) * 4 + 8));
    if (raw == nullptr)
        return nullptr;
    std::memcpy(raw, &length, 4);
    auto* chars = reinterpret_cast<wchar_t*>(raw + 4);
    std::memcpy(chars, text.data(), size_t(length) * 4);
    chars[length] = 0;
    return chars;
}

// Stores a new string that the caller then owns, or null in text mode 1. Callers may pass a null
// out when they don't want the text.
void giveText(wchar_t** out, const std::string& text)
{
    if (out != nullptr)
        *out = gTextMode.load() == 1 ? nullptr : makeBStr(widen(text));
}

// Texts in the call log, with line breaks shown as \n so one call stays one line.
std::string quoted(const wchar_t* w)
{
    // A null pointer is logged without quotes, which keeps it apart from the text null, logged
    // with them.
    if (w == nullptr)
        return "null";
    std::string out = "\"";
    for (char c : narrow(w))
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}
std::string yes(bool b) { return b ? "true" : "false"; }

// Lower case and without padding, so 255 is logged as 0xff; expected log lines must use the same
// form.
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// ---- objects ----

class Counted {
public:
    // An object starts with one reference, held by its creator. Code that stores a new object in
    // an output parameter passes that reference on and must not add another.
    Counted() { ++gLive; }
    virtual ~Counted() { --gLive; }
    uint32_t addRef() { return uint32_t(++refs_); }
    uint32_t release()
    {
        // The count is copied first because refs_ no longer exists after the delete. The virtual
        // destructor lets this delete reach the derived object.
        const int n = --refs_;
        if (n == 0)
            delete this;
        return uint32_t(n);
    }

private:
    std::atomic<int> refs_{1};
};

// Routes the interface's reference methods to Counted. In a class with two interface bases, such
// as Framework, the one pair overrides both, so references taken through either interface share a
// single count.
#define STANDIN_COUNTED                                                                                      \
    uint32_t AddRef() override { return addRef(); }                                                          \
    uint32_t Release() override { return release(); }

// The type says which member is in use; 0 marks an entry that put has just created and not typed
// yet. Bool, int and unsigned values share integer, whose 64 bits hold the full range of each. The
// nullText flag keeps a null string apart from an empty one.
struct Value {
    int32_t type = 0;
    int64_t integer = 0;
    double real = 0;
    _GUID guid{};
    std::wstring text;
    bool nullText = false;
    hqSysAttrTimestampUTC stamp{};
};

// Walks a copy of the tags taken when it was made, so later changes to the bag don't disturb a
// client in the middle of its loop.
class TagEnum final : public IhqSysEnumPropertyTag, public Counted {
public:
    explicit TagEnum(std::vector<uint32_t> tags) : tags_(std::move(tags)) {}
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!isIUnknownIid(iid) && iid != IID_IhqSysEnumPropertyTag)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IhqSysEnumPropertyTag*>(this);
        return S_OK;
    }
    HRESULT Next(uint32_t count, uint32_t* items, uint32_t* fetched) override
    {
        uint32_t n = 0;
        while (n < count && pos_ < tags_.size())
            items[n++] = tags_[pos_++];
        if (fetched != nullptr)
            *fetched = n;
        // S_OK means that the full count was delivered. Asking for 5 with 3 left stores 3 items,
        // sets fetched to 3 and answers S_FALSE; asking for 0 answers S_OK even at the end.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
    HRESULT Reset() override
    {
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IhqSysEnumPropertyTag**) override { return E_NOTIMPL; }

private:
    std::vector<uint32_t> tags_;
    size_t pos_ = 0;
};

// Keeps the texts as UTF-8 and makes a new heap string at each delivery. The caller must free what
// it gets, and Reset can therefore offer the same texts again. In text mode 1 the slots are null
// but still count as fetched.
class StringEnum final : public IhqSysEnumString, public Counted {
public:
    explicit StringEnum(std::vector<std::string> texts) : texts_(std::move(texts)) {}
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!isIUnknownIid(iid))
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IhqSysEnumString*>(this);
        return S_OK;
    }
    HRESULT Next(uint32_t count, wchar_t** items, uint32_t* fetched) override
    {
        uint32_t n = 0;
        while (n < count && pos_ < texts_.size())
            giveText(&items[n++], texts_[pos_++]);
        if (fetched != nullptr)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
    HRESULT Reset() override
    {
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(IhqSysEnumString**) override { return E_NOTIMPL; }

private:
    std::vector<std::string> texts_;
    size_t pos_ = 0;
};

// Holds one reference of each item until it hands it out (or is destroyed).
class UnknownEnum final : public IhqSysEnumUnknown, public Counted {
public:
    explicit UnknownEnum(std::vector<IUnknown*> items) : items_(std::move(items)) {}
    ~UnknownEnum() override
    {
        // Items before pos_ were handed out and now belong to the caller; releasing them here
        // would take away a reference twice.
        for (size_t i = pos_; i < items_.size(); ++i)
            if (items_[i] != nullptr)
                items_[i]->Release();
    }
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!isIUnknownIid(iid))
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IhqSysEnumUnknown*>(this);
        return S_OK;
    }
    HRESULT Next(uint32_t count, IUnknown** items, uint32_t* fetched) override
    {
        uint32_t n = 0;
        // The stored reference moves to the caller along with the pointer, so there is no AddRef.
        // Null entries are delivered and counted like the others.
        while (n < count && pos_ < items_.size())
            items[n++] = items_[pos_++];
        if (fetched != nullptr)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
    // Starting over would hand out pointers whose references were already given away.
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IhqSysEnumUnknown**) override { return E_NOTIMPL; }

private:
    std::vector<IUnknown*> items_;
    size_t pos_ = 0;
};

// An object that is not a property bag.
class Foreign final : public IUnknown, public Counted {
public:
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        // A client that asks this object for a property bag interface gets E_NOINTERFACE, which is
        // what the foreign object modes rely on.
        if (!isIUnknownIid(iid))
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
};

// ---- state ----

struct Module {
    std::string serial;
    std::string name;
    // Tells a module without a name from one whose name is empty; only the first kind yields a bag
    // that lacks the device name tag.
    bool hasName = false;
};

// The map entry owns one reference to the handler. The context is only stored and passed back in
// notify.
struct Subscriber {
    IhqSysNotificationHandler* handler;
    void* context;
};

// The mutex guards all the other members. It isn't recursive, so code that holds it must not call
// record, handlerName, modules or the mode getters, and must not create a Bag, whose constructor
// takes the mutex for its id.
struct State {
    std::mutex mutex;
    std::vector<Module> modules;
    // Keyed by the unnumbered method name, such as framework.4 or bag.setInt. An entry applies to
    // each later call until it is removed.
    std::map<std::string, HRESULT> failures;
    std::vector<std::string> calls;
    std::map<std::string, Subscriber> subscribers;
    // Read by giveObject: 1 gives no object, 2 a Foreign, other values a bag.
    int objectMode = 0;
    // Read by giveBags: 1 gives no enumerator, 2 puts a Foreign and a null before the real bags.
    // call5 honours only the value 1.
    int enumMode = 0;
    int nextBagId = 1;
    // Addresses used for comparison only; no reference is held and they are not dereferenced
    // through this list.
    std::vector<const void*> handlers; // numbered in order of first appearance
};

State& state();

// "handler#N": the same handler object always shows the same number.
std::string handlerName(const void* handler)
{
    if (handler == nullptr)
        return "null";
    State& s = state();
    // Takes the state mutex itself. It can be used inside the arguments of record because those
    // are evaluated before record takes its lock.
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t i = 0;
    while (i < s.handlers.size() && s.handlers[i] != handler)
        ++i;
    if (i == s.handlers.size())
        s.handlers.push_back(handler);
    return "handler#" + std::to_string(i + 1);
}

// Fixture words are split at white space, so a blank inside a serial or name has to be written as
// \s: a\sb becomes "a b". An unknown escape or a backslash at the end answers false and leaves the
// part decoded so far in out.
bool unescape(const std::string& in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 's':
            out += ' ';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return false;
        }
    }
    return true;
}

// Takes no lock, so the caller must hold the state mutex or be the only one who can reach s.
// Entries are added to those already present. Reading stops at the first bad line with -1, and
// what came before it stays loaded.
int loadFixture(State& s, const char* path)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        // Blank lines and comment lines are skipped. The line forms are "module serial [name]" and
        // "fail method code"; further words on a line are ignored.
        if (!(words >> kind) || kind[0] == '#')
            continue;
        if (kind == "module") {
            std::string serial, name;
            Module m;
            if (!(words >> serial) || !unescape(serial, m.serial))
                return -1;
            if (words >> name) {
                if (!unescape(name, m.name))
                    return -1;
                m.hasName = true;
            }
            s.modules.push_back(m);
        } else if (kind == "fail") {
            std::string method, code;
            if (!(words >> method >> code))
                return -1;
            // Base 0 accepts decimal and 0x forms. The unsigned parse lets a code such as
            // 0x80004005 through whole, and the conversion then makes it a negative HRESULT.
            s.failures[method] = HRESULT(std::strtoul(code.c_str(), nullptr, 0));
        } else {
            return -1;
        }
    }
    return 0;
}

State& state()
{
    // Never destroyed: the client may release its objects from exit handlers.
    static State* s = [] {
        // The language runs this initialiser once even if several threads arrive together, and no
        // one else can see the new State yet, so no lock is needed. A bad fixture only prints a
        // message. Since zusysStandinReset also comes through here, a reset as the very first call
        // loads the fixture and then discards it.
        auto* st = new State;
        if (const char* path = std::getenv("ZUSYSAPI_STANDIN_FIXTURE"))
            if (loadFixture(*st, path) != 0)
                std::fprintf(stderr, "zusysapi stand-in: bad fixture %s\n", path);
        return st;
    }();
    return *s;
}

// Records the call and answers the failure injected for method, or S_OK.
HRESULT record(const std::string& method, const std::string& args, const std::string& shownAs = std::string())
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The line is logged before the failure is looked up, so failed calls show up too. The shown
    // name may carry a bag number while the look-up uses the plain method: bag#3.setInt is logged,
    // but a failure set for bag.setInt hits every bag.
    s.calls.push_back((shownAs.empty() ? method : shownAs) + "(" + args + ")");
    const auto it = s.failures.find(method);
    return it == s.failures.end() ? S_OK : it->second;
}

// The same look-up as in record but without a log line, for interface queries that should leave
// the call log alone.
HRESULT failureOf(const std::string& method)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.failures.find(method);
    return it == s.failures.end() ? S_OK : it->second;
}

int objectMode()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy so that the lock is gone before the caller creates a Bag, which needs the
    // same mutex.
    return s.objectMode;
}

int enumMode()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.enumMode;
}

int newBagId()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Numbers start at 1 and start again after a reset, so a test sees the same names on each run.
    // A bag kept across a reset can share its number with a newer one.
    return s.nextBagId++;
}

// ---- property bag ----

class Bag final : public IhqSysPropertyBag4, public Counted {
public:
    // Every construction uses up a number, also for bags listed by an enumerator: after two
    // modules were listed as bag#1 and bag#2, the next bag made is bag#3.
    Bag() : id_(newBagId()) {}
    STANDIN_COUNTED
    int id() const { return id_; }
    std::string name() const { return "bag#" + std::to_string(id_); }

    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        // All accepted ids are answered with the same IhqSysPropertyBag4 pointer, after one
        // AddRef.
        if (!isIUnknownIid(iid) && iid != IID_IhqSysPropertyBag4 && iid != IID_IhqSysPropertyBag &&
            iid != IID_IhqSysPropertyBag2 && iid != IID_IhqSysPropertyBag3)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IhqSysPropertyBag4*>(this);
        return S_OK;
    }

    HRESULT getTags(IhqSysEnumPropertyTag** out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *out = nullptr;
        // An empty bag answers S_FALSE and no enumerator, so the caller must check the pointer
        // before using it. Otherwise the tags come in ascending order, the order of the map.
        if (values_.empty())
            return S_FALSE;
        std::vector<uint32_t> tags;
        for (const auto& v : values_)
            tags.push_back(v.first);
        *out = new TagEnum(tags);
        return S_OK;
    }
    HRESULT has(uint32_t tag) override
    {
        // The state mutex is taken and let go inside record before the bag's own mutex is locked,
        // so the two are not held together here.
        const HRESULT hr = record("bag.has", hex(tag), name() + ".has");
        std::lock_guard<std::mutex> lock(mutex_);
        if (hr != S_OK)
            return hr;
        return values_.count(tag) != 0 ? S_OK : S_FALSE;
    }
    HRESULT getType(uint32_t tag, int32_t* out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(tag);
        if (it == values_.end())
            return E_PROP_NOT_FOUND;
        *out = it->second.type;
        return S_OK;
    }
    HRESULT remove(uint32_t tag) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased from both containers so that changed_ holds only tags that have a value; clear,
        // put and markChanged keep the same rule.
        changed_.erase(tag);
        return values_.erase(tag) != 0 ? S_OK : E_PROP_NOT_FOUND;
    }
    HRESULT clear() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.clear();
        changed_.clear();
        return S_OK;
    }
    HRESULT setBool(uint32_t tag, int32_t value) override
    {
        // Stored as 0 or 1, so setting 5 reads back as 1.
        return put(tag, kPropBool, [&](Value& v) { v.integer = value != 0; });
    }
    HRESULT setInt(uint32_t tag, int32_t value) override
    {
        // An injected failure returns before put, leaving the value and the changed marks as they
        // were.
        const HRESULT hr = record("bag.setInt", hex(tag) + "," + std::to_string(value), name() + ".setInt");
        if (hr != S_OK)
            return hr;
        return put(tag, kPropInt, [&](Value& v) { v.integer = value; });
    }
    HRESULT setUInt(uint32_t tag, uint32_t value) override
    {
        return put(tag, kPropUInt, [&](Value& v) { v.integer = value; });
    }
    HRESULT setDouble(uint32_t tag, double value) override
    {
        return put(tag, kPropDouble, [&](Value& v) { v.real = value; });
    }
    HRESULT setGuid(uint32_t tag, _GUID value) override
    {
        return put(tag, kPropGuid, [&](Value& v) { v.guid = value; });
    }
    HRESULT setString(uint32_t tag, const wchar_t* text) override
    {
        const HRESULT hr = record("bag.setString", hex(tag) + "," + quoted(text), name() + ".setString");
        if (hr != S_OK)
            return hr;
        // The text is copied. A null text still creates an entry: has then answers S_OK and
        // getString answers S_OK with a null pointer, while a tag that was not set gives S_FALSE.
        return put(tag, kPropString, [&](Value& v) {
            v.nullText = text == nullptr;
            v.text = text == nullptr ? L"" : text;
        });
    }
    HRESULT reserved14() override { return E_NOTIMPL; }
    HRESULT getBool(uint32_t tag, int32_t* out) override
    {
        return get(tag, kPropBool, [&](const Value& v) { *out = int32_t(v.integer); });
    }
    HRESULT getInt(uint32_t tag, int32_t* out) override
    {
        return get(tag, kPropInt, [&](const Value& v) { *out = int32_t(v.integer); });
    }
    HRESULT getUInt(uint32_t tag, uint32_t* out) override
    {
        return get(tag, kPropUInt, [&](const Value& v) { *out = uint32_t(v.integer); });
    }
    HRESULT getDouble(uint32_t tag, double* out) override
    {
        return get(tag, kPropDouble, [&](const Value& v) { *out = v.real; });
    }
    HRESULT getGuid(uint32_t tag, _GUID* out) override
    {
        return get(tag, kPropGuid, [&](const Value& v) { *out = v.guid; });
    }
    HRESULT getString(uint32_t tag, wchar_t** out) override
    {
        const HRESULT failure = record("bag.getString", hex(tag), name() + ".getString");
        *out = nullptr;
        if (failure != S_OK) {
            giveText(out, "failed read"); // the caller must free it even on failure
            return failure;
        }
        // An absent text is "nothing", not a failure.
        const HRESULT hr =
            get(tag, kPropString, [&](const Value& v) { *out = v.nullText ? nullptr : makeBStr(v.text); });
        // Only the missing tag is turned into S_FALSE; a tag of another type still answers
        // E_PROP_TYPE_MISMATCH.
        return hr == E_PROP_NOT_FOUND ? S_FALSE : hr;
    }
    HRESULT getTimestampFields(uint32_t, TimestampFields*) override { return E_NOTIMPL; }
    HRESULT clone(IhqSysPropertyBag4**) override { return E_NOTIMPL; }
    HRESULT clearChanged() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The answer tells whether there was something to clear, which has to be read before the
        // set is emptied.
        const bool any = !changed_.empty();
        changed_.clear();
        return any ? S_OK : S_FALSE;
    }
    HRESULT getChangedTags(IhqSysEnumPropertyTag** out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *out = nullptr;
        if (changed_.empty())
            return S_FALSE;
        *out = new TagEnum(std::vector<uint32_t>(changed_.begin(), changed_.end()));
        return S_OK;
    }
    HRESULT getTimestamp(uint32_t tag, hqSysAttrTimestampUTC* out) override
    {
        return get(tag, kPropTimestamp, [&](const Value& v) { *out = v.stamp; });
    }
    HRESULT setTimestamp(uint32_t tag, const hqSysAttrTimestampUTC* value) override
    {
        return put(tag, kPropTimestamp, [&](Value& v) { v.stamp = *value; });
    }
    // Takes no mutex: each bag method locks for itself, and holding mutex_ from here on would
    // block the same thread at its next call on the bag.
    HRESULT lockBag() override { return S_OK; }
    HRESULT unlockBag() override { return S_OK; }
    HRESULT unmarkChanged(uint32_t tag, int32_t* anyLeft) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Three outcomes: E_PROP_NOT_FOUND for a tag without a value, S_OK if a mark was removed,
        // S_FALSE if there was none. anyLeft is filled in all three and describes the state after
        // the removal.
        HRESULT hr = values_.count(tag) == 0 ? E_PROP_NOT_FOUND : changed_.erase(tag) != 0 ? S_OK : S_FALSE;
        if (anyLeft != nullptr)
            *anyLeft = changed_.empty() ? 0 : 1;
        return hr;
    }
    HRESULT markChanged(uint32_t tag) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_.count(tag) == 0)
            return E_PROP_NOT_FOUND;
        changed_.insert(tag);
        return S_OK;
    }

    // Library-side access, without recording.
    void fill(uint32_t tag, const wchar_t* text)
    {
        // Goes through put, so the tag also counts as changed. moduleBag clears these marks
        // afterwards; bags from giveObject keep them.
        put(tag, kPropString, [&](Value& v) {
            v.text = text == nullptr ? L"" : text;
            v.nullText = text == nullptr;
        });
    }
    void fill(uint32_t tag, int32_t value)
    {
        put(tag, kPropInt, [&](Value& v) { v.integer = value; });
    }
    bool text(uint32_t tag, std::string& out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(tag);
        // False for a missing tag, another type or a null text, with out left untouched.
        if (it == values_.end() || it->second.type != kPropString || it->second.nullText)
            return false;
        out = narrow(it->second.text.c_str());
        return true;
    }
    bool integer(uint32_t tag, int64_t& out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(tag);
        // Only values set as int qualify; a bool or unsigned value is refused although it is
        // stored in the same member.
        if (it == values_.end() || it->second.type != kPropInt)
            return false;
        out = it->second.integer;
        return true;
    }

private:
    template <class F>
    HRESULT put(uint32_t tag, int32_t type, F&& fill)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index operator creates a missing entry with type 0, which accepts any type. From
        // then on the type is fixed until the tag is removed: after setInt, a setString on the
        // same tag answers E_PROP_TYPE_MISMATCH and the int stays. The fill callback runs under
        // the bag's mutex and so must not call back into the bag.
        Value& v = values_[tag];
        if (v.type != 0 && v.type != type)
            return E_PROP_TYPE_MISMATCH;
        v.type = type;
        fill(v);
        changed_.insert(tag);
        return S_OK;
    }
    template <class F>
    HRESULT get(uint32_t tag, int32_t type, F&& read)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(tag);
        // Both failures return before read is called, so the caller's output variable keeps its
        // former value unless the caller set it beforehand, as getString does.
        if (it == values_.end())
            return E_PROP_NOT_FOUND;
        if (it->second.type != type)
            return E_PROP_TYPE_MISMATCH;
        read(it->second);
        return S_OK;
    }

    const int id_;
    std::mutex mutex_;
    std::map<uint32_t, Value> values_;
    std::set<uint32_t> changed_;
};

// The stand-in's own bags are shown by id; anything else as "foreign".
std::string bagName(IhqSysPropertyBag4* p)
{
    if (p == nullptr)
        return "null";
    // Asks for the real type of the object, so a bag implemented by the client is recognised as
    // not being one of these.
    Bag* bag = dynamic_cast<Bag*>(p);
    return bag != nullptr ? bag->name() : "foreign";
}

// Hands out an object by the object mode: a bag (filled by fill), none, or a foreign one.
template <class F>
void giveObject(IUnknown** out, F&& fill)
{
    // Decides only what is stored in out; the caller returns its own result code. The new object's
    // first reference passes to the client.
    switch (objectMode()) {
    case 1:
        *out = nullptr;
        return;
    case 2:
        *out = new Foreign();
        return;
    default: {
        auto* bag = new Bag();
        fill(*bag);
        *out = static_cast<IhqSysPropertyBag4*>(bag);
    }
    }
}

// The caller owns the returned bag. It holds the same serial number and marker value 1 that
// findItems looks for in a filter.
Bag* moduleBag(const Module& m)
{
    auto* bag = new Bag();
    bag->fill(kTagSerialNumber, widen(m.serial).c_str());
    bag->fill(kTagModuleFilter, int32_t(1));
    if (m.hasName)
        bag->fill(kTagDeviceName, widen(m.name).c_str());
    // Filling has marked each tag as changed; without this, getChangedTags would report tags that
    // the client hasn't touched.
    bag->clearChanged();
    return bag;
}

std::vector<Module> modules()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy, because callers build a bag per module and each construction needs the state mutex
    // again.
    return s.modules;
}

// A bag enumerator by the enumeration mode; filling the bags is not recorded.
void giveBags(IhqSysEnumUnknown** out, const std::vector<Module>& found)
{
    // No modules gives an enumerator without items, not a null one. In mode 2 the two odd items
    // come first even if nothing was found, so two modules give four items.
    const int mode = enumMode();
    *out = nullptr;
    if (mode == 1)
        return;
    std::vector<IUnknown*> items;
    if (mode == 2) {
        items.push_back(new Foreign());
        items.push_back(nullptr);
    }
    for (const Module& m : found)
        items.push_back(static_cast<IhqSysPropertyBag4*>(moduleBag(m)));
    *out = new UnknownEnum(items);
}

std::string hostScope()
{
    char host[256] = {};
    // The last byte isn't offered to gethostname and stays zero, so the name is terminated even if
    // it was cut short.
    gethostname(host, sizeof host - 1);
    return std::string("//") + host + "/zu-pulse";
}

class Collection final : public IhqSysPropertyBagCollection, public Counted {
public:
    ~Collection() override
    {
        // Gives back the reference that add took for each bag; slots may be null.
        for (IhqSysPropertyBag4* b : bags_)
            if (b != nullptr)
                b->Release();
    }
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!isIUnknownIid(iid) && iid != IID_PropertyBagCollection)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IhqSysPropertyBagCollection*>(this);
        return S_OK;
    }
    HRESULT count(uint32_t* out) override
    {
        *out = uint32_t(bags_.size());
        return S_OK;
    }
    HRESULT item(uint32_t index, IhqSysPropertyBag4** out) override
    {
        *out = nullptr;
        // An index past the end answers E_INVALIDARG with a null output. A valid index can also
        // yield null, with S_OK, if null was added there; otherwise the caller gets its own
        // reference.
        if (index >= bags_.size())
            return E_INVALIDARG;
        *out = bags_[index];
        if (*out != nullptr)
            (*out)->AddRef();
        return S_OK;
    }
    HRESULT add(IhqSysPropertyBag4* bag) override
    {
        const HRESULT hr = record("collection.add", bagName(bag));
        // With an injected failure the bag is neither stored nor referenced. A null bag is
        // accepted and takes up a slot.
        if (hr != S_OK)
            return hr;
        if (bag != nullptr)
            bag->AddRef();
        bags_.push_back(bag);
        return S_OK;
    }
    // Gives the form used in the call log, for example [bag#1,null,foreign].
    std::string describe() const
    {
        std::string out = "[";
        for (size_t i = 0; i < bags_.size(); ++i)
            out += (i ? "," : "") + bagName(bags_[i]);
        return out + "]";
    }
    // The pointers are borrowed; a caller that keeps one must AddRef it.
    const std::vector<IhqSysPropertyBag4*>& bags() const { return bags_; }

private:
    std::vector<IhqSysPropertyBag4*> bags_;
};

std::string describe(IhqSysPropertyBagCollection* c)
{
    if (c == nullptr)
        return "null";
    auto* own = dynamic_cast<Collection*>(c);
    return own != nullptr ? own->describe() : "foreign";
}

// Most methods record the call first, then fill their outputs, and return the recorded code last.
// An injected failure therefore doesn't keep strings or objects from being handed out, and the
// client has to free them in that case as well. subscribe is different: it stops at the failure.
class Framework final : public FrameworkExtension4, public FrameworkAuxiliary, public Counted {
public:
    STANDIN_COUNTED
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        const bool extension = iid == IID_FrameworkExtension1 || iid == IID_FrameworkExtension2 ||
                               iid == IID_FrameworkExtension3 || iid == IID_FrameworkExtension4;
        if (extension || iid == IID_FrameworkAuxiliary) {
            // A failure set for the key extensions refuses the extension and auxiliary interfaces
            // while IUnknown is still answered. The query leaves no line in the call log.
            const HRESULT hr = failureOf("extensions");
            if (hr != S_OK)
                return hr;
        }
        if (iid == IID_FrameworkAuxiliary) {
            // The auxiliary interface is a separate base at its own address, so it needs its own
            // cast; the extension pointer would not do.
            AddRef();
            *out = static_cast<FrameworkAuxiliary*>(this);
            return S_OK;
        }
        if (!isIUnknownIid(iid) && !extension)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<FrameworkExtension4*>(this);
        return S_OK;
    }

    HRESULT call3(const wchar_t* text, IhqSysEnumUnknown** out) override
    {
        const HRESULT hr = record("framework.3", quoted(text));
        // The text doesn't select anything: all configured modules are listed.
        giveBags(out, modules());
        return hr;
    }

    HRESULT findItems(const wchar_t* scope, int32_t depth, IhqSysPropertyBag4* filter,
                      IhqSysEnumUnknown** out) override
    {
        const HRESULT hr =
            record("framework.4", quoted(scope) + "," + std::to_string(depth) + "," + bagName(filter));
        std::vector<Module> found;
        Bag* f = dynamic_cast<Bag*>(filter);
        std::string serial;
        int64_t marker = 0;
        // A match needs one of the library's own bags as filter, the scope of this host, a serial
        // number string and the int marker 1. If one of these is lacking, the enumerator has no
        // modules and the call is still no failure. The depth is only recorded.
        if (f != nullptr && narrow(scope) == hostScope() && f->text(kTagSerialNumber, serial) &&
            f->integer(kTagModuleFilter, marker) && marker == 1) {
            // Modules that share the serial are all returned, in the order they were added.
            for (const Module& m : modules())
                if (m.serial == serial)
                    found.push_back(m);
        }
        giveBags(out, found);
        return hr;
    }

    HRESULT call5(const wchar_t* text, IhqSysEnumString** out) override
    {
        // Gives the text itself and the text with U+00E9 added, written as its two UTF-8 bytes:
        // "ab" yields "ab" and "abé". The second item takes a non-ASCII character through the
        // conversion.
        const HRESULT hr = record("framework.5", quoted(text));
        *out = enumMode() == 1 ? nullptr : new StringEnum({narrow(text), narrow(text) + "\xC3\xA9"});
        return hr;
    }

    HRESULT call6(const wchar_t* text, IUnknown** out) override
    {
        const HRESULT hr = record("framework.6", quoted(text));
        // The bag carries the argument back as its device name, so a caller can check that the
        // text arrived. A null text is stored as a null string.
        giveObject(out, [&](Bag& b) { b.fill(kTagDeviceName, text); });
        return hr;
    }

    HRESULT call7(const wchar_t* text, IhqSysEnumUnknown** out) override
    {
        const HRESULT hr = record("framework.7", quoted(text));
        giveBags(out, modules());
        return hr;
    }

    HRESULT subscribe(const wchar_t* text, IhqSysNotificationHandler* handler, void* context) override
    {
        char ctx[32];
        // Only whether there is a context is logged, since an address would change from run to
        // run.
        std::snprintf(ctx, sizeof ctx, "%s", context == nullptr ? "null" : "context");
        const HRESULT hr = record("framework.8", quoted(text) + "," + handlerName(handler) + "," + ctx);
        // An injected failure leaves the earlier subscription for this text in place.
        if (hr != S_OK)
            return hr;
        State& s = state();
        IhqSysNotificationHandler* old = nullptr;
        {
            // There is one subscriber per text: a new handler replaces the old one, and a null
            // handler just removes it. The new reference is taken before the old one is released,
            // so subscribing the same handler again can't drop its count to zero.
            std::lock_guard<std::mutex> lock(s.mutex);
            const std::string key = narrow(text);
            const auto it = s.subscribers.find(key);
            if (it != s.subscribers.end()) {
                old = it->second.handler;
                s.subscribers.erase(it);
            }
            if (handler != nullptr) {
                handler->AddRef();
                s.subscribers[key] = Subscriber{handler, context};
            }
        }
        // Release runs client code that may call back into this library, so it waits until the
        // mutex is free.
        if (old != nullptr)
            old->Release();
        return S_OK;
    }

    HRESULT call9(IhqSysPropertyBag4* bag, uint32_t count, const uint32_t* tags, bool option) override
    {
        std::string list;
        // Tags are joined by blanks, as in [0x1 0x2]; a count of 0 gives [] and tags is not read.
        for (uint32_t i = 0; i < count; ++i)
            list += (i ? " " : "") + hex(tags[i]);
        return record("framework.9",
                      bagName(bag) + "," + std::to_string(count) + ",[" + list + "]," + yes(option));
    }

    HRESULT createPropertyBag(IUnknown** out) override
    {
        const HRESULT hr = record("framework.10", "");
        giveObject(out, [](Bag&) {});
        return hr;
    }

    HRESULT call11(const wchar_t* text, uint32_t value) override
    {
        return record("framework.11", quoted(text) + "," + std::to_string(value));
    }

    HRESULT call12(int32_t a, uint32_t b) override
    {
        return record("framework.12", std::to_string(a) + "," + std::to_string(b));
    }

    HRESULT call13(const wchar_t* a, const wchar_t* b, int32_t value, int32_t* flag, wchar_t** first,
                   wchar_t** second) override
    {
        // The two texts differ, so outputs stored in the wrong order can be noticed.
        const HRESULT hr = record("framework.13", quoted(a) + "," + quoted(b) + "," + std::to_string(value));
        *flag = 1;
        giveText(first, "first13");
        giveText(second, "second13");
        return hr;
    }

    HRESULT call14(IhqSysPropertyBag4* bag, bool option, int32_t* flag, wchar_t** message) override
    {
        const HRESULT hr = record("framework.14", bagName(bag) + "," + yes(option));
        *flag = 1;
        giveText(message, "text14");
        return hr;
    }

    HRESULT call15(const wchar_t* a, const wchar_t* b, const wchar_t* c) override
    {
        return record("framework.15", quoted(a) + "," + quoted(b) + "," + quoted(c));
    }

    HRESULT call16(IhqSysPropertyBag4* bag, uint32_t value, wchar_t** out) override
    {
        const HRESULT hr = record("framework.16", bagName(bag) + "," + std::to_string(value));
        giveText(out, "text16");
        return hr;
    }

    HRESULT call17(const wchar_t* text, bool option) override
    {
        return record("framework.17", quoted(text) + "," + yes(option));
    }

    HRESULT reserved18() override { return E_NOTIMPL; }
    HRESULT reserved19() override { return E_NOTIMPL; }
    HRESULT reserved20() override { return E_NOTIMPL; }
    HRESULT reserved21() override { return E_NOTIMPL; }

    HRESULT call22(const wchar_t* text, bool option, uint32_t value, wchar_t** out) override
    {
        const HRESULT hr =
            record("framework.22", quoted(text) + "," + yes(option) + "," + std::to_string(value));
        giveText(out, "text22");
        return hr;
    }

    HRESULT call23(const wchar_t* a, const wchar_t* b, int32_t value, const wchar_t* c,
                   IhqSysPropertyBag4* bag) override
    {
        return record("framework.23", quoted(a) + "," + quoted(b) + "," + std::to_string(value) + "," +
                                          quoted(c) + "," + bagName(bag));
    }

    HRESULT call24(const wchar_t* a, const wchar_t* b, int32_t value, const wchar_t* c) override
    {
        return record("framework.24",
                      quoted(a) + "," + quoted(b) + "," + std::to_string(value) + "," + quoted(c));
    }

    HRESULT call25(const wchar_t* a, const wchar_t* b) override
    {
        return record("framework.25", quoted(a) + "," + quoted(b));
    }

    HRESULT call26(const wchar_t* text, void* value, int32_t* flag, wchar_t** message) override
    {
        // The flag is 7 here, where call13, call14, call28 and call34 store 1, so a client that
        // passes the number on can be told from one that reduces it to true or false. The pointer
        // is logged only as value or null.
        const HRESULT hr = record("framework.26", quoted(text) + "," + (value ? "value" : "null"));
        *flag = 7;
        giveText(message, "text26");
        return hr;
    }

    HRESULT call27(bool option) override { return record("framework.27", yes(option)); }

    HRESULT call28(IhqSysPropertyBag4* bag, bool a, bool b, int32_t* flag, wchar_t** message) override
    {
        const HRESULT hr = record("framework.28", bagName(bag) + "," + yes(a) + "," + yes(b));
        *flag = 1;
        giveText(message, "text28");
        return hr;
    }

    HRESULT reserved29() override { return E_NOTIMPL; }
    HRESULT reserved30() override { return E_NOTIMPL; }
    HRESULT reserved31() override { return E_NOTIMPL; }
    HRESULT reserved32() override { return E_NOTIMPL; }

    HRESULT call33(const wchar_t* text, IhqSysPropertyBag4* bag, bool makeNew, wchar_t** message,
                   IUnknown** out) override
    {
        const HRESULT hr = record("framework.33", quoted(text) + "," + bagName(bag) + "," + yes(makeNew));
        giveText(message, "text33");
        // The object is given whatever makeNew says; that option shows only in the log.
        giveObject(out, [&](Bag& b) { b.fill(kTagDeviceName, text); });
        return hr;
    }

    HRESULT call34(const wchar_t* text, int32_t value, int32_t* flag, wchar_t** message) override
    {
        const HRESULT hr = record("framework.34", quoted(text) + "," + std::to_string(value));
        *flag = 1;
        giveText(message, "text34");
        return hr;
    }

    HRESULT call35(const wchar_t* text, IhqSysEnumUnknown** out) override
    {
        const HRESULT hr = record("framework.35", quoted(text));
        giveBags(out, modules());
        return hr;
    }

    HRESULT importBags(const wchar_t* text, IhqSysPropertyBagCollection* first,
                       IhqSysPropertyBagCollection* second, int32_t value, uint32_t count,
                       const ZusysImportRecord* records, bool option, int32_t* inOut,
                       IhqSysEnumUnknown** results) override
    {
        std::string list;
        for (uint32_t i = 0; i < count; ++i)
            list += std::string(i ? " " : "") + "(" + std::to_string(records[i].first) + "," +
                    std::to_string(records[i].second) + "," + std::to_string(records[i].third) + ")";
        // The line is built before *inOut is flipped, so the log holds the value that the client
        // passed in. Records appear as (1,2,3) (4,5,6).
        const HRESULT hr =
            record("framework.36", quoted(text) + "," + describe(first) + "," + describe(second) + "," +
                                       std::to_string(value) + "," + std::to_string(count) + ",[" + list +
                                       "]," + yes(option) + "," + std::to_string(*inOut));
        *inOut = *inOut == 0 ? 1 : 0;
        // One result per imported bag of the first collection: the bag itself.
        std::vector<IUnknown*> items;
        // A null or foreign first collection yields an enumerator without items. Null slots are
        // skipped, so [bag#1,null] gives one result. The second collection is only recorded.
        if (auto* own = dynamic_cast<Collection*>(first))
            for (IhqSysPropertyBag4* b : own->bags())
                if (b != nullptr) {
                    // The enumerator will pass on or release a reference of its own, while the
                    // collection keeps the one it has.
                    b->AddRef();
                    items.push_back(b);
                }
        *results = new UnknownEnum(items);
        return hr;
    }

    HRESULT call37(const wchar_t* a, uint32_t b, int32_t c, const wchar_t* d, uint32_t e,
                   IhqSysPropertyBag4* bag, wchar_t** first, wchar_t** second) override
    {
        const HRESULT hr =
            record("framework.37", quoted(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                                       quoted(d) + "," + std::to_string(e) + "," + bagName(bag));
        giveText(first, "first37");
        giveText(second, "second37");
        return hr;
    }

    HRESULT call38(const wchar_t* a, uint32_t value, const wchar_t* b, wchar_t** out) override
    {
        const HRESULT hr = record("framework.38", quoted(a) + "," + std::to_string(value) + "," + quoted(b));
        giveText(out, "text38");
        return hr;
    }

    HRESULT call39(const wchar_t* text, uint32_t value, wchar_t** out) override
    {
        const HRESULT hr = record("framework.39", quoted(text) + "," + std::to_string(value));
        giveText(out, "text39");
        return hr;
    }

    HRESULT reserved3() override { return E_NOTIMPL; }

    HRESULT call4(const wchar_t* text, uint32_t value, wchar_t** out) override
    {
        // Logged and failed under aux.4, apart from framework.4, which belongs to findItems.
        const HRESULT hr = record("aux.4", quoted(text) + "," + std::to_string(value));
        giveText(out, "text4");
        return hr;
    }
};

} // namespace

STANDIN_EXPORT HRESULT zusysInstantiateFramework2(int32_t version, void* reserved,
                                                  IhqSysFramework** framework)
{
    // The version is recorded but not checked.
    const HRESULT hr =
        record("instantiate", std::to_string(version) + "," + (reserved ? "reserved" : "null"));
    // A failing answer still stores an object, so callers must release it.
    *framework = static_cast<FrameworkExtension4*>(new Framework());
    return hr;
}

STANDIN_EXPORT HRESULT zusysCreatePropertyBagCollection(IhqSysPropertyBagCollection** collection)
{
    // Negative codes give no collection, unlike the framework above. A success code other than
    // S_OK, such as S_FALSE, still gives one.
    const HRESULT hr = record("createCollection", "");
    *collection = hr < 0 ? nullptr : new Collection();
    return hr;
}

STANDIN_EXPORT void zusysStandinReset(void)
{
    State& s = state();
    std::map<std::string, Subscriber> old;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.modules.clear();
        s.failures.clear();
        s.calls.clear();
        s.objectMode = 0;
        s.enumMode = 0;
        s.nextBagId = 1;
        s.handlers.clear();
        gTextMode = 0;
        // The subscribers are moved out under the lock and released after it, since a handler's
        // Release is client code that could need the mutex. The count of live objects is left
        // alone because it describes objects that still exist.
        old.swap(s.subscribers);
    }
    for (auto& entry : old)
        entry.second.handler->Release();
}

STANDIN_EXPORT int zusysStandinLoadFixture(const char* path)
{
    State& s = state();
    // Held here because loadFixture doesn't lock. The fixture adds to the current modules and
    // failures; reset first to start from nothing.
    std::lock_guard<std::mutex> lock(s.mutex);
    return loadFixture(s, path);
}

STANDIN_EXPORT void zusysStandinAddModule(const char* serial, const char* deviceName)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Module m;
    // Texts are taken as they are, without the escapes of the fixture file. The serial must not be
    // null; a null deviceName makes a module without a name.
    m.serial = serial;
    m.hasName = deviceName != nullptr;
    m.name = deviceName != nullptr ? deviceName : "";
    s.modules.push_back(m);
}

STANDIN_EXPORT void zusysStandinFail(const char* method, int32_t hr)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // 0 withdraws the failure. Other codes stay in force for all later calls of that method until
    // withdrawn or reset.
    if (hr == 0)
        s.failures.erase(method);
    else
        s.failures[method] = hr;
}

STANDIN_EXPORT void zusysStandinSetObjectMode(int mode)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.objectMode = mode;
}

STANDIN_EXPORT void zusysStandinSetEnumMode(int mode)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.enumMode = mode;
}

STANDIN_EXPORT void zusysStandinSetTextMode(int mode) { gTextMode = mode; }

STANDIN_EXPORT size_t zusysStandinCalls(char* buffer, size_t size)
{
    State& s = state();
    std::string all;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const std::string& c : s.calls)
            all += c + "\n";
    }
    if (buffer != nullptr && size > 0) {
        // One byte is kept for the terminator: a log of 10 bytes with a size of 5 copies 4 and
        // ends with a NUL. The full length is returned in any case, so a call with a null buffer
        // tells how much room is needed, without the NUL.
        const size_t n = all.size() < size - 1 ? all.size() : size - 1;
        std::memcpy(buffer, all.data(), n);
        buffer[n] = 0;
    }
    return all.size();
}

STANDIN_EXPORT void zusysStandinClearCalls(void)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the log is emptied; unlike a reset, bag and handler numbers run on.
    s.calls.clear();
}

STANDIN_EXPORT int32_t zusysStandinNotify(int32_t event, const char* const* texts, size_t count)
{
    State& s = state();
    std::vector<Subscriber> targets;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copies the subscribers with an extra reference each, so the handlers can be called
        // without the lock. A handler may then subscribe or unsubscribe during notify, and one
        // that is removed meanwhile stays alive until its turn is over.
        for (auto& entry : s.subscribers) {
            entry.second.handler->AddRef();
            targets.push_back(entry.second);
        }
    }
    // The answer when no one is subscribed; otherwise the code of the last handler called, in the
    // sorted order of the subscription texts. Earlier codes are dropped.
    HRESULT last = S_FALSE;
    for (const Subscriber& t : targets) {
        // Each handler gets its own enumerator, as one that was shared would already be at its end
        // for the second. The release below gives up only this function's reference, so a handler
        // may keep the enumerator by adding its own.
        auto* e = new StringEnum(std::vector<std::string>(texts, texts + count));
        last = t.handler->notify(t.context, event, e);
        e->Release();
        t.handler->Release();
    }
    return last;
}

// Counts objects still held by the client as well as those held inside collections and
// enumerators, so a test can compare the number before and after its work.
STANDIN_EXPORT long zusysStandinLiveObjects(void) { return gLive.load(); }
