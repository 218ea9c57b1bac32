// The program that scratch_test.cpp runs: each case makes scratch folders
// (zutest/scratch.h) under $ZUTEST_SCRATCH_BASE, puts a file in each, and
// passes, fails or is skipped as its name says; the death-test cases also
// fail when $ZUTEST_SCRATCH_FAIL is set. It is no test itself.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zutest/scratch.h"

namespace {

std::string base()
{
    const char* value = std::getenv("ZUTEST_SCRATCH_BASE");
    return value ? value : "/nonexistent";
}

std::string made(const std::string& suffix = "")
{
    const std::string dir = zutest::scratchDir(base(), suffix);
    std::ofstream(dir + "/file") << "x";
    return dir;
}

TEST(Scratch, Passes)
{
    made();
    made(".second");
}

TEST(Scratch, Fails)
{
    made();
    ADD_FAILURE() << "failing as asked";
}

TEST(Scratch, IsSkipped)
{
    made();
    GTEST_SKIP() << "skipped as asked";
}

TEST(Scratch, LaterCallsOfATestGiveItsFolderAsItIs)
{
    const std::string dir = made();
    EXPECT_EQ(zutest::scratchDir(base()), dir);
    EXPECT_TRUE(std::ifstream(dir + "/file").good()) << "the folder was made again";
}

class ScratchDeath : public ::testing::TestWithParam<const char*> {};

TEST_P(ScratchDeath, ChildFolders)
{
    GTEST_FLAG_SET(death_test_style, GetParam());
    made();
    EXPECT_EXIT(
        {
            made();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::getenv("ZUTEST_SCRATCH_FAIL"), nullptr) << "failing as asked";
}

INSTANTIATE_TEST_SUITE_P(Styles, ScratchDeath, ::testing::Values("fast", "threadsafe"));

} // namespace
