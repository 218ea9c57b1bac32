// Linked into every ISOLATED test program: refuses to run its tests outside the
// isolation launcher, so none of them can reach the machine's real /tmp,
// sockets or product directories, even one that does not check for itself.
//
// It ends the program instead of using GoogleTest's own failure or skip: a
// failed or skipped global environment makes GoogleTest report every test as
// skipped (or as passed), which CTest would show as a skip even under CI.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "zutest/isolation.h"

namespace {

class IsolationGuard : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::zutest::isolated())
            return;
        const std::string why = ::zutest::isolationMessage();
        if (::zutest::inCi()) {
            std::fprintf(stderr, "FAILED (CI is set): %s\n", why.c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // The marker CTest's skip pattern for GoogleTest programs looks for.
        std::printf("[  SKIPPED ] every test of this program: %s\n", why.c_str());
        std::fflush(nullptr);
        std::_Exit(0);
    }
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new IsolationGuard);

} // namespace
