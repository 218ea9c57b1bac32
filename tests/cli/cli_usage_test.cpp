// zutemporacli's command line where no option reaches the service: usage
// texts, missing words, unknown options and the fatal-error report. None of
// these cases opens a client session, so they touch no fixed place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli_runner.h"

using clitest::advancedUsageText;
using clitest::CliRun;
using clitest::runCli;
using clitest::usageText;
using ::testing::HasSubstr;

namespace {

const std::string kOptionNotSupported =
    "Fatal Error!\n   Error code: -52005\n   Error output: "
    "{\"error_constant\":\"zuapalerr_invalidParameter\",\"file\":\"temporaCli/source/temporaCli.cpp\","
    "\"line\":349,\"component\":\"zutemporacli\",\"message\":\"Option not supported\"}\n";

TEST(CliUsage, WithoutArgumentsPrintsTheUsageBetweenEmptyLinesAndFails)
{
    const CliRun run = runCli({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\n" + usageText() + "\n");
    EXPECT_EQ(run.err, "");
}

struct OutputCase {
    std::vector<std::string> args;
    std::string out; // between the leading and the trailing newline
};

// Test names show the command line, not the bytes of the case.
std::string joined(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& arg : args)
        line += (line.empty() ? "" : " ") + arg;
    return line;
}

void PrintTo(const OutputCase& c, std::ostream* os) { *os << joined(c.args); }

class CliOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CliOutput, PrintsAndSucceeds)
{
    const CliRun run = runCli(GetParam().args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "\n" + GetParam().out + "\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    HelpTexts, CliOutput,
    ::testing::Values(OutputCase{{"--help"}, usageText()}, OutputCase{{"--advanced"}, advancedUsageText()},
                      OutputCase{{"--help", "--advanced"}, usageText() + advancedUsageText()},
                      // The short form's required argument is taken by getopt and ignored.
                      OutputCase{{"-h", "x"}, usageText()},
                      // Words that no option takes are passed over.
                      OutputCase{{"stray", "--help", "words"}, usageText()},
                      // The alias alone opens no session.
                      OutputCase{{"--device", "Chassis1Slot5", "--help"}, usageText()},
                      OutputCase{{"-l", "x", "Chassis1Slot5"}, ""}));

// A needed word that is missing, or that begins with '-', prints the advanced
// usage and nothing else happens; a word beginning with '-' is then the next option.
INSTANTIATE_TEST_SUITE_P(
    MissingWords, CliOutput,
    ::testing::Values(OutputCase{{"--getKronAttrJson"}, advancedUsageText()},
                      OutputCase{{"--getTrAttrJson"}, advancedUsageText()},
                      OutputCase{{"--getTrAttrJson", "gps"}, advancedUsageText()},
                      OutputCase{{"--getTrMetadataJson"}, advancedUsageText()},
                      OutputCase{{"--updateTrFromConfig"}, advancedUsageText()},
                      OutputCase{{"--device"}, advancedUsageText()},
                      OutputCase{{"--setTrAttr"}, advancedUsageText()},
                      OutputCase{{"--setTrAttr", "gps"}, advancedUsageText()},
                      OutputCase{{"--setTrAttr", "gps", "priority"}, advancedUsageText()},
                      OutputCase{{"--getTrAttrJson", "--help"}, advancedUsageText() + usageText()},
                      OutputCase{{"--setTrAttr", "gps", "--help"}, advancedUsageText() + usageText()},
                      OutputCase{{"--getKronAttrJson", "-h", "x"}, advancedUsageText() + usageText()},
                      // The optional-argument form gives optarg, which no option reads.
                      OutputCase{{"--getKronAttrJson=selectedTrId"}, advancedUsageText()}));

struct FatalCase {
    std::vector<std::string> args;
    std::string out;        // between the leading newline and the report
    std::string diagnostic; // getopt's own message
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << joined(c.args); }

class CliUnsupported : public ::testing::TestWithParam<FatalCase> {};

TEST_P(CliUnsupported, PrintsTheUsageAndReportsAnInvalidParameter)
{
    const CliRun run = runCli(GetParam().args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\n" + GetParam().out);
    EXPECT_THAT(run.err, HasSubstr(GetParam().diagnostic));
    // getopt's diagnostic comes first, the report ends the output.
    ASSERT_GE(run.err.size(), kOptionNotSupported.size());
    EXPECT_EQ(run.err.substr(run.err.size() - kOptionNotSupported.size()), kOptionNotSupported);
    EXPECT_LT(run.err.find(GetParam().diagnostic), run.err.find("Fatal Error!"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliUnsupported,
    ::testing::Values(FatalCase{{"--frobnicate"}, usageText(), "unrecognized option '--frobnicate'"},
                      FatalCase{{"-h"}, usageText(), "option requires an argument -- 'h'"},
                      FatalCase{{"-z"}, usageText(), "invalid option -- 'z'"},
                      // Options before the failing one keep their effect and output;
                      // the ones after it are not processed.
                      FatalCase{{"--advanced", "--frobnicate", "--help"},
                                advancedUsageText() + usageText(),
                                "unrecognized option '--frobnicate'"}));

// Output that cannot be written ends the run with a report on standard error
// and exit status 1; options after the one whose output failed are not run
// (getopt never reaches --frobnicate, so its diagnostic is missing).
class CliFullOutput : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CliFullOutput, IsAFatalErrorWithExitStatusOne)
{
    const CliRun run = runCli(GetParam(), "/dev/full");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, ::testing::StartsWith("Fatal Error!\n   Error code: -52008\n   Error output: "
                                               "{\"error_constant\":\"zuapalerr_osFault\","
                                               "\"file\":\"temporaCli/source/temporaCli.cpp\",\"line\":"));
    EXPECT_THAT(run.err, HasSubstr(",\"component\":\"zutemporacli\",\"message\":\"Cannot write to standard "
                                   "output.\",\"internal_error\":{\"api\":\"errno\",\"code\":28,"
                                   "\"string\":\"No space left on device\"}}\n"));
    EXPECT_EQ(run.err.find("Fatal Error!", 1), std::string::npos) << "one report";
    EXPECT_EQ(run.err.find("unrecognized option"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Options, CliFullOutput,
                         ::testing::Values(std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"--advanced", "--frobnicate"},
                                           std::vector<std::string>{}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.empty() ? std::string("NoArguments")
                                                       : "Case" + std::to_string(info.index);
                         });

} // namespace
