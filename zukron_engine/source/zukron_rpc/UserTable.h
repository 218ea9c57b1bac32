// The server's state of each user other than root and the service's own that
// it has seen (Admission.h, Pacing.h). The uids are the kernel's, but one
// person may own many: with a subordinate uid range (newuidmap) he connects
// as any of 65,536 uids, each a user of its own here. So the table is
// bounded: once it holds kUsersBeforeSweep entries, the next new entry
// first sweeps away every entry that is idle, one whose state is the
// same as a fresh entry's (no open connection, its buckets full again), so a
// uid that comes back finds what it would have found anyway. A sweep looks
// at every entry, and the next one comes only once the table has grown to
// twice what the sweep left (at least kUsersBeforeSweep), so its cost is
// spread over the entries made meanwhile. What is left is bounded by the
// users active within the time their buckets take to fill again.
// Not thread-safe: its owner holds it under its own lock.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace zukronrpc {

constexpr size_t kUsersBeforeSweep = 4096;

template <class State>
class UserTable {
public:
    // The state of uid, made from arguments when it has none; idle(state)
    // tells an entry that may be swept before a new one is made.
    template <class Idle, class... Arguments>
    State& get(uid_t uid, Idle idle, Arguments&&... arguments)
    {
        auto found = entries_.find(uid);
        if (found != entries_.end()) {
            return found->second;
        }
        if (entries_.size() >= sweepAt_) {
            for (auto entry = entries_.begin(); entry != entries_.end();) {
                entry = idle(entry->second) ? entries_.erase(entry) : std::next(entry);
            }
            sweepAt_ = std::max(kUsersBeforeSweep, 2 * entries_.size());
        }
        return entries_.try_emplace(uid, std::forward<Arguments>(arguments)...).first->second;
    }

    // The state of uid, null when it has none.
    State* find(uid_t uid)
    {
        auto found = entries_.find(uid);
        return found == entries_.end() ? nullptr : &found->second;
    }

    size_t size() const { return entries_.size(); }

private:
    std::unordered_map<uid_t, State> entries_;
    size_t sweepAt_ = kUsersBeforeSweep;
};

} // namespace zukronrpc
