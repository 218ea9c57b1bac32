/*
 * Converts between AbsTime, a fixed-point time with whole seconds in the high 64 bits and a binary
 * fraction in the low 64, and the C library's broken-down local time. Both directions cross over
 * by kUnixEpochSeconds and use the process's time zone. AbsTimeToString fills a struct tm rather
 * than a text and can round to the nearest second, while LocalDateTimeToAbsTime gives whole
 * seconds.
 */
#include "zu/vlt/abstime.h"

#include <limits>

#include "zu/vlt/exception.h"

namespace zu {
namespace vlt {

const AbsTime kAbsTimeMinimum = {0, std::numeric_limits<int64_t>::min()};

// Positive n shifts right, negative n shifts left; arithmetic matters only to the right, where it
// fills with the sign bit. The early returns keep every later shift count within 0 to 63, since
// shifting a 64-bit value by 64 is undefined.
void shiftInt128(Int128& value, int32_t n, bool arithmetic)
{
    const uint64_t fill = (arithmetic && (value.high >> 63) != 0) ? ~uint64_t(0) : 0;
    if (n == 0)
        return;
    if (n >= 128) {
        value.low = value.high = fill;
        return;
    }
    // Taking this range out first also keeps -n below from overflowing for the lowest int32_t.
    if (n <= -128) {
        value.low = value.high = 0;
        return;
    }
    if (n > 0) {
        if (n >= 64) {
            // At n == 64 the fill would be shifted by 64, hence the separate case. For n = 68 the
            // low half is high >> 4 with fill << 60 above it.
            value.low = n == 64 ? value.high : (value.high >> (n - 64)) | (fill << (128 - n));
            value.high = fill;
            return;
        }
        value.low = (value.low >> n) | (value.high << (64 - n));
        value.high = (value.high >> n) | (fill << (64 - n));
        return;
    }
    const int32_t m = -n;
    if (m >= 64) {
        value.high = value.low << (m - 64);
        value.low = 0;
        return;
    }
    value.high = (value.high << m) | (value.low >> (64 - m));
    value.low <<= m;
}

namespace {

using u128 = unsigned __int128;

u128 toU128(const AbsTime& t) { return (u128(uint64_t(t.seconds)) << 64) | t.fraction; }

u128 oneSecond()
{
    Int128 one = {1, 0};
    shiftInt128(one, -64, false);
    return (u128(one.high) << 64) | one.low;
}

} // namespace

struct tm* AbsTimeToString(struct tm* out, const AbsTime* time, bool nearest)
{
    // Modular 128-bit arithmetic, as the fixed-point form defines it.
    const u128 u = toU128(*time) - u128(uint64_t(kUnixEpochSeconds)) * oneSecond();
    const auto seconds = int64_t(uint64_t(u >> 64));
    const auto fraction = uint64_t(u);
    const uint64_t half = uint64_t(1) << 63;
    const bool negative = seconds < 0;

    int64_t w = seconds;
    uint64_t r = fraction;
    // The split above rounds down; this turns it into rounding toward zero. For -1.25 s, seconds
    // is -2 and the fraction 0.75, which become w = -1 and r = 0.25.
    if (negative && fraction != 0) {
        w = seconds + 1;
        r = uint64_t(0) - fraction; // one second minus the fraction
    }
    // Halves go to the even second: 2.5 stays 2, 3.5 becomes 4, -1.5 becomes -2.
    if (nearest && (r > half || (r == half && (w & 1) != 0))) {
        // The direction comes from the original sign because w may be 0 by now: -0.75 has w = 0
        // and must step to -1. Stepping down cannot overflow, as w was raised by one before.
        const int64_t step = negative ? -1 : 1;
        if (!negative && w == std::numeric_limits<int64_t>::max())
            throw exception::OutOfRange(104, "AbsTimeToString");
        w += step;
    }
    const time_t t = w;
    if (localtime_r(&t, out) == nullptr)
        throw exception::OutOfRange(104, "AbsTimeToString");
    return out;
}

AbsTime* LocalDateTimeToAbsTime(AbsTime* out, const struct tm* local)
{
    // mktime normalises the fields it is given, so it works on a copy and the caller's record
    // stays as it was.
    struct tm copy = *local;
    const time_t t = mktime(&copy);
    // This refuses mktime's -1 for failure together with the Unix epoch itself and all earlier
    // times; out is untouched then.
    if (t <= 0)
        throw exception::OutOfRange(44, "LocalDateTimeToAbsTime");
    out->fraction = 0;
    out->seconds = int64_t(t) + kUnixEpochSeconds;
    return out;
}

} // namespace vlt
} // namespace zu
