/*
 * Checks how a zuerr_Status becomes a C++ exception and how an exception becomes a status again.
 * throwIfError turns a negative code into zuerr::Exception and hands over the JSON buffer;
 * statusFromCurrentException does the reverse inside a catch block. Much of the checking is about
 * who owns the buffer: pointers are compared to prove a move, and countingResize counts releases
 * to prove that a buffer was freed once. The last group repeats both directions across a shared
 * library boundary, where type matching and the resize function's address can differ.
 */
#include "zuerr/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "test_support.h"
#include "zuerr/details.h"

using zuerr_test::Record;

extern "C" {
// C linkage affects just the symbol names; exceptions still travel through these calls, which the
// tests at the end rely on.
void zuerrTestThrow(int32_t code);
void zuerrTestThrowFromStatus(int32_t code);
// Calls fn inside the library and maps what it throws to status there, so the mapping code that
// runs is the library's own.
void zuerrTestCatch(void (*fn)(), zuerr_Status* status);
}

namespace {

int g_frees = 0;

// Counts releases of a real buffer; a call with size 0 on an empty status is not counted. Its
// address differs from defaultJsonResize, which is what marks the buffer as belonging to another
// allocator. Tests that read g_frees set it to 0 first.
bool countingResize(zuerr_Status* status, int32_t newSize)
{
    if (newSize == 0 && status->json)
        ++g_frees;
    return defaultJsonResize(status, newSize);
}

// Builds the text expected from the mapping code. The line argument is a line of
// zuerr/exception_errStatus.cpp, so moving code in that source means changing the numbers passed
// here. what is pasted in unchanged, so a caller must pass it already escaped for JSON; null
// leaves the member out.
std::string bridgeText(const char* constant, int line, const char* what)
{
    std::string text = std::string("{\"error_constant\":\"") + constant +
                       "\",\"file\":\"zuerr/exception_errStatus.cpp\",\"line\":" + std::to_string(line) +
                       ",\"component\":\"zukron_engine\"";
    if (what)
        text += std::string(",\"std_exception_what\":\"") + what + "\"";
    return text + "}";
}

// ---- the exception type ------------------------------------------------------------

TEST(ZuerrException, StartsFreshAndStdExceptionIsThePrimaryBase)
{
    zuerr::Exception e;
    EXPECT_EQ(e.status.code, 0);
    EXPECT_EQ(e.status.capacity, 0u);
    EXPECT_EQ(e.status.resize, &defaultJsonResize);
    EXPECT_EQ(e.status.json, nullptr);
    EXPECT_STREQ(e.what(), "");
    // std::exception shares the object's first virtual-table pointer.
    EXPECT_EQ(static_cast<void*>(static_cast<std::exception*>(&e)), static_cast<void*>(&e));
    // ExceptionBase therefore sits at an offset inside the object, and a pointer to it must come
    // from a cast that adjusts the address.
    EXPECT_NE(static_cast<void*>(static_cast<zuerr::ExceptionBase*>(&e)), static_cast<void*>(&e));
}

TEST(ZuerrException, CopyTakesTheDetailsOver)
{
    zuerr::Exception a;
    ASSERT_TRUE(setCode(&a.status, -52005));
    ASSERT_NE(setJson(&a.status, "{\"k\":1}"), nullptr);
    char* buffer = a.status.json;
    // Copying empties its source: the buffer has one owner, so the copy takes the pointer and
    // leaves a with no text and capacity 0. Whoever copies an exception must read the details from
    // the copy.
    zuerr::Exception b(a);
    EXPECT_EQ(b.status.code, -52005);
    EXPECT_EQ(b.status.json, buffer);
    EXPECT_STREQ(b.what(), "{\"k\":1}");
    EXPECT_STREQ(a.what(), "");
    EXPECT_EQ(a.status.capacity, 0u);

    zuerr::ExceptionBase base;
    ASSERT_TRUE(setCode(&base.status, -1));
    ASSERT_NE(setJson(&base.status, "{}"), nullptr);
    zuerr::ExceptionBase copy(base);
    EXPECT_STREQ(copy.what(), "{}");
    EXPECT_STREQ(base.what(), "");
}

TEST(ZuerrException, WhatIsTheSameThroughEveryBase)
{
    try {
        zuerr::Exception e;
        ASSERT_TRUE(setCode(&e.status, -7));
        ASSERT_NE(setJson(&e.status, "{\"x\":\"y\"}"), nullptr);
        // Throwing the local hands its details to the exception object, so the text has to survive
        // that step before the handler can see it.
        throw e;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "{\"x\":\"y\"}");
        // A cast sideways: std::exception and ExceptionBase are separate bases of the thrown
        // object, so only the run-time type can lead from one to the other.
        const auto* base = dynamic_cast<const zuerr::ExceptionBase*>(&e);
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(base->what(), "{\"x\":\"y\"}");
        EXPECT_EQ(base->status.code, -7);
    }
}

// ---- throwIfError -------------------------------------------------------------------

TEST(ZuerrThrowIfError, WarningAndSuccessDoNotThrowButFreeTheDetails)
{
    // Codes of 0 and above do not throw. The details are released all the same, so they must be
    // read before throwIfError; the code itself stays.
    for (int32_t code : {5, 0}) {
        zuerr_Status s{code, 0, defaultJsonResize, nullptr};
        ASSERT_NE(setJson(&s, "{\"w\":1}"), nullptr);
        EXPECT_NO_THROW(throwIfError(&s));
        EXPECT_EQ(s.code, code);
        EXPECT_EQ(s.json, nullptr);
        EXPECT_EQ(s.capacity, 0u);
    }
    EXPECT_NO_THROW(throwIfError(nullptr));
}

TEST(ZuerrThrowIfError, ErrorThrowsWithTheDetailsAndMovesTheBuffer)
{
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    zuerr::Details::fail(&s, -52006, ZU_LOCATION(3, "zuapalerr_resourceNotFound")).str("path", "/x");
    // Copied now, because throwIfError takes the buffer away from s.
    const std::string text = s.json;
    char* buffer = s.json;
    try {
        throwIfError(&s);
        FAIL() << "no exception";
    } catch (zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, -52006);
        EXPECT_EQ(e.what(), text);
        // The same address proves that the text was moved into the exception rather than copied.
        EXPECT_EQ(e.status.json, buffer);
    }
    EXPECT_EQ(s.code, -52006);
    EXPECT_EQ(s.json, nullptr);
    EXPECT_EQ(s.capacity, 0u);
}

TEST(ZuerrThrowIfError, OtherResizeFunctionIsCopiedAndFreed)
{
    g_frees = 0;
    zuerr_Status s{-3, 0, countingResize, nullptr};
    ASSERT_NE(setJson(&s, "{\"c\":1}"), nullptr);
    EXPECT_THROW(
        {
            try {
                // The inner handler looks at the text and rethrows, so that EXPECT_THROW can still
                // check the type.
                throwIfError(&s);
            } catch (const zuerr::Exception& e) {
                EXPECT_STREQ(e.what(), "{\"c\":1}");
                throw;
            }
        },
        zuerr::Exception);
    // By now the exception is gone as well, and countingResize has released exactly one buffer.
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(s.json, nullptr);
}

struct ThrowAtScopeEnd {
    zuerr_Status* status;
    // Destructors are noexcept by default, and a throw from one would end the process.
    // noexcept(false) lets throwIfError itself decide whether to throw.
    ~ThrowAtScopeEnd() noexcept(false) { throwIfError(status); }
};

TEST(ZuerrThrowIfError, DuringUnwindingTheErrorIsDroppedAndFreed)
{
    g_frees = 0;
    zuerr_Status s{-52000, 0, countingResize, nullptr};
    ASSERT_NE(setJson(&s, "{\"dropped\":1}"), nullptr);
    try {
        // Must exist before the throw: its destructor then runs while "first" is unwinding, and
        // throwIfError has to drop the error instead of adding a second exception. The details are
        // freed and the code is kept.
        ThrowAtScopeEnd guard{&s};
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(s.json, nullptr);
    EXPECT_EQ(s.code, -52000);
}

// ---- statusFromCurrentException --------------------------------------------------------

struct CatchCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::function<void()> thrower;
    int32_t code;
    std::string text;
};

// Without this, GoogleTest would print the parameter as raw bytes.
std::ostream& operator<<(std::ostream& os, const CatchCase& c) { return os << c.name; }

class ZuerrFromCurrentException : public ::testing::TestWithParam<CatchCase> {};

TEST_P(ZuerrFromCurrentException, MapsEachKindOfException)
{
    const CatchCase& c = GetParam();
    Record r;
    try {
        c.thrower();
        FAIL() << "no exception";
    } catch (...) {
        // Reads the exception being handled, so it has to be called from within the handler.
        statusFromCurrentException(&r);
    }
    EXPECT_EQ(r.s.code, c.code);
    EXPECT_EQ(r.text(), c.text);
}

// A plain function rather than a lambda, as it serves both the table and zuerrTestCatch.
// Details::code adds no location, which keeps the expected text down to one member.
void throwZuerr()
{
    zuerr::Exception e;
    zuerr::Details::code(&e.status, -52019).str("m", "short");
    throw e;
}

// A zuerr exception keeps its own code and text. std::bad_alloc has its own code, -52000; the
// other standard exceptions share -52003 and report what(). Types outside std::exception, such as
// 42 or a std::string, get -52003 without a text. The quoted case shows escaping: boom "quoted"
// goes in, and each quote comes out with a backslash.
INSTANTIATE_TEST_SUITE_P(
    Branches, ZuerrFromCurrentException,
    ::testing::Values(CatchCase{"zuerr", throwZuerr, -52019, "{\"m\":\"short\"}"},
                      CatchCase{"bad_alloc", [] { throw std::bad_alloc(); }, -52000,
                                bridgeText("zuapalerr_memoryFull", 62, std::bad_alloc().what())},
                      CatchCase{"runtime_error", [] { throw std::runtime_error("boom \"quoted\""); }, -52003,
                                bridgeText("zuapalerr_softwareFaultAPALInternalUseOnly", 69,
                                           "boom \\\"quoted\\\"")},
                      CatchCase{"logic_error", [] { throw std::invalid_argument("bad arg"); }, -52003,
                                bridgeText("zuapalerr_softwareFaultAPALInternalUseOnly", 69, "bad arg")},
                      CatchCase{"integer", [] { throw 42; }, -52003,
                                bridgeText("zuapalerr_softwareFaultAPALInternalUseOnly", 74, nullptr)},
                      CatchCase{"string", [] { throw std::string("not std::exception"); }, -52003,
                                bridgeText("zuapalerr_softwareFaultAPALInternalUseOnly", 74, nullptr)}),
    [](const ::testing::TestParamInfo<CatchCase>& info) { return std::string(info.param.name); });

TEST(ZuerrFromCurrentExceptionRules, CaughtExceptionIsLeftWithoutDetails)
{
    Record r;
    try {
        throwZuerr();
    } catch (zuerr::Exception& e) {
        statusFromCurrentException(&r);
        // The details were moved into the status, so the caught exception has none left to show.
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(r.s.code, -52019);
    EXPECT_EQ(r.text(), "{\"m\":\"short\"}");
}

TEST(ZuerrFromCurrentExceptionRules, EarlierErrorStays)
{
    Record r(-52000);
    ASSERT_NE(setJson(&r, "{\"first\":1}"), nullptr);
    try {
        throw std::runtime_error("second");
    } catch (...) {
        statusFromCurrentException(&r);
    }
    EXPECT_EQ(r.s.code, -52000);
    EXPECT_EQ(r.text(), "{\"first\":1}");

    // A zuerr exception does not replace it either, and keeps its details.
    try {
        throwZuerr();
    } catch (zuerr::Exception& e) {
        statusFromCurrentException(&r);
        EXPECT_STREQ(e.what(), "{\"m\":\"short\"}");
    }
    EXPECT_EQ(r.s.code, -52000);
}

TEST(ZuerrFromCurrentExceptionRules, WarningIsReplaced)
{
    // A positive code is a warning and gives way: both its code and its text are replaced, unlike
    // an earlier error.
    Record r(3);
    ASSERT_NE(setJson(&r, "{\"warn\":1}"), nullptr);
    try {
        throw std::bad_alloc();
    } catch (...) {
        statusFromCurrentException(&r);
    }
    EXPECT_EQ(r.s.code, -52000);
    EXPECT_EQ(r.text(), bridgeText("zuapalerr_memoryFull", 62, std::bad_alloc().what()));
}

TEST(ZuerrFromCurrentExceptionRules, OutsideAHandlerStillReportsAFault)
{
    Record r;
    statusFromCurrentException(&r);
    EXPECT_EQ(r.s.code, -52003);
    EXPECT_EQ(r.text(), bridgeText("zuapalerr_softwareFaultAPALInternalUseOnly", 74, nullptr));
    statusFromCurrentException(nullptr);
}

// ---- across shared libraries -----------------------------------------------------------

TEST(ZuerrAcrossLibraries, ThrownInAnotherLibraryIsCaughtByEveryType)
{
    try {
        zuerrTestThrow(-52008);
        FAIL() << "no exception";
    } catch (zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, -52008);
        EXPECT_NE(std::string(e.what()).find("\"component\":\"zukron_json\""), std::string::npos);
    }
    // Catching by a base needs the type information of both libraries to match, so each base is
    // tried separately.
    EXPECT_THROW(zuerrTestThrow(-1), zuerr::ExceptionBase);
    EXPECT_THROW(zuerrTestThrow(-1), std::exception);
    EXPECT_THROW(zuerrTestThrowFromStatus(-52006), zuerr::Exception);
    EXPECT_NO_THROW(zuerrTestThrowFromStatus(4));
}

TEST(ZuerrAcrossLibraries, MappedToStatusOnEitherSide)
{
    // Thrown by the library, mapped here: the resize functions differ, so the text is copied.
    Record r;
    try {
        zuerrTestThrow(-52008);
    } catch (...) {
        statusFromCurrentException(&r);
    }
    EXPECT_EQ(r.s.code, -52008);
    EXPECT_EQ(r.text(), "{\"error_constant\":\"zuapalerr_osFault\",\"file\":\"tests/zuerr/thrower.cpp\","
                        "\"line\":10,\"component\":\"zukron_json\",\"where\":\"thrower\"}");

    // Thrown here, mapped inside the library.
    Record back;
    zuerrTestCatch(throwZuerr, &back);
    EXPECT_EQ(back.s.code, -52019);
    EXPECT_EQ(back.text(), "{\"m\":\"short\"}");
    Record fault;
    // A lambda without captures converts to the plain function pointer that zuerrTestCatch takes.
    // The component in the result is the library's, which is why bridgeText cannot serve here.
    zuerrTestCatch([] { throw std::runtime_error("x"); }, &fault);
    EXPECT_EQ(fault.s.code, -52003);
    EXPECT_NE(fault.text().find("\"component\":\"zukron_json\""), std::string::npos);
}

} // namespace
