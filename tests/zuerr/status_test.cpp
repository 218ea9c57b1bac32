/*
 * Exercises the status record, a code plus a JSON details text in a buffer that the record's own
 * resize function allocates, grows and frees. A typical case fills a Record, whose & operator
 * yields the inner zuerr_Status, calls one function, then checks the code, the text and often the
 * buffer layout through laidOut. The code decides what happens to the details: setCode, the
 * location variant and the merges touch them when the new code wins, while copyStatus overwrites
 * regardless. Swapping in another resize function forces the failure and copy paths. Record's
 * destructor frees through that same function, so a replacement must still honour size 0.
 */
#include "zuerr/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zuerr/json_writer.h"

using zuerr_test::laidOut;
using zuerr_test::Record;

namespace {

// Stands in for an allocator that is out of memory. Size 0 must still free, because Record's
// destructor releases its buffer through this function.
bool failingResize(zuerr_Status* status, int32_t newSize)
{
    // Frees like the default, never grows.
    if (newSize == 0)
        return defaultJsonResize(status, 0);
    // A request within the current capacity succeeds without work. With no buffer the capacity is
    // 0, so any positive size fails; a negative size turns into a huge unsigned value and fails
    // too.
    return static_cast<uint32_t>(newSize) <= status->capacity;
}

// Same behaviour as the default, but a different function: merging copies.
bool otherResize(zuerr_Status* status, int32_t newSize) { return defaultJsonResize(status, newSize); }

// The line and file here are plain data that must reappear in the JSON; they need not match a real
// source position.
const zuerr_Location kMemoryCase{"zuerr/exception_errStatus.cpp", 62, "zukron_engine",
                                 "zuapalerr_memoryFull"};

// ---- setCode ---------------------------------------------------------------

struct SetCodeCase {
    int32_t present;
    int32_t code;
    // The expected return value of setCode, which also tells whether the details are reset.
    bool changed;
    int32_t after;
};

class ZuerrSetCodePrecedence : public ::testing::TestWithParam<SetCodeCase> {};

TEST_P(ZuerrSetCodePrecedence, FollowsTheRuleAndResetsDetailsOnlyOnChange)
{
    const SetCodeCase c = GetParam();
    Record r(c.present);
    // The details must exist before setCode runs, otherwise a reset to "{}" could not be told from
    // text left alone.
    ASSERT_NE(setJson(&r, "{\"x\":1}"), nullptr);
    EXPECT_EQ(setCode(&r, c.code), c.changed);
    EXPECT_EQ(r.s.code, c.after);
    EXPECT_EQ(r.text(), c.changed ? "{}" : "{\"x\":1}");
    EXPECT_TRUE(laidOut(r.s));
}

// The rows spell out the precedence: 0 gives way to any nonzero code, a positive code gives way
// only to a negative one, and a negative code stays. So 1 then -1 ends at -1, while -52000 then 3
// or -52005 stays at -52000.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrSetCodePrecedence,
    ::testing::Values(SetCodeCase{0, 0, false, 0}, SetCodeCase{0, 5, true, 5}, SetCodeCase{0, -1, true, -1},
                      SetCodeCase{1, 2, false, 1}, SetCodeCase{1, 0, false, 1}, SetCodeCase{1, -1, true, -1},
                      SetCodeCase{-52000, -52005, false, -52000}, SetCodeCase{-52000, 3, false, -52000},
                      SetCodeCase{-52000, 0, false, -52000}, SetCodeCase{-1, -1, false, -1}));

TEST(ZuerrSetCode, RecordWithoutBufferGetsNone)
{
    Record r;
    // A changed code resets details that exist but does not allocate a buffer just to hold "{}".
    EXPECT_TRUE(setCode(&r, -7));
    EXPECT_EQ(r.s.json, nullptr);
    EXPECT_EQ(r.s.capacity, 0u);
}

// ---- setCodeWithLocation ----------------------------------------------------

TEST(ZuerrSetCodeWithLocation, WritesTheLocationMembersInOrder)
{
    Record r;
    bool ok = false;
    EXPECT_TRUE(setCodeWithLocation(&r, -52000, &kMemoryCase, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.s.code, -52000);
    // The whole text is far shorter than 512 characters, so the smallest buffer is enough.
    EXPECT_EQ(r.s.capacity, 512u);
    EXPECT_EQ(r.text(), "{\"error_constant\":\"zuapalerr_memoryFull\","
                        "\"file\":\"zuerr/exception_errStatus.cpp\",\"line\":62,"
                        "\"component\":\"zukron_engine\"}");
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrSetCodeWithLocation, NullComponentIsLeftOut)
{
    Record r;
    const zuerr_Location where{"a.cpp", 7, nullptr, "zuapalerr_osFault"};
    EXPECT_TRUE(setCodeWithLocation(&r, -52008, &where, nullptr));
    EXPECT_EQ(r.text(), "{\"error_constant\":\"zuapalerr_osFault\",\"file\":\"a.cpp\",\"line\":7}");
}

TEST(ZuerrSetCodeWithLocation, ComponentComesFromTheBuild)
{
    Record r;
    // The macro adds file and component itself; the 12 is passed in and shows up unchanged,
    // whatever line the macro stands on.
    const zuerr_Location where = ZU_LOCATION(12, "zuapalerr_osFault");
    EXPECT_TRUE(setCodeWithLocation(&r, -52008, &where, nullptr));
    EXPECT_EQ(r.text(), "{\"error_constant\":\"zuapalerr_osFault\","
                        "\"file\":\"tests/zuerr/status_test.cpp\",\"line\":12,"
                        "\"component\":\"zukron_engine\"}");
}

TEST(ZuerrSetCodeWithLocation, KeepsEarlierErrorAndItsDetails)
{
    Record r(-52006);
    ASSERT_NE(setJson(&r, "{\"first\":1}"), nullptr);
    bool ok = false;
    EXPECT_FALSE(setCodeWithLocation(&r, -52000, &kMemoryCase, &ok));
    // The flag reports whether storing details failed, not whether the code was taken. Nothing had
    // to be written here, so it is true although the call returns false.
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.s.code, -52006);
    EXPECT_EQ(r.text(), "{\"first\":1}");
}

TEST(ZuerrSetCodeWithLocation, AllocationFailureStillSetsTheCode)
{
    Record r;
    r.s.resize = failingResize;
    bool ok = true;
    // The return value and the flag are independent: the code changes even though no buffer could
    // be allocated for the location.
    EXPECT_TRUE(setCodeWithLocation(&r, -52000, &kMemoryCase, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.s.code, -52000);
    EXPECT_EQ(r.s.json, nullptr);
}

TEST(ZuerrSetCodeWithLocation, GrowsForLongMembers)
{
    Record r;
    // 1500 characters plus the other members exceed 1024 but fit in 2048, so the starting size of
    // 512 has to double twice.
    const std::string file(1500, 'f');
    const zuerr_Location where{file.c_str(), 1, "zukron_engine", "zuapalerr_osFault"};
    bool ok = false;
    EXPECT_TRUE(setCodeWithLocation(&r, -1, &where, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.s.capacity, 2048u);
    EXPECT_NE(r.text().find("\"file\":\"" + file + "\",\"line\":1,"), std::string::npos);
    EXPECT_TRUE(laidOut(r.s));
}

// ---- defaultJsonResize ------------------------------------------------------

struct ResizeCase {
    int32_t request;
    uint32_t capacity;
};

class ZuerrDefaultResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ZuerrDefaultResize, RoundsToPowerOfTwoFrom512)
{
    Record r;
    ASSERT_TRUE(defaultJsonResize(&r, GetParam().request));
    EXPECT_EQ(r.s.capacity, GetParam().capacity);
    EXPECT_EQ(r.text(), "{}");
    EXPECT_TRUE(laidOut(r.s));
}

// Both sides of each boundary are covered: 512 stays 512 and 513 becomes 1024. 70000 lies above
// 65536, so it becomes 131072.
INSTANTIATE_TEST_SUITE_P(Table, ZuerrDefaultResize,
                         ::testing::Values(ResizeCase{1, 512}, ResizeCase{4, 512}, ResizeCase{512, 512},
                                           ResizeCase{513, 1024}, ResizeCase{1024, 1024},
                                           ResizeCase{1025, 2048}, ResizeCase{70000, 131072}));

TEST(ZuerrDefaultResizeRules, KeepsTextOnGrowthAndIgnoresSmallerRequests)
{
    Record r;
    ASSERT_NE(setJson(&r, "{\"a\":\"b\"}"), nullptr);
    char* before = r.s.json;
    // 100 is below the present 512, so the buffer neither shrinks nor moves and pointers into it
    // stay valid.
    EXPECT_TRUE(defaultJsonResize(&r, 100));
    EXPECT_EQ(r.s.json, before);
    EXPECT_TRUE(defaultJsonResize(&r, 600));
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_EQ(r.text(), "{\"a\":\"b\"}");
    EXPECT_TRUE(laidOut(r.s));
    // A negative size is refused and leaves the buffer as it was, unlike 0, which frees it.
    EXPECT_FALSE(defaultJsonResize(&r, -5));
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_TRUE(defaultJsonResize(&r, 0));
    EXPECT_EQ(r.s.json, nullptr);
    EXPECT_EQ(r.s.capacity, 0u);
    EXPECT_TRUE(defaultJsonResize(&r, 0)); // nothing to free
    EXPECT_FALSE(defaultJsonResize(&r, -1));
    EXPECT_EQ(r.s.json, nullptr);
}

// ---- setJson, reserveJson, growJson ------------------------------------------

TEST(ZuerrSetJson, ReplacesTextAndReturnsItsLastCharacter)
{
    Record r;
    char* c = setJson(&r, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.text(), "{}");
    // The returned cursor is where further members get inserted: index 1, the closing bracket of
    // "{}".
    EXPECT_EQ(c, r.s.json + 1);
    // 6 + 600 + 2 gives 608 characters, which needs a capacity of 1024 and puts the cursor at
    // index 607.
    const std::string big = "{\"k\":\"" + std::string(600, 'v') + "\"}";
    c = setJson(&r, big.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_EQ(c, r.s.json + big.size() - 1);
    EXPECT_EQ(r.text(), big);
    EXPECT_TRUE(laidOut(r.s));
    // Shorter text: the rest of the buffer is zeroed again.
    c = setJson(&r, "[1]");
    EXPECT_EQ(c, r.s.json + 2);
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrSetJson, EmptyTextGivesCursorOnItsNul)
{
    Record r;
    char* c = setJson(&r, "");
    ASSERT_NE(c, nullptr);
    // There is no last character to point at, so the cursor is the start of the buffer rather than
    // one before it.
    EXPECT_EQ(c, r.s.json);
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrSetJson, FailsWhenResizeFails)
{
    Record r;
    r.s.resize = failingResize;
    EXPECT_EQ(setJson(&r, "{}"), nullptr);
}

TEST(ZuerrReserveJson, CreatesEmptyObjectAndReturnsItsClosingBracket)
{
    Record r;
    char* c = reserveJson(&r, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 512u);
    EXPECT_EQ(c, r.s.json + 1);
    EXPECT_EQ(*c, '}');
    // Room for 3000 more characters does not fit in 2048, so the capacity goes to 4096.
    c = reserveJson(&r, 3000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 4096u);
}

TEST(ZuerrReserveJson, RejectsMalformedOrMisplacedTextAndHugeRequests)
{
    // setJson stores each of these unchecked; reserveJson is what rejects them. The last has
    // balanced brackets but a key without a value, so checking the outer brackets alone would not
    // be enough.
    for (const char* text : {"x", " {}", "{\"a\":1", "", "{\"a\"}"}) {
        Record r;
        ASSERT_NE(setJson(&r, text), nullptr) << text;
        EXPECT_EQ(reserveJson(&r, 2), nullptr) << text;
    }
    Record r;
    // This is one below the largest int32_t. The request is refused before any buffer is left
    // behind.
    EXPECT_EQ(reserveJson(&r, 0x7FFFFFFE), nullptr);
    EXPECT_EQ(r.s.json, nullptr);
    ASSERT_NE(setJson(&r, "[1,2]"), nullptr);
    // Arrays are accepted as well; index 4 is the closing bracket of "[1,2]".
    EXPECT_EQ(reserveJson(&r, 2), r.s.json + 4);
}

TEST(ZuerrGrowJson, DoublesAndKeepsTheOffset)
{
    Record r;
    char* c = reserveJson(&r, 2);
    ASSERT_NE(c, nullptr);
    // Growing may move the buffer, so the old cursor must be replaced by the returned one, which
    // keeps its offset of 1.
    c = growJson(&r, c);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_EQ(c, r.s.json + 1);
    // The callback form takes the cursor first and the status second, the reverse of growJson.
    c = growJsonCallback(c, &r);
    EXPECT_EQ(r.s.capacity, 2048u);
    EXPECT_EQ(c, r.s.json + 1);
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrGrowJson, CannotGrowWithoutBufferOrWithFailingResize)
{
    Record r;
    char dummy[4] = "{}";
    // The cursor points into foreign memory here; without a buffer in the record, growJson gives
    // null and does not create one.
    EXPECT_EQ(growJson(&r, dummy + 1), nullptr);
    EXPECT_EQ(r.s.json, nullptr);
    Record f;
    ASSERT_NE(setJson(&f, nullptr), nullptr);
    // Swapped in after the buffer exists, so the failure hits growth and not the first allocation.
    // The old buffer and text must survive it.
    f.s.resize = failingResize;
    EXPECT_EQ(growJson(&f, f.s.json + 1), nullptr);
    EXPECT_EQ(f.s.capacity, 512u);
    EXPECT_EQ(f.text(), "{}");
}

TEST(ZuerrStatusAddString, GrowsAsOftenAsNeeded)
{
    Record r;
    char* c = reserveJson(&r, 2);
    // The finished text has 8 + 5000 + 2 = 5010 characters, which takes four doublings from 512 to
    // reach 8192.
    const std::string value(5000, 'x');
    c = statusAddString(&r, c, "big", value.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 8192u);
    EXPECT_EQ(r.text(), "{\"big\":\"" + value + "\"}");
    EXPECT_EQ(*c, '}');
    // A null cursor is passed on as null, so a chain of adds can be checked once at its end.
    EXPECT_EQ(statusAddString(&r, nullptr, "k", "v"), nullptr);
}

TEST(ZuerrWriteLocationMembers, AddsFileLineAndComponent)
{
    Record r;
    char* c = setJson(&r, "{\"x\":1}");
    // The last field, "n", does not appear in the result: this function writes file, line and
    // component but not the error constant. The leading comma comes from the member already
    // present.
    const zuerr_Location where{"f.cpp", 41, "zukrond", "n"};
    c = writeLocationMembers(&r, c, &where);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.text(), "{\"x\":1,\"file\":\"f.cpp\",\"line\":41,\"component\":\"zukrond\"}");
}

// ---- merging and copying ------------------------------------------------------

TEST(ZuerrMergeStatus, CopiesDetailsWhenTheCodeChanges)
{
    Record dst(3), src(-5);
    ASSERT_NE(setJson(&dst, "{\"warn\":1}"), nullptr);
    ASSERT_NE(setJson(&src, "{\"err\":2}"), nullptr);
    bool ok = false;
    EXPECT_TRUE(mergeStatus(&dst, &src, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dst.s.code, -5);
    EXPECT_EQ(dst.text(), "{\"err\":2}");
    // The buffers must differ, since each record frees its own.
    EXPECT_NE(dst.s.json, src.s.json);
    EXPECT_EQ(src.text(), "{\"err\":2}");
}

TEST(ZuerrMergeStatus, KeepsAnEarlierErrorAndDetailsWhenSourceHasNone)
{
    Record dst(-1), src(-5);
    ASSERT_NE(setJson(&dst, "{\"first\":1}"), nullptr);
    ASSERT_NE(setJson(&src, "{\"err\":2}"), nullptr);
    EXPECT_FALSE(mergeStatus(&dst, &src, nullptr));
    EXPECT_EQ(dst.text(), "{\"first\":1}");

    // Without details on either side the destination stays without a buffer. In the next case it
    // already has one, which is kept and reset to "{}" so that the old text does not describe the
    // new code.
    Record d2, s2(-5);
    EXPECT_TRUE(mergeStatus(&d2, &s2, nullptr));
    EXPECT_EQ(d2.s.json, nullptr);
    Record d3(2), s3(-5);
    ASSERT_NE(setJson(&d3, "{\"w\":1}"), nullptr);
    EXPECT_TRUE(mergeStatus(&d3, &s3, nullptr));
    EXPECT_EQ(d3.text(), "{}");
}

TEST(ZuerrMergeStatus, ReportsFailedCopy)
{
    Record dst, src(-5);
    dst.s.resize = failingResize;
    ASSERT_NE(setJson(&src, "{\"err\":2}"), nullptr);
    bool ok = true;
    // As with setCodeWithLocation, the code is merged even when the details cannot be copied; only
    // the flag shows the loss.
    EXPECT_TRUE(mergeStatus(&dst, &src, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(dst.s.code, -5);
}

TEST(ZuerrMoveMergeStatus, TakesTheBufferOverWithTheSameResize)
{
    Record dst(1), src(-3);
    ASSERT_NE(setJson(&dst, "{\"old\":1}"), nullptr);
    ASSERT_NE(setJson(&src, "{\"moved\":1}"), nullptr);
    // Saved beforehand because the move clears the source's pointer and capacity. Handing the
    // buffer over works because both records free with the same function.
    char* srcBuffer = src.s.json;
    const uint32_t srcCapacity = src.s.capacity;
    bool ok = false;
    EXPECT_TRUE(moveMergeStatus(&dst, &src, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dst.s.code, -3);
    EXPECT_EQ(dst.s.json, srcBuffer);
    EXPECT_EQ(dst.s.capacity, srcCapacity);
    EXPECT_EQ(src.s.json, nullptr);
    EXPECT_EQ(src.s.capacity, 0u);
    EXPECT_EQ(src.s.code, -3);
}

TEST(ZuerrMoveMergeStatus, NothingMovesWhenDestinationHoldsAnError)
{
    Record dst(-1), src(-3);
    ASSERT_NE(setJson(&src, "{\"kept\":1}"), nullptr);
    char* srcBuffer = src.s.json;
    // When the code is not taken, the source keeps ownership of its details.
    EXPECT_FALSE(moveMergeStatus(&dst, &src, nullptr));
    EXPECT_EQ(src.s.json, srcBuffer);
    EXPECT_EQ(dst.s.json, nullptr);
    EXPECT_EQ(dst.s.code, -1);
}

TEST(ZuerrMoveMergeStatus, CopiesWhenResizeFunctionsDiffer)
{
    Record dst, src(-3);
    // A buffer must be freed by the function that allocated it, so differing functions force a
    // copy and both records end up with their own buffer.
    src.s.resize = otherResize;
    ASSERT_NE(setJson(&src, "{\"copied\":1}"), nullptr);
    EXPECT_TRUE(moveMergeStatus(&dst, &src, nullptr));
    EXPECT_EQ(dst.text(), "{\"copied\":1}");
    EXPECT_NE(src.s.json, nullptr);
    EXPECT_NE(src.s.json, dst.s.json);

    Record d2, s2(-3);
    s2.s.resize = otherResize; // no details: the destination gets "{}"
    EXPECT_TRUE(moveMergeStatus(&d2, &s2, nullptr));
    EXPECT_EQ(d2.text(), "{}");
}

TEST(ZuerrMoveMergeStatus, SourceWithoutBufferLeavesDestinationWithout)
{
    Record dst(2), src(-3);
    ASSERT_NE(setJson(&dst, "{\"w\":1}"), nullptr);
    EXPECT_TRUE(moveMergeStatus(&dst, &src, nullptr));
    // Taking over "no buffer" leaves null here, whereas mergeStatus in the same situation leaves
    // "{}".
    EXPECT_EQ(dst.s.json, nullptr);
    EXPECT_EQ(dst.s.capacity, 0u);
}

TEST(ZuerrCopyStatus, FromNoBufferFreesDestinationAndCopiesCodeIgnoringPrecedence)
{
    Record dst(-1), src(4);
    ASSERT_NE(setJson(&dst, "{\"x\":1}"), nullptr);
    // 4 replaces -1, which setCode would refuse: a copy makes the destination equal to the source,
    // down to having no buffer.
    EXPECT_TRUE(copyStatus(&dst, &src));
    EXPECT_EQ(dst.s.code, 4);
    EXPECT_EQ(dst.s.json, nullptr);
    EXPECT_EQ(dst.s.capacity, 0u);
}

TEST(ZuerrCopyStatus, CopiesTextAndCode)
{
    Record dst(-1), src(0);
    ASSERT_NE(setJson(&src, "{\"y\":2}"), nullptr);
    EXPECT_TRUE(copyStatus(&dst, &src));
    EXPECT_EQ(dst.s.code, 0);
    EXPECT_EQ(dst.text(), "{\"y\":2}");
    EXPECT_NE(dst.s.json, src.s.json);
    // Copying a record onto itself must not lose the text.
    EXPECT_TRUE(copyStatus(&dst, &dst));
    EXPECT_EQ(dst.text(), "{\"y\":2}");
}

TEST(ZuerrCopyStatus, FailedCopyKeepsDestinationCode)
{
    Record dst(-1), src(4);
    dst.s.resize = failingResize;
    ASSERT_NE(setJson(&src, "{\"y\":2}"), nullptr);
    EXPECT_FALSE(copyStatus(&dst, &src));
    // Unlike a merge, a failed copy leaves the old code in place.
    EXPECT_EQ(dst.s.code, -1);
}

TEST(ZuerrFreeStaticStatus, ReleasesTheDetails)
{
    // A bare record without Record's destructor, so freeStaticStatus is what releases the buffer.
    zuerr_Status s{-1, 0, defaultJsonResize, nullptr};
    ASSERT_NE(setJson(&s, "{\"a\":1}"), nullptr);
    freeStaticStatus(&s);
    EXPECT_EQ(s.json, nullptr);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.code, -1);
    // Repeating the call and passing null are both accepted; the code survives the release.
    freeStaticStatus(&s);
    freeStaticStatus(nullptr);
}

TEST(ZuerrStatusNames, CodesMatchTheirValues)
{
    EXPECT_EQ(zuerr::kFileIo, -1074118650);
    EXPECT_EQ(zuerr::kDeviceNotFound, -1074118634);
    EXPECT_EQ(zuerr::kTrAttrNotFound, -1074118546);
    // Compared as unsigned because the literal does not fit in int32_t; 0xFFFF34E0 is -52000, the
    // code used with kMemoryCase above.
    EXPECT_EQ(static_cast<uint32_t>(zuerr::kMemoryFull), 0xFFFF34E0u);
    EXPECT_EQ(static_cast<uint32_t>(zuerr::kRpcClientFailureCode), 0xFFFF34C8u);
}

} // namespace
