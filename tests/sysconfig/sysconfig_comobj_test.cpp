// The COM-like runtime: interface tables, reference counting, tag enumerators
// and the notification handler.
#include <sys/syscall.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comobj/comobj.h"
#include "comobj/enum_tags.h"
#include "comobj/notification.h"
#include "hwcfgkit/HResultException.h"
#include "zu/vlt/bstr.h"
#include "zutest/wait.h"

namespace {

// Exercises the COM-like object runtime from the outside: a probe class supplies an interface
// table with recording functions, and the tests compare the returned status, the out pointer and
// the reference count. Objects start without a reference, so a helper takes the first one and the
// tests pay it back with a Release that must return 0. Two globals carry evidence from the probe
// to the tests, so they are reset before being compared. The later parts drive tag enumerators
// through their cursor rules and the notification handler through a fake enumerator and a
// recording callback.
constexpr IID kIidA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr IID kIidB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr IID kIidC = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

// Bumped by ~Probe, so destruction stays visible once the pointer is gone. Probes of other tests
// count here too, hence the reset to 0 before counting starts.
int gDestroyed = 0;
// Table values passed to the answer functions, in call order: {8, 9} means that entry 8 was tried
// before entry 9.
std::vector<intptr_t> gFunctionValues;

HRESULT answerFail(void*, const IID&, void**, intptr_t value)
{
    gFunctionValues.push_back(value);
    return E_FAIL;
}

HRESULT answerNoInterface(void*, const IID&, void**, intptr_t value)
{
    gFunctionValues.push_back(value);
    return E_NOINTERFACE;
}

// Takes the reference before handing the pointer out, because whoever calls QueryInterface owes
// one Release for a successful answer.
HRESULT answerSelf(void* object, const IID&, void** out, intptr_t value)
{
    gFunctionValues.push_back(value);
    auto* itf = static_cast<IUnknown*>(static_cast<IhqSysNotificationHandler*>(object));
    itf->AddRef();
    *out = itf;
    return S_OK;
}

// A test class: answers kIidA plainly, kIidB through a failing function,
// anything else through functions that decline and then accept kIidC.
class Probe : public IhqSysNotificationHandler,
              public virtual CZUComObjectRootEx<CZUComMultiThreadModelNoCS> {
public:
    // The order matters. The entry without an identifier stands before kIidC, so a query for kIidC
    // has to pass it first, while kIidB is matched above it and never reaches it. The table is
    // static because callers keep using the returned pointer after this function ends.
    static const ComInterfaceEntry* comInterfaceTable()
    {
        static const ComInterfaceEntry table[] = {
            {&kIidA, 0, kComEntryPlain},
            {&kIidB, 7, reinterpret_cast<intptr_t>(&answerFail)},
            {nullptr, 8, reinterpret_cast<intptr_t>(&answerNoInterface)},
            {&kIidC, 9, reinterpret_cast<intptr_t>(&answerSelf)},
            {nullptr, 0, kComEntryEnd},
        };
        return table;
    }
    ~Probe() { ++gDestroyed; }
    HRESULT notify(void*, int32_t, IhqSysEnumString*) override { return S_OK; }
};

using ProbeObject = CZUComObject<Probe>;

// A new object has count 0. Taking one reference here gives the caller a count of 1 and makes its
// final Release the one that destroys the object.
ProbeObject* newProbe()
{
    auto* p = new ProbeObject();
    p->InternalAddRef();
    return p;
}

// The count shows which queries succeed: it starts at 1, and the three successful ones raise it to
// 4. The failing query leaves it at 4 and overwrites the old out value with null, so a caller
// cannot mistake a stale pointer for an answer. Four releases are then due.
TEST(SyscfgComQueryInterface, IdentityAndUnknownIdentifiers)
{
    ProbeObject* p = newProbe();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(p));
    EXPECT_EQ(p->m_count.load(), 2);
    EXPECT_EQ(p->QueryInterface(IID_IUnknownSwapped, &out), S_OK) << "swapped bytes variant";
    EXPECT_EQ(p->m_count.load(), 3);
    EXPECT_EQ(p->QueryInterface(kIidA, &out), S_OK);
    EXPECT_EQ(p->m_count.load(), 4);

    const IID unknown = {0x44444444, 0, 0, {0}};
    out = reinterpret_cast<void*>(1);
    gFunctionValues.clear();
    EXPECT_EQ(p->QueryInterface(unknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gFunctionValues, std::vector<intptr_t>{8}) << "only the entry without identifier ran";
    EXPECT_EQ(p->m_count.load(), 4);
    for (int i = 0; i < 3; ++i)
        p->Release();
    EXPECT_EQ(p->Release(), 0u);
}

// A failure counts differently depending on the entry. For kIidB the named entry 7 fails and the
// search stops with its E_FAIL; for kIidC the unnamed entry 8 declines, the search moves on and
// entry 9 answers.
TEST(SyscfgComQueryInterface, FunctionEntries)
{
    ProbeObject* p = newProbe();
    void* out = nullptr;
    gFunctionValues.clear();
    EXPECT_EQ(p->QueryInterface(kIidB, &out), E_FAIL) << "a named entry's failure is the answer";
    EXPECT_EQ(gFunctionValues, std::vector<intptr_t>{7});

    gFunctionValues.clear();
    EXPECT_EQ(p->QueryInterface(kIidC, &out), S_OK);
    EXPECT_EQ(gFunctionValues, (std::vector<intptr_t>{8, 9})) << "an unnamed entry's failure goes on";
    EXPECT_EQ(out, static_cast<void*>(p));
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);
}

// AddRef and Release return the new count, so the probe is destroyed exactly when Release returns
// 0: the second object goes 1, 2, 1, 0, and gDestroyed moves from 1 to 2 at the last step.
TEST(SyscfgComRefCount, DestroyedAtLastRelease)
{
    gDestroyed = 0;
    ProbeObject* p = newProbe();
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(gDestroyed, 1);

    p = newProbe();
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(gDestroyed, 2);
}

// Inside the loop both AddRef and QueryInterface add a reference and two releases take them back,
// so the threads leave the count as they found it. The reference held here keeps the object alive
// throughout, and a single lost update among the 4 x 1000 rounds would leave the last Release with
// something other than 0.
TEST(SyscfgComRefCount, ConcurrentReferences)
{
    IhqSysNotificationHandler* h = hwcfgkit::createNotificationHandler();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h] {
            for (int i = 0; i < 1000; ++i) {
                h->AddRef();
                void* out = nullptr;
                h->QueryInterface(IID_IUnknown, &out);
                static_cast<IUnknown*>(out)->Release();
                h->Release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(h->Release(), 0u);
}

// Runs `change` on another thread while this one holds `held`, and reports
// whether it finished before `held` was released (it must not): it either
// sleeps on the mutex or gets through without it.
bool finishesWhileHeld(CZUMutex& held, const std::function<void()>& change)
{
    std::atomic<pid_t> id{0};
    std::atomic<bool> done{false};
    held.lock();
    std::thread other([&] {
        // The id is published before the change starts, so the waiting side can look up this
        // thread's system call as soon as it may block.
        id = zutest::threadId();
        change();
        done = true;
    });
    // Two outcomes end the wait: the change went through, or the thread sleeps in a futex call,
    // which is where a blocked mutex puts it. An expectation that fails here does not return, so
    // the unlock and the join below still run.
    EXPECT_TRUE(zutest::waitUntil(
        [&] { return done.load() || (id.load() != 0 && zutest::sleepingIn(id.load()) == SYS_futex); }));
    // Must be read before the unlock; afterwards the other thread may finish at any time and the
    // answer would mean nothing.
    const bool finished = done.load();
    held.unlock();
    other.join();
    EXPECT_TRUE(done.load());
    return finished;
}

// The lambdas write plain variables from another thread. That is sound because finishesWhileHeld
// joins the thread before it returns, so the values are complete when they are compared here.
TEST(SyscfgComRefCount, MutexIncrementsUnderOneLock)
{
    std::atomic<int32_t> count{0};
    EXPECT_EQ(CZUComMultiThreadModelNoCS::Increment(&count), 1u);
    EXPECT_EQ(CZUComMultiThreadModelNoCS::Increment(&count), 2u);
    EXPECT_EQ(CZUComMultiThreadModelNoCS::Decrement(&count), 1u);

    // A CZUMutex excludes another thread, and is free again after unlock.
    CZUMutex m;
    bool acquired = false;
    EXPECT_FALSE(finishesWhileHeld(m, [&] {
        m.lock();
        acquired = true;
        m.unlock();
    })) << "a second thread got into a held CZUMutex";
    EXPECT_TRUE(acquired);

    // Every count change waits for the one process-wide mutex, whatever the
    // object; while it is held, no count moves.
    uint32_t answer = 0;
    EXPECT_FALSE(finishesWhileHeld(comRefCountMutex(), [&] {
        answer = CZUComMultiThreadModelNoCS::Increment(&count);
    })) << "an increment ran outside the process-wide mutex";
    EXPECT_EQ(answer, 2u);
    EXPECT_FALSE(finishesWhileHeld(comRefCountMutex(), [&] {
        answer = CZUComMultiThreadModelNoCS::Decrement(&count);
    })) << "a decrement ran outside the process-wide mutex";
    EXPECT_EQ(answer, 1u);
    IhqSysNotificationHandler* h = hwcfgkit::createNotificationHandler();
    EXPECT_FALSE(finishesWhileHeld(comRefCountMutex(), [&] { answer = h->AddRef(); }))
        << "an object's AddRef ran outside the process-wide mutex";
    EXPECT_EQ(answer, 2u);
    EXPECT_FALSE(finishesWhileHeld(comRefCountMutex(), [&] { answer = h->Release(); }))
        << "an object's Release ran outside the process-wide mutex";
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(h->Release(), 0u);
    EXPECT_EQ(count.load(), 1);
}

void queryIntoNull()
{
    ProbeObject* p = newProbe();
    p->QueryInterface(kIidA, nullptr);
}

void queryNullObject()
{
    void* out;
    comQueryInterface(nullptr, Probe::comInterfaceTable(), kIidA, &out);
}

void queryBadTable()
{
    // The first entry is a function entry instead of a plain one, which the runtime rejects as a
    // bad table even though the identifier would match.
    static const ComInterfaceEntry bad[] = {{&kIidA, 0, reinterpret_cast<intptr_t>(&answerFail)},
                                            {nullptr, 0, kComEntryEnd}};
    ProbeObject* p = newProbe();
    void* out;
    comQueryInterface(p, bad, kIidA, &out);
}

void releaseUnreferenced()
{
    ProbeObject* p = new ProbeObject(); // count 0: never referenced
    p->Release();
}

void addRefDestroyed()
{
    ProbeObject* p = newProbe();
    // A count of -1 stands for an object already destroyed. Storing it by hand lets AddRef meet
    // that state without touching freed memory.
    p->m_count.store(-1);
    p->AddRef();
}

// The runtime ends the process on these misuses rather than returning an error, so each one runs
// in a child process and is recognised by its message. The threadsafe style starts that child
// afresh instead of continuing from a fork, which matters after tests that used threads.
TEST(SyscfgComRuntimeDeathTest, AbortsOnBrokenInvariants)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(queryIntoNull(), "QueryInterface");
    EXPECT_DEATH(queryNullObject(), "QueryInterface");
    EXPECT_DEATH(queryBadTable(), "bad table");
    EXPECT_DEATH(releaseUnreferenced(), "Release without a reference");
    EXPECT_DEATH(addRefDestroyed(), "destroyed object");
}

// ---- tag enumerators ----

IhqSysEnumPropertyTag* tagsOf(const TagSet& tags)
{
    IhqSysEnumPropertyTag* e = nullptr;
    EXPECT_EQ(createTagEnumerator(tags, &e), S_OK);
    return e;
}

// Tags come out in ascending order whatever order they were given in. The refused calls do not
// move the cursor: after 10 is read, two E_POINTER answers and a request for 0 items, the next
// read still begins at 20. Asking for 3 with two left delivers both and reports S_FALSE with
// fetched 2.
TEST(SyscfgTagEnumerator, NextRules)
{
    IhqSysEnumPropertyTag* e = tagsOf({30, 10, 20});
    uint32_t items[3] = {0, 0, 0};
    uint32_t fetched = 99;
    EXPECT_EQ(e->Next(1, items, nullptr), S_OK) << "count 1 needs no fetched";
    EXPECT_EQ(items[0], 10u);
    EXPECT_EQ(e->Next(2, items, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(e->Next(0, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Next(3, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(items[0], 20u);
    EXPECT_EQ(items[1], 30u);
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(3, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(e->Release(), 0u);
}

// Landing exactly on the end is still a success; S_FALSE means that fewer tags were left than
// asked for. From position 1 of 3, Skip(2) succeeds, and a further Skip(1) does not.
TEST(SyscfgTagEnumerator, SkipRules)
{
    IhqSysEnumPropertyTag* e = tagsOf({1, 2, 3});
    uint32_t tag = 0;
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Next(1, &tag, nullptr), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK) << "two tags left: the cursor reaches the end";
    EXPECT_EQ(e->Next(1, &tag, nullptr), S_FALSE);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    e->Reset();
    EXPECT_EQ(e->Skip(5), S_FALSE);
    e->Release();
}

// The original has three references before its Release: its own and one from each clone. The
// grandchild holds the original and not the clone it was made from, which is why the clone can
// drop to 0 while the grandchild goes on reading.
TEST(SyscfgTagEnumerator, CloneOutlivesTheOriginal)
{
    IhqSysEnumPropertyTag* e = tagsOf({1, 2, 3});
    uint32_t tag = 0;
    e->Next(1, &tag, nullptr);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    IhqSysEnumPropertyTag* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    IhqSysEnumPropertyTag* grandchild = nullptr;
    ASSERT_EQ(clone->Clone(&grandchild), S_OK);
    EXPECT_EQ(e->Release(), 2u) << "the clones hold the original";

    EXPECT_EQ(clone->Next(1, &tag, nullptr), S_OK);
    EXPECT_EQ(tag, 2u) << "same position";
    EXPECT_EQ(clone->Next(1, &tag, nullptr), S_OK);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(grandchild->Next(1, &tag, nullptr), S_OK);
    EXPECT_EQ(tag, 2u) << "clones move independently";
    EXPECT_EQ(clone->Release(), 0u);
    EXPECT_EQ(grandchild->Next(1, &tag, nullptr), S_OK);
    EXPECT_EQ(tag, 3u);

    void* asTags = nullptr;
    EXPECT_EQ(grandchild->QueryInterface(IID_IhqSysEnumPropertyTag, &asTags), S_OK);
    EXPECT_EQ(asTags, static_cast<void*>(grandchild));
    grandchild->Release();
    EXPECT_EQ(grandchild->Release(), 0u);
}

// An enumerator that was never given a container answers E_FAIL instead of reading through a
// missing one.
TEST(SyscfgTagEnumerator, WithoutContainer)
{
    auto* e = new CZUComObject<ChqSysEnumPropertyTagsSTL<TagSet>>();
    e->InternalAddRef();
    uint32_t tag;
    uint32_t fetched;
    EXPECT_EQ(e->Next(1, &tag, &fetched), E_FAIL);
    EXPECT_EQ(e->Reset(), E_FAIL);
    e->Release();
}

// ---- notification handler ----

// Hands out its texts, then answers `end`.
class Texts : public IhqSysEnumString {
public:
    Texts(std::vector<std::wstring> texts, HRESULT end) : texts_(std::move(texts)), end_(end) {}
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // Instances live on the stack, so the count is a constant and no Release can delete them.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // Gives one text per call whatever number is asked for. Each text is a fresh allocation that
    // this class keeps no pointer to. At the end neither out parameter is written, so the caller
    // has to go by the status.
    HRESULT Next(uint32_t, wchar_t** items, uint32_t* fetched) override
    {
        if (pos_ == texts_.size())
            return end_;
        *items = zuBStrAlloc(texts_[pos_++].c_str());
        *fetched = 1;
        return S_OK;
    }
    HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IhqSysEnumString**) override { return E_NOTIMPL; }

private:
    std::vector<std::wstring> texts_;
    HRESULT end_;
    size_t pos_ = 0;
};

class Recorder : public hwcfgkit::NotificationCallback {
public:
    // Records before throwing, so a call that ends in an exception is counted as well. throwHr is
    // tested first and hides throwOther while it is set.
    void notification(int32_t event, std::vector<std::string>& items) override
    {
        ++calls;
        lastEvent = event;
        lastItems = items;
        if (throwHr != 0)
            throw hwcfgkit::HResultException(throwHr, hwcfgkit::SourceLocation{"here", 1, nullptr});
        if (throwOther)
            throw std::runtime_error("boom");
    }
    int calls = 0;
    int32_t lastEvent = 0;
    std::vector<std::string> lastItems;
    HRESULT throwHr = 0;
    bool throwOther = false;
};

TEST(SyscfgNotificationHandler, CreationAndQuery)
{
    IhqSysNotificationHandler* h = hwcfgkit::createNotificationHandler();
    void* out = nullptr;
    EXPECT_EQ(h->QueryInterface(IID_IhqSysNotificationHandler, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(h));
    EXPECT_EQ(h->QueryInterface(IID_IhqSysPropertyBag4, &out), E_NOINTERFACE);
    EXPECT_EQ(h->Release(), 1u);
    EXPECT_EQ(h->Release(), 0u);
}

// The two null arguments are told apart and neither reaches the callback: no context gives
// S_FALSE, no enumerator gives E_POINTER. Wide texts arrive as UTF-8, so the one character E9
// becomes the two bytes C3 A9. Exceptions stop at the handler and turn into a status: an
// HResultException keeps its own code, anything else tried here becomes E_FAIL.
TEST(SyscfgNotificationHandler, Notify)
{
    IhqSysNotificationHandler* h = hwcfgkit::createNotificationHandler();
    Recorder r;
    Texts none({}, S_FALSE);
    EXPECT_EQ(h->notify(nullptr, 1, &none), S_FALSE);
    EXPECT_EQ(h->notify(&r, 1, nullptr), E_POINTER);
    EXPECT_EQ(r.calls, 0);

    Texts two({L"first", L"s\xE9"}, S_FALSE);
    EXPECT_EQ(h->notify(&r, 42, &two), S_OK);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.lastEvent, 42);
    EXPECT_EQ(r.lastItems, (std::vector<std::string>{"first", "s\xC3\xA9"}));

    Texts failing({}, E_FAIL);
    EXPECT_EQ(h->notify(&r, 7, &failing), S_OK) << "a failing enumerator still calls the context";
    EXPECT_EQ(r.calls, 2);
    EXPECT_TRUE(r.lastItems.empty());

    r.throwHr = E_PROP_NOT_FOUND;
    Texts one({L"x"}, S_FALSE);
    EXPECT_EQ(h->notify(&r, 1, &one), E_PROP_NOT_FOUND);
    r.throwHr = 0;
    r.throwOther = true;
    Texts again({L"x"}, S_FALSE);
    EXPECT_EQ(h->notify(&r, 1, &again), E_FAIL);
    h->Release();
}

} // namespace
