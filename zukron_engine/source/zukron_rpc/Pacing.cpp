/*
 * Books one token from each of two buckets for the same moment.
 */
#include "Pacing.h"

#include <algorithm>

namespace zukronrpc {

Pacing::Clock::time_point Pacing::reserve(uid_t uid, Clock::time_point now)
{
    TokenBucket& user = users_.get(
        uid, [now](const TokenBucket& bucket) { return bucket.full(now); }, kUserRequestsPerSecond,
        kUserRequestBurst);
    // The later one decides: 5 ms and 2 ms ahead give 5 ms.
    const Clock::time_point at = std::max(user.nextToken(now), all_.nextToken(now));
    user.take(at);
    all_.take(at);
    return at;
}

} // namespace zukronrpc
