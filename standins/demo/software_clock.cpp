#include "software_clock.h"

namespace zudemo {

SoftwareClock::SoftwareClock(uint64_t startValue, uint64_t startMono, int64_t driftPpb)
    : anchorValue_(startValue), anchorMono_(startMono), drift_(driftPpb)
{}

uint64_t SoftwareClock::now(uint64_t mono) const
{
    // A monotonic time before the anchor (a caller's stale reading) counts as
    // the anchor itself, so the clock never runs backwards on its own.
    const __int128 elapsed = mono > anchorMono_ ? static_cast<__int128>(mono - anchorMono_) : 0;
    const __int128 rate = static_cast<__int128>(1000000000) + drift_ + correction_;
    const __int128 advanced = elapsed * rate / 1000000000;
    return anchorValue_ + static_cast<uint64_t>(advanced);
}

void SoftwareClock::reanchor(uint64_t mono)
{
    anchorValue_ = now(mono);
    if (mono > anchorMono_)
        anchorMono_ = mono;
}

void SoftwareClock::step(int64_t delta, uint64_t mono)
{
    reanchor(mono);
    anchorValue_ += static_cast<uint64_t>(delta);
}

void SoftwareClock::setCorrection(int64_t nanosPerSecond, uint64_t mono)
{
    reanchor(mono);
    correction_ = nanosPerSecond;
}

} // namespace zudemo
