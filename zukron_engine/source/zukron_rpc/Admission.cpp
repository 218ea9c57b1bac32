/*
 * Counts a connection per user and in total once it has passed the bounds, until release undoes
 * both.
 */
#include "Admission.h"

namespace zukronrpc {

Admission::Verdict Admission::admit(uid_t uid, Clock::time_point now)
{
    if (open_ >= kUnprivilegedConnectionLimit) {
        return Verdict::allPlacesTaken;
    }
    User& user = users_.get(uid, [now](const User& u) { return u.open == 0 && u.newConnections.full(now); });
    if (user.open >= kPerUserConnectionLimit) {
        return Verdict::userPlacesTaken;
    }
    if (user.newConnections.nextToken(now) > now) {
        return Verdict::tooFast;
    }
    // Last, because success spends a shared token: a user refused above must not use up the
    // others' rate.
    if (!allNewConnections_.tryTake(now)) {
        return Verdict::othersTooFast;
    }
    user.newConnections.take(now);
    ++user.open;
    ++open_;
    return Verdict::admitted;
}

void Admission::release(uid_t uid)
{
    User* user = users_.find(uid);
    // An unmatched release must not wrap the counts below zero.
    if (user == nullptr || user->open == 0) {
        return;
    }
    --user->open;
    --open_;
}

} // namespace zukronrpc
