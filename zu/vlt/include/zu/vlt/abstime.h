// Absolute time of the system-configuration library: a signed 128-bit fixed
// point number of seconds since 1904-01-01 00:00:00 UTC, `seconds` * 2^64 +
// `fraction`. Conversions go through the C library's local time, so they
// follow the process's time zone (TZ).
#pragma once

#include <cstdint>
#include <ctime>

namespace zu {
namespace vlt {

struct AbsTime {
    uint64_t fraction; // units of 2^-64 s
    int64_t seconds;   // whole seconds since 1904
};
static_assert(sizeof(AbsTime) == 16, "AbsTime crosses the library boundary");

// Seconds between 1904-01-01 and the Unix epoch.
constexpr int64_t kUnixEpochSeconds = 2082844800;

extern const AbsTime kAbsTimeMinimum; // {0, INT64_MIN}

struct Int128 {
    uint64_t low;
    uint64_t high;
};

// n > 0 shifts right (filling with the sign when arithmetic), n < 0 shifts left.
void shiftInt128(Int128& value, int32_t n, bool arithmetic);

// Local broken-down time of the time's whole second: truncated toward zero, or
// with nearest the nearest second, ties to the even one. OutOfRange when the C
// library cannot represent that second.
struct tm* AbsTimeToString(struct tm* out, const AbsTime* time, bool nearest);
// mktime of a copy of *local (the caller's record is not normalised). Times at
// or before the Unix epoch are rejected with OutOfRange, as mktime's failure
// value cannot be told from a real answer there.
AbsTime* LocalDateTimeToAbsTime(AbsTime* out, const struct tm* local);

} // namespace vlt
} // namespace zu
