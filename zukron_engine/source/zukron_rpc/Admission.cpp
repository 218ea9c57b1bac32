/*
 * Counts open connections per uid and in total, and takes a token from the uid's bucket for each
 * admission; release() returns the place, not the token.
 */
#include "Admission.h"

#include <algorithm>

namespace zukronrpc {

Admission::Verdict Admission::admit(uid_t uid, Clock::time_point now)
{
    if (open_ >= kUnprivilegedConnectionLimit) {
        return Verdict::allPlacesTaken;
    }
    User& user = users_[uid];
    if (user.open >= kPerUserConnectionLimit) {
        return Verdict::userPlacesTaken;
    }
    if (user.seen) {
        const double elapsed = std::chrono::duration<double>(now - user.refilled).count();
        // With 0.5 tokens left, 10 ms later there are 0.5 + 0.64 = 1.14.
        user.tokens = std::min<double>(kNewConnectionBurst,
                                       user.tokens + std::max(0.0, elapsed) * kNewConnectionsPerSecond);
    }
    user.seen = true;
    // Stamped even when the verdict is tooFast, or the same elapsed time would be credited twice.
    user.refilled = now;
    if (user.tokens < 1) {
        return Verdict::tooFast;
    }
    user.tokens -= 1;
    ++user.open;
    ++open_;
    return Verdict::admitted;
}

void Admission::release(uid_t uid)
{
    // An unmatched release changes nothing; the unsigned counts would otherwise wrap below zero.
    auto user = users_.find(uid);
    if (user == users_.end() || user->second.open == 0) {
        return;
    }
    --user->second.open;
    --open_;
}

} // namespace zukronrpc
