/*
 * Checks the JSON writer that edits text in place inside a fixed-size buffer laid out as text,
 * NUL, zeros and a sentinel in the last byte. The tests go from the inside out: escaping and UTF-8
 * replacement, laying out a buffer, opening a gap, then the add and put calls that write members
 * into such a gap. Add and put calls take a cursor and return the next one, so a test feeds each
 * result into the following call. The add form gives null when the buffer is full, while the put
 * form asks a JsonGrowHandler for a larger buffer and goes on at the same offset.
 */
#include "zuerr/json_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "zuerr/status.h"

using zuerr_test::laidOut;
using zuerr_test::Record;

namespace {

// A writer buffer of a given size holding a given text.
struct Buffer {
    std::vector<char> bytes;
    // The nonzero prefill matters: a byte that jsonFillBuffer leaves unwritten keeps this value
    // instead of passing for one of the zeros.
    Buffer(size_t size, const char* text) : bytes(size, '\x55')
    {
        // EXPECT rather than ASSERT, because the fatal macros of GoogleTest contain a return that
        // a constructor does not allow. A test therefore runs on after a failure here.
        EXPECT_NE(jsonFillBuffer(bytes.data(), size, text), nullptr);
    }
    // No bounds check. The pointer stays good as long as bytes is not resized, which no test does.
    char* at(size_t offset) { return bytes.data() + offset; }
    std::string text() const { return std::string(bytes.data()); }
    bool ok() const { return laidOut(bytes.data(), bytes.size()); }
};

// ---- escaping -------------------------------------------------------------------

struct EscapeCase {
    const char* in;
    const char* out;
};

// The length function and the writing function are separate, so each case holds both to the same
// expected string.
class ZuerrEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ZuerrEscaping, EscapesControlQuoteAndBackslashOnly)
{
    const EscapeCase c = GetParam();
    EXPECT_EQ(jsonEscapedLength(c.in), std::string(c.out).size());
    std::string out(64, '\0');
    // The returned end bounds the comparison, so no terminator is needed after the escaped text.
    char* end = jsonEscape(&out[0], c.in);
    EXPECT_EQ(std::string(&out[0], end), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, ZuerrEscaping,
                         ::testing::Values(EscapeCase{"plain", "plain"}, EscapeCase{"\t", "\\t"},
                                           EscapeCase{"\"", "\\\""}, EscapeCase{"\x01", "\\u0001"},
                                           EscapeCase{"\x7f", "\\u007f"}, EscapeCase{"\xc3\xa9", "\xc3\xa9"},
                                           EscapeCase{"\xff", "\\ufffd"}, EscapeCase{"/", "/"},
                                           EscapeCase{"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
                                           EscapeCase{"\x1f", "\\u001f"}, EscapeCase{"\x1b[0m", "\\u001b[0m"},
                                           EscapeCase{"", ""}));

TEST(ZuerrEscaping, WritesTheMixedCaseOfTheDetails)
{
    Buffer b(64, "{}");
    ASSERT_NE(jsonAddString(b.at(1), "k", "a\t\"\x01\x7f\xc3"), nullptr);
    EXPECT_EQ(b.text(), "{\"k\":\"a\\t\\\"\\u0001\\u007f\\ufffd\"}");
}

// What the writer puts out is UTF-8 whatever it was given: well-formed
// sequences byte for byte, each maximal start of a sequence that is cut short
// (as strict decoders that replace count them) as one escaped U+FFFD.
struct Utf8Case {
    const char* what;
    std::string in;
    std::string out; // R stands for \ufffd
};

std::string replaced(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == 'R' ? std::string("\\ufffd") : std::string(1, c);
    return out;
}

// The number of R's follows from where a sequence stops being possible. F0 9F 98 is a valid start,
// so its three bytes give one R. In ED A0 80 the second byte is already ruled out after ED, so ED,
// A0 and 80 count singly and give three. The literal "a\x80" "b" is split because a hex escape
// would otherwise take the b as a further digit.
const Utf8Case kUtf8Cases[] = {
    {"U+0080, the first of two bytes", "\xc2\x80", "\xc2\x80"},
    {"U+07FF, the last of two bytes", "\xdf\xbf", "\xdf\xbf"},
    {"U+0800, the first of three bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
    {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"U+E000, just above them", "\xee\x80\x80", "\xee\x80\x80"},
    {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
    {"U+10000, the first of four bytes", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
    {"U+10FFFF, the last", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"a name of several scripts", "gps-\xc3\xa9-\xe6\x97\xb6-\xf0\x9f\x98\x80",
     "gps-\xc3\xa9-\xe6\x97\xb6-\xf0\x9f\x98\x80"},
    {"FF FE", "\xff\xfe", "RR"},
    {"a lone continuation byte", "a\x80" "b", "aRb"},
    {"an overlong slash", "\xc0\xaf", "RR"},
    {"an overlong three-byte form", "\xe0\x80\xaf", "RRR"},
    {"an encoded surrogate", "\xed\xa0\x80", "RRR"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "RRRR"},
    {"no lead byte at all", "\xf5\x80", "RR"},
    {"three of four bytes, then UTF-8", "\xf0\x9f\x98\xc3\xa9", "R\xc3\xa9"},
    {"two of three bytes at the end", "x\xe2\x82", "xR"},
    {"two of three bytes, then ASCII", "\xe2\x82x", "Rx"},
    {"a lead byte, then ASCII", "\xc3(", "R("},
    {"cut short between well-formed ones", "\xc3\xa9\xe2\xc3\xa9", "\xc3\xa9R\xc3\xa9"},
};

TEST(ZuerrUtf8Out, StringsAndCopiedTextsAreUtf8AndKeepWhatIsWellFormed)
{
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.what);
        const std::string want = replaced(c.out);
        std::string out(64, '\0');
        EXPECT_EQ(jsonEscapedLength(c.in.c_str()), want.size());
        // Both calls write into the same out. Leftovers of the first do no harm, since each
        // comparison ends at the pointer its own call returned.
        EXPECT_EQ(std::string(&out[0], jsonEscape(&out[0], c.in.c_str())), want);
        EXPECT_EQ(jsonCopiedLength(c.in.c_str()), want.size());
        EXPECT_EQ(std::string(&out[0], jsonCopyText(&out[0], c.in.c_str())), want);
    }
}

TEST(ZuerrUtf8Out, ACopiedTextKeepsEveryByteBelow128)
{
    // Quotes, backslashes, escapes and blanks of a JSON text stay as they are.
    const std::string text = "{\"a\":\"x\\\"\\u0000\\n\xc3\xa9\",\t\"b\":[1,-2.5e3,null]}";
    std::string out(64, '\0');
    EXPECT_EQ(jsonCopiedLength(text.c_str()), text.size());
    EXPECT_EQ(std::string(&out[0], jsonCopyText(&out[0], text.c_str())), text);
    const std::string bad = "{\"s\":\"\xff\xfe\"}";
    EXPECT_EQ(std::string(&out[0], jsonCopyText(&out[0], bad.c_str())), "{\"s\":\"\\ufffd\\ufffd\"}");
    // A null text counts as empty: length zero, and the write position comes back unmoved.
    EXPECT_EQ(jsonCopiedLength(nullptr), 0u);
    EXPECT_EQ(jsonCopyText(&out[0], nullptr), &out[0]);
}

TEST(ZuerrUtf8Out, KeysAndValuesOfThePutFamily)
{
    // This status is built by hand instead of through Record, so the test itself ends with a
    // resize to zero.
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    JsonGrowHandler h{growJsonCallback, &s};
    char* c = jsonPutString(reserveJson(&s, 2), "n\xff", "v\xfe\xc3\xa9", &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(s.json), "{\"n\\ufffd\":\"v\\ufffd\xc3\xa9\"}");
    s.resize(&s, 0);
}

TEST(ZuerrWriteKey, NullKeyWritesNothing)
{
    char out[16] = {};
    // A null key yields neither quotes nor colon, which is what lets the add calls serve array
    // elements too.
    EXPECT_EQ(jsonWriteKey(out, nullptr), out);
    char* end = jsonWriteKey(out, "a\"b");
    EXPECT_EQ(std::string(out, end), "\"a\\\"b\":");
}

// ---- jsonFillBuffer ---------------------------------------------------------------

TEST(ZuerrFillBuffer, LaysOutTextZerosAndSentinel)
{
    std::vector<char> bytes(16, 'x');
    char* c = jsonFillBuffer(bytes.data(), bytes.size(), "{\"a\":1}");
    ASSERT_NE(c, nullptr);
    // The result is the position of the closing bracket, offset 6 of the seven characters, ready
    // to be used as a cursor.
    EXPECT_EQ(c, bytes.data() + 6);
    EXPECT_TRUE(laidOut(bytes.data(), bytes.size()));
    // Without a text the present one is kept and laid out again.
    bytes[10] = 'z';
    // Offset 10 lies between the NUL at 7 and the sentinel at 15, so the call has to clear the
    // stray z again.
    EXPECT_EQ(jsonFillBuffer(bytes.data(), bytes.size(), nullptr), bytes.data() + 6);
    EXPECT_TRUE(laidOut(bytes.data(), bytes.size()));
}

// A text needs its length plus two bytes: "ab" fills four exactly, "abc" would need five, and even
// the empty text needs two.
TEST(ZuerrFillBuffer, NeedsRoomForNulAndSentinel)
{
    std::vector<char> bytes(4, 'x');
    EXPECT_NE(jsonFillBuffer(bytes.data(), 4, "ab"), nullptr);
    EXPECT_EQ(jsonFillBuffer(bytes.data(), 4, "abc"), nullptr);
    EXPECT_EQ(jsonFillBuffer(bytes.data(), 1, ""), nullptr);
}

// ---- jsonMakeRoom -----------------------------------------------------------------

struct RoomCase {
    const char* text;
    size_t cursor;
    size_t count;
    const char* after; // text with the gap filled with 'X'
    size_t write;      // offset of the returned position
};

class ZuerrMakeRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ZuerrMakeRoom, OpensTheGapWithCommaWhereNeeded)
{
    const RoomCase c = GetParam();
    Buffer b(64, c.text);
    char* w = jsonMakeRoom(b.at(c.cursor), c.count);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(static_cast<size_t>(w - b.at(0)), c.write);
    // Only the place and size of the gap are specified, not what it holds, so it is overwritten
    // before the text is compared.
    std::fill(w, w + c.count, 'X');
    EXPECT_EQ(b.text(), c.after);
    EXPECT_TRUE(b.ok());
}

// A cursor on an opening bracket puts the gap just behind it, and any comma then follows the gap;
// elsewhere the comma comes first, which moves the write offset from 6 to 7 in {"a":1}. Blanks do
// not count as an item: "[ ]" gets no comma, "[\t2]" does. In {"o":{}} offset 6 is the inner
// closing bracket, so the gap opens in the empty inner object.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrMakeRoom,
    ::testing::Values(RoomCase{"{}", 1, 3, "{XXX}", 1}, RoomCase{"{\"a\":1}", 6, 3, "{\"a\":1,XXX}", 7},
                      RoomCase{"{ \n}", 3, 2, "{ \nXX}", 3}, RoomCase{"[]", 1, 1, "[X]", 1},
                      RoomCase{"[1]", 2, 1, "[1,X]", 3}, RoomCase{"{}", 0, 3, "{XXX}", 1},
                      RoomCase{"{\"a\":1}", 0, 3, "{XXX,\"a\":1}", 1}, RoomCase{"[ ]", 0, 1, "[X ]", 1},
                      RoomCase{"[\t2]", 0, 1, "[X,\t2]", 1}, RoomCase{"", 0, 2, "XX", 0},
                      RoomCase{"{\"a\":1,\"b\":2}", 6, 2, "{\"a\":1,XX,\"b\":2}", 7},
                      RoomCase{"{\"o\":{}}", 6, 1, "{\"o\":{X}}", 6}, RoomCase{"{}", 1, 0, "{}", 1}));

TEST(ZuerrMakeRoom, WithoutRoomChangesNothing)
{
    // 8 bytes: "{}", NUL, four zeros, 'J': exactly four bytes free.
    Buffer b(8, "{}");
    // The whole buffer is copied, not just its text, so a refused call may not disturb the zeros
    // or the sentinel either.
    const std::vector<char> before = b.bytes;
    EXPECT_EQ(jsonMakeRoom(b.at(1), 5), nullptr);
    EXPECT_EQ(b.bytes, before);
    ASSERT_NE(jsonMakeRoom(b.at(1), 4), nullptr);

    // The comma counts: one byte free, one byte asked for, two needed.
    Buffer c(10, "{\"a\":1}");
    const std::vector<char> cBefore = c.bytes;
    EXPECT_EQ(jsonMakeRoom(c.at(6), 1), nullptr);
    EXPECT_EQ(c.bytes, cBefore);
    EXPECT_EQ(jsonAddInt(c.at(6), nullptr, 5), nullptr);
    EXPECT_EQ(c.bytes, cBefore);
    // With a count of zero there is at most the comma to place, and the one free byte holds it.
    EXPECT_NE(jsonMakeRoom(c.at(6), 0), nullptr);
}

// ---- add family -------------------------------------------------------------------

TEST(ZuerrAddFamily, MembersGoBeforeTheClosingBracketWithCommas)
{
    Buffer b(256, "{}");
    char* c = b.at(1);
    c = jsonAddString(c, "s", "v");
    c = jsonAddInt(c, "i", INT32_MIN);
    c = jsonAddUnsigned(c, "u", UINT32_MAX);
    // The expected digits are those of a 64-bit size_t.
    c = jsonAddSize(c, "z", SIZE_MAX);
    char* inner = jsonAddObject(c, "o");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner, '}');
    EXPECT_EQ(b.text(), "{\"s\":\"v\",\"i\":-2147483648,\"u\":4294967295,"
                        "\"z\":18446744073709551615,\"o\":{}}");
    // jsonAddObject returned the position after the new object: the outer bracket.
    c = jsonAddInt(inner, "after", 1);
    EXPECT_EQ(b.text(), "{\"s\":\"v\",\"i\":-2147483648,\"u\":4294967295,"
                        "\"z\":18446744073709551615,\"o\":{},\"after\":1}");
    EXPECT_EQ(*c, '}');
    EXPECT_TRUE(b.ok());
}

TEST(ZuerrAddFamily, ArrayElementsHaveNoKey)
{
    Buffer b(64, "[]");
    char* c = jsonAddString(b.at(1), nullptr, "x");
    EXPECT_EQ(b.text(), "[\"x\"]");
    c = jsonAddInt(c, nullptr, 7);
    c = jsonAddObject(c, nullptr);
    EXPECT_EQ(b.text(), "[\"x\",7,{}]");
    EXPECT_NE(c, nullptr);
}

TEST(ZuerrAddFamily, AtOpeningBracketTheItemGoesFirst)
{
    Buffer b(64, "{\"a\":1}");
    char* c = jsonAddInt(b.at(0), "first", 0);
    EXPECT_EQ(b.text(), "{\"first\":0,\"a\":1}");
    // The returned position is the comma: the next item follows the first one.
    c = jsonAddInt(c, "second", 2);
    EXPECT_EQ(b.text(), "{\"first\":0,\"second\":2,\"a\":1}");
}

// Null in gives null out, so a chain of calls can be checked once at its end. The put calls also
// take a null handler here, as there is nothing to grow.
TEST(ZuerrAddFamily, NullCursorGivesNull)
{
    EXPECT_EQ(jsonAddString(nullptr, "k", "v"), nullptr);
    EXPECT_EQ(jsonAddInt(nullptr, "k", 1), nullptr);
    EXPECT_EQ(jsonAddUnsigned(nullptr, "k", 1), nullptr);
    EXPECT_EQ(jsonAddSize(nullptr, "k", 1), nullptr);
    EXPECT_EQ(jsonAddObject(nullptr, "k"), nullptr);
    EXPECT_EQ(jsonPutString(nullptr, "k", "v", nullptr), nullptr);
    EXPECT_EQ(jsonPutObject(nullptr, "k", nullptr), nullptr);
    EXPECT_EQ(jsonLeaveObject(nullptr), nullptr);
}

// ---- put family and growth ----------------------------------------------------------

TEST(ZuerrPutFamily, FillsTo510ThenDoublesAndContinuesAtTheSamePosition)
{
    Record r;
    char* c = reserveJson(&r, 2);
    ASSERT_EQ(r.s.capacity, 512u);
    JsonGrowHandler h{growJsonCallback, &r};
    // "{}" plus "k":"<502 chars>" is exactly 510 characters: still fits.
    const std::string fill(502, 'v');
    c = jsonPutString(c, "k", fill.c_str(), &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 512u);
    EXPECT_EQ(std::strlen(r.s.json), 510u);
    EXPECT_EQ(c, r.s.json + 509);
    EXPECT_TRUE(laidOut(r.s));
    // Taken as a copy because growing may move the buffer. It leaves out the closing bracket at
    // offset 509, which the next member pushes back.
    const std::string before(r.s.json, 509);

    // No room left for the add form...
    EXPECT_EQ(jsonAddInt(c, nullptr, 1), nullptr);
    // ...so the put form doubles the buffer and writes at the same offset.
    c = jsonPutInt(c, "n", 7, &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_EQ(std::string(r.s.json, 509), before);
    EXPECT_EQ(std::string(r.s.json + 509), ",\"n\":7}");
    EXPECT_EQ(c, r.s.json + std::strlen(r.s.json) - 1);
    EXPECT_TRUE(laidOut(r.s));
}

// With 503 characters the text is 511 long and needs 513 bytes with NUL and sentinel, one more
// than the 512 at hand. The refused add call leaves c usable for the put call after it.
TEST(ZuerrPutFamily, OneMoreCharacterThan510Grows)
{
    Record r;
    char* c = reserveJson(&r, 2);
    JsonGrowHandler h{growJsonCallback, &r};
    const std::string fill(503, 'v');
    EXPECT_EQ(jsonAddString(c, "k", fill.c_str()), nullptr);
    c = jsonPutStdString(c, "k", fill, &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.s.capacity, 1024u);
    EXPECT_EQ(std::strlen(r.s.json), 511u);
}

TEST(ZuerrPutFamily, NestedObjectsAndLeave)
{
    Record r;
    JsonGrowHandler h{growJsonCallback, &r};
    char* c = reserveJson(&r, 2);
    // Unlike jsonAddObject, jsonPutObject returns a cursor inside the new object. Each
    // jsonLeaveObject steps out one level: first from "deeper" to the closing bracket of "debug",
    // then to that of the outermost object, where "after" is added.
    c = jsonPutObject(c, "debug", &h);
    c = jsonPutString(c, "message", "m", &h);
    c = jsonPutSize(c, "size", 3, &h);
    c = jsonPutObject(c, "deeper", &h);
    c = jsonLeaveObject(c);
    c = jsonLeaveObject(c);
    c = jsonPutInt(c, "after", -1, &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.text(), "{\"debug\":{\"message\":\"m\",\"size\":3,\"deeper\":{}},\"after\":-1}");
}

TEST(ZuerrPutFamily, ManyMembersGrowRepeatedly)
{
    Record r;
    JsonGrowHandler h{growJsonCallback, &r};
    char* c = reserveJson(&r, 2);
    std::string expected = "{";
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "key" + std::to_string(i);
        // The cursor must be taken from every call, since growth can move the text. A failure in
        // any round would carry null through to the check after the loop.
        c = jsonPutString(c, key.c_str(), "value", &h);
        expected += (i ? "," : "") + ("\"" + key + "\":\"value\"");
    }
    expected += "}";
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.text(), expected);
    // Exactly 34891 characters, which no longer fit 32768 bytes, so doubling from 512 ends at
    // 65536.
    EXPECT_EQ(r.s.capacity, 65536u); // about 35000 characters
    EXPECT_TRUE(laidOut(r.s));
}

TEST(ZuerrPutFamily, WithoutGrowFunctionOrWhenGrowthFailsGivesNull)
{
    Buffer b(16, "{}");
    JsonGrowHandler none{nullptr, nullptr};
    // The member takes 20 characters, but 16 bytes holding "{}" leave only 12 free, so the call
    // depends on growth. A handler without a function and no handler at all end alike, with the
    // text untouched.
    EXPECT_EQ(jsonPutString(b.at(1), "key", "a long value", &none), nullptr);
    EXPECT_EQ(jsonPutString(b.at(1), "key", "a long value", nullptr), nullptr);
    EXPECT_EQ(b.text(), "{}");

    // A record without a buffer cannot be grown.
    Record r;
    JsonGrowHandler h{growJsonCallback, &r};
    // The cursor belongs to b while the handler refers to r, so only the failing growth is
    // exercised: the 26 characters of this member cannot fit, and b must stay as it was.
    EXPECT_EQ(jsonPutObject(b.at(1), "a-key-too-long-to-fit", &h), nullptr);
    EXPECT_EQ(b.text(), "{}");
}

} // namespace
