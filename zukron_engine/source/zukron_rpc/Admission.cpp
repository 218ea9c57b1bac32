#include "Admission.h"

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
    if (!user.newConnections.tryTake(now)) {
        return Verdict::tooFast;
    }
    ++user.open;
    ++open_;
    return Verdict::admitted;
}

void Admission::release(uid_t uid)
{
    auto user = users_.find(uid);
    if (user == users_.end() || user->second.open == 0) {
        return;
    }
    --user->second.open;
    --open_;
}

} // namespace zukronrpc
