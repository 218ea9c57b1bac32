// Scratch folders of tests (zutest/scratch.h) seen from outside: the probe
// program's cases make folders and pass, fail or are skipped, and what is left
// of their folders afterwards is compared with what a failure keeps.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zutest/scratch.h"

namespace {

namespace fs = std::filesystem;

// Everything under dir, relative, with each ".<pid>" written ".N", sorted.
std::vector<std::string> leftUnder(const std::string& dir)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        left.push_back(
            std::regex_replace(fs::relative(entry.path(), dir).string(), std::regex("\\.[0-9]+"), ".N"));
    std::sort(left.begin(), left.end());
    return left;
}

TEST(ScratchFolders, AreRemovedWhenTheTestPassesAndKeptWhenItFails)
{
    struct Case {
        const char* filter;
        bool failDeathTests;
        int exitCode;
        std::vector<std::string> left;
    };
    const std::string threadsafe = "Styles_ScratchDeath.ChildFolders_1.N";
    const Case cases[] = {
        {"Scratch.Passes", false, 0, {}},
        {"Scratch.IsSkipped", false, 0, {}},
        {"Scratch.LaterCallsOfATestGiveItsFolderAsItIs", false, 0, {}},
        {"Scratch.Fails", false, 1, {"Scratch.Fails.N", "Scratch.Fails.N/file"}},
        {"Styles/ScratchDeath.*", false, 0, {}},
        // A forked child shares the test's folder; a child that runs the
        // test's body again makes one of its own inside it.
        {"Styles/ScratchDeath.ChildFolders/0",
         true,
         1,
         {"Styles_ScratchDeath.ChildFolders_0.N", "Styles_ScratchDeath.ChildFolders_0.N/file"}},
        {"Styles/ScratchDeath.ChildFolders/1",
         true,
         1,
         {threadsafe, threadsafe + "/death-test.N", threadsafe + "/death-test.N/file", threadsafe + "/file"}},
    };
    const std::string dir = zutest::scratchDir(ZUTEST_SCRATCH);
    int run = 0;
    for (const Case& c : cases) {
        const std::string base = dir + "/run" + std::to_string(++run);
        const std::string log = base + ".log";
        fs::create_directories(base);
        const std::string command =
            "ZUTEST_SCRATCH_BASE='" + base + "' " + (c.failDeathTests ? "ZUTEST_SCRATCH_FAIL=1 " : "") + "'" +
            ZUTEST_SCRATCH_PROBE + "' --gtest_filter='" + c.filter + "' > '" + log + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.filter;
        // The probe's output names its skipped case, which would have CTest
        // take this test as skipped: it stays in the log, kept on failure.
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.filter << ", output in " << log;
        EXPECT_EQ(leftUnder(base), c.left) << c.filter << ", output in " << log;
    }
}

} // namespace
