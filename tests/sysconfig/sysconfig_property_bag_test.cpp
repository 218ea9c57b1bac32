// The in-memory property bag.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comobj/property_bag.h"
#include "zu/vlt/abstime.h"
#include "zu/vlt/bstr.h"
#include "zusysapi_standin.h"
#include "zutest/wait.h"

namespace {

// Fixture that gives each test a fresh bag from createInstance and checks at the end that the test
// returned every reference it took. drain(), tags() and changed() turn the bag's enumerators into
// vectors, so tests can compare whole tag lists at once, order included.
class SyscfgBag : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ChqDynamicPropertyBag::createInstance(&bag), S_OK); }
    // gtest runs TearDown even when the assertion in SetUp failed, so bag may still be null here.
    // The count must reach 0: a test that keeps an extra reference fails at this point.
    void TearDown() override
    {
        if (bag != nullptr) {
            EXPECT_EQ(bag->Release(), 0u);
        }
    }

    // Takes over the caller's reference: it reads one tag per call until Next answers something
    // other than S_OK, then releases the enumerator. The pointer must not be used afterwards. A
    // null enumerator gives an empty vector, which is what an empty bag leads to.
    std::vector<uint32_t> drain(IhqSysEnumPropertyTag* e)
    {
        std::vector<uint32_t> out;
        uint32_t tag;
        uint32_t fetched;
        while (e != nullptr && e->Next(1, &tag, &fetched) == S_OK)
            out.push_back(tag);
        if (e != nullptr)
            e->Release();
        return out;
    }
    std::vector<uint32_t> tags()
    {
        IhqSysEnumPropertyTag* e = nullptr;
        bag->getTags(&e);
        return drain(e);
    }
    // Reads the fixture's own bag unless another one is passed, as the clone test does. The result
    // code is dropped because a bag without marks answers S_FALSE and sets the enumerator to null,
    // which drain() turns into an empty vector.
    std::vector<uint32_t> changed(IhqSysPropertyBag4* b = nullptr)
    {
        IhqSysEnumPropertyTag* e = nullptr;
        (b ? b : bag)->getChangedTags(&e);
        return drain(e);
    }

    IhqSysPropertyBag4* bag = nullptr;
};

TEST_F(SyscfgBag, AnswersTheFourBagIdentifiers)
{
    for (const IID* iid : {&IID_IhqSysPropertyBag, &IID_IhqSysPropertyBag2, &IID_IhqSysPropertyBag3,
                           &IID_IhqSysPropertyBag4, &IID_IUnknown}) {
        void* out = nullptr;
        EXPECT_EQ(bag->QueryInterface(*iid, &out), S_OK);
        // The identifiers, IUnknown among them, lead to the very same pointer, so callers may
        // compare pointers to tell whether two interfaces belong to one bag.
        EXPECT_EQ(out, static_cast<void*>(bag));
        // A successful query adds a reference. Without this release the count would not be 0 in
        // TearDown.
        bag->Release();
    }
    void* out = nullptr;
    // A refused query adds no reference, so no release follows.
    EXPECT_EQ(bag->QueryInterface(IID_IhqSysNotificationHandler, &out), E_NOINTERFACE);
}

TEST_F(SyscfgBag, TypedValuesRoundTrip)
{
    const _GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The fraction counts in units of 2^-64 second, so this is half a second. 3000000000 is above
    // the signed 32-bit maximum of 2147483647, so seconds cut to 32 bits would not compare equal.
    const hqSysAttrTimestampUTC stamp = {0x8000000000000000ull, 3000000000};
    ASSERT_EQ(bag->setBool(1, 2), S_OK);
    ASSERT_EQ(bag->setInt(2, -5), S_OK);
    ASSERT_EQ(bag->setUInt(3, 0xFFFFFFF0u), S_OK);
    ASSERT_EQ(bag->setDouble(4, 2.5), S_OK);
    ASSERT_EQ(bag->setGuid(5, guid), S_OK);
    ASSERT_EQ(bag->setString(6, L"text\xE9"), S_OK);
    ASSERT_EQ(bag->setTimestamp(7, &stamp), S_OK);

    int32_t b = 0, i = 0, type = 0;
    uint32_t u = 0;
    double d = 0;
    _GUID g = {};
    hqSysAttrTimestampUTC t = {};
    EXPECT_EQ(bag->getBool(1, &b), S_OK);
    EXPECT_EQ(b, 1) << "stored as true, read back as 1";
    EXPECT_EQ(bag->getInt(2, &i), S_OK);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(bag->getUInt(3, &u), S_OK);
    EXPECT_EQ(u, 0xFFFFFFF0u);
    EXPECT_EQ(bag->getDouble(4, &d), S_OK);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(bag->getGuid(5, &g), S_OK);
    EXPECT_TRUE(g == guid);
    // The holder receives the newly allocated string through its address and frees it when the
    // test ends.
    CzuBStr s;
    EXPECT_EQ(bag->getString(6, &s), S_OK);
    EXPECT_EQ(std::wstring(s), L"text\xE9");
    EXPECT_EQ(bag->getTimestamp(7, &t), S_OK);
    EXPECT_EQ(t.fraction, stamp.fraction);
    EXPECT_EQ(t.seconds, stamp.seconds);
    // Every tag above equals the type code that its setter stores, from 1 for bool to 7 for
    // timestamp, so one loop can compare type with tag.
    for (uint32_t tag = 1; tag <= 7; ++tag) {
        EXPECT_EQ(bag->getType(tag, &type), S_OK);
        EXPECT_EQ(type, int32_t(tag));
    }
    EXPECT_EQ(tags(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SyscfgBag, MismatchAndAbsence)
{
    // The first setter fixes the type of a tag. The steps below show that a setter or getter of
    // another type is refused and leaves the stored 5 as it was.
    ASSERT_EQ(bag->setInt(7, 5), S_OK);
    EXPECT_EQ(bag->has(7), S_OK);
    EXPECT_EQ(bag->has(8), S_FALSE);
    // Storing a value marks its tag as changed without a separate call.
    EXPECT_EQ(changed(), std::vector<uint32_t>{7});
    EXPECT_EQ(bag->setDouble(7, 1.0), E_PROP_TYPE_MISMATCH);
    int32_t i = 0;
    EXPECT_EQ(bag->getInt(7, &i), S_OK);
    EXPECT_EQ(i, 5);
    // 9 differs from anything the bag holds, so an accidental write would be noticed.
    double d = 9;
    EXPECT_EQ(bag->getDouble(7, &d), E_PROP_TYPE_MISMATCH);
    EXPECT_EQ(d, 9) << "out written only on success";

    // getBool differs from the other getters tried here: it overwrites the caller's 77 with 0 even
    // for a missing tag, while getInt below leaves 77 in place.
    int32_t b = 77;
    EXPECT_EQ(bag->getBool(99, &b), E_PROP_NOT_FOUND);
    EXPECT_EQ(b, 0) << "getBool writes 0 on failure";
    i = 77;
    EXPECT_EQ(bag->getInt(99, &i), E_PROP_NOT_FOUND);
    EXPECT_EQ(i, 77);
    int32_t type = 0;
    EXPECT_EQ(bag->getType(99, &type), E_PROP_NOT_FOUND);
    EXPECT_EQ(bag->remove(99), E_PROP_NOT_FOUND);
    EXPECT_EQ(bag->markChanged(99), E_PROP_NOT_FOUND);
    // Address 8 is just a non-null marker and is not dereferenced. It proves that getString itself
    // wrote the null.
    wchar_t* text = reinterpret_cast<wchar_t*>(8);
    EXPECT_EQ(bag->getString(7, &text), E_PROP_TYPE_MISMATCH);
    EXPECT_EQ(text, nullptr) << "getString writes null on failure";
    EXPECT_EQ(bag->reserved14(), E_NOTIMPL);
}

TEST_F(SyscfgBag, Strings)
{
    // A null string is a value of its own: the tag exists afterwards, and reading it succeeds with
    // a null text instead of E_PROP_NOT_FOUND.
    ASSERT_EQ(bag->setString(3, nullptr), S_OK);
    wchar_t* text = reinterpret_cast<wchar_t*>(8);
    EXPECT_EQ(bag->getString(3, &text), S_OK);
    EXPECT_EQ(text, nullptr) << "a stored null stays null";

    wchar_t* mine = zuBStrAlloc(L"caller keeps this");
    ASSERT_EQ(bag->setString(3, mine), S_OK);
    ASSERT_EQ(bag->getString(3, &text), S_OK);
    // setString copies its argument and getString hands out another copy. The caller therefore
    // owns both mine and text and frees each of them; the bag's own string is touched by neither
    // call.
    EXPECT_NE(text, mine);
    EXPECT_EQ(std::wstring(text), L"caller keeps this");
    zuBStrFree(text);
    zuBStrFree(mine);
    // Replacing a value of the same type is allowed, unlike the type change refused in
    // MismatchAndAbsence.
    EXPECT_EQ(bag->setString(3, L"replaced"), S_OK);
    CzuBStr s;
    bag->getString(3, &s);
    EXPECT_EQ(std::wstring(s), L"replaced");
}

TEST_F(SyscfgBag, ChangedMarks)
{
    bag->setInt(1, 1);
    bag->setInt(2, 2);
    bag->setInt(3, 3);
    EXPECT_EQ(changed(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(bag->clearChanged(), S_OK);
    // S_OK means that at least one mark was dropped, S_FALSE that there was none. Both count as
    // success for callers who test only for failure.
    EXPECT_EQ(bag->clearChanged(), S_FALSE);
    IhqSysEnumPropertyTag* e = reinterpret_cast<IhqSysEnumPropertyTag*>(8);
    // With no marks there is no enumerator to release: the answer is S_FALSE and the marker value
    // is replaced by null.
    EXPECT_EQ(bag->getChangedTags(&e), S_FALSE);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(bag->getChangedTags(nullptr), E_POINTER);

    bag->setInt(2, 2); // the same value marks again
    EXPECT_EQ(bag->markChanged(3), S_OK);
    // Marking is idempotent. Tag 3 is marked twice, yet appears once in the list.
    EXPECT_EQ(bag->markChanged(3), S_OK);
    EXPECT_EQ(changed(), (std::vector<uint32_t>{2, 3}));

    // unmarkChanged reports through this flag whether marks remain. -1 is neither of its answers,
    // so each write shows. Starting from marks {2, 3}, unmarking 1 changes nothing and leaves 1;
    // unmarking 2 leaves {3} and again 1; after tag 3 is removed the set is empty and the flag
    // becomes 0.
    int32_t anyLeft = -1;
    EXPECT_EQ(bag->unmarkChanged(1, &anyLeft), S_FALSE) << "present, not marked";
    EXPECT_EQ(anyLeft, 1);
    EXPECT_EQ(bag->unmarkChanged(2, &anyLeft), S_OK);
    EXPECT_EQ(anyLeft, 1);
    EXPECT_EQ(bag->remove(3), S_OK) << "removal drops the mark too";
    // The flag is written even when the tag does not exist, so it can be read after this failure
    // too.
    EXPECT_EQ(bag->unmarkChanged(3, &anyLeft), E_PROP_NOT_FOUND);
    EXPECT_EQ(anyLeft, 0);
    // The flag pointer is optional. Tag 1 still exists without a mark, hence S_FALSE and not
    // E_PROP_NOT_FOUND.
    EXPECT_EQ(bag->unmarkChanged(1, nullptr), S_FALSE);
    EXPECT_TRUE(changed().empty());
}

TEST_F(SyscfgBag, EmptyAndCleared)
{
    IhqSysEnumPropertyTag* e = reinterpret_cast<IhqSysEnumPropertyTag*>(8);
    EXPECT_EQ(bag->getTags(&e), S_FALSE);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(bag->getTags(nullptr), E_POINTER);
    bag->setInt(1, 1);
    // The lock is taken before clear() so that a clear which also reset the depth would be caught
    // below. It must be given back once, as the depth is still 1.
    bag->lockBag();
    EXPECT_EQ(bag->clear(), S_OK);
    EXPECT_EQ(static_cast<ChqDynamicPropertyBag*>(bag)->lockDepth(), 1) << "clear keeps the lock depth";
    bag->unlockBag();
    // The bag answers like a new one again. e is null after S_FALSE, so nothing has to be
    // released.
    EXPECT_EQ(bag->getTags(&e), S_FALSE);
    EXPECT_TRUE(changed().empty());
}

TEST_F(SyscfgBag, EnumeratorIsASnapshot)
{
    // The enumerator holds the tags as they were when getTags was called. Removing 1 and adding 3
    // makes the bag {2, 3}, but the enumerator still delivers 1 and 2, so a caller may change the
    // bag while walking its tags.
    bag->setInt(1, 1);
    bag->setInt(2, 2);
    IhqSysEnumPropertyTag* e = nullptr;
    ASSERT_EQ(bag->getTags(&e), S_OK);
    bag->remove(1);
    bag->setInt(3, 3);
    // drain() also gives back the enumerator's reference.
    EXPECT_EQ(drain(e), (std::vector<uint32_t>{1, 2}));
}

TEST_F(SyscfgBag, LockDepth)
{
    // Unlocking at depth 0 is an error and must not push the depth below zero, since the two locks
    // that follow are expected to give a depth of 2.
    EXPECT_EQ(bag->unlockBag(), E_FAIL);
    // The answers to two locks and three unlocks in call order: the depth goes 1, 2, 1, 0, and the
    // last unlock finds nothing to undo.
    const HRESULT expected[] = {S_OK, S_OK, S_OK, S_OK, E_FAIL};
    EXPECT_EQ(bag->lockBag(), expected[0]);
    EXPECT_EQ(bag->lockBag(), expected[1]);
    EXPECT_EQ(static_cast<ChqDynamicPropertyBag*>(bag)->lockDepth(), 2);
    EXPECT_EQ(bag->setInt(1, 1), S_OK) << "the locking thread goes on using the bag";
    EXPECT_EQ(bag->unlockBag(), expected[2]);
    EXPECT_EQ(bag->unlockBag(), expected[3]);
    EXPECT_EQ(bag->unlockBag(), expected[4]);
}

TEST_F(SyscfgBag, OtherThreadsWaitForUnlockBag)
{
    bag->setInt(1, 1);
    ASSERT_EQ(bag->lockBag(), S_OK);
    std::atomic<bool> done{false};
    // 0 stands for "not started yet"; the new thread stores its own id before it touches the bag.
    std::atomic<pid_t> otherId{0};
    std::thread other([&] {
        otherId = zutest::threadId();
        // This call blocks inside the bag as long as the main thread holds the lock, so done
        // cannot become true before unlockBag().
        EXPECT_EQ(bag->has(1), S_OK);
        done = true;
    });
    // Waiting until the thread is seen blocked gives the next check its meaning. Without it, done
    // could be false merely because the thread had not run yet.
    ASSERT_TRUE(zutest::waitUntil([&] { return otherId != 0 && zutest::threadWaiting(otherId); }));
    EXPECT_FALSE(done.load());
    // The owner can still read while another thread is queued for the same lock.
    EXPECT_EQ(bag->has(1), S_OK);
    // The unlock must come before join(), otherwise the two threads would wait for each other
    // forever.
    EXPECT_EQ(bag->unlockBag(), S_OK);
    other.join();
    EXPECT_TRUE(done.load());
}

TEST_F(SyscfgBag, ConcurrentWriters)
{
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 200; ++i) {
                // Each thread writes its own range: 0 to 199, 1000 to 1199, 2000 to 2199 and 3000
                // to 3199. No tag is shared, so a final count below 800 means that an insertion
                // was lost while the container was changing.
                bag->setInt(t * 1000 + i, int32_t(i));
                int32_t v;
                bag->getInt(t * 1000 + i, &v);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tags().size(), 800u);
}

// Variant of the fixture for tests that depend on local time. It puts the whole process into a
// fixed Central European zone and restores the earlier setting afterwards, so results do not
// depend on the machine or leak into later tests.
class SyscfgBagTimeZone : public SyscfgBag {
protected:
    void SetUp() override
    {
        SyscfgBag::SetUp();
        // The text is copied because setenv may invalidate the pointer from getenv. had_ separates
        // an unset variable from one set to an empty text, which mean different things to the C
        // library.
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz, had_ = true;
        // A POSIX rule with no need for a zone database: one hour ahead of UTC in winter, two in
        // summer, changing on the last Sundays of March and October. The final 1 overwrites an
        // existing value.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library caches the zone, so a change of the variable is followed by tzset() here
        // as in SetUp.
        tzset();
        SyscfgBag::TearDown();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(SyscfgBagTimeZone, TimestampFields)
{
    // The fields start at 0, so the -1 values below must have been written by the failing call.
    TimestampFields f = {};
    EXPECT_EQ(bag->getTimestampFields(1, &f), E_PROP_NOT_FOUND);
    EXPECT_EQ(f.year, -1);
    EXPECT_EQ(f.second, -1);
    bag->setInt(2, 1);
    EXPECT_EQ(bag->getTimestampFields(2, &f), E_PROP_TYPE_MISMATCH);

    const hqSysAttrTimestampUTC zero = {0, 0};
    bag->setTimestamp(3, &zero);
    // The timestamp {0, 0} means "no time". The tag exists and has the right type, so the call
    // succeeds, but the fields stay at -1; callers have to look at the fields as well as the
    // result.
    EXPECT_EQ(bag->getTimestampFields(3, &f), S_OK);
    EXPECT_EQ(f.year, -1);
    EXPECT_EQ(f.minute, -1);

    // 2024-07-01 12:00:02.5Z: ties go to the even second, local time is CEST.
    const hqSysAttrTimestampUTC stamp = {0x8000000000000000ull, 1719835202 + zu::vlt::kUnixEpochSeconds};
    bag->setTimestamp(4, &stamp);
    EXPECT_EQ(bag->getTimestampFields(4, &f), S_OK);
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.month, 7);
    EXPECT_EQ(f.day, 1);
    // 12 hours UTC plus the two hours of summer time give 14.
    EXPECT_EQ(f.hour, 14);
    EXPECT_EQ(f.minute, 0);
    EXPECT_EQ(f.second, 2);

    // f still holds the 2024 date from the step above, so year -1 shows that the fields are reset
    // before the conversion is tried.
    const hqSysAttrTimestampUTC far = {0, INT64_MAX};
    bag->setTimestamp(5, &far);
    EXPECT_EQ(bag->getTimestampFields(5, &f), S_OK) << "not representable: fields stay -1";
    EXPECT_EQ(f.year, -1);
}

TEST_F(SyscfgBag, CloneHasValuesWithoutMarks)
{
    bag->setInt(1, 5);
    bag->setString(2, L"two");
    bag->setString(3, nullptr);
    const hqSysAttrTimestampUTC stamp = {123, 456};
    bag->setTimestamp(4, &stamp);
    bag->setBool(5, 1);
    bag->setDouble(6, -0.25);
    // The setters marked all six tags. Clearing and then marking only tag 1 gives the source a
    // known set of marks, which must neither reach the copy nor be lost by cloning.
    bag->clearChanged();
    bag->markChanged(1);

    IhqSysPropertyBag4* copy = nullptr;
    ASSERT_EQ(bag->clone(&copy), S_OK);
    ASSERT_NE(copy, bag);
    EXPECT_TRUE(changed(copy).empty());
    int32_t type = 0;
    for (uint32_t tag = 1; tag <= 6; ++tag) {
        int32_t sourceType = 0;
        bag->getType(tag, &sourceType);
        EXPECT_EQ(copy->getType(tag, &type), S_OK);
        EXPECT_EQ(type, sourceType);
    }
    CzuBStr s;
    copy->getString(2, &s);
    EXPECT_EQ(std::wstring(s), L"two");
    // A null string has to stay null in the copy and not turn into an empty text.
    wchar_t* none = reinterpret_cast<wchar_t*>(8);
    EXPECT_EQ(copy->getString(3, &none), S_OK);
    EXPECT_EQ(none, nullptr);
    hqSysAttrTimestampUTC t = {};
    copy->getTimestamp(4, &t);
    EXPECT_EQ(t.fraction, 123u) << "raw timestamps are copied exactly";
    EXPECT_EQ(t.seconds, 456);

    // Writing to the copy shows that the two bags share no storage: the source keeps 5, and its
    // marks are still just {1}.
    copy->setInt(1, 6);
    int32_t v = 0;
    bag->getInt(1, &v);
    EXPECT_EQ(v, 5) << "the source is untouched";
    EXPECT_EQ(changed(), std::vector<uint32_t>{1});
    // clone() hands over exactly one reference, so this release destroys the copy.
    EXPECT_EQ(copy->Release(), 0u);
}

// Allocation failure of the string copies: the process's address space is
// capped just above what it uses, so a large copy cannot be made. Sanitizer
// runtimes reserve far more address space than a cap allows; they skip this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYSCONFIG_NO_ADDRESS_CAP 1
#endif

#ifndef SYSCONFIG_NO_ADDRESS_CAP
// Limits the address space of the calling process to its present size plus headroom. It lowers the
// hard limit as well, which an unprivileged process cannot raise again, so it belongs in a child
// process. Returns false when the size cannot be read or the limit cannot be set.
bool capAddressSpace(size_t headroom)
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return false;
    unsigned long pages = 0;
    // The first number in statm is the total program size in pages, not in bytes.
    const bool ok = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!ok)
        return false;
    struct rlimit limit;
    // For example, 100000 pages of 4096 bytes are 409600000 bytes; with 32 MiB of headroom the
    // limit becomes 443154432.
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Exit code: 0 when both copies failed cleanly with E_OUTOFMEMORY.
int stringCopiesWithoutMemory()
{
    // Each step that fails returns its own number from 10 to 15, so the exit code of the child
    // names the step.
    IhqSysPropertyBag4* bag = nullptr;
    if (ChqDynamicPropertyBag::createInstance(&bag) != S_OK)
        return 10;
    const std::wstring large(size_t(64) << 20, L'x'); // 256 MiB of text
    // Both values are stored before the cap, because the later steps need an existing large string
    // to read and an existing small one to protect.
    if (bag->setString(1, large.c_str()) != S_OK || bag->setString(2, L"kept") != S_OK)
        return 11;
    // 32 MiB leaves room for small allocations but not for another copy of 256 MiB.
    if (!capAddressSpace(size_t(32) << 20))
        return 12;
    // A failed replacement must not lose the old value, so the new copy has to be made before the
    // stored string is given up.
    if (bag->setString(2, large.c_str()) != E_OUTOFMEMORY)
        return 13;
    CzuBStr kept;
    if (bag->getString(2, &kept) != S_OK || std::wstring(kept) != L"kept")
        return 14; // the stored value is unchanged
    wchar_t* copy = reinterpret_cast<wchar_t*>(8);
    if (bag->getString(1, &copy) != E_OUTOFMEMORY || copy != nullptr)
        return 15; // never S_OK with a null text
    return 0;
}

TEST(SyscfgBagMemory, StringCopyFailureIsReported)
{
    // In this style the child starts the test program afresh and runs only this test, so the
    // lowered limit does not reach the other tests and no threads are inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once, without static destructors or exit handlers that would have to
    // run under the memory cap.
    EXPECT_EXIT(std::_Exit(stringCopiesWithoutMemory()), ::testing::ExitedWithCode(0), "");
}
#endif

// A bag of an older version: no changed marks, timestamps only as local
// fields. One tag, of a type and with fields the test chooses.
class FieldsOnlyBag : public IhqSysPropertyBag4 {
public:
    // typeAnswer is what getType returns. Any value but S_OK imitates a source whose type query
    // fails.
    FieldsOnlyBag(int32_t type, TimestampFields fields, HRESULT typeAnswer = S_OK)
        : type_(type), fields_(fields), typeAnswer_(typeAnswer)
    {}
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!isIUnknownIid(iid) && iid != IID_IhqSysPropertyBag4)
            return E_NOINTERFACE;
        *out = static_cast<IhqSysPropertyBag4*>(this);
        return S_OK;
    }
    // The counts are constants because the object lives on the test's stack. Release never reaches
    // 0 and never deletes it.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    // Borrows the enumerator of a temporary real bag that holds tag 42. This works because the
    // enumerator is a snapshot and outlives the bag released below. The stored int does not
    // matter: this class answers type and value itself.
    HRESULT getTags(IhqSysEnumPropertyTag** out) override
    {
        IhqSysPropertyBag4* tmp = nullptr;
        ChqDynamicPropertyBag::createInstance(&tmp);
        tmp->setInt(42, 0);
        const HRESULT hr = tmp->getTags(out);
        tmp->Release();
        return hr;
    }
    // The type is written even when the answer is a failure, so a caller must check the result
    // before using it.
    HRESULT getType(uint32_t, int32_t* out) override
    {
        *out = type_;
        return typeAnswer_;
    }
    HRESULT getTimestampFields(uint32_t, TimestampFields* out) override
    {
        *out = fields_;
        return S_OK;
    }
    // This refusal is how the source says that it knows no marks. The copy must treat it as "none
    // marked" and still succeed.
    HRESULT getChangedTags(IhqSysEnumPropertyTag**) override { return E_NOTIMPL; }
    HRESULT has(uint32_t) override { return E_NOTIMPL; }
    HRESULT remove(uint32_t) override { return E_NOTIMPL; }
    HRESULT clear() override { return E_NOTIMPL; }
    HRESULT setBool(uint32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT setInt(uint32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT setUInt(uint32_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT setDouble(uint32_t, double) override { return E_NOTIMPL; }
    HRESULT setGuid(uint32_t, _GUID) override { return E_NOTIMPL; }
    HRESULT setString(uint32_t, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT reserved14() override { return E_NOTIMPL; }
    HRESULT getBool(uint32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT getInt(uint32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT getUInt(uint32_t, uint32_t*) override { return E_NOTIMPL; }
    HRESULT getDouble(uint32_t, double*) override { return E_NOTIMPL; }
    HRESULT getGuid(uint32_t, _GUID*) override { return E_NOTIMPL; }
    HRESULT getString(uint32_t, wchar_t**) override { return E_NOTIMPL; }
    HRESULT clone(IhqSysPropertyBag4**) override { return E_NOTIMPL; }
    HRESULT clearChanged() override { return E_NOTIMPL; }
    // With the raw timestamp refused, copyFrom can get the time only from getTimestampFields.
    HRESULT getTimestamp(uint32_t, hqSysAttrTimestampUTC*) override { return E_NOTIMPL; }
    HRESULT setTimestamp(uint32_t, const hqSysAttrTimestampUTC*) override { return E_NOTIMPL; }
    HRESULT lockBag() override { return E_NOTIMPL; }
    HRESULT unlockBag() override { return E_NOTIMPL; }
    HRESULT unmarkChanged(uint32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT markChanged(uint32_t) override { return E_NOTIMPL; }

private:
    int32_t type_;
    TimestampFields fields_;
    HRESULT typeAnswer_;
};

TEST_F(SyscfgBagTimeZone, CopyOfLocalFieldsFromAnOlderBag)
{
    struct Case {
        const char* name;
        int32_t type;
        TimestampFields fields;
        HRESULT typeAnswer;
        HRESULT expected;
        int64_t seconds; // stored timestamp's seconds when the copy succeeds
    };
    // The first row subtracts two hours of summer time. The 1969 row is 22:00 UTC, 7200 seconds
    // before the Unix epoch, and is stored as 0 like the other rows without a usable time. In the
    // last two rows seconds is not read.
    const Case cases[] = {
        // 2024-07-01 14:00:00 CEST is 12:00:00Z.
        {"summer local time",
         kPropTimestamp,
         {2024, 7, 1, 14, 0, 0},
         S_OK,
         S_OK,
         1719835200 + zu::vlt::kUnixEpochSeconds},
        {"year 1903 is no time", kPropTimestamp, {1903, 7, 1, 14, 0, 0}, S_OK, S_OK, 0},
        {"before the epoch is no time", kPropTimestamp, {1969, 12, 31, 23, 0, 0}, S_OK, S_OK, 0},
        {"unset fields are no time", kPropTimestamp, {-1, -1, -1, -1, -1, -1}, S_OK, S_OK, 0},
        {"unknown type", 8, {}, S_OK, E_FAIL, 0},
        {"type query fails", kPropTimestamp, {}, E_PROP_NOT_FOUND, E_PROP_NOT_FOUND, 0},
    };
    // One target serves all rows, so each successful copy also has to replace what the row before
    // left behind.
    auto* own = static_cast<ChqDynamicPropertyBag*>(bag);
    for (const Case& c : cases) {
        FieldsOnlyBag source(c.type, c.fields, c.typeAnswer);
        EXPECT_EQ(own->copyFrom(&source), c.expected) << c.name;
        if (c.expected != S_OK)
            continue;
        // Starting from 9 shows that the zeros below come from the bag. The fraction is 0 because
        // local fields carry whole seconds only.
        hqSysAttrTimestampUTC t = {9, 9};
        EXPECT_EQ(bag->getTimestamp(42, &t), S_OK) << c.name;
        EXPECT_EQ(t.seconds, c.seconds) << c.name;
        EXPECT_EQ(t.fraction, 0u) << c.name;
        EXPECT_TRUE(changed().empty()) << "a source without marks gives none";
    }
}

// Copy from a bag of the system-configuration library (here the stand-in's).
TEST_F(SyscfgBag, CopyFromAnotherImplementation)
{
    zusysStandinReset();
    IhqSysFramework* framework = nullptr;
    ASSERT_EQ(zusysInstantiateFramework2(1, nullptr, &framework), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(framework->createPropertyBag(&object), S_OK);
    IhqSysPropertyBag4* foreign = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IhqSysPropertyBag4, reinterpret_cast<void**>(&foreign)), S_OK);
    // The query above added a second reference, so the first can go; foreign keeps the object
    // alive.
    object->Release();
    foreign->setString(kTagSerialNumber, L"SN1");
    foreign->setInt(kTagModuleFilter, 1);
    // Leaves exactly one of the two tags marked, which shows that copyFrom takes over marks one by
    // one. clone() in contrast drops them.
    foreign->clearChanged();
    foreign->markChanged(kTagModuleFilter);

    bag->setInt(99, 1); // replaced by the copy
    auto* own = static_cast<ChqDynamicPropertyBag*>(bag);
    ASSERT_EQ(own->copyFrom(foreign), S_OK);
    EXPECT_EQ(bag->has(99), S_FALSE);
    CzuBStr s;
    EXPECT_EQ(bag->getString(kTagSerialNumber, &s), S_OK);
    EXPECT_EQ(std::wstring(s), L"SN1");
    EXPECT_EQ(changed(), std::vector<uint32_t>{kTagModuleFilter}) << "marks follow the source";
    EXPECT_EQ(own->copyFrom(nullptr), E_POINTER);

    foreign->Release();
    framework->Release();
    // The fixture's bag is still alive here, so a count of 0 also proves that copyFrom kept no
    // reference to the source.
    EXPECT_EQ(zusysStandinLiveObjects(), 0);
}

} // namespace
