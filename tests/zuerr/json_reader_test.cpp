#include "zuerr/json_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zutest/isolation.h"
#include "zutest/scratch.h"

namespace {

// Stands for a null result in the tables; a real offset is 0 or more, so the two cannot be
// confused.
constexpr long kNoEnd = -1;

// ---- jsonParseValue: kinds, lengths and error positions -----------------------

struct ParseCase {
    const char* text;
    long end; // offset of the result, or kNoEnd
    int32_t kind;
    long at;       // token text offset (value start or error position)
    // Counts the bytes as written, without the quotes and before escapes are decoded: "a\"b" has
    // length 4.
    size_t length; // raw length, or the error number
    // True once the number has a point or an exponent, even an unfinished one such as "1." or
    // "1e+".
    bool isFloat;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << '"' << c.text << '"'; }

class ZuerrParseValue : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ZuerrParseValue, ReportsKindPositionAndLengthOrError)
{
    const ParseCase c = GetParam();
    JsonToken t{};
    const char* end = jsonParseValue(c.text, &t);
    // The result points just past the value, so text behind it does not matter: "12abc" ends at 2.
    EXPECT_EQ(end ? end - c.text : kNoEnd, c.end);
    EXPECT_EQ(t.kind, c.kind);
    // A bool token keeps its value in the text field, so there is no position to compare.
    if (c.kind != kJsonBool) {
        EXPECT_EQ(t.text - c.text, c.at);
    }
    // For the remaining kinds the length is not checked; the 0 in their rows is a filler.
    if (c.kind == kJsonError || c.kind == kJsonString || c.kind == kJsonNumber) {
        EXPECT_EQ(t.length, c.length);
    }
    if (c.kind == kJsonNumber) {
        EXPECT_EQ(t.isFloat, c.isFloat);
    }
}

// The scanner is lenient about numbers: a lone "-", leading zeros and an unfinished fraction count
// as numbers here, and the strict document check further down refuses them. Literals end after
// their last letter, so "nullx" is null with an x behind it.
INSTANTIATE_TEST_SUITE_P(
    Values, ZuerrParseValue,
    ::testing::Values(
        ParseCase{"  -", 3, kJsonNumber, 2, 1, false}, ParseCase{"007", 3, kJsonNumber, 0, 3, false},
        ParseCase{"1.", 2, kJsonNumber, 0, 2, true}, ParseCase{"1e+", 3, kJsonNumber, 0, 3, true},
        ParseCase{"-12.5E-3,", 8, kJsonNumber, 0, 8, true}, ParseCase{"12abc", 2, kJsonNumber, 0, 2, false},
        ParseCase{"\"abc\"", 5, kJsonString, 1, 3, false},
        ParseCase{"\"a\\\"b\"", 6, kJsonString, 1, 4, false},
        ParseCase{"\"\\u00e9\\/\"", 10, kJsonString, 1, 8, false},
        ParseCase{"\"\x7f\xc3\xa9\"", 5, kJsonString, 1, 3, false},
        ParseCase{" \t\r\n\"\"", 6, kJsonString, 5, 0, false}, ParseCase{"null", 4, kJsonNull, 0, 0, false},
        ParseCase{"nullx", 4, kJsonNull, 0, 0, false}, ParseCase{"true", 4, kJsonBool, 0, 0, false},
        ParseCase{"falsey", 5, kJsonBool, 0, 0, false}, ParseCase{"{}", 2, kJsonObject, 0, 0, false},
        ParseCase{"[ ]", 3, kJsonArray, 0, 0, false},
        ParseCase{"{\"a\":[1,{\"b\":null}],\"c\":true} x", 29, kJsonObject, 0, 0, false}));

// Positions name the byte that could not continue the text. In {"a":1,} that is the brace at 7,
// not the comma at 6, and with a space between them it is 8. An unclosed container reports the
// terminating NUL, as "[1,2" does with 4. In nested input the innermost error is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Errors, ZuerrParseValue,
    ::testing::Values(
        // The string, object and array scanners tie at the 1: the string's error stays.
        ParseCase{"1e", kNoEnd, kJsonError, 0, kJsonErrBadString, false},
        ParseCase{"1ex", kNoEnd, kJsonError, 0, kJsonErrBadString, false},
        ParseCase{"x", kNoEnd, kJsonError, 0, kJsonErrBadString, false},
        ParseCase{"", kNoEnd, kJsonError, 0, kJsonErrBadString, false},
        ParseCase{"{\"a\" 1}", kNoEnd, kJsonError, 5, kJsonErrNoColon, false},
        ParseCase{"{\"a\":1,}", kNoEnd, kJsonError, 7, kJsonErrTrailingComma, false},
        ParseCase{"{\"a\":1, }", kNoEnd, kJsonError, 8, kJsonErrTrailingComma, false},
        ParseCase{"{\"a\":1 \"b\":2}", kNoEnd, kJsonError, 7, kJsonErrNoSeparator, false},
        ParseCase{"[1,2", kNoEnd, kJsonError, 4, kJsonErrBadArray, false},
        ParseCase{"[1,]", kNoEnd, kJsonError, 3, kJsonErrTrailingComma, false},
        ParseCase{"[1 2]", kNoEnd, kJsonError, 3, kJsonErrNoSeparator, false},
        ParseCase{"[", kNoEnd, kJsonError, 1, kJsonErrBadArray, false},
        ParseCase{"{", kNoEnd, kJsonError, 1, kJsonErrBadObject, false},
        ParseCase{"{ ", kNoEnd, kJsonError, 2, kJsonErrBadObject, false},
        ParseCase{"{\"a\":1", kNoEnd, kJsonError, 6, kJsonErrBadObject, false},
        ParseCase{"{\"a\":}", kNoEnd, kJsonError, 5, kJsonErrBadString, false},
        ParseCase{"{1:2}", kNoEnd, kJsonError, 1, kJsonErrBadString, false},
        ParseCase{"\"a\tb\"", kNoEnd, kJsonError, 2, kJsonErrBadString, false},
        ParseCase{"\"abc", kNoEnd, kJsonError, 4, kJsonErrBadString, false},
        ParseCase{"\"a\\xb\"", kNoEnd, kJsonError, 3, kJsonErrBadEscape, false},
        ParseCase{"\"\\u12G4\"", kNoEnd, kJsonError, 5, kJsonErrBadEscape, false},
        ParseCase{"\"\\u12", kNoEnd, kJsonError, 5, kJsonErrBadEscape, false},
        ParseCase{"\"\\", kNoEnd, kJsonError, 2, kJsonErrBadEscape, false},
        ParseCase{"[{\"a\":[1,{\"b\":x}]}]", kNoEnd, kJsonError, 14, kJsonErrBadString, false},
        ParseCase{"tru", kNoEnd, kJsonError, 0, kJsonErrBadString, false}));

TEST(ZuerrParseValue, NullTextIsNoInput)
{
    JsonToken t{};
    EXPECT_EQ(jsonParseValue(nullptr, &t), nullptr);
    EXPECT_EQ(t.kind, kJsonError);
    EXPECT_EQ(t.text, nullptr);
    EXPECT_EQ(t.length, static_cast<size_t>(kJsonErrNoInput));
    // The token is optional: a caller that only needs the end, or a yes or no, may pass null.
    EXPECT_EQ(jsonParseValue(nullptr, nullptr), nullptr);
    EXPECT_NE(jsonParseValue("[1]", nullptr), nullptr);
}

TEST(ZuerrParseValue, BoolValueTravelsInTheFirstByteOfText)
{
    JsonToken t{};
    ASSERT_NE(jsonParseValue("true", &t), nullptr);
    unsigned char b = 9;
    // The value sits in the first byte of the pointer's own storage, so it has to be copied out
    // with memcpy. The pointer must not be followed after a bool token.
    std::memcpy(&b, &t.text, 1);
    EXPECT_EQ(b, 1);
    ASSERT_NE(jsonParseValue("false", &t), nullptr);
    std::memcpy(&b, &t.text, 1);
    EXPECT_EQ(b, 0);
}

// Peeking stops at the opening bracket without looking inside, so {"a":x} is accepted as an object
// although its member is malformed. A scalar is scanned whole, and the result then points past it,
// as with "s", which gives offset 3.
TEST(ZuerrPeekValue, ContainersAreRecognisedByTheirOpeningBracket)
{
    const char* text = "  {\"a\":x}";
    JsonToken t{};
    EXPECT_EQ(jsonPeekValue(text, &t), text + 2);
    EXPECT_EQ(t.kind, kJsonObject);
    EXPECT_EQ(t.text, text + 2);
    const char* arr = "[1";
    EXPECT_EQ(jsonPeekValue(arr, &t), arr);
    EXPECT_EQ(t.kind, kJsonArray);
    const char* str = "\"s\" ";
    EXPECT_EQ(jsonPeekValue(str, &t), str + 3);
    EXPECT_EQ(t.kind, kJsonString);
    const char* bad = " x";
    EXPECT_EQ(jsonPeekValue(bad, &t), nullptr);
    EXPECT_EQ(t.kind, kJsonError);
    EXPECT_EQ(t.text, bad + 1);
    EXPECT_EQ(t.length, static_cast<size_t>(kJsonErrBadString));
    EXPECT_EQ(jsonPeekValue(nullptr, &t), nullptr);
    EXPECT_EQ(t.length, static_cast<size_t>(kJsonErrNoInput));
}

// ---- jsonFindMember -------------------------------------------------------------

struct FindCase {
    const char* text;
    const char* key;
    // Points at the value's first byte; white space after the colon is skipped.
    long value; // offset of the value, or kNoEnd
};

std::ostream& operator<<(std::ostream& os, const FindCase& c) { return os << c.text << " / " << c.key; }

class ZuerrFindMember : public ::testing::TestWithParam<FindCase> {};

// A missing name, a text that is no object and a malformed member before the match all give the
// same null result, so a caller cannot tell them apart from the return value.
TEST_P(ZuerrFindMember, FindsTopLevelMembersByDecodedName)
{
    const FindCase c = GetParam();
    const char* v = jsonFindMember(c.text, c.key);
    EXPECT_EQ(v ? v - c.text : kNoEnd, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrFindMember,
    ::testing::Values(
        FindCase{"{\"a\":{\"b\":1},\"b\":2}", "b", 17}, FindCase{"{\"\\u0062\":7}", "b", 10},
        FindCase{"{\"a\\/b\":7}", "a/b", 8}, FindCase{"{\"a\":1,\"b\":2}", "c", kNoEnd},
        FindCase{" \n{\"a\":1}", "a", 7}, FindCase{"[{\"a\":1}]", "a", kNoEnd}, FindCase{"{}", "a", kNoEnd},
        FindCase{"{\"a\":1,\"a\":2}", "a", 5}, FindCase{"{\"a\" : \t1}", "a", 8},
        // Members after the match are not checked.
        FindCase{"{\"a\":1,\"b\":2,", "b", 11}, FindCase{"{\"a\":x,\"b\":2}", "b", kNoEnd},
        FindCase{"{\"a\":1,,\"b\":2}", "b", kNoEnd}, FindCase{"{\"A\":1}", "a", kNoEnd},
        FindCase{"{\"ab\":1}", "a", kNoEnd}, FindCase{"{\"a\":1}", "ab", kNoEnd}, FindCase{"{\"\":5}", "", 4},
        // An embedded NUL escape is not the end of the name.
        FindCase{"{\"a\\u0000b\":1}", "a", kNoEnd}, FindCase{"{\"caf\\u00e9\":3}", "caf\xc3\xa9", 13},
        FindCase{"x", "a", kNoEnd}, FindCase{"", "a", kNoEnd}));

TEST(ZuerrFindMember, NullArgumentsGiveNull)
{
    EXPECT_EQ(jsonFindMember(nullptr, "a"), nullptr);
    EXPECT_EQ(jsonFindMember("{\"a\":1}", nullptr), nullptr);
}

// The first argument is the plain name, the second the raw text from between the quotes with its
// length in bytes. Both must end together: a key that is longer or shorter than the decoded name
// does not match.
TEST(ZuerrKeyEquals, ComparesDecodedBytesExactly)
{
    EXPECT_TRUE(jsonKeyEquals("ab", "ab", 2));
    EXPECT_TRUE(jsonKeyEquals("ab", "abc", 2)); // only length raw bytes count
    EXPECT_FALSE(jsonKeyEquals("abc", "ab", 2));
    EXPECT_FALSE(jsonKeyEquals("a", "ab", 2));
    EXPECT_TRUE(jsonKeyEquals("\n", "\\n", 2));
    EXPECT_FALSE(jsonKeyEquals("\\n", "\\n", 2));
    EXPECT_TRUE(jsonKeyEquals("", "", 0));
    EXPECT_FALSE(jsonKeyEquals("a", "\\q", 2));
    // A name whose decoding stops early is not its prefix.
    EXPECT_FALSE(jsonKeyEquals("a", "a\\u0000", 7));
    EXPECT_FALSE(jsonKeyEquals("a", "a\\ud800", 7));
    // The first name starts with a but has an escaped NUL behind it. Treating that as the end of
    // the name would return the value 1 instead of 2.
    const char* text = "{\"a\\u0000x\":1,\"a\":2}";
    EXPECT_EQ(jsonFindMember(text, "a"), std::strchr(text, '2'));
}

// ---- read operations ----------------------------------------------------------------

struct IntCase {
    const char* text;
    bool converted;
    // Wide enough for both the 32-bit and the 64-bit table; compared only in rows that convert.
    int64_t value;
};

std::ostream& operator<<(std::ostream& os, const IntCase& c) { return os << '"' << c.text << '"'; }

class ZuerrReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ZuerrReadInt, ConvertsWithScanningFormsAndRejectsOutOfRange)
{
    const IntCase c = GetParam();
    // An address that no result can have, so a null written on failure can be told from a pointer
    // left untouched.
    const char* end = reinterpret_cast<const char*>(1);
    // -777 is not a result of any row, so getting it back means the fallback was used.
    const int32_t v = jsonReadInt(c.text, -777, &end);
    if (c.converted) {
        EXPECT_EQ(v, c.value);
        JsonToken t{};
        // The end is that of the scanned token, not of the conversion. "0x1F" gives 31, yet the
        // token is just the 0 and the end is at offset 1.
        EXPECT_EQ(end, jsonParseValue(c.text, &t));
    } else {
        EXPECT_EQ(v, -777);
        EXPECT_EQ(end, nullptr);
    }
}

// A leading zero means octal: "010" is 8, while "08" stops before the 8 and gives 0. Fractions are
// cut toward zero, so 2.9 is 2 and -2.9 is -2, and 2147483647.9 still fits. Values outside 32 bits
// are refused instead of clamped or wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrReadInt,
    ::testing::Values(IntCase{"42", true, 42}, IntCase{" -7 ", true, -7}, IntCase{"010", true, 8},
                      IntCase{"-010", true, -8}, IntCase{"08", true, 0}, IntCase{"0", true, 0},
                      // The conversion runs from the token's start: a hex prefix continues it.
                      IntCase{"0x1F", true, 31}, IntCase{"-0x10", true, -16}, IntCase{"2.9", true, 2},
                      IntCase{"-2.9", true, -2}, IntCase{"1e3", true, 1000}, IntCase{"2.5E-1", true, 0},
                      IntCase{"1.", true, 1}, IntCase{"-.5", true, 0},
                      IntCase{"2147483647", true, 2147483647}, IntCase{"-2147483648", true, INT32_MIN},
                      IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
                      IntCase{"0xFFFFFFFF", false, 0}, IntCase{"99999999999999999999", false, 0},
                      IntCase{"3e9", false, 0}, IntCase{"-3e9", false, 0}, IntCase{"1e999", false, 0},
                      IntCase{"2147483647.9", true, 2147483647}, IntCase{"-", false, 0},
                      IntCase{"\"5\"", false, 0}, IntCase{"true", false, 0}, IntCase{"x", false, 0},
                      IntCase{"[1]", false, 0}));

class ZuerrNumberToInt64 : public ::testing::TestWithParam<IntCase> {};

TEST_P(ZuerrNumberToInt64, ConvertsTheFullRange)
{
    const IntCase c = GetParam();
    JsonToken t{};
    // Takes length and isFloat from the scanner, so the conversion gets the arguments that belong
    // to this token.
    ASSERT_NE(jsonParseValue(c.text, &t), nullptr);
    ASSERT_EQ(t.kind, kJsonNumber);
    int64_t v = -777;
    EXPECT_EQ(jsonNumberToInt64(t.text, t.length, t.isFloat, &v), c.converted);
    // On failure the output variable keeps its old value, so a caller can preset a default.
    EXPECT_EQ(v, c.converted ? c.value : -777);
}

// The limits are met exactly: 9223372036854775807 converts and one more does not, and the same
// holds on the negative side. 0x8000000000000000 is that same first value beyond the maximum. 0777
// is octal: 448 + 56 + 7 = 511.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrNumberToInt64,
    ::testing::Values(IntCase{"9223372036854775807", true, INT64_MAX},
                      IntCase{"-9223372036854775808", true, INT64_MIN},
                      IntCase{"9223372036854775808", false, 0}, IntCase{"-9223372036854775809", false, 0},
                      IntCase{"0777", true, 511}, IntCase{"0x7fffffffffffffff", true, INT64_MAX},
                      IntCase{"0x8000000000000000", false, 0}, IntCase{"4294967296", true, 4294967296LL},
                      IntCase{"1.5e18", true, 1500000000000000000LL},
                      IntCase{"-1.5e18", true, -1500000000000000000LL}, IntCase{"1e19", false, 0},
                      IntCase{"-9.3e18", false, 0}, IntCase{"-", false, 0}));

TEST(ZuerrNumberToInt, NullArgumentsAreNotConverted)
{
    int32_t v = 0;
    int64_t w = 0;
    EXPECT_FALSE(jsonNumberToInt(nullptr, 0, false, &v));
    EXPECT_FALSE(jsonNumberToInt("1", 1, false, nullptr));
    EXPECT_FALSE(jsonNumberToInt64(nullptr, 0, true, &w));
    // Long float text is cut at 63 bytes only for the comma copy; here it is used whole.
    const std::string longText = "1" + std::string(80, '0') + ".5";
    // The text has 83 bytes and a value of about 10 to the power 80, far outside 32 bits.
    EXPECT_FALSE(jsonNumberToInt(longText.c_str(), longText.size(), true, &v));
}

TEST(ZuerrReadString, ReturnsRawTextOrFallback)
{
    const char* text = "\"a\\nb\" tail";
    size_t length = 0;
    const char* end = nullptr;
    const char* s = jsonReadString(text, "fb", &length, &end);
    // Points into the input, straight after the quote. Nothing is decoded or terminated there, so
    // the length must be used with it: a\nb counts as 4 bytes.
    EXPECT_EQ(s, text + 1);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(end, text + 6);

    s = jsonReadString("5", "fb", &length, &end);
    EXPECT_STREQ(s, "fb");
    // When the fallback is returned, the length is the fallback's own, or 0 if the fallback is
    // null.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(end, nullptr);
    s = jsonReadString("\"unterminated", nullptr, &length, &end);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(length, 0u);
    const char* x = "\"x\"";
    EXPECT_EQ(jsonReadString(x, nullptr, nullptr, nullptr), x + 1);
}

TEST(ZuerrReadBool, ReturnsValueOrFallback)
{
    const char* end = nullptr;
    const char* text = " true,";
    EXPECT_TRUE(jsonReadBool(text, false, &end));
    EXPECT_EQ(end, text + 5);
    EXPECT_FALSE(jsonReadBool("false", true, &end));
    EXPECT_NE(end, nullptr);
    // The number 1 is no bool, so the true comes from the fallback. The null end is what reveals
    // that, since the returned value alone looks the same as a successful read.
    EXPECT_TRUE(jsonReadBool("1", true, &end));
    EXPECT_EQ(end, nullptr);
    EXPECT_FALSE(jsonReadBool("null", false, &end));
    EXPECT_EQ(end, nullptr);
    EXPECT_TRUE(jsonReadBool(nullptr, true, nullptr));
}

TEST(ZuerrFindAndRead, ThePairThatLooksUpAnswers)
{
    const char* answer = "{\"selectedTrOffsetNanos\":\"-1500\",\"n\":12,\"ok\":true}";
    size_t length = 0;
    const char* s =
        jsonReadString(jsonFindMember(answer, "selectedTrOffsetNanos"), nullptr, &length, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s, length), "-1500");
    int64_t v = 0;
    // A number sent as a string can be converted from its raw text; the closing quote behind it
    // ends the digits.
    EXPECT_TRUE(jsonNumberToInt64(s, length, false, &v));
    EXPECT_EQ(v, -1500);
    EXPECT_EQ(jsonReadInt(jsonFindMember(answer, "n"), 0, nullptr), 12);
    EXPECT_TRUE(jsonReadBool(jsonFindMember(answer, "ok"), false, nullptr));
    EXPECT_EQ(jsonReadInt(jsonFindMember(answer, "missing"), -1, nullptr), -1);
}

// ---- decimal-comma locale ------------------------------------------------------------

// Generates a German locale (decimal comma) under the build tree and switches
// LC_NUMERIC to it; the process's locale is restored afterwards.
class ZuerrCommaLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = zutest::scratchDir(ZUERR_TEST_SCRATCH);
        const std::string gen = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.utf8' >/dev/null 2>&1";
        ZUTEST_REQUIRE(std::system(gen.c_str()) == 0,
                       "cannot generate a decimal-comma locale with localedef");
        setenv("LOCPATH", dir_.c_str(), 1);
        previous_ = std::setlocale(LC_NUMERIC, nullptr);
        ZUTEST_REQUIRE(std::setlocale(LC_NUMERIC, "de_DE.utf8"),
                       "the generated decimal-comma locale cannot be selected");
        switched_ = true;
    }
    void TearDown() override
    {
        if (switched_)
            std::setlocale(LC_NUMERIC, previous_.c_str());
        unsetenv("LOCPATH");
    }
    std::string dir_;
    std::string previous_;
    bool switched_ = false;
};

TEST_F(ZuerrCommaLocale, FloatTextConvertsUnderADecimalComma)
{
    char probe[8];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Proves that the decimal comma is really in force; without it the checks below would pass
    // under a point locale and show nothing.
    ASSERT_STREQ(probe, "1,5");
    // A plain strtod would stop at the point under this locale and give 2, so 25 shows that the
    // reader makes up for the comma.
    EXPECT_EQ(jsonReadInt("2.5e1", 0, nullptr), 25);
    EXPECT_EQ(jsonReadInt("-2.9", 0, nullptr), -2);
    EXPECT_EQ(jsonReadInt("7", 0, nullptr), 7);
    int64_t v = 0;
    EXPECT_TRUE(jsonNumberToInt64("1.5e18", 6, true, &v));
    EXPECT_EQ(v, 1500000000000000000LL);
}

// ---- jsonUnescape -------------------------------------------------------------------------

struct UnescapeCase {
    const char* raw;
    // False when the result must be null; decoded is then not compared.
    bool ok;
    const char* decoded;
};

std::ostream& operator<<(std::ostream& os, const UnescapeCase& c) { return os << '"' << c.raw << '"'; }

class ZuerrUnescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(ZuerrUnescape, DecodesEscapesAndSurrogatePairsIntoUtf8)
{
    const UnescapeCase c = GetParam();
    const size_t n = std::strlen(c.raw);
    std::vector<char> dst(n + 1, 'Z');
    char* end = jsonUnescape(c.raw, n, dst.data());
    if (!c.ok) {
        EXPECT_EQ(end, nullptr);
        return;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::string(dst.data(), end), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrUnescape,
    ::testing::Values(
        UnescapeCase{"\\ud83d\\ude00", true, "\xf0\x9f\x98\x80"},
        UnescapeCase{"\\uD83D\\uDE00", true, "\xf0\x9f\x98\x80"},
        UnescapeCase{"\\udbff\\udfff", true, "\xf4\x8f\xbf\xbf"},
        // Neither unit is checked beyond the sum's range.
        UnescapeCase{"\\udc00\\udc00", true, "\xf4\x90\x80\x80"},
        UnescapeCase{"\\ud83d\\u0041", true, "\xf0\xa1\xa1\x81"}, UnescapeCase{"\\udfff\\udc00", false, ""},
        UnescapeCase{"\\ud83d", false, ""}, UnescapeCase{"\\ud83dxx\\ude00", false, ""},
        UnescapeCase{"\\ud83d\\ude0", false, ""}, UnescapeCase{"\\u00e9", true, "\xc3\xa9"},
        UnescapeCase{"\\u07ff", true, "\xdf\xbf"}, UnescapeCase{"\\u0800", true, "\xe0\xa0\x80"},
        UnescapeCase{"\\u20AC", true, "\xe2\x82\xac"}, UnescapeCase{"\\u0041b", true, "Ab"},
        UnescapeCase{"a\\\"b\\/\\\\", true, "a\"b/\\"}, UnescapeCase{"\\b\\f\\n\\r\\t", true, "\b\f\n\r\t"},
        UnescapeCase{"\xc3\xa9 raw", true, "\xc3\xa9 raw"}, UnescapeCase{"", true, ""},
        UnescapeCase{"\\u0000", false, ""}, UnescapeCase{"\\x", false, ""}, UnescapeCase{"ab\\", false, ""},
        UnescapeCase{"\\u12", false, ""}, UnescapeCase{"\\uZZZZ", false, ""}));

TEST(ZuerrUnescape, StopsAtTheGivenLength)
{
    char dst[8];
    // The length, not a NUL, ends the input, so a piece of a larger text can be decoded in place
    // of the whole.
    char* end = jsonUnescape("abcdef", 2, dst);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(dst, "ab");
    // A cut inside an escape is a bad escape.
    EXPECT_EQ(jsonUnescape("\\u0041", 4, dst), nullptr);
    EXPECT_EQ(jsonUnescape(nullptr, 0, dst), nullptr);
}

TEST(ZuerrUnescape, TheDecoderDeliversPendingBytesLowestFirst)
{
    JsonUnescapeState s;
    jsonUnescapeInit(&s, "\\u20ac!", 7);
    // The euro sign is e2 82 ac. The first byte is returned at once and the other two wait in
    // pending as 0xac82, with the next one to deliver in the low byte.
    EXPECT_EQ(jsonUnescapeNext(&s), 0xe2);
    EXPECT_EQ(s.pending, 0xac82u);
    EXPECT_EQ(jsonUnescapeNext(&s), 0x82);
    EXPECT_EQ(jsonUnescapeNext(&s), 0xac);
    EXPECT_EQ(jsonUnescapeNext(&s), '!');
    EXPECT_EQ(jsonUnescapeNext(&s), 0);
    // Zero is returned both at the end and on a bad escape. The cursor separates them: it is null
    // after a complete decode and stays set after a failure, as with \q below.
    EXPECT_EQ(s.cursor, nullptr);
    jsonUnescapeInit(&s, "\\q", 2);
    EXPECT_EQ(jsonUnescapeNext(&s), 0);
    EXPECT_NE(s.cursor, nullptr);
}

// ---- documents, containers, member walk --------------------------------------------------

struct DocumentCase {
    const char* text;
    bool ok;
    // Offset of the error; compared only in rows that fail.
    long position;
    int32_t error;
};

std::ostream& operator<<(std::ostream& os, const DocumentCase& c)
{
    // Bytes outside printable ASCII as \xHH, so that test names stay plain text.
    static const char kHex[] = "0123456789abcdef";
    os << '"';
    // Read as unsigned bytes: with a signed char, 0xc3 would be negative and the shift below would
    // index outside kHex.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(c.text); *p; ++p) {
        if (*p >= 32 && *p < 127)
            os << *p;
        else
            os << "\\x" << kHex[*p >> 4] << kHex[*p & 15];
    }
    return os << '"';
}

class ZuerrCheckDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(ZuerrCheckDocument, AcceptsExactlyOneValue)
{
    const DocumentCase c = GetParam();
    // The kind starts at -1, so a scan that fails without filling in the error is noticed.
    JsonScanError e{nullptr, -1};
    EXPECT_EQ(jsonCheckDocument(c.text, &e), c.ok);
    if (!c.ok) {
        EXPECT_EQ(e.position - c.text, c.position);
        EXPECT_EQ(e.kind, c.error);
    }
    // The error output is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(jsonCheckDocument(c.text, nullptr), c.ok);
}

// White space is allowed before and after the value, anything else behind it is an error at its
// first byte: "{} x" reports 3, past the space. Blank text reports its end, as no value begins
// there.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrCheckDocument,
    ::testing::Values(DocumentCase{" {} ", true, 0, 0}, DocumentCase{"\n[1, 2]\r\n", true, 0, 0},
                      DocumentCase{"5", true, 0, 0}, DocumentCase{"\"s\"\t", true, 0, 0},
                      DocumentCase{"{} x", false, 3, kJsonErrTrailingText},
                      DocumentCase{"{}{}", false, 2, kJsonErrTrailingText},
                      DocumentCase{"", false, 0, kJsonErrBadString},
                      DocumentCase{"  ", false, 2, kJsonErrBadString},
                      DocumentCase{"[1,2", false, 4, kJsonErrBadArray},
                      DocumentCase{"{\"a\":1,}", false, 7, kJsonErrTrailingComma},
                      // A control byte other than the four white-space bytes ends skipping.
                      DocumentCase{"{}\v", false, 2, kJsonErrTrailingText}));

TEST(ZuerrCheckDocument, NullTextIsNoInput)
{
    JsonScanError e{reinterpret_cast<const char*>(1), 0};
    EXPECT_FALSE(jsonCheckDocument(nullptr, &e));
    EXPECT_EQ(e.position, nullptr);
    EXPECT_EQ(e.kind, kJsonErrNoInput);
}

// Strict documents: what the lenient check accepts, less the lenient number
// forms and the strings that are no well-formed Unicode text.
class ZuerrCheckStrictDocument : public ::testing::TestWithParam<DocumentCase> {};

// Runs each text with and without an error output. The subset check further down ties the two
// document functions together: a text may be refused by the strict one alone, but not by the
// lenient one alone.
TEST_P(ZuerrCheckStrictDocument, AcceptsOnlyRfcJson)
{
    const DocumentCase c = GetParam();
    JsonScanError e{nullptr, -1};
    EXPECT_EQ(jsonCheckStrictDocument(c.text, &e), c.ok);
    if (!c.ok) {
        EXPECT_EQ(e.position - c.text, c.position);
        EXPECT_EQ(e.kind, c.error);
    }
    EXPECT_EQ(jsonCheckStrictDocument(c.text, nullptr), c.ok);
    // Strict text is a subset: everything it accepts, the lenient check does too.
    if (c.ok) {
        EXPECT_TRUE(jsonCheckDocument(c.text, nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuerrCheckStrictDocument,
    ::testing::Values(
        DocumentCase{" {\"a\":[1,-0,0.5,-1.25e+10,2E-3,1e400,12345678901234567890]} ", true, 0, 0},
        DocumentCase{"[true,false,null,\"\",{}]", true, 0, 0}, DocumentCase{"-0", true, 0, 0},
        DocumentCase{"\"\\u0000 \\ud83d\\ude00 \\u00e9 \\/\"", true, 0, 0},
        DocumentCase{"\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf \x7f\"", true, 0,
                     0},
        // Numbers the lenient scanner takes and RFC 8259 does not.
        DocumentCase{"{\"a\":-}", false, 6, kJsonErrBadNumber},
        DocumentCase{"{\"a\":007}", false, 6, kJsonErrBadNumber},
        DocumentCase{"{\"a\":-01}", false, 7, kJsonErrBadNumber},
        DocumentCase{"{\"a\":1.}", false, 7, kJsonErrBadNumber},
        DocumentCase{"{\"a\":1.e5}", false, 7, kJsonErrBadNumber},
        DocumentCase{"{\"a\":1e+}", false, 8, kJsonErrBadNumber},
        DocumentCase{"{\"a\":1e}", false, 7, kJsonErrBadNumber},
        DocumentCase{"[-.5]", false, 2, kJsonErrBadNumber}, DocumentCase{"-", false, 1, kJsonErrBadNumber},
        DocumentCase{"1.5x", false, 3, kJsonErrTrailingText},
        // Bytes that start no well-formed UTF-8 sequence, at their first byte.
        DocumentCase{"{\"a\":\"x\xff\"}", false, 7, kJsonErrBadUtf8},
        DocumentCase{"\"\x80\"", false, 1, kJsonErrBadUtf8},
        DocumentCase{"\"\xc0\xaf\"", false, 1, kJsonErrBadUtf8},         // overlong '/'
        DocumentCase{"\"\xc1\xbf\"", false, 1, kJsonErrBadUtf8},         // overlong
        DocumentCase{"\"\xe0\x9f\xbf\"", false, 1, kJsonErrBadUtf8},     // overlong three bytes
        DocumentCase{"\"\xed\xa0\x80\"", false, 1, kJsonErrBadUtf8},     // an encoded surrogate
        DocumentCase{"\"\xf0\x8f\xbf\xbf\"", false, 1, kJsonErrBadUtf8}, // overlong four bytes
        DocumentCase{"\"\xf4\x90\x80\x80\"", false, 1, kJsonErrBadUtf8}, // above U+10FFFF
        DocumentCase{"\"\xf5\x80\x80\x80\"", false, 1, kJsonErrBadUtf8},
        DocumentCase{"\"ab\xc3\"", false, 3, kJsonErrBadUtf8},    // cut by the quote
        DocumentCase{"\"\xe2\x82", false, 1, kJsonErrBadUtf8},    // cut by the text's end
        DocumentCase{"{\"k\xfe\":1}", false, 3, kJsonErrBadUtf8}, // in a member name
        // Escapes of half a character.
        DocumentCase{"\"\\ud800\"", false, 2, kJsonErrBadEscape},
        DocumentCase{"\"\\udc00\\ud800\"", false, 2, kJsonErrBadEscape},
        DocumentCase{"\"x\\ud83d\\u0041\"", false, 3, kJsonErrBadEscape},
        DocumentCase{"\"\\ud83dx\"", false, 2, kJsonErrBadEscape},
        // The lenient check's errors stay as they are.
        DocumentCase{"{} x", false, 3, kJsonErrTrailingText}, DocumentCase{"", false, 0, kJsonErrBadString},
        DocumentCase{"[1,2", false, 4, kJsonErrBadArray},
        DocumentCase{"{\"a\" 1}", false, 5, kJsonErrNoColon},
        DocumentCase{"{\"a\":1,}", false, 7, kJsonErrTrailingComma},
        DocumentCase{"[tru]", false, 1, kJsonErrBadString},
        DocumentCase{"[truex]", false, 5, kJsonErrNoSeparator},
        DocumentCase{"\"a\\x\"", false, 3, kJsonErrBadEscape},
        DocumentCase{"\"\t\"", false, 1, kJsonErrBadString}));

TEST(ZuerrCheckStrictDocument, NullTextAndDeepNesting)
{
    JsonScanError e{reinterpret_cast<const char*>(1), 0};
    EXPECT_FALSE(jsonCheckStrictDocument(nullptr, &e));
    EXPECT_EQ(e.position, nullptr);
    EXPECT_EQ(e.kind, kJsonErrNoInput);

    // As deep as the lenient scan goes, and the innermost error still found.
    const size_t depth = 1000000;
    const std::string good = std::string(depth, '[') + "0.5" + std::string(depth, ']');
    EXPECT_TRUE(jsonCheckStrictDocument(good.c_str(), nullptr));
    const std::string bad = std::string(depth, '[') + "05" + std::string(depth, ']');
    EXPECT_FALSE(jsonCheckStrictDocument(bad.c_str(), &e));
    // The brackets fill offsets 0 to depth - 1 and the 0 stands at depth, so the 5 that may not
    // follow it is at depth + 1.
    EXPECT_EQ(e.position - bad.c_str(), long(depth) + 1);
    EXPECT_EQ(e.kind, kJsonErrBadNumber);
    // The same text passes the lenient check, so the refusal above is due to the number and not to
    // the nesting.
    EXPECT_TRUE(jsonCheckDocument(bad.c_str(), nullptr));
}

// The result is the closing bracket itself, not the byte after it: "{}" gives 1. The container
// must start at the first byte, as leading white space is not skipped, and text after the bracket
// is ignored.
TEST(ZuerrContainerEnd, FindsTheClosingBracketOfAWellFormedContainer)
{
    struct {
        const char* text;
        long end;
    } cases[] = {
        {"{}", 1},     {" {}", kNoEnd},    {"[1,[2]]", 6}, {"{\"a\":[1,2]} tail", 10}, {"{\"a\":1", kNoEnd},
        {"x", kNoEnd}, {"\"{}\"", kNoEnd}, {"", kNoEnd}};
    for (const auto& c : cases) {
        const char* e = jsonContainerEnd(c.text);
        EXPECT_EQ(e ? e - c.text : kNoEnd, c.end) << c.text;
    }
    EXPECT_EQ(jsonContainerEnd(nullptr), nullptr);
}

TEST(ZuerrMemberWalk, VisitsEveryMemberInOrder)
{
    const char* text = " { \"a\" : 1, \"b\":\"x\" ,\"c\":{\"d\":[1,2]}, \"e\\u0041\":null } ";
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    JsonName name{};
    // Both walk functions return the start of a value, but jsonFollowingMember expects the end of
    // the previous one. The body therefore has to move v past the value before the loop steps on;
    // here jsonParseValue does that.
    for (const char* v = jsonFirstMember(text, &name); v; v = jsonFollowingMember(v, &name)) {
        names.emplace_back(name.text, name.length);
        JsonToken t{};
        v = jsonParseValue(v, &t);
        ASSERT_NE(v, nullptr);
        kinds.push_back(t.kind);
    }
    // Names are handed out raw, so the escape in the last one is still there. Use jsonKeyEquals to
    // compare such a name with plain text.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "e\\u0041"}));
    EXPECT_EQ(kinds, (std::vector<int32_t>{kJsonNumber, kJsonString, kJsonObject, kJsonNull}));
}

// Null means both a regular end and a malformed object, so the walk alone does not prove that the
// object is valid.
TEST(ZuerrMemberWalk, StopsAtEmptyOrMalformedObjects)
{
    JsonName name{};
    EXPECT_EQ(jsonFirstMember("{ }", &name), nullptr);
    EXPECT_EQ(jsonFirstMember("[1]", &name), nullptr);
    EXPECT_EQ(jsonFirstMember("{\"a\" 1}", &name), nullptr);
    EXPECT_EQ(jsonFirstMember("{a:1}", &name), nullptr);
    EXPECT_EQ(jsonFirstMember(nullptr, &name), nullptr);
    const char* text = "{\"a\":1}";
    // The name output is optional; the result is the value at offset 5.
    EXPECT_EQ(jsonFirstMember(text, nullptr), text + 5);
    EXPECT_EQ(jsonFollowingMember(text + 6, &name), nullptr); // the closing brace
    EXPECT_EQ(jsonFollowingMember(" x", &name), nullptr);
    EXPECT_EQ(jsonFollowingMember(", }", &name), nullptr);
    EXPECT_EQ(jsonFollowingMember(nullptr, &name), nullptr);
    const char* next = ", \"b\" :  2}";
    // White space is skipped around the name and the colon: the comma is at 0, the name's quote at
    // 2, the colon at 6 and the value at 9.
    EXPECT_EQ(jsonFollowingMember(next, &name), next + 9);
    EXPECT_EQ(std::string(name.text, name.length), "b");
}

// ---- nesting depth ----------------------------------------------------------------------------

// Nesting is unlimited and deep input must not run out of stack: a million
// levels is far beyond what recursion per level survives.
TEST(ZuerrNesting, DeepArraysAndObjectsScan)
{
    const size_t depth = 1000000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(jsonCheckDocument(arrays.c_str(), nullptr));
    EXPECT_EQ(jsonContainerEnd(arrays.c_str()), arrays.c_str() + arrays.size() - 1);

    // Each round opens an object and an array, which makes 400000 levels of alternating kinds. The
    // scanner has to remember for each level which bracket closes it.
    std::string objects;
    for (size_t i = 0; i < 200000; ++i)
        objects += "{\"a\":[";
    objects += "1";
    for (size_t i = 0; i < 200000; ++i)
        objects += "]}";
    EXPECT_TRUE(jsonCheckDocument(objects.c_str(), nullptr));
    const std::string doc = "{\"deep\":" + objects + ",\"k\":5}";
    // To reach k, the lookup must first skip the whole deep value in front of it.
    EXPECT_EQ(jsonReadInt(jsonFindMember(doc.c_str(), "k"), 0, nullptr), 5);
}

struct DeepErrorCase {
    size_t depth; // arrays opened before the tail
    const char* tail;
    // 1 is the last byte and 0 the NUL itself. Counting from the end keeps the rows independent of
    // the depth.
    long fromEnd; // error position counted back from the text's NUL
    int32_t error;
};

class ZuerrDeepErrors : public ::testing::TestWithParam<DeepErrorCase> {};

// The wanted error lies behind thousands of open arrays. It must come through as it is, not be
// replaced by an error of one of the outer arrays, and its position must stay exact.
TEST_P(ZuerrDeepErrors, ReportTheInnermostErrorAtAnyDepth)
{
    const DeepErrorCase c = GetParam();
    const std::string text = std::string(c.depth, '[') + c.tail;
    JsonScanError e{};
    EXPECT_FALSE(jsonCheckDocument(text.c_str(), &e));
    EXPECT_EQ(text.c_str() + text.size() - e.position, c.fromEnd);
    EXPECT_EQ(e.kind, c.error);
}

// Depths around 16384 cross from one scanning frame into the next.
INSTANTIATE_TEST_SUITE_P(Table, ZuerrDeepErrors,
                         ::testing::Values(DeepErrorCase{1000000, "", 0, kJsonErrBadArray},
                                           DeepErrorCase{16383, "{\"a\":x", 1, kJsonErrBadString},
                                           DeepErrorCase{16384, "{\"a\":x", 1, kJsonErrBadString},
                                           DeepErrorCase{16385, "{\"a\":[1,]", 1, kJsonErrTrailingComma},
                                           DeepErrorCase{16384, "{]", 1, kJsonErrBadString},
                                           DeepErrorCase{16384, "{}}", 1, kJsonErrNoSeparator},
                                           DeepErrorCase{40000, "1 2", 1, kJsonErrNoSeparator},
                                           DeepErrorCase{40000, "{\"a\":1", 0, kJsonErrBadObject}));

TEST(ZuerrNesting, BalancedAcrossFrameBoundaries)
{
    for (size_t depth : {16383u, 16384u, 16385u, 32768u, 32769u}) {
        std::string text = std::string(depth, '[') + "{\"k\":[]}";
        // Every third closing bracket, starting with the first, is preceded by another element.
        // Depth 4 gives [[[[{"k":[]},2]]],2]. After leaving an inner container the scanner must
        // thus go on correctly in the outer one, also where the two lie in different frames.
        for (size_t i = 0; i < depth; ++i)
            text += i % 3 ? "]" : ",2]";
        JsonScanError e{};
        EXPECT_TRUE(jsonCheckDocument(text.c_str(), &e)) << depth << " error " << e.kind;
    }
}

} // namespace
