// A token bucket in its virtual scheduling form: the time at which it would
// be full again if nothing more were taken. Tokens come at perSecond, at most
// burst of them wait. The server paces other users' requests (Pacing.h), their
// new connections (Admission.h) and its refusals at accept with it. Not
// thread-safe: each user holds its buckets under its own lock.
#pragma once

#include <chrono>

namespace zukronrpc {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(unsigned perSecond, unsigned burst);
    // The earliest time at or after now at which a token is there.
    Clock::time_point nextToken(Clock::time_point now) const;
    // Takes the token of what is done at the time given.
    void take(Clock::time_point at);
    // Takes a token when one is there at now; false, taking none, otherwise.
    bool tryTake(Clock::time_point now);
    // Every token is back at now: the bucket is as a new one.
    bool full(Clock::time_point now) const { return full_ <= now; }

private:
    Clock::duration interval_;
    Clock::duration burst_;
    Clock::time_point full_{};
};

} // namespace zukronrpc
