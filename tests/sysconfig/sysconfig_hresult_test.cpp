// The HRESULT exception family.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwcfgkit/HResultException.h"

using namespace hwcfgkit;

namespace {

// Checks that HRESULT exceptions carry a code, a message and their source place as JSON, survive
// copying, and keep references to attached objects for as long as they live. The tests build
// exceptions from the two shared places, or let checkHResult throw them, then read back the
// status, details() and what(). Reference counts kept by a stub object show when the exceptions
// take and drop their holds.
const SourceLocation kPlace = {"hwcfgkit/include/hwcfgkit/Some.h", 12, kComponent};
// With a null component the JSON leaves out the "component" key altogether.
const SourceLocation kNoComponent = {"hwcfgkit/include/hwcfgkit/Some.h", 12, nullptr};

// Release never deletes, so instances can live in a plain array and be inspected after their
// holders are gone; refs starts at 1 for the test's own reference.
class Counted : public IUnknown {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return uint32_t(++refs); }
    uint32_t Release() override
    {
        ++releases;
        return uint32_t(--refs);
    }
    int refs = 1;
    int releases = 0;
};

TEST(SyscfgHResultException, DetailsNameThePlace)
{
    const HResultException e(E_PROP_NOT_FOUND, kNoComponent);
    EXPECT_EQ(e.status.code, int32_t(0x80040371));
    EXPECT_STREQ(e.details(), "{\"file\":\"hwcfgkit/include/hwcfgkit/Some.h\",\"line\":12}");
    EXPECT_STREQ(e.what(), "");

    const HResultException withComponent(E_FAIL, kPlace);
    EXPECT_STREQ(
        withComponent.details(),
        "{\"file\":\"hwcfgkit/include/hwcfgkit/Some.h\",\"line\":12,\"component\":\"zukron_clientapi\"}");
}

TEST(SyscfgHResultException, MessageAndFixedCodes)
{
    const HResultException e(E_FAIL, kPlace, "library text");
    EXPECT_STREQ(e.what(), "library text");
    EXPECT_EQ(UnexpectedException(kPlace).status.code, int32_t(0x8000FFFF));
    EXPECT_EQ(InvalidArgException(kPlace).status.code, int32_t(0x80070057));
    EXPECT_EQ(FailException(E_FAIL, kPlace).status.code, E_FAIL);
}

TEST(SyscfgHResultException, CaughtAsStandardException)
{
    try {
        throw UnexpectedException(kPlace);
    } catch (const std::exception& e) {
        // Catching by reference keeps the thrown type, and a pointer cast yields null on a
        // mismatch instead of throwing.
        EXPECT_NE(dynamic_cast<const HResultException*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const UnexpectedException*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const InvalidArgException*>(&e), nullptr);
    }
}

TEST(SyscfgHResultException, CopiesOwnTheirDetails)
{
    auto original = std::make_unique<HResultException>(E_FAIL, kPlace, "text");
    HResultException copy(*original);
    // Compares addresses: the text is equal, but each exception needs its own buffer to outlive
    // the other.
    EXPECT_NE(copy.status.json, original->status.json);
    EXPECT_STREQ(copy.details(), original->details());
    EXPECT_EQ(copy.status.code, E_FAIL);
    EXPECT_STREQ(copy.what(), "text");
    original.reset(); // the copy keeps working after the source is gone
    EXPECT_NE(std::strstr(copy.details(), "\"line\":12"), nullptr);

    try {
        try {
            throw copy;
        } catch (const HResultException& inner) {
            throw inner; // another copy
        }
    } catch (const HResultException& outer) {
        EXPECT_STREQ(outer.what(), "text");
    }
}

TEST(SyscfgImportException, HoldsAndReleasesItsResults)
{
    Counted items[3];
    {
        std::vector<UnknownPtr> results;
        for (Counted& c : items)
            results.emplace_back(&c);
        ImportException e(E_FAIL, kPlace, results);
        EXPECT_EQ(e.results.size(), 3u);
        for (Counted& c : items)
            EXPECT_EQ(c.refs, 3) << "ours, the vector's and the exception's";
        ImportException copy(e);
        for (Counted& c : items)
            EXPECT_EQ(c.refs, 4);
    }
    for (Counted& c : items) {
        EXPECT_EQ(c.refs, 1);
        // Vector, exception and copy each release once, taking refs from 4 to 1. An extra
        // AddRef/Release pair, say from copying pointers as the vector grows, would show here
        // though not in refs.
        EXPECT_EQ(c.releases, 3);
    }
}

TEST(SyscfgCheckHResult, ThrowsOnlyBelowZero)
{
    EXPECT_NO_THROW(checkHResult(S_OK, kPlace, L"x"));
    EXPECT_NO_THROW(checkHResult(S_FALSE, kPlace, L"x"));
    // The largest positive HRESULT still counts as success, and the null message does no harm.
    EXPECT_NO_THROW(checkHResult(0x7FFFFFFF, kPlace, nullptr));
    try {
        checkHResult(E_PROP_TYPE_MISMATCH, kPlace, L"bad \xE9");
        FAIL();
    } catch (const HResultException& e) {
        EXPECT_EQ(e.status.code, E_PROP_TYPE_MISMATCH);
        // The wide character 0xE9 becomes the two UTF-8 bytes C3 A9.
        EXPECT_STREQ(e.what(), "bad \xC3\xA9");
    }
    for (const wchar_t* none : {static_cast<const wchar_t*>(nullptr), L""}) {
        try {
            checkHResult(E_FAIL, kPlace, none);
            FAIL();
        } catch (const HResultException& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
}

} // namespace
