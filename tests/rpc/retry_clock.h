// The clock of the client's retry, for the tests of its budget: while a
// thread runs on a RetryClock, its monotonic clock starts at kStart and moves
// only by its sleeps, which are recorded and pass at once. A program linked
// with rpc_retry_clock has its own clock_gettime and nanosleep in front of the
// C library's for that; they pass everything else on.
#pragma once

#include <cstdint>
#include <vector>

namespace rpctest {

class RetryClock {
public:
    static constexpr int64_t kStart = 1000000000;
    // Runs the calling thread on this clock until the end of its scope.
    RetryClock();
    ~RetryClock();
    RetryClock(const RetryClock&) = delete;
    RetryClock& operator=(const RetryClock&) = delete;

    // What the thread's sleeps asked for, in nanoseconds.
    std::vector<int64_t> sleeps() const { return sleeps_; }
    // The calling thread's clock, or null.
    static RetryClock* current();
    int64_t now() const { return now_; }
    void sleep(int64_t nanos);

private:
    int64_t now_ = kStart;
    std::vector<int64_t> sleeps_;
};

} // namespace rpctest
