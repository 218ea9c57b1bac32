// The demo time keeper's clock, free of any real clock so tests can drive it
// with synthetic times: a value that advances with a monotonic base at its own
// rate (an oscillator error in ppb) plus the correction the servo applies.
#pragma once

#include <cstdint>

namespace zudemo {

class SoftwareClock {
public:
    // The clock reads startValue at monotonic time startMono.
    SoftwareClock(uint64_t startValue, uint64_t startMono, int64_t driftPpb);

    uint64_t now(uint64_t mono) const;
    // Moves the clock by delta (negative: back), from this monotonic time on.
    void step(int64_t delta, uint64_t mono);
    // The correction in ns per second (ppb) from this monotonic time on; the
    // clock stays continuous across the change.
    void setCorrection(int64_t nanosPerSecond, uint64_t mono);
    int64_t correction() const { return correction_; }
    int64_t drift() const { return drift_; }

private:
    void reanchor(uint64_t mono);

    uint64_t anchorValue_;
    uint64_t anchorMono_;
    int64_t drift_;
    int64_t correction_ = 0;
};

} // namespace zudemo
