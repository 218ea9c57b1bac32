// How fast the requests of users other than root and the service's own are
// served. Admission.h bounds their connections; an admitted connection could
// still send one request after another as fast as it is answered, and a few
// users doing that keep several cores busy and the engine's locks taken, so
// root's calls wait behind theirs. So each of their requests takes a token
// from two buckets first: its user's and the one all such users share. A
// request that finds none waits until its turn (its connection is not
// closed, and the wait does not count against its deadline); the tokens are
// taken ahead, so waiting requests are served in the order they came, and as
// each connection waits for one request at a time, no wait is longer than
// the time the bounded number of connections takes to be served in turn.
// Root's requests and the service user's are never paced. The users are
// counted by uid, each on his own (UserTable.h). Not thread-safe: the server
// calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "TokenBucket.h"
#include "UserTable.h"

namespace zukronrpc {

constexpr unsigned kUserRequestsPerSecond = 200;
constexpr unsigned kUserRequestBurst = 20;
constexpr unsigned kOtherUsersRequestsPerSecond = 500;
constexpr unsigned kOtherUsersRequestBurst = 50;

class Pacing {
public:
    using Clock = std::chrono::steady_clock;

    // The time at which a request of uid that is there at now is served: now,
    // or later when a bucket is empty. Its tokens are taken.
    Clock::time_point reserve(uid_t uid, Clock::time_point now);
    // The users it holds a bucket of (UserTable.h).
    size_t knownUsers() const { return users_.size(); }

private:
    TokenBucket all_{kOtherUsersRequestsPerSecond, kOtherUsersRequestBurst};
    // A bucket per uid seen lately; full ones go once there are many.
    UserTable<TokenBucket> users_;
};

} // namespace zukronrpc
