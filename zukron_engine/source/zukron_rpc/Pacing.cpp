#include "Pacing.h"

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

Pacing::Clock::time_point Pacing::reserve(uid_t uid, Clock::time_point now)
{
    TokenBucket& user = users_.try_emplace(uid, kUserRequestsPerSecond, kUserRequestBurst).first->second;
    const Clock::time_point at = std::max(user.nextToken(now), all_.nextToken(now));
    user.take(at);
    all_.take(at);
    return at;
}

} // namespace zukronrpc
