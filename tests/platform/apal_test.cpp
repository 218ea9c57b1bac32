// The platform layer's status record, allocation and library record.
#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zuapal/RateLimitedLog.h"
#include "zuapal/zuapal.h"

// Allocation failure is provoked with an impossible size; under the address
// sanitizer that must come back as null like it does from the plain allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

std::string repeated(char c, size_t n) { return std::string(n, c); }

// The offsets fix the memory layout that callers rely on. The component has the ten bytes from 16
// to 26, which is nine characters and a terminator. The file text starts right behind it without
// alignment, and the line number begins at 128.
TEST(ApalStatus, FreshRecord)
{
    zuapal_Status status = zuapal_freshStatus();
    EXPECT_EQ(status.size, 216u);
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(status.component, "");
    EXPECT_STREQ(status.file, "");
    EXPECT_EQ(status.line, 0u);
    EXPECT_EQ(status.reserved, 0u);
    EXPECT_EQ(offsetof(zuapal_Status, code), 8u);
    EXPECT_EQ(offsetof(zuapal_Status, component), 16u);
    EXPECT_EQ(offsetof(zuapal_Status, file), 26u);
    EXPECT_EQ(offsetof(zuapal_Status, line), 128u);
    EXPECT_EQ(offsetof(zuapal_Status, reserved), 136u);
}

// A nonzero code replaces 0, a negative one also replaces a positive one, and a negative code that
// is held stays. A new code of 0 is never stored. So 5 followed by 6 remains 5, and a following -1
// takes its place. INT64_MIN has 32 zero low bits, so a code cut to 32 bits anywhere on the way
// would look like 0 and be refused.
TEST(ApalStatus, PrecedenceOnSixtyFourBits)
{
    struct Case {
        int64_t before;
        int64_t code;
        bool stored;
        int64_t after;
    };
    const Case cases[] = {
        {0, 0, false, 0},   {0, 5, true, 5},    {0, -52005, true, -52005}, {0, INT64_MIN, true, INT64_MIN},
        {5, 0, false, 5},   {5, 6, false, 5},   {5, -1, true, -1},         {-1, -2, false, -1},
        {-1, 3, false, -1}, {-1, 0, false, -1},
    };
    for (const Case& c : cases) {
        zuapal_Status status = zuapal_freshStatus();
        status.code = c.before;
        EXPECT_EQ(zuapal_setStatus(&status, c.code, "comp", "file.cpp", 9), c.stored)
            << c.before << " <- " << c.code;
        EXPECT_EQ(status.code, c.after) << c.before << " <- " << c.code;
    }
}

// A component keeps its first nine characters. A file of up to 100 characters is stored whole, and
// a longer one keeps its first 49 and last 49 around "..", which makes 100 again. With 50 a's and
// 51 b's, the 101 characters lose one a and two b's.
TEST(ApalStatus, FieldsAreCutToTheirRoom)
{
    std::string head = repeated('h', 49);
    std::string middle = repeated('m', 52);
    std::string tail = repeated('t', 49);
    struct Case {
        std::string component;
        std::string file;
        std::string storedComponent;
        std::string storedFile;
    };
    const Case cases[] = {
        {"zukron_engine", head + middle + tail, "zukron_en", head + ".." + tail},
        {"zukrond", repeated('f', 100), "zukrond", repeated('f', 100)},
        {"123456789", repeated('a', 50) + repeated('b', 51), "123456789",
         repeated('a', 49) + ".." + repeated('b', 49)},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        zuapal_Status status = zuapal_freshStatus();
        // Both fields are filled to their last byte, without a terminator, so a store that wrote
        // only the text would leave X's for the loops below to find.
        std::memset(status.component, 'X', sizeof status.component);
        std::memset(status.file, 'X', sizeof status.file);
        status.reserved = 77;
        ASSERT_TRUE(zuapal_setStatus(&status, -1, c.component.c_str(), c.file.c_str(), 42));
        EXPECT_EQ(std::string(status.component), c.storedComponent);
        EXPECT_EQ(std::string(status.file), c.storedFile);
        EXPECT_EQ(status.line, 42u);
        EXPECT_EQ(status.reserved, 0u);
        // Zero-filled behind the text: nothing of an earlier content survives.
        for (size_t i = c.storedComponent.size(); i < sizeof status.component; ++i)
            EXPECT_EQ(status.component[i], '\0');
        for (size_t i = c.storedFile.size(); i < sizeof status.file; ++i)
            EXPECT_EQ(status.file[i], '\0');
    }
}

// Null is accepted for either text and stored like an empty string, and the store still counts as
// done.
TEST(ApalStatus, NullTextsStoreEmptyFields)
{
    zuapal_Status status = zuapal_freshStatus();
    ASSERT_TRUE(zuapal_setStatus(&status, -3, nullptr, nullptr, 1));
    EXPECT_STREQ(status.component, "");
    EXPECT_STREQ(status.file, "");
}

TEST(ApalStatus, SmallRecordGetsOnlyTheCode)
{
    zuapal_Status status = zuapal_freshStatus();
    // The record in memory is full-sized and only claims to be smaller, so a write beyond the code
    // would show in the fields. Size 100 covers the whole component (it ends at 26), yet even that
    // must stay untouched: the details are written together or not at all.
    status.size = 100;
    std::memset(status.component, 'X', sizeof status.component);
    std::memset(status.file, 'Y', sizeof status.file);
    status.line = 5;
    status.reserved = 6;
    ASSERT_TRUE(zuapal_setStatus(&status, -52000, "zukrond", "a.cpp", 9));
    EXPECT_EQ(status.code, -52000);
    // The filled fields hold no terminator, so only a first byte is compared, never a string.
    EXPECT_EQ(status.component[0], 'X');
    EXPECT_EQ(status.file[0], 'Y');
    EXPECT_EQ(status.line, 5u);
    EXPECT_EQ(status.reserved, 6u);
}

TEST(ApalNewArray, AllocatesOrReportsMemoryFull)
{
    zuapal_Status status = zuapal_freshStatus();
    std::unique_ptr<char[]> memory(zuapal_newArray(255, &status));
    EXPECT_NE(memory, nullptr);
    EXPECT_EQ(status.code, 0);

    // The first allocation left the code at 0, so this one is attempted. SIZE_MAX / 2 is more than
    // an address space can give, and the failure must come back as null and a status, not as an
    // exception.
    std::unique_ptr<char[]> none(zuapal_newArray(SIZE_MAX / 2, &status));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(status.code, -52000);
    EXPECT_STREQ(status.component, "zukron_en");
    EXPECT_STREQ(status.file, "zuapal/memoryAllocation.cpp");
    EXPECT_EQ(status.line, 342u);
}

// Sixteen bytes would be there for the taking, so the null can only come from the code held on
// entry. Callers can thus chain calls on one status and check it once at the end.
TEST(ApalNewArray, StatusHoldingAnErrorAllocatesNothing)
{
    zuapal_Status status = zuapal_freshStatus();
    status.code = -7;
    EXPECT_EQ(zuapal_newArray(16, &status), nullptr);
    EXPECT_EQ(status.code, -7);
    EXPECT_STREQ(status.file, "");
}

TEST(ApalLibrary, LoadFailureAndItsSymbolLookup)
{
    // The record starts out claiming a loaded library with a made-up handle, so the failed load
    // has to reset both fields itself.
    zuapal_Library library{true, reinterpret_cast<void*>(1)};
    zuapal_Status status = zuapal_freshStatus();
    zuapal_loadLibrary(&library, "/nonexistent/zukron/libplugin.so", &status);
    EXPECT_FALSE(library.loaded);
    EXPECT_EQ(library.handle, nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_STREQ(status.file, "zuapal/library.cpp");
    EXPECT_EQ(status.line, 147u);
    // dlerror hands out a pending message once and then returns null. Null here means that the
    // load has already taken its message, and none is left to be mistaken for a later call's.
    EXPECT_EQ(dlerror(), nullptr);

    // The record remembers the failure even after the status was cleared.
    status = zuapal_freshStatus();
    // With a fresh status nothing held can stop the lookup, so the error comes from the record's
    // loaded flag. Its line, 243, differs from the 147 of the failed load.
    EXPECT_EQ(zuapal_getLibrarySymbol(&library, "anything", &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_STREQ(status.file, "zuapal/library.cpp");
    EXPECT_EQ(status.line, 243u);
}

TEST(ApalLibrary, LoadedLibrarySymbols)
{
    zuapal_Library library{};
    zuapal_Status status = zuapal_freshStatus();
    std::string path = std::string(PLATFORM_RELOC_DIR) + "/libzurelocations.so.0";
    zuapal_loadLibrary(&library, path.c_str(), &status);
    ASSERT_TRUE(library.loaded);
    EXPECT_EQ(status.code, 0);

    EXPECT_NE(zuapal_getLibrarySymbol(&library, "get_relocated_dir", &status), nullptr);
    EXPECT_EQ(status.code, 0);

    // A name missing from a loaded library has the same code as a lookup in a library that never
    // loaded. Only the line tells them apart, 276 here against 243 there.
    EXPECT_EQ(zuapal_getLibrarySymbol(&library, "zukronNoSuchSymbol", &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(status.line, 276u);
    EXPECT_EQ(dlerror(), nullptr);

    // An error already held stops the lookup before it starts.
    status.line = 0;
    // This symbol was found above, so the null is due to the -52005 still held in the status.
    EXPECT_EQ(zuapal_getLibrarySymbol(&library, "get_relocated_dir", &status), nullptr);
    EXPECT_EQ(status.line, 0u);
    dlclose(library.handle);
}

// A positive code does not stop the load, and the loaded flag must follow the library itself, not
// whether the status is 0.
TEST(ApalLibrary, WarningBeforeLoadStillCountsAsLoaded)
{
    zuapal_Library library{};
    zuapal_Status status = zuapal_freshStatus();
    status.code = 3;
    std::string path = std::string(PLATFORM_RELOC_DIR) + "/libzurelocations.so.0";
    zuapal_loadLibrary(&library, path.c_str(), &status);
    EXPECT_TRUE(library.loaded);
    dlclose(library.handle);
}

} // namespace

// One line per period: the first event of a quiet spell at once, the next
// line after a spell with the number of events it left out.
TEST(ApalLogLimiter, OneLinePerPeriodWithTheNumberLeftOut)
{
    using std::chrono::milliseconds;
    zuapal::LogLimiter limiter(std::chrono::seconds(10));
    // The times are passed in, so a minute of events is played through without waiting.
    const zuapal::LogLimiter::Clock::time_point start{};
    // Starts at a value no step expects, so the first admitted event must write the 0 itself.
    unsigned long long leftOut = 99;
    ASSERT_TRUE(limiter.admit(leftOut, start));
    EXPECT_EQ(leftOut, 0u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(limiter.admit(leftOut, start + milliseconds(i * 1000)));
    // Exactly ten seconds after the first line is enough, so the end of the period is inclusive.
    // The five refused events at 1 to 5 seconds are reported here.
    ASSERT_TRUE(limiter.admit(leftOut, start + milliseconds(10000)));
    EXPECT_EQ(leftOut, 5u);
    // The period runs from the last line, and a quiet spell leaves none out.
    EXPECT_FALSE(limiter.admit(leftOut, start + milliseconds(19999)));
    // Counted from the line at 10 s, not from the event refused at 19.999 s. The result is 1 and
    // not 6, because the line before reset the count.
    ASSERT_TRUE(limiter.admit(leftOut, start + milliseconds(20000)));
    EXPECT_EQ(leftOut, 1u);
    ASSERT_TRUE(limiter.admit(leftOut, start + milliseconds(60000)));
    EXPECT_EQ(leftOut, 0u);
}
