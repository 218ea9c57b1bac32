// Helpers for tests that run under the isolation launcher (zuisolate), i.e.
// tests declared ISOLATED with zukron_add_gtest.
//
// Inside the launcher a test owns /tmp, the abstract socket names, /dev/log
// and, through the relocation stand-in, every standard directory of the
// product (all under productRoot()). Outside it, such a test must not run.
// ISOLATED programs check that once for the whole program, before any test
// runs (an environment of isolation_guard), so their tests need no check of
// their own: the program ends, failing when the CI environment variable is
// set and skipping every test otherwise. ZUTEST_REQUIRE_ISOLATION() makes the
// same check for one test, failing or skipping it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zutest {

// True inside the isolation launcher.
bool isolated();

// True when the CI environment variable is set (to anything but "" or "0"):
// missing isolation is then a failure, never a skip.
bool inCi();

// Why the test is not isolated, for the failure or skip message.
std::string isolationMessage();

// The per-test root under which the product's standard directories lie
// ("/tmp/zuroot" inside the launcher); empty when not isolated.
std::string productRoot();

// Reads what reached /dev/log inside the launcher: one raw syslog line per
// message ("<30>Dec 19 00:00:00 zukrond[12]: text"), in arrival order.
class SyslogSink {
public:
    // The sink file named by ZUISOLATE_SYSLOG.
    SyslogSink();
    explicit SyslogSink(std::string path);

    // Every complete line so far, without the markers of sync().
    std::vector<std::string> lines() const;

    // A barrier: sends a marker of its own to /dev/log and waits until the
    // marker is in the sink. The launcher reads one queue in order, so every
    // message that any process sent before the call (a process that has ended,
    // a request that has completed) is in the sink when this returns true.
    // Read the sink after an event with sync() first, never after a pause.
    // False only when the sink does not work (not isolated, or the time-out).
    bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // sync(), then lines(): every line that any process sent before the call.
    // A sink that does not pass the barrier fails the running test (the lines
    // read so far are still answered).
    std::vector<std::string> linesAfterSync() const;

    // Polls until some line contains `substring`; false when `timeout` passes
    // first. The time-out only bounds a wait for a message that never comes.
    bool waitFor(const std::string& substring,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace zutest

#define ZUTEST_REQUIRE_ISOLATION()                                                                           \
    do {                                                                                                     \
        if (!::zutest::isolated()) {                                                                         \
            if (::zutest::inCi()) {                                                                          \
                FAIL() << ::zutest::isolationMessage();                                                      \
            }                                                                                                \
            GTEST_SKIP() << ::zutest::isolationMessage();                                                    \
        }                                                                                                    \
    } while (0)

// A precondition that a test cannot run without (a second user, a privilege,
// a kernel feature): under CI its absence fails the test, elsewhere the test
// skips and says why. Never leave such a part out without a word.
#define ZUTEST_REQUIRE(condition, why)                                                                       \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            if (::zutest::inCi()) {                                                                          \
                FAIL() << "precondition missing: " << why;                                                   \
            }                                                                                                \
            GTEST_SKIP() << "precondition missing: " << why;                                                 \
        }                                                                                                    \
    } while (0)
