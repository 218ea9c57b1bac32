// Wide strings and UTF-8 <-> wide conversion.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwcfgkit/text.h"
#include "zu/vlt/bstr.h"
#include "zu/vlt/exception.h"
#include "zu/vlt/utf8.h"
#include "zu/vlt/wide_buffer.h"
#include "zutest/isolation.h"

namespace vlt = zu::vlt;
namespace vex = zu::vlt::exception;

namespace {

// Builds a byte string from plain numbers. The conversion to char happens here, because a value
// such as 0xC3 in a brace list of char would be a narrowing error where char is signed. Zero bytes
// are kept like any other.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += char(b);
    return s;
}

// Makes byte strings readable in failure messages. The loop variable is unsigned so that byte C3
// prints as "C3" and not sign-extended as "FFFFFFC3".
std::string hexOf(const std::string& s)
{
    std::string out;
    // Two digits, a space and the terminator fill the four characters exactly.
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Reads the 32-bit length stored directly before the text, so s must come from the zuBStrAlloc
// functions and not be null. For "abc" it gives 3.
uint32_t prefixOf(const wchar_t* s)
{
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
    return n;
}

// ---- UTF-8 decoding ----

struct DecodeCase {
    const char* name;
    std::string input;
    std::wstring expected; // when line is 0
    int line;              // InvalidSequence line, 0 for valid input
};

// gtest finds this overload by argument lookup and prints the case name instead of a dump of the
// struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class SyscfgUtf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// Converting text takes two calls, one to measure and one to write. Valid input must give the same
// count in both, and bad input must raise the same error at the same line number in both, or a
// caller could size a buffer for text that then fails differently.
TEST_P(SyscfgUtf8Decode, LengthAndConversionAgree)
{
    const DecodeCase& c = GetParam();
    const char* first = c.input.data();
    const char* last = first + c.input.size();
    if (c.line == 0) {
        ASSERT_EQ(vlt::Utf8ToWideLength(first, last), c.expected.size());
        // The extra element lies beyond the range given to the converter and shows whether it
        // writes past the end.
        std::vector<wchar_t> out(c.expected.size() + 1, L'#');
        EXPECT_EQ(vlt::Utf8ToWide(first, last, out.data(), out.data() + c.expected.size()),
                  c.expected.size());
        EXPECT_EQ(std::wstring(out.data(), c.expected.size()), c.expected);
        EXPECT_EQ(out[c.expected.size()], L'#') << "no terminator is written";
        return;
    }
    try {
        vlt::Utf8ToWideLength(first, last);
        // Reached only when no exception was thrown; otherwise control is already in the handler.
        FAIL() << "length count accepted " << hexOf(c.input);
    } catch (const vex::InvalidSequence& e) {
        EXPECT_EQ(e.line, c.line);
        EXPECT_STREQ(e.file, "Utf8ToWide");
        // The constant has its top bit set, so it is cast to compare with the signed code.
        EXPECT_EQ(e.code(), int32_t(0x8ABC7030));
        EXPECT_STREQ(e.what(), "Invalid UTF8 encoding sequence");
    }
    // Each wide character uses up at least one input byte, so this buffer is large enough for any
    // input, and a failure here cannot come from lack of room.
    std::vector<wchar_t> out(c.input.size() + 1);
    try {
        vlt::Utf8ToWide(first, last, out.data(), out.data() + out.size());
        FAIL() << "conversion accepted " << hexOf(c.input);
    } catch (const vex::InvalidSequence& e) {
        EXPECT_EQ(e.line, c.line);
    }
}

// Valid rows sit at the limits of each sequence length. C3 A9 gives 3 * 64 + 0x29 = 0xE9. Forms of
// up to six bytes, surrogates and values above 0x10FFFF are accepted, which needs a 32-bit
// wchar_t. Overlong forms, cut sequences and bad continuation bytes are rejected, with one line
// number for two-byte forms and stray continuations, one each for three and four bytes, one shared
// by five and six, and one for FE and FF. The last argument turns case names into test names, so
// they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    SyscfgTable, SyscfgUtf8Decode,
    ::testing::Values(
        DecodeCase{"empty", "", L"", 0}, DecodeCase{"ascii", "Az~", L"Az~", 0},
        DecodeCase{"nul_byte", std::string("a\0b", 3), std::wstring(L"a\0b", 3), 0},
        DecodeCase{"two_byte", bytes({0xC3, 0xA9}), L"\xE9", 0},
        DecodeCase{"two_byte_max", bytes({0xDF, 0xBF}), L"\x7FF", 0},
        DecodeCase{"three_byte_min", bytes({0xE0, 0xA0, 0x80}), L"\x800", 0},
        DecodeCase{"euro", bytes({0xE2, 0x82, 0xAC}), L"\x20AC", 0},
        DecodeCase{"surrogate_accepted", bytes({0xED, 0xA0, 0x80}), std::wstring(1, wchar_t(0xD800)), 0},
        DecodeCase{"four_byte_min", bytes({0xF0, 0x90, 0x80, 0x80}), std::wstring(1, wchar_t(0x10000)), 0},
        DecodeCase{"above_unicode_accepted", bytes({0xF4, 0x90, 0x80, 0x80}),
                   std::wstring(1, wchar_t(0x110000)), 0},
        DecodeCase{"four_byte_max", bytes({0xF7, 0xBF, 0xBF, 0xBF}), std::wstring(1, wchar_t(0x1FFFFF)), 0},
        DecodeCase{"five_byte_min", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), std::wstring(1, wchar_t(0x200000)),
                   0},
        DecodeCase{"five_byte_max", bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF}),
                   std::wstring(1, wchar_t(0x3FFFFFF)), 0},
        DecodeCase{"six_byte_min", bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}),
                   std::wstring(1, wchar_t(0x4000000)), 0},
        DecodeCase{"six_byte_max", bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}),
                   std::wstring(1, wchar_t(0x7FFFFFFF)), 0},
        DecodeCase{"mixed", "a" + bytes({0xC3, 0xA9}) + "b",
                   L"a\xE9"
                   L"b",
                   0},
        DecodeCase{"lone_continuation", bytes({0x80}), L"", 62},
        DecodeCase{"overlong_two_c0", bytes({0xC0, 0x80}), L"", 62},
        DecodeCase{"overlong_two_c1", bytes({0xC1, 0xBF}), L"", 62},
        DecodeCase{"two_byte_cut_by_end", bytes({0xC3}), L"", 62},
        DecodeCase{"two_byte_bad_second", bytes({0xC3, 0x41}), L"", 62},
        DecodeCase{"bad_after_valid", "ab" + bytes({0xC3}), L"", 62},
        DecodeCase{"overlong_three", bytes({0xE0, 0x80, 0x80}), L"", 76},
        DecodeCase{"three_byte_cut_by_end", bytes({0xE2, 0x82}), L"", 76},
        DecodeCase{"three_byte_bad_third", bytes({0xE2, 0x82, 0x41}), L"", 76},
        DecodeCase{"overlong_four", bytes({0xF0, 0x8F, 0xBF, 0xBF}), L"", 95},
        DecodeCase{"four_byte_cut_by_end", bytes({0xF0, 0x90, 0x80}), L"", 95},
        DecodeCase{"overlong_five", bytes({0xF8, 0x87, 0xBF, 0xBF, 0xBF}), L"", 137},
        DecodeCase{"five_byte_cut_by_end", bytes({0xF8, 0x88, 0x80, 0x80}), L"", 137},
        DecodeCase{"overlong_six", bytes({0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}), L"", 137},
        DecodeCase{"six_byte_cut_by_end", bytes({0xFC, 0x84, 0x80, 0x80, 0x80}), L"", 137},
        DecodeCase{"fe", bytes({0xFE}), L"", 151}, DecodeCase{"ff", bytes({0xFF, 0x80}), L"", 151}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(SyscfgUtf8ToWide, RejectsNullOrReversedOutput)
{
    // The input is valid, so only the output range can be the cause of the error.
    const std::string in = "ab";
    wchar_t out[4];
    // One pair is entirely null, the other ends before it starts. The explicit template arguments
    // give nullptr the pointer type that both list elements must share.
    for (auto range :
         {std::make_pair<wchar_t*, wchar_t*>(nullptr, nullptr), std::make_pair(out + 2, out + 1)}) {
        try {
            vlt::Utf8ToWide(in.data(), in.data() + 2, range.first, range.second);
            FAIL();
        } catch (const vex::InvalidArgument& e) {
            EXPECT_EQ(e.line, 277);
            EXPECT_STREQ(e.file, "Utf8ToWide");
            EXPECT_EQ(e.code(), int32_t(0x8ABC700F));
        }
    }
}

TEST(SyscfgUtf8ToWide, TooLittleRoomFillsThenOverflows)
{
    const std::string in = "abc";
    // Only the first two elements are offered to the converter; the third guards the end.
    wchar_t out[3] = {L'#', L'#', L'#'};
    try {
        vlt::Utf8ToWide(in.data(), in.data() + 3, out, out + 2);
        FAIL();
    } catch (const vex::BufferOverflow& e) {
        EXPECT_EQ(e.line, 303);
        EXPECT_EQ(e.code(), int32_t(0x8ABC7017));
        EXPECT_STREQ(e.what(), "Buffer overflowed");
    }
    // What fitted stays in the buffer after the exception: "a" and "b" are written, and "c" finds
    // no room. Callers must not take the buffer as untouched after an overflow.
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(out[1], L'b');
    EXPECT_EQ(out[2], L'#');
}

TEST(SyscfgUtf8ToWide, NullInput)
{
    wchar_t out[1];
    // Two null pointers form an empty range and are no error, while a null output range is
    // rejected above.
    EXPECT_EQ(vlt::Utf8ToWideLength(nullptr, nullptr), 0u);
    EXPECT_EQ(vlt::Utf8ToWide(nullptr, nullptr, out, out + 1), 0u);
    const char* text = "x";
    // A null start counts as empty input only together with a null end. With a real end pointer
    // the call fails instead of returning 0.
    EXPECT_THROW(vlt::Utf8ToWide(nullptr, text + 1, out, out + 1), vex::BufferOverflow);
}

// ---- UTF-8 encoding ----

struct EncodeCase {
    uint32_t value;
    std::string expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << std::hex << c.value; }

class SyscfgWideEncode : public ::testing::TestWithParam<EncodeCase> {};

// Checks one value in three steps: the measured length, the bytes written into a buffer of exactly
// that length, and the way back through the decoder.
TEST_P(SyscfgWideEncode, WritesOriginalUtf8Form)
{
    const EncodeCase& c = GetParam();
    const std::wstring in(1, wchar_t(c.value));
    // The limit is passed by address; the largest size_t means that no limit applies.
    const size_t unlimited = SIZE_MAX;
    ASSERT_EQ(vlt::WideToUtf8LengthBounded(in.data(), in.data() + 1, &unlimited), c.expected.size());
    std::string out(c.expected.size(), '#');
    EXPECT_EQ(vlt::WideToUtf8(in.data(), in.data() + 1, &out[0], &out[0] + out.size()), c.expected.size());
    EXPECT_EQ(hexOf(out), hexOf(c.expected));
    // Values that cannot be encoded become "?", which decodes to 0x3F and not to the original, so
    // they are left out of the round trip. Zero is left out as well.
    if (c.expected != "?" && c.value != 0) {
        std::wstring back(1, L'\0');
        vlt::Utf8ToWide(out.data(), out.data() + out.size(), &back[0], &back[0] + 1);
        EXPECT_EQ(uint32_t(back[0]), c.value) << "round trip";
    }
}

// Rows come in pairs around each growth of the sequence: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, and so on up to six bytes. For 0x800, the lead byte is E0, the middle bits
// give 0x80 + 0x20 = A0 and the low bits 80. Values with the top bit set lie beyond six bytes and
// give "?".
INSTANTIATE_TEST_SUITE_P(
    SyscfgTable, SyscfgWideEncode,
    ::testing::Values(EncodeCase{0x0, std::string(1, '\0')}, EncodeCase{0x41, "A"},
                      EncodeCase{0x7F, bytes({0x7F})}, EncodeCase{0x80, bytes({0xC2, 0x80})},
                      EncodeCase{0x7FF, bytes({0xDF, 0xBF})}, EncodeCase{0x800, bytes({0xE0, 0xA0, 0x80})},
                      EncodeCase{0xD800, bytes({0xED, 0xA0, 0x80})},
                      EncodeCase{0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
                      EncodeCase{0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
                      EncodeCase{0x1FFFFF, bytes({0xF7, 0xBF, 0xBF, 0xBF})},
                      EncodeCase{0x200000, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
                      EncodeCase{0x3FFFFFF, bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
                      EncodeCase{0x4000000, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
                      EncodeCase{0x7FFFFFFF, bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
                      EncodeCase{0x80000000, "?"}, EncodeCase{0xFFFFFFFF, "?"}));

TEST(SyscfgWideToUtf8, RejectsNullOrReversedOutput)
{
    const wchar_t* in = L"ab";
    char out[4];
    EXPECT_THROW(vlt::WideToUtf8(in, in + 2, nullptr, nullptr), vex::InvalidArgument);
    try {
        vlt::WideToUtf8(in, in + 2, out + 2, out + 1);
        FAIL();
    } catch (const vex::InvalidArgument& e) {
        EXPECT_EQ(e.line, 235);
        EXPECT_STREQ(e.file, "WideToUtf8");
    }
}

// "ab" uses two of the four bytes, and the euro sign needs three. It is left out as a whole, so
// the last two bytes keep their markers and the output never ends in half a sequence.
TEST(SyscfgWideToUtf8, SequenceThatDoesNotFitOverflowsAfterWhatFits)
{
    const wchar_t* in = L"ab\x20AC";
    char out[4] = {'#', '#', '#', '#'};
    try {
        vlt::WideToUtf8(in, in + 3, out, out + 4);
        FAIL();
    } catch (const vex::BufferOverflow& e) {
        EXPECT_EQ(e.line, 267);
        EXPECT_STREQ(e.file, "WideToUtf8");
    }
    EXPECT_EQ(std::string(out, 4), "ab##");
}

TEST(SyscfgWideToUtf8, LengthRules)
{
    EXPECT_EQ(vlt::WideToUtf8Length(L""), 0u);
    EXPECT_EQ(vlt::WideToUtf8Length(nullptr), 0u);
    // Each of the three values counts one byte for its "?" replacement; the final 0 ends the
    // string.
    const wchar_t invalid[] = {wchar_t(0x80000000), wchar_t(0x90000000), wchar_t(0xFFFFFFFF), 0};
    EXPECT_EQ(vlt::WideToUtf8Length(invalid), 3u);
    // 1 + 3 + 1 bytes. The literal is split because "b" is a hex digit and would otherwise be read
    // as part of the escape.
    EXPECT_EQ(vlt::WideToUtf8Length(L"a\x20AC"
                                    L"b"),
              5u);
    EXPECT_EQ(vlt::WideToUtf8Length(L"ab\0cd"), 2u) << "measured up to the first 0";

    const wchar_t* s = L"a\x20AC"
                       L"b";
    // Complete characters end after 1, 4 and 5 bytes. Limit 3 therefore gives 1, as the three-byte
    // character no longer fits and counting stops there, and limit 100 gives the full 5.
    const size_t limits[] = {0, 1, 3, 4, 5, 100};
    const size_t expected[] = {0, 1, 1, 4, 5, 5};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(vlt::WideToUtf8LengthBounded(s, s + 3, &limits[i]), expected[i]) << "limit " << limits[i];
    // A null start gives 0 whatever the end pointer is.
    EXPECT_EQ(vlt::WideToUtf8LengthBounded(nullptr, s, &limits[5]), 0u);
}

TEST(SyscfgWideToUtf8, StringHelpers)
{
    EXPECT_EQ(vlt::wideToUtf8String(nullptr), "");
    EXPECT_EQ(vlt::wideToUtf8String(L""), "");
    EXPECT_EQ(vlt::wideToUtf8String(L"x\xE9"), "x" + bytes({0xC3, 0xA9}));
    EXPECT_EQ(vlt::utf8ToWideString("", 0), L"");
    // The length counts bytes: one for "x" and two for the accented letter.
    EXPECT_EQ(vlt::utf8ToWideString("x\xC3\xA9", 3), L"x\xE9");
}

// ---- raw length-prefixed strings ----

TEST(SyscfgBStr, LayoutAndLength)
{
    wchar_t* s = zuBStrAllocLen(L"abc", 3);
    ASSERT_NE(s, nullptr);
    // The prefix counts characters, not bytes, and leaves out the terminator that s[3] shows to be
    // there.
    EXPECT_EQ(prefixOf(s), 3u);
    EXPECT_EQ(zuBStrLength(s), 3u);
    EXPECT_EQ(std::wstring(s), L"abc");
    EXPECT_EQ(s[3], 0);
    zuBStrFree(s);

    // Length 0 still allocates: the result is an empty string that must be freed. A null source
    // given to zuBStrAlloc yields null instead.
    wchar_t* empty = zuBStrAllocLen(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(zuBStrLength(empty), 0u);
    zuBStrFree(empty);

    EXPECT_EQ(zuBStrLength(nullptr), 0u);
    zuBStrFree(nullptr);
    EXPECT_EQ(zuBStrAlloc(nullptr), nullptr);
}

TEST(SyscfgBStr, SizeLimits)
{
    // The size is four bytes per character plus four for the prefix and four for the terminator.
    // 0x3FFFFFFE characters would need 0x100000000 bytes, which no longer fits in 32 bits and
    // would wrap around to a tiny block, so this length and the larger ones must give null.
    for (uint32_t length : {0x3FFFFFFEu, 0x3FFFFFFFu, 0x40000000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_EQ(zuBStrAllocLen(nullptr, length), nullptr) << std::hex << length;
        // The largest accepted length needs 0xFFFFFFFC bytes; only the prefix is
        // touched. Sanitizer allocators abort instead of answering null when the
        // machine cannot give that much, so they leave this step out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "4 GiB allocation left out under sanitizers";
#endif
    wchar_t* largest = zuBStrAllocLen(nullptr, 0x3FFFFFFDu);
    ZUTEST_REQUIRE(largest != nullptr, "this machine cannot reserve 4 GiB");
    EXPECT_EQ(zuBStrLength(largest), 0x3FFFFFFDu);
    zuBStrFree(largest);
}

TEST(SyscfgBStr, CopiesEndAtFirstZero)
{
    // The prefix holds the given length of 5 although a zero sits at index 2. Functions that copy
    // measure up to that zero instead, so each copy below has length 2 and loses "cd".
    wchar_t* s = zuBStrAllocLen(L"ab\0cd", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zuBStrLength(s), 5u);
    wchar_t* copy = zuBStrAlloc(s);
    EXPECT_EQ(zuBStrLength(copy), 2u);
    // false means copy: held gets its own string, and s still has to be freed at the end.
    CzuBStr held(s, false);
    EXPECT_EQ(held.Length(), 2u);
    CzuBStr second(held);
    EXPECT_EQ(second.Length(), 2u);
    zuBStrFree(copy);
    zuBStrFree(s);
}

TEST(SyscfgCzuBStr, Ownership)
{
    CzuBStr empty;
    EXPECT_EQ(static_cast<wchar_t*>(empty), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    // Freeing an empty holder is allowed.
    empty.Free();

    wchar_t* raw = zuBStrAlloc(L"text");
    // From here on the holder owns raw and would free it, so the test must not do so itself until
    // Detach() below.
    CzuBStr attached(raw, true);
    EXPECT_EQ(static_cast<wchar_t*>(attached), raw) << "attach adopts the pointer";

    // Without adoption the holder makes its own copy, so two holders never free the same pointer.
    CzuBStr copied(raw, false);
    EXPECT_NE(static_cast<wchar_t*>(copied), raw);
    EXPECT_EQ(std::wstring(copied), L"text");

    CzuBStr nullAttach(nullptr, false);
    EXPECT_EQ(static_cast<wchar_t*>(nullAttach), nullptr);

    CzuBStr copy(attached);
    EXPECT_NE(static_cast<wchar_t*>(copy), raw);
    EXPECT_EQ(copy.Length(), 4u);

    CzuBStr assigned(zuBStrAlloc(L"old"), true);
    assigned = attached; // frees "old"
    EXPECT_EQ(std::wstring(assigned), L"text");
    EXPECT_NE(static_cast<wchar_t*>(assigned), raw);

    wchar_t* before = assigned;
    CzuBStr& self = assigned;
    // Freeing the old text first would destroy the source of the copy, so assignment to itself has
    // to be recognised.
    assigned = self;
    EXPECT_EQ(static_cast<wchar_t*>(assigned), before) << "self-assignment changes nothing";

    // Detach passes ownership back to the caller and leaves the holder null, so its destructor
    // does not free the string a second time.
    wchar_t* detached = attached.Detach();
    EXPECT_EQ(detached, raw);
    EXPECT_EQ(static_cast<wchar_t*>(attached), nullptr);
    zuBStrFree(detached);

    // Taking the address of a holder gives the address of its pointer, which is how out parameters
    // such as the one of getString are filled. The holder then frees whatever was put there.
    CzuBStr out;
    *&out = zuBStrAlloc(L"filled");
    EXPECT_EQ(std::wstring(out), L"filled");
}

// ---- wide buffer ----

TEST(SyscfgWideBuffer, EmptyAndFromHolder)
{
    CzuBStr none;
    vlt::WideBuffer empty(none);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    // Even with capacity 0 there is a readable terminator, so callers can pass data() on without a
    // null check. The test stops here on null because the next line reads through it.
    ASSERT_NE(empty.data(), nullptr);
    EXPECT_EQ(empty.data()[0], 0);

    CzuBStr text(zuBStrAlloc(L"hello"), true);
    vlt::WideBuffer filled(text);
    EXPECT_EQ(filled.size(), 5u);
    EXPECT_EQ(std::wstring(filled.data()), L"hello");
}

TEST(SyscfgWideBuffer, ReserveGrowsExactlyAndShrinksWhenMoreThanTwiceTooLarge)
{
    vlt::WideBuffer b;
    // The capacity goes 30, 30, 10, 13. Length 20 keeps 30 since 2 * 20 is more than 30; length 10
    // shrinks because 30 exceeds 20; length 13 does not fit in 10 and grows to exactly 13, with no
    // reserve for later growth.
    b.reserve(30);
    EXPECT_EQ(b.capacity(), 30u);
    b.assign(L"0123456789abcdefghij", 20);
    EXPECT_EQ(b.capacity(), 30u) << "30 is not more than twice 20";
    b.assign(L"0123456789", 10);
    EXPECT_EQ(b.capacity(), 10u) << "30 is more than twice 10";
    EXPECT_EQ(std::wstring(b.data()), L"0123456789");
    b.assign(L"0123456789abc", 13);
    EXPECT_EQ(b.capacity(), 13u);
    // Null is accepted as an empty text.
    b.assign(nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.data()[0], 0);
    b.reserve(4);
    EXPECT_EQ(b.capacity(), 4u);
}

TEST(SyscfgWideBuffer, AssignFromOwnStorage)
{
    vlt::WideBuffer b;
    b.reserve(30);
    // Ten characters shrink the capacity from 30 to 10, which sets up the next steps.
    b.assign(L"abcdefghij");
    b.assign(b.data());
    EXPECT_EQ(std::wstring(b.data()), L"abcdefghij") << "own data() changes nothing";

    // A source inside the storage survives the shrinking reallocation.
    b.assign(b.data() + 6, 2);
    EXPECT_EQ(std::wstring(b.data()), L"gh");
    EXPECT_EQ(b.capacity(), 2u);

    b.assign(L"0123456789");
    // Seven characters keep the capacity of 10, so source and target overlap in the same storage.
    // The copy has to cope with moving text towards the front.
    b.assign(b.data() + 3);
    EXPECT_EQ(std::wstring(b.data()), L"3456789");
}

// ---- the wrapper's conversion ----

TEST(SyscfgToWideString, ConvertsAndRejects)
{
    EXPECT_EQ(hwcfgkit::toWideString(std::string()), L"");
    EXPECT_EQ(hwcfgkit::toWideString("x" + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})), L"x\xE9\x20AC");
    // A lone lead byte is an error here too: the decoder's exception passes through the wrapper
    // instead of giving a shortened text.
    EXPECT_THROW(hwcfgkit::toWideString(bytes({0xC3})), vex::InvalidSequence);
}

// utf8CutLength finds the longest prefix that is no longer than the limit and ends between
// characters, so a shortened text remains valid UTF-8.
TEST(SyscfgToWideString, CutNeverSplitsASequence)
{
    struct Case {
        std::string text;
        size_t limit;
        size_t expected;
    };
    // A limit beyond the end gives the full size. With C3 A9 after "a" and limit 2, the cut would
    // fall before the continuation byte A9, so it moves back to 1. In the last row all five bytes
    // belong to one unfinished sequence, and nothing is left.
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 3, 3},
        {"abc", 2, 2},
        {"a" + bytes({0xC3, 0xA9}), 2, 1},             // cut inside the two-byte sequence
        {"a" + bytes({0xE2, 0x82, 0xAC}), 3, 1},       // two continuation bytes back
        {"a" + bytes({0xE2, 0x82, 0xAC}) + "b", 4, 4}, // cut right after the sequence
        {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}) + "z", 5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hwcfgkit::utf8CutLength(c.text.data(), c.text.size(), c.limit), c.expected)
            << hexOf(c.text);
}

TEST(SyscfgTakeText, ConvertsUpToFirstZeroAndFrees)
{
    // The stored length is 5, but conversion stops at the zero after "ab".
    CzuBStr text(zuBStrAllocLen(L"ab\0cd", 5), true);
    EXPECT_EQ(hwcfgkit::takeText(text), "ab");
    // takeText empties the holder it is given, so the text can be taken only once.
    EXPECT_EQ(static_cast<wchar_t*>(text), nullptr);
    CzuBStr none;
    // A null holder gives an empty string, so callers need no check of their own.
    EXPECT_EQ(hwcfgkit::takeText(none), "");
}

} // namespace
