// The in-house containers: their growth rules and their report of an
// allocation that cannot be made.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform_support.h"
#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zuhtl/ByteBuffer.h"
#include "zuhtl/String.h"
#include "zuhtl/Vector.h"

using platformtest::detailsOf;

namespace {

// String, Vector and ByteBuffer share one allocator, so a failure names its file and line
// whichever container asked. The tests for String and Vector compare against this one text.
const char kMemoryFullDetails[] =
    "{\"error_constant\":\"zuapalerr_memoryFull\",\"file\":\"zuhtl/Allocator.cpp\","
    "\"line\":32,\"component\":\"zukron_engine\"}";

TEST(HtlString, GrowthRule)
{
    zuerr::ScopedStatus status;
    zuhtl::String text;
    EXPECT_EQ(text.data(), nullptr);
    // There is no block yet, but c_str still gives a readable empty text while data gives null.
    EXPECT_STREQ(text.c_str(), "");

    struct Step {
        size_t length;
        size_t capacity;
    };
    // Largest of the needed length, 127 and 1.5 times the old capacity.
    const Step steps[] = {{1, 127}, {127, 127}, {128, 190}, {100, 190}, {191, 285}, {1000, 1000}};
    for (const Step& step : steps) {
        std::string content(step.length, 'a');
        text.assign(content.c_str(), status);
        EXPECT_EQ(text.size(), step.length);
        EXPECT_EQ(text.capacity(), step.capacity) << "after " << step.length;
        EXPECT_EQ(std::string(text.c_str()), content);
    }
    EXPECT_EQ((*status).code, 0);
}

TEST(HtlString, EmptyTextAllocatesNothingAndEmpties)
{
    zuerr::ScopedStatus status;
    zuhtl::String never("", status);
    EXPECT_EQ(never.data(), nullptr);
    EXPECT_EQ(never.capacity(), 0u);

    // A string that already has a block keeps it when emptied, hence 127 here and 0 above. A null
    // text counts as empty.
    zuhtl::String text("abc", status);
    text.assign("", status);
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.capacity(), 127u);
    EXPECT_STREQ(text.c_str(), "");
    text.assign(nullptr, status);
    EXPECT_STREQ(text.c_str(), "");
}

TEST(HtlString, CopyAssignFromItselfAndErase)
{
    zuerr::ScopedStatus status;
    zuhtl::String text("hello world", status);
    zuhtl::String copy(text, status);
    EXPECT_STREQ(copy.c_str(), "hello world");

    // The source lies inside the string's own block, so the copy must cope with overlap and
    // mustn't clear the old text before reading it.
    text.assign(text.c_str() + 6, 5, status);
    EXPECT_STREQ(text.c_str(), "world");

    // A count past the end is cut to what is there: of the 100 asked for, six characters go. A
    // position past the end, like the 9 further down, removes nothing.
    copy.erase(5, 100);
    EXPECT_STREQ(copy.c_str(), "hello");
    copy.erase(0, 1);
    EXPECT_STREQ(copy.c_str(), "ello");
    copy.erase(1, 2);
    EXPECT_STREQ(copy.c_str(), "eo");
    copy.erase(9, 1);
    EXPECT_STREQ(copy.c_str(), "eo");
    EXPECT_EQ((*status).code, 0);
}

TEST(HtlString, ComparesSignedBytesThenLength)
{
    zuerr::ScopedStatus status;
    struct Case {
        const char* left;
        const char* right;
        int sign;
    };
    const Case cases[] = {
        {"bindir", "bindir", 0},
        {"bindir", "bindirx", -1},
        {"b", "a", 1},
        {"\x80", "a", -1}, // signed: 0x80 is below every ASCII byte
        {"", "", 0},
        {"", "a", -1},
    };
    for (const Case& c : cases) {
        zuhtl::String left(c.left, status);
        zuhtl::String right(c.right, status);
        int result = left.compare(right);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.left << " vs " << c.right;
        EXPECT_EQ(left == right, c.sign == 0);
    }
}

TEST(HtlString, ImpossibleSizeReportsMemoryFull)
{
    zuerr::ScopedStatus status;
    zuhtl::String text("keep", status);
    // Room for the terminator on top of SIZE_MAX would wrap round to 0, so the request has to fail
    // instead of yielding a tiny block.
    EXPECT_FALSE(text.reserve(SIZE_MAX, status));
    EXPECT_EQ((*status).code, -52000);
    EXPECT_EQ(detailsOf(*status), kMemoryFullDetails);
    EXPECT_STREQ(text.c_str(), "keep");
    // Once the status holds an error, nothing changes any more.
    text.assign("other", status);
    EXPECT_STREQ(text.c_str(), "keep");
}

// The default of 0 lets a test tell a freshly opened slot from one that still holds a moved entry.
struct Item {
    int value = 0;
    void swap(Item& other) noexcept { std::swap(value, other.value); }
};

TEST(HtlVector, GrowthRuleAndOrder)
{
    zuerr::ScopedStatus status;
    zuhtl::Vector<Item> items;
    struct Step {
        size_t k;
        size_t capacity;
    };
    // Largest of the needed count, 8 and 1.5 times the capacity.
    const Step steps[] = {{1, 8}, {7, 8}, {1, 12}, {4, 18}, {30, 43}};
    int next = 0;
    for (const Step& step : steps) {
        Item* slot = items.openRoom(items.size(), step.k, status);
        ASSERT_NE(slot, nullptr);
        for (size_t i = 0; i < step.k; ++i)
            slot[i].value = next++;
        EXPECT_EQ(items.capacity(), step.capacity);
    }
    ASSERT_EQ(items.size(), 43u);
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].value, static_cast<int>(i));
}

TEST(HtlVector, OpeningRoomInsideKeepsTheOthersInOrder)
{
    zuerr::ScopedStatus status;
    zuhtl::Vector<Item> items;
    for (int v : {1, 2, 5, 6}) {
        Item item{v};
        ASSERT_TRUE(items.pushBackSwap(item, status));
    }
    // Four entries and two more fit in the capacity of 8, so 5 and 6 move up within the same
    // block.
    Item* slot = items.openRoom(2, 2, status); // no growth
    ASSERT_NE(slot, nullptr);
    // The slot held 5 before; it must come back in its default state and not with the old value.
    EXPECT_EQ(slot[0].value, 0);
    slot[0].value = 3;
    slot[1].value = 4;
    // Twelve entries exceed 8, so the block is replaced. Pointers from earlier calls are stale
    // after that, which is why slot is assigned anew.
    slot = items.openRoom(0, 6, status); // growth
    ASSERT_NE(slot, nullptr);
    for (int i = 0; i < 6; ++i)
        slot[i].value = -6 + i;
    const int expected[] = {-6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(items.size(), 12u);
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].value, expected[i]) << i;
    // A position past the end appends.
    slot = items.openRoom(99, 1, status);
    ASSERT_NE(slot, nullptr);
    // Position 99 is taken as the current size, 12.
    EXPECT_EQ(slot, &items[12]);
}

TEST(HtlVector, OverflowingCountFailsLikeAllocation)
{
    zuerr::ScopedStatus status;
    zuhtl::Vector<Item> items;
    // Multiplied by the item size, this count wraps round to 0 bytes, so an unchecked product
    // would look like a request that can be met.
    EXPECT_EQ(items.openRoom(0, SIZE_MAX / sizeof(Item) + 1, status), nullptr);
    EXPECT_EQ((*status).code, -52000);
    EXPECT_EQ(detailsOf(*status), kMemoryFullDetails);
    EXPECT_EQ(items.size(), 0u);
    EXPECT_EQ(items.openRoom(0, 1, status), nullptr) << "an error already held stops it";
}

TEST(HtlVector, CountOverflowOnTopOfEntries)
{
    zuerr::ScopedStatus status;
    zuhtl::Vector<Item> items;
    ASSERT_NE(items.openRoom(0, 3, status), nullptr);
    // Here the sum wraps: 3 + (SIZE_MAX - 1) comes out as 1, which would seem to fit in the
    // capacity of 8. The three entries must survive the refusal.
    EXPECT_EQ(items.openRoom(0, SIZE_MAX - 1, status), nullptr);
    EXPECT_EQ((*status).code, -52000);
    EXPECT_EQ(items.size(), 3u);
}

TEST(HtlByteBuffer, GrowthRuleAndInsert)
{
    zuerr::ScopedStatus status;
    zuhtl::ByteBuffer buffer;
    const char abc[] = "abc";
    ASSERT_TRUE(buffer.insert(0, abc, abc + 3, status));
    EXPECT_EQ(buffer.capacity(), 8u);
    const char tail[] = "0123456";
    // Ten bytes are needed and 8 * 1.5 = 12 is more, so the capacity becomes 12.
    ASSERT_TRUE(buffer.insert(3, tail, tail + 7, status));
    EXPECT_EQ(buffer.capacity(), 12u);
    const char mid[] = "XY";
    ASSERT_TRUE(buffer.insert(1, mid, mid + 2, status));
    EXPECT_EQ(buffer.capacity(), 12u) << "exactly full: no growth";
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "aXYbc0123456");
    // Inserting part of itself.
    ASSERT_TRUE(buffer.insert(0, buffer.data() + 3, buffer.data() + 5, status));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "bcaXYbc0123456");
    EXPECT_EQ(buffer.capacity(), 18u);
    // Past the end appends.
    ASSERT_TRUE(buffer.insert(1000, mid, mid + 1, status));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "bcaXYbc0123456X");
    EXPECT_EQ((*status).code, 0);
}

TEST(HtlByteBuffer, ResizeShrinksOrAppendsZeros)
{
    zuerr::ScopedStatus status;
    zuhtl::ByteBuffer buffer;
    const char text[] = "abcdef";
    ASSERT_TRUE(buffer.insert(0, text, text + 6, status));
    ASSERT_TRUE(buffer.resize(2, status));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "ab");
    // Growing from 2 to 5 stays within the block, where c, d and e once stood; they must be
    // overwritten with zeros.
    ASSERT_TRUE(buffer.resize(5, status));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("ab\0\0\0", 5));
    ASSERT_TRUE(buffer.resize(20, status));
    EXPECT_EQ(buffer.capacity(), 20u);
    EXPECT_EQ((*status).code, 0);

    // A second status keeps the expected failure apart from the successful steps. The failed
    // resize leaves the size at 20.
    zuerr::ScopedStatus failed;
    EXPECT_FALSE(buffer.resize(SIZE_MAX, failed));
    EXPECT_EQ((*failed).code, -52000);
    EXPECT_EQ(buffer.size(), 20u);
}

} // namespace
