// Absolute time <-> local broken-down time, in fixed POSIX time zones (TZ
// strings need no time-zone database), and the 128-bit shift.
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zu/vlt/abstime.h"
#include "zu/vlt/exception.h"

namespace vlt = zu::vlt;

namespace {

// In a POSIX TZ string the offset is what is added to local time to get UTC, so CET-1 lies one
// hour ahead of UTC. M3.5.0 is the last Sunday in March, changing at the default 02:00, and /3
// moves the October change to 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
// One half as an AbsTime fraction, which counts units of 2^-64 second.
constexpr uint64_t kHalf = uint64_t(1) << 63;

// Sets TZ for one test and puts the previous value back afterwards.
class SyscfgTimeZone : public ::testing::Test {
protected:
    void TearDown() override
    {
        // An unset TZ and an empty one mean different things to the C library, so the flag decides
        // between restoring and unsetting.
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library caches the zone, so each change of TZ is followed by tzset.
        tzset();
    }
    void use(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    // Both members are filled when the fixture is constructed, before the test body can call
    // use(). hadTz_ must stay declared first, because savedTz_ reads it.
    bool hadTz_ = std::getenv("TZ") != nullptr;
    std::string savedTz_ = hadTz_ ? std::getenv("TZ") : "";
};

// The AbsTime of Unix time `unix` seconds plus `fraction` / 2^64.
vlt::AbsTime fromUnix(int64_t unix, uint64_t fraction = 0)
{
    return {fraction, unix + vlt::kUnixEpochSeconds};
}

// Reads the broken-down result back with timegm, which takes the fields as UTC, so this gives the
// right second only after use("UTC0").
time_t chosenSecond(const vlt::AbsTime& t, bool nearest)
{
    struct tm out;
    vlt::AbsTimeToString(&out, &t, nearest);
    return timegm(&out);
}

using SyscfgAbsTimeUtc = SyscfgTimeZone;

TEST_F(SyscfgAbsTimeUtc, EpochIsNineteenSeventy)
{
    use("UTC0");
    struct tm out;
    // Written as a literal so that the offset is checked independently of kUnixEpochSeconds, on
    // which fromUnix relies.
    const vlt::AbsTime epoch = {0, 2082844800};
    ASSERT_EQ(vlt::AbsTimeToString(&out, &epoch, false), &out);
    EXPECT_EQ(out.tm_year, 70);
    EXPECT_EQ(out.tm_mon, 0);
    EXPECT_EQ(out.tm_mday, 1);
    EXPECT_EQ(out.tm_hour, 0);
    EXPECT_EQ(out.tm_min, 0);
    EXPECT_EQ(out.tm_sec, 0);
}

TEST_F(SyscfgAbsTimeUtc, WholeSecondChoice)
{
    use("UTC0");
    struct Case {
        const char* name;
        vlt::AbsTime time;
        // True rounds to the nearest second with ties to even; false drops the fraction toward
        // zero. So -2.7, held as -3 plus 0.3, gives -3 when nearest and -2 when truncated.
        bool nearest;
        time_t expected;
    };
    // Negative times are held as the second below plus a positive fraction:
    // -2.5 s is seconds -3, fraction one half.
    const Case cases[] = {
        {"2.5 nearest, tie to even", fromUnix(2, kHalf), true, 2},
        {"3.5 nearest, tie to even", fromUnix(3, kHalf), true, 4},
        {"-2.5 nearest, tie to even", fromUnix(-3, kHalf), true, -2},
        {"-3.5 nearest, tie to even", fromUnix(-4, kHalf), true, -4},
        {"2.7 truncated", fromUnix(2, 0xB333333333333333ull), false, 2},
        {"-2.7 truncated toward zero", fromUnix(-3, 0x4CCCCCCCCCCCCCCDull), false, -2},
        {"2.7 nearest", fromUnix(2, 0xB333333333333333ull), true, 3},
        {"-2.7 nearest", fromUnix(-3, 0x4CCCCCCCCCCCCCCDull), true, -3},
        {"2.2 nearest", fromUnix(2, 0x3333333333333333ull), true, 2},
        {"just above half at an even second", fromUnix(2, kHalf + 1), true, 3},
        {"just below half at an odd second", fromUnix(3, kHalf - 1), true, 3},
        {"-3 exact", fromUnix(-3), true, -3},
        {"0.5 nearest", fromUnix(0, kHalf), true, 0},
        {"-0.5 nearest", fromUnix(-1, kHalf), true, 0},
        {"-1.5 nearest", fromUnix(-2, kHalf), true, -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chosenSecond(c.time, c.nearest), c.expected) << c.name;
}

TEST_F(SyscfgAbsTimeUtc, UnrepresentableSecondIsOutOfRange)
{
    use("UTC0");
    struct tm out;
    // Both ends of the range give years far beyond what tm_year can hold. The last value also has
    // a fraction that rounds up, which would carry the seconds past the int64_t maximum.
    for (const vlt::AbsTime& t : {vlt::AbsTime{0, std::numeric_limits<int64_t>::max()}, vlt::kAbsTimeMinimum,
                                  vlt::AbsTime{~uint64_t(0), std::numeric_limits<int64_t>::max()}}) {
        try {
            vlt::AbsTimeToString(&out, &t, true);
            // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on to the
            // remaining values.
            ADD_FAILURE() << t.seconds;
        } catch (const vlt::exception::OutOfRange& e) {
            // The exception's line and file are compared with fixed values, and file carries the
            // function's name.
            EXPECT_EQ(e.line, 104);
            EXPECT_STREQ(e.file, "AbsTimeToString");
        }
    }
}

TEST_F(SyscfgAbsTimeUtc, LocalDateTimeAtOrBeforeEpochIsRejected)
{
    use("UTC0");
    struct tm local = {};
    local.tm_year = 70;
    local.tm_mday = 1;
    // Starts non-zero, so the zero fraction expected at the end must have been written by the
    // successful call.
    vlt::AbsTime out = {7, 7};
    try {
        vlt::LocalDateTimeToAbsTime(&out, &local);
        FAIL();
    } catch (const vlt::exception::OutOfRange& e) {
        EXPECT_EQ(e.line, 44);
        EXPECT_STREQ(e.file, "LocalDateTimeToAbsTime");
    }
    // One second past the epoch is the first time accepted.
    local.tm_sec = 1;
    ASSERT_EQ(vlt::LocalDateTimeToAbsTime(&out, &local), &out);
    EXPECT_EQ(out.seconds, 2082844801);
    EXPECT_EQ(out.fraction, 0u);
}

TEST_F(SyscfgAbsTimeUtc, CallersRecordIsNotNormalised)
{
    use("UTC0");
    struct tm local = {};
    // tm_mon counts from 0, so 12 is one past December and carries into January of the next year.
    local.tm_year = 123; // 2023, month 13 -> 2024-01
    local.tm_mon = 12;
    local.tm_mday = 15;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    vlt::AbsTime out;
    vlt::LocalDateTimeToAbsTime(&out, &local);
    EXPECT_EQ(out.seconds, 1705320000 + vlt::kUnixEpochSeconds);
    // mktime would rewrite its argument to month 0 of year 124, so these checks hold only if the
    // conversion leaves the caller's record alone.
    EXPECT_EQ(local.tm_mon, 12);
    EXPECT_EQ(local.tm_year, 123);
}

struct ZoneCase {
    const char* zone;
    int64_t unix;
    int hour; // local hour of that UTC instant (all at minute 0 of the same day)
    int isdst;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter in place of
// a dump of its bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.zone << " @" << c.unix; }

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class SyscfgAbsTimeZones : public SyscfgTimeZone, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(SyscfgAbsTimeZones, BothDirections)
{
    const ZoneCase& c = GetParam();
    use(c.zone);
    struct tm out;
    const vlt::AbsTime t = fromUnix(c.unix);
    vlt::AbsTimeToString(&out, &t, true);
    EXPECT_EQ(out.tm_hour, c.hour);
    EXPECT_EQ(out.tm_min, 0);
    EXPECT_EQ(out.tm_isdst, c.isdst);

    // The trip back starts from the fields just produced, with only the daylight flag withdrawn,
    // so the zone rules alone must recover the original second.
    struct tm local = out;
    local.tm_isdst = -1; // as the property bag passes it
    vlt::AbsTime back;
    vlt::LocalDateTimeToAbsTime(&back, &local);
    EXPECT_EQ(back.seconds, t.seconds);
    EXPECT_EQ(back.fraction, 0u);
}

// A new row needs a local time that occurs once: in the repeated autumn hour, a tm_isdst of -1
// cannot tell the two instants apart. In the spring row, 01:00Z would be 02:00 standard time,
// which the change turns into 03:00.
INSTANTIATE_TEST_SUITE_P(
    SyscfgTable, SyscfgAbsTimeZones,
    ::testing::Values(ZoneCase{kCentralEurope, 1719835200, 14, 1}, // 2024-07-01 12:00Z
                      ZoneCase{kCentralEurope, 1705320000, 13, 0}, // 2024-01-15 12:00Z
                      ZoneCase{kCentralEurope, 1711846800, 3, 1},  // just after the spring change
                      ZoneCase{kUsEastern, 1719835200, 8, 1}, ZoneCase{kUsEastern, 1705320000, 7, 0}));

// The same local fields are rejected in one zone and accepted in the other, so the limit applies
// to the UTC instant, not to the local date.
TEST_F(SyscfgTimeZone, EpochBoundaryFollowsTheZone)
{
    struct tm local = {};
    local.tm_year = 70;
    local.tm_mday = 1;
    local.tm_isdst = -1;
    vlt::AbsTime out;
    use(kCentralEurope); // local midnight is 1969-12-31 23:00Z
    EXPECT_THROW(vlt::LocalDateTimeToAbsTime(&out, &local), vlt::exception::OutOfRange);
    use(kUsEastern); // local midnight is 05:00Z
    vlt::LocalDateTimeToAbsTime(&out, &local);
    EXPECT_EQ(out.seconds, 5 * 3600 + vlt::kUnixEpochSeconds);
}

TEST(SyscfgShiftInt128, Table)
{
    struct Case {
        vlt::Int128 value;
        // Positive counts shift right and negative ones left; at 128 or more in either direction
        // no original bit remains.
        int32_t n;
        // Fills a right shift with copies of the sign bit, bit 127. A left shift brings in zeros
        // either way, as the -300 row shows.
        bool arithmetic;
        vlt::Int128 expected;
    };
    const uint64_t ones = ~uint64_t(0);
    // As the high half this sets only bit 127. Shifted right by 100 without sign fill, that bit
    // lands at 27 in the low half.
    const uint64_t top = uint64_t(1) << 63;
    const Case cases[] = {
        {{1, 0}, -64, false, {0, 1}},
        {{0, top}, 200, true, {ones, ones}},
        {{0, top}, 200, false, {0, 0}},
        {{0, top}, 128, true, {ones, ones}},
        {{5, 6}, 0, true, {5, 6}},
        {{5, 6}, -128, false, {0, 0}},
        {{5, 6}, -300, true, {0, 0}},
        {{0, 1}, 64, false, {1, 0}},
        {{0, top}, 64, true, {top, ones}},
        {{0, top}, 127, true, {ones, ones}},
        {{0, top}, 127, false, {1, 0}},
        {{0, top}, 100, false, {uint64_t(1) << 27, 0}},
        {{0x10, 0x1}, 4, false, {0x1000000000000001ull, 0}},
        {{0x1000000000000001ull, 0}, -4, false, {0x10, 0x1}},
        {{0, top}, 1, true, {0, top | (top >> 1)}},
        {{1, 0}, -127, false, {0, top}},
    };
    for (const Case& c : cases) {
        // shiftInt128 works in place, so the row's value is copied first.
        vlt::Int128 v = c.value;
        vlt::shiftInt128(v, c.n, c.arithmetic);
        EXPECT_EQ(v.low, c.expected.low) << "n=" << c.n;
        EXPECT_EQ(v.high, c.expected.high) << "n=" << c.n;
    }
}

} // namespace
