// The saturating arithmetic of a measurement: the correction of an instance
// applied to its reference time, and the offset of the time keeper from it.
// Pure functions, inline here so that the engine's tests reach them without
// an export. Times are unsigned nanoseconds; no value may wrap round, so a
// result beyond the range of its type is held at the end of that range.
#pragma once

#include <cstdint>

namespace kron {

// time + correction, held within 0 .. UINT64_MAX.
inline uint64_t applyCorrection(uint64_t time, int64_t correction)
{
    if (correction < 0) {
        // Unsigned negation: -2^63 has the magnitude 2^63.
        const uint64_t magnitude = 0 - static_cast<uint64_t>(correction);
        return time < magnitude ? 0 : time - magnitude;
    }
    const uint64_t sum = time + static_cast<uint64_t>(correction);
    return sum < time ? UINT64_MAX : sum;
}

// tkTime - trTime into *out, held within INT64_MIN .. INT64_MAX; false when
// it was held there (the difference does not fit).
inline bool computeOffset(uint64_t tkTime, uint64_t trTime, int64_t* out)
{
    const uint64_t d = tkTime - trTime;
    if (tkTime > trTime && d >= (uint64_t(1) << 63)) {
        *out = INT64_MAX;
        return false;
    }
    if (tkTime<trTime&& static_cast<int64_t>(d)> 0) {
        *out = INT64_MIN;
        return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
}

} // namespace kron
