// The preload that makes new threads run first, on the probe: without it the
// creator usually goes on first; with it, never, and a thread that waits for
// its creator still lets it go on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs the probe's thread-order mode with the environment prefix; its output.
std::string threadOrder(const std::string& environment)
{
    const std::string command = environment + " " + ZUTEST_PROBE_PATH + " thread-order";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return "cannot run " + command;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out))
        text += buffer;
    const int status = ::pclose(out);
    return status == 0 ? text : text + "(exit status " + std::to_string(status) + ")";
}

TEST(ThreadsFirst, EveryNewThreadRunsUntilItWaitsOrEndsBeforeItsCreatorGoesOn)
{
    // A sanitizer runtime accepts not being the first library when told.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    const std::string preload =
        "LD_PRELOAD='" + std::string(ZUTEST_THREADS_FIRST) + "' ASAN_OPTIONS='" + asan + "'";
    for (int run = 0; run < 20; ++run)
        EXPECT_EQ(threadOrder(preload), "new thread first\n") << run;
}

} // namespace
