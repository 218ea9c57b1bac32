// zukrond's command line: help, unknown options, and -d, which re-executes
// the program in the background without its options.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "argv.h"
#include "daemon_test_support.h"

using namespace daemontest;

namespace {

std::vector<std::string> shortened(std::vector<std::string> words, int firstOperand, bool daemonize)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const std::vector<char*> result =
        zukrond::argvWithoutOptions(int(words.size()), argv.data(), firstOperand, daemonize);
    EXPECT_EQ(result.back(), nullptr);
    std::vector<std::string> texts;
    for (size_t i = 0; i + 1 < result.size(); ++i)
        texts.push_back(result[i]);
    return texts;
}

std::vector<std::string> commandLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0'))
        words.push_back(word);
    return words;
}

} // namespace

TEST(DaemonArgv, OptionsAreTakenOutAndADashOperandKeepsItsDoubleDash)
{
    struct Case {
        std::vector<std::string> argv;
        int firstOperand; // getopt's optind for "+dh"
        bool daemonize;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"zukrond", "-d"}, 2, true, {"zukrond"}},
        {{"zukrond", "-d", "foo"}, 2, true, {"zukrond", "foo"}},
        {{"zukrond", "-d", "--", "-x"}, 3, true, {"zukrond", "--", "-x"}},
        {{"zukrond", "--daemon", "--", "-x", "y"}, 3, true, {"zukrond", "--", "-x", "y"}},
        {{"zukrond", "-d", "--", "foo"}, 3, true, {"zukrond", "foo"}},
        // A lone "-" is an operand, not an option: no "--" needed.
        {{"zukrond", "-d", "--", "-"}, 3, true, {"zukrond", "-"}},
        {{"zukrond", "-d", "-", "a"}, 2, true, {"zukrond", "-", "a"}},
        // Without -d the vector is not re-executed: no "--" is kept.
        {{"zukrond", "--", "-x"}, 2, false, {"zukrond", "-x"}},
        {{"zukrond"}, 1, false, {"zukrond"}},
        {{"zukrond", "-d", "--"}, 3, true, {"zukrond"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        EXPECT_EQ(shortened(c.argv, c.firstOperand, c.daemonize), c.expected);
    }
}

TEST(DaemonCli, HelpPrintsTheUsageAndLogsNothing)
{
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        Daemon daemon({option});
        const Ending ending = daemon.wait();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(ending.exitCode, 0);
        EXPECT_EQ(daemon.out(), "Usage: zukrond [OPTIONS]\n"
                                "  -d, --daemon   use daemon(3) to run in the background\n"
                                "  -h, --help     display this help and exit\n");
        EXPECT_EQ(daemon.err(), "");
    }
    EXPECT_EQ(countLog(""), 0);
}

TEST(DaemonCli, AnUnknownOptionPointsToHelpAndFails)
{
    for (const char* option : {"-x", "--bogus"}) {
        SCOPED_TRACE(option);
        Daemon daemon({option}, "zukrond-under-test");
        const Ending ending = daemon.wait();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(ending.exitCode, 1);
        const std::string err = daemon.err();
        // getopt's own diagnostic, then ours with argv[0].
        EXPECT_NE(err.find("zukrond-under-test: "), std::string::npos) << err;
        EXPECT_NE(err.find("Try `zukrond-under-test --help' for more information.\n"), std::string::npos)
            << err;
        EXPECT_EQ(daemon.out(), "");
    }
    EXPECT_EQ(countLog(""), 0);
}

TEST(DaemonCli, OperandsAreIgnored)
{
    useSettings("no_references.json");
    Daemon daemon({"--", "-x", "foo"});
    ASSERT_TRUE(waitRunning());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait().signal, SIGTERM);
}

// -d forks into the background (the parent exits 0) and re-executes the
// program itself with only the operands, also when it was started by a
// relative name that no longer resolves once the working directory is "/".
TEST(DaemonCli, DaemonOptionReexecutesInTheBackgroundWithoutOptions)
{
    useSettings("one_reference.json");
    const std::string program = Daemon::program();
    const std::string folder = program.substr(0, program.rfind('/'));
    Daemon launcher({"-d", "--", "-x"}, "./zukrond", folder);
    const Ending ending = launcher.wait();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.exitCode, 0);

    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
    const pid_t background = logPid("Tempora daemon running.");
    ASSERT_GT(background, 0);
    EXPECT_NE(background, launcher.pid());
    EXPECT_EQ(commandLine(background), (std::vector<std::string>{"./zukrond", "--", "-x"}));
    char cwd[64] = {};
    EXPECT_GT(::readlink(("/proc/" + std::to_string(background) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");

    ASSERT_EQ(::kill(background, SIGTERM), 0);
    EXPECT_TRUE(waitLog("Tempora daemon cleaning up."));
    // Not our child: its pidfd tells when it has ended.
    EXPECT_TRUE(waitGone(background));
    EXPECT_FALSE(exists("/tmp/zukron.bringDownCount"));
}
