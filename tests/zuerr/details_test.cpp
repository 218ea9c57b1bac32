/*
 * Checks how zuerr::Details writes an error code and JSON text into a zuerr_Status, and how the
 * scoped statuses release that text or throw it. The tests build a status through a Record or a
 * scope object, run a chain of writer calls on it and compare the text byte for byte, so member
 * order counts. The chain's changed() and ok() are read separately: the first tells whether the
 * status was taken over, the second whether the writing succeeded. The last tests depend on
 * destructors, so their braces decide when things happen.
 */
#include "zuerr/details.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using zuerr_test::laidOut;
using zuerr_test::Record;

namespace {

// Stands in for an allocator that is out of memory. Size 0 still goes to defaultJsonResize, so
// release works; another size succeeds only if it already fits. With capacity 0, a request for 1
// byte compares 1 <= 0 and fails.
bool neverGrows(zuerr_Status* status, int32_t newSize)
{
    if (newSize == 0)
        return defaultJsonResize(status, 0);
    return static_cast<uint32_t>(newSize) <= status->capacity;
}

// The last field comes out first in the text, as "error_constant", ahead of file, line and
// component.
const zuerr_Location kLoadFailed{"zudynlib/dynlib.cpp", 88, "zukron_engine", "zuapalerr_invalidParameter"};

TEST(ZuerrDetails, FailWritesLocationThenChannelsInOneStatement)
{
    Record r;
    const auto d = zuerr::Details::fail(&r, zuerr::kInvalidParameter, kLoadFailed)
                       .object("zudynlib_debug")
                       .str("debug", "failed to load library")
                       .str("path", std::string("/p/lib.so"))
                       .leave()
                       .object("internal_error")
                       .str("api", "dlerror")
                       .num("code", -2)
                       .unsignedNum("u", 4000000000u)
                       .size("n", 12)
                       .leave();
    EXPECT_TRUE(d.changed());
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(r.s.code, -52005);
    EXPECT_EQ(r.text(), "{\"error_constant\":\"zuapalerr_invalidParameter\",\"file\":\"zudynlib/dynlib.cpp\","
                        "\"line\":88,\"component\":\"zukron_engine\","
                        "\"zudynlib_debug\":{\"debug\":\"failed to load library\",\"path\":\"/p/lib.so\"},"
                        "\"internal_error\":{\"api\":\"dlerror\",\"code\":-2,\"u\":4000000000,\"n\":12}}");
}

TEST(ZuerrDetails, EarlierErrorIsLeftAlone)
{
    Record r(-52006);
    ASSERT_NE(setJson(&r, "{\"first\":1}"), nullptr);
    // The chain runs to its end although the status already holds an error: calls on an inert
    // writer must stay legal and leave the text alone. ok() is still true then, so changed() is
    // what tells the two cases apart.
    const auto d = zuerr::Details::fail(&r, -52005, kLoadFailed).str("k", "v").object("o").leave();
    EXPECT_FALSE(d.changed());
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(r.s.code, -52006);
    EXPECT_EQ(r.text(), "{\"first\":1}");
}

TEST(ZuerrDetails, CodeWritesNoLocationAndLocationCanFollow)
{
    Record r;
    const zuerr_Location where{"zukron_engine/source/zukron_engine/kron.cpp", 5, "zukron_engine", "unused"};
    // location() leaves out the fourth field, hence "unused" must not show up. There is no leave()
    // either, yet the text is complete, with both braces closed.
    zuerr::Details::code(&r, -52002).location(where).object("zukron_engine_debug").str("message", "m");
    EXPECT_EQ(r.text(), "{\"file\":\"zukron_engine/source/zukron_engine/kron.cpp\",\"line\":5,"
                        "\"component\":\"zukron_engine\",\"zukron_engine_debug\":{\"message\":\"m\"}}");
    Record success;
    const auto d = zuerr::Details::code(&success, 0).str("k", "v");
    EXPECT_FALSE(d.changed());
    EXPECT_EQ(success.s.json, nullptr);
}

TEST(ZuerrDetails, AppendAddsToPresentDetails)
{
    Record r;
    zuerr::Details::fail(&r, -1, kLoadFailed);
    zuerr::Details::append(&r).str("std_exception_what", "w");
    // The leading comma and closing brace in the pattern show that the member landed inside the
    // existing object, straight after the location.
    EXPECT_NE(r.text().find(",\"component\":\"zukron_engine\",\"std_exception_what\":\"w\"}"),
              std::string::npos);
    Record empty;
    const auto d = zuerr::Details::append(&empty).num("n", 1);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(empty.text(), "{\"n\":1}");
    EXPECT_EQ(empty.s.code, 0);
}

TEST(ZuerrDetails, GrowsWhileWriting)
{
    Record r;
    auto d = zuerr::Details::fail(&r, -1, kLoadFailed);
    const std::string big(700, 'b');
    // Ten members of 707 bytes make 7070, plus 114 for the location: more than 4096 and less than
    // 8192. The repeated key is written again, not merged.
    for (int i = 0; i < 10; ++i)
        d.str("k", big);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(r.s.capacity, 8192u);
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrDetails, AllocationFailureShowsInOk)
{
    Record r;
    r.s.resize = neverGrows;
    const auto d = zuerr::Details::fail(&r, -1, kLoadFailed).str("k", "v");
    // The code is set even though no text could be stored, so a caller still sees the error.
    EXPECT_TRUE(d.changed());
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(r.s.code, -1);
}

TEST(ZuerrScopedStatus, StartsFreshAndFreesItsDetails)
{
    zuerr::ScopedStatus s;
    EXPECT_EQ((*s).code, 0);
    EXPECT_EQ((*s).resize, &defaultJsonResize);
    EXPECT_EQ((*s).json, nullptr);
    zuerr::Details::fail(s, -1, kLoadFailed).str("k", "v");
    EXPECT_EQ(s.get()->code, -1);
    EXPECT_NE((*s).json, nullptr);
    // Freed by the destructor: the leak checker of the sanitizer build watches this.
}

TEST(ZuerrThrowingStatus, ThrowsAtScopeEndOnlyForErrors)
{
    // The throw comes from the destructor at the inner closing brace, so the block has to sit
    // inside the macro.
    EXPECT_THROW(
        {
            zuerr::ThrowingStatus s;
            zuerr::Details::fail(s, -52006, kLoadFailed);
        },
        zuerr::Exception);
    EXPECT_NO_THROW({
        zuerr::ThrowingStatus s;
        zuerr::Details::code(s, 7).str("warn", "w");
    });
    try {
        {
            zuerr::ThrowingStatus s;
            zuerr::Details::fail(s.get(), -52006, kLoadFailed).str("path", "/x");
        }
        FAIL() << "the error left in the status was not thrown at the end of its scope";
    } catch (const zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, -52006);
        EXPECT_NE(std::string(e.what()).find("\"path\":\"/x\""), std::string::npos);
    }
}

TEST(ZuerrThrowingStatus, DuringUnwindingTheOuterExceptionArrives)
{
    try {
        zuerr::ThrowingStatus s;
        zuerr::Details::fail(s, -52006, kLoadFailed);
        // A second exception leaving a destructor during unwinding would end in std::terminate, so
        // the status has to keep its own error back here.
        throw std::runtime_error("outer");
    } catch (const zuerr::Exception&) {
        FAIL() << "the status error replaced the propagating exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "outer");
    }
}

} // namespace
