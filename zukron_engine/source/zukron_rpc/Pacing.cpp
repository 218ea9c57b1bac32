#include "Pacing.h"

#include <algorithm>

namespace zukronrpc {

Pacing::Clock::time_point Pacing::reserve(uid_t uid, Clock::time_point now)
{
    TokenBucket& user = users_.try_emplace(uid, kUserRequestsPerSecond, kUserRequestBurst).first->second;
    const Clock::time_point at = std::max(user.nextToken(now), all_.nextToken(now));
    user.take(at);
    all_.take(at);
    return at;
}

} // namespace zukronrpc
