// Which connections of users other than root and the service's own the
// server takes. Every local user may connect, so three bounds hold:
// - kUnprivilegedConnectionLimit open connections of all such users together
//   (each has a thread and buffers);
// - kPerUserConnectionLimit open connections of any one of them, so that one
//   user cannot take every place and lock every other user out;
// - new connections of one user at no more than kNewConnectionsPerSecond on
//   average, after a burst of kNewConnectionBurst (a token bucket per uid),
//   so that a user who connects and closes again as fast as he can does not
//   make the server start a thread for each one: beyond the rate a connection
//   is closed at accept, which costs the serving thread an accept and a close,
//   and root's connection waiting in the same backlog is taken soon; and of
//   all such users together at no more than kOtherUsersNewConnectionsPerSecond
//   (after kOtherUsersNewConnectionBurst), since one person with a
//   subordinate uid range has a rate for each of his uids.
// A refused connection takes no token. The users are counted by uid, each
// on his own (UserTable.h), also the uids of one person's subordinate range.
// Not thread-safe: the server calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "TokenBucket.h"
#include "UserTable.h"

namespace zukronrpc {

constexpr size_t kUnprivilegedConnectionLimit = 32;
constexpr size_t kPerUserConnectionLimit = 8;
constexpr unsigned kNewConnectionsPerSecond = 64;
constexpr unsigned kNewConnectionBurst = 128;
constexpr unsigned kOtherUsersNewConnectionsPerSecond = 500;
constexpr unsigned kOtherUsersNewConnectionBurst = 2 * kNewConnectionBurst;

class Admission {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        admitted,
        allPlacesTaken,  // kUnprivilegedConnectionLimit
        userPlacesTaken, // kPerUserConnectionLimit
        tooFast,         // the user's rate of new connections
        othersTooFast,   // the rate of new connections of all such users
    };

    // A new connection of uid (not a privileged one) at now; admitted ones
    // count until release().
    Verdict admit(uid_t uid, Clock::time_point now);
    // An admitted connection of uid has ended.
    void release(uid_t uid);

    size_t open() const { return open_; }
    // The users it holds a state of (UserTable.h).
    size_t knownUsers() const { return users_.size(); }

private:
    struct User {
        size_t open = 0;
        TokenBucket newConnections{kNewConnectionsPerSecond, kNewConnectionBurst};
    };

    // An entry per uid seen lately; idle ones (no open connection, the rate's
    // bucket full again) go once there are many.
    UserTable<User> users_;
    TokenBucket allNewConnections_{kOtherUsersNewConnectionsPerSecond, kOtherUsersNewConnectionBurst};
    size_t open_ = 0;
};

} // namespace zukronrpc
