#include "TokenBucket.h"

#include <algorithm>

namespace zukronrpc {

TokenBucket::TokenBucket(unsigned perSecond, unsigned burst)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / perSecond),
      burst_(interval_ * burst)
{}

TokenBucket::Clock::time_point TokenBucket::nextToken(Clock::time_point now) const
{
    // Full at full_: there is room for a token once fewer than burst are taken.
    return std::max(now, full_ - burst_ + interval_);
}

void TokenBucket::take(Clock::time_point at) { full_ = std::max(full_, at) + interval_; }

bool TokenBucket::tryTake(Clock::time_point now)
{
    if (nextToken(now) > now) {
        return false;
    }
    take(now);
    return true;
}

} // namespace zukronrpc
