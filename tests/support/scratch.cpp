#include "zutest/scratch.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace zutest {

namespace {

// The folders made so far, by the test that runs or outside any test, keyed
// by base and suffix.
struct Folders {
    std::mutex lock;
    pid_t testProcess = 0; // the process that started the running test
    std::map<std::string, std::string> ofTest;
    std::map<std::string, std::string> ofProgram;
};

Folders& folders()
{
    static Folders all;
    return all;
}

void finish(const std::map<std::string, std::string>& made, bool passed)
{
    for (const auto& entry : made) {
        const std::string& dir = entry.second;
        if (!passed) {
            std::printf("scratch folder kept: %s\n", dir.c_str());
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (error)
            std::printf("scratch folder %s not removed: %s\n", dir.c_str(), error.message().c_str());
    }
    std::fflush(stdout);
}

class Remover : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> hold(folders().lock);
        folders().testProcess = ::getpid();
        folders().ofTest.clear();
    }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        std::map<std::string, std::string> made;
        {
            std::lock_guard<std::mutex> hold(folders().lock);
            made.swap(folders().ofTest);
            folders().testProcess = 0;
        }
        finish(made, !info.result()->Failed());
    }

    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        std::map<std::string, std::string> made;
        {
            std::lock_guard<std::mutex> hold(folders().lock);
            made.swap(folders().ofProgram);
        }
        finish(made, unit.Passed());
    }
};

// Linked in with scratchDir, so every program that makes scratch folders has
// its remover from the start.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Remover);
    return true;
}();

std::string testName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return "outside-tests";
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

// A death test's child: a fork of the test's process (the fast style), or a
// new process started with the flag naming the death test (the threadsafe
// style), which runs the test's body again. Either way its parent is the
// test's process, and it never reaches the end of the test.
bool inDeathTestChild(pid_t testProcess)
{
    return (testProcess != 0 && testProcess != ::getpid()) ||
           !GTEST_FLAG_GET(internal_run_death_test).empty();
}

} // namespace

std::string scratchDir(const std::string& base, const std::string& suffix)
{
    (void)registered;
    Folders& all = folders();
    std::lock_guard<std::mutex> hold(all.lock);
    const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
    std::map<std::string, std::string>& made = inTest ? all.ofTest : all.ofProgram;
    const std::string key = base + '\0' + suffix;
    const auto known = made.find(key);
    if (known != made.end())
        return known->second;

    const std::string name = testName() + suffix;
    std::string dir = base + "/" + name + "." + std::to_string(::getpid());
    if (inTest && inDeathTestChild(all.testProcess))
        dir = base + "/" + name + "." + std::to_string(::getppid()) + "/death-test." +
              std::to_string(::getpid());
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
    if (error)
        ADD_FAILURE() << "cannot make the scratch folder " << dir << ": " << error.message();
    made.emplace(key, dir);
    return dir;
}

} // namespace zutest
