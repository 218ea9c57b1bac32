// zutemporacli against a real zukrond started from the build tree with the
// fake plug-ins: one option per client operation, the printing of the
// answers, per-option sessions and the device alias, and the fatal-error
// report of a failing operation. ISOLATED: the service owns /tmp, the socket
// name and the product directories.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "daemon_test_support.h"
#include "product_paths/ProductPaths.h"
#include "zukron/zukron_service_files.h"

using clitest::CliRun;
using clitest::runCli;
using namespace daemontest;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What the tool printed between its leading and trailing empty lines.
std::string body(const CliRun& run)
{
    if (run.out.size() < 2 || run.out.front() != '\n' || run.out.back() != '\n')
        return "<unframed>" + run.out;
    return run.out.substr(1, run.out.size() - 2);
}

std::string fatal(int32_t code) { return "Fatal Error!\n   Error code: " + std::to_string(code) + "\n"; }

constexpr int32_t kDeviceNotFound = -1074118634;

class CliService : public RunningDaemon {
protected:
    void installSettings(const std::string& runtimeFixture, const std::string& persistentFixture = "")
    {
        useSettings(runtimeFixture, persistentFixture);
        // The configuration tool's stand-in, where the engine looks for it.
        const ProductPaths paths(false);
        std::filesystem::create_directories(std::filesystem::path(paths.planForgePath()).parent_path());
        std::filesystem::copy_file(ZUPLANFORGE_PATH, paths.planForgePath(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void start(const std::string& runtimeFixture, const std::string& persistentFixture = "")
    {
        installSettings(runtimeFixture, persistentFixture);
        startDaemon();
    }
};

TEST_F(CliService, ListDevicesNamesTheEmptyDeviceWithoutSettingsAndTheSystemWithThem)
{
    settingsPaths();
    CliRun run = runCli({"--listDevices"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "devices:\n\n");

    // The lookup reads the settings only: the service need not run.
    installSettings("one_reference.json");
    run = runCli({"--listDevices"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "devices:\nsystem\n");

    // A listing that cannot be written is a failure.
    run = runCli({"--listDevices"}, "/dev/full");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err,
                StartsWith(fatal(-52008) + "   Error output: {\"error_constant\":\"zuapalerr_osFault\""));
    EXPECT_THAT(run.err, HasSubstr("\"message\":\"Cannot write to standard output.\""));

    // A word left over from a short option is passed over; the listing
    // follows the advanced usage of an incomplete option.
    run = runCli({"--setTrAttr", "gps", "--listDevices"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), clitest::advancedUsageText() + "devices:\nsystem\n");
}

TEST_F(CliService, QueriesPrintTheSelectedInstanceAndItsOffset)
{
    start("one_reference.json");
    CliRun run = runCli({"--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "selectedTrId: a\n");

    run = runCli({"--getSelectedTrOffset"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(body(run), ContainsRegex("^selectedTrOffset: -?[0-9]+ ns\n$"));

    // A word that an option leaves in place is passed over as an operand.
    run = runCli({"--getKronAttrJson", "selectedTrId", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "{\"selectedTrId\":\"a\"}\nselectedTrId: a\n");

    run = runCli({"--getKronMetadataJson"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(body(run), StartsWith("{\"selectedTrOffsetNanos\":"));
    EXPECT_THAT(body(run), HasSubstr("\"selectedTrId\":\"a\""));
}

TEST_F(CliService, EachOptionOpensItsSessionForTheAliasInForce)
{
    start("one_reference.json");
    const CliRun run =
        runCli({"--getSelectedTrOffset", "--device", "Chassis1Slot5", "--getSelectedTrId", "--listDevices"});
    EXPECT_EQ(run.exitCode, 1);
    // The first option ran for "system"; the failing one ended the run.
    EXPECT_THAT(run.out, ContainsRegex("^\nselectedTrOffset: -?[0-9]+ ns\n$"));
    EXPECT_THAT(run.err, StartsWith(fatal(kDeviceNotFound) + "   Error output: {"));
    EXPECT_THAT(run.err, HasSubstr("\"message\":\"Couldn't find the device specified.\""));
    EXPECT_THAT(run.err, HasSubstr("\"device\":\"Chassis1Slot5\""));

    const CliRun back = runCli({"--device", "Chassis1Slot5", "--device", "system", "--getSelectedTrId"});
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(body(back), "selectedTrId: a\n");
}

TEST_F(CliService, ListingsArePrintedFormatted)
{
    start("two_references.json");
    CliRun run = runCli({"--listTrInstances", "--listAllTrInstances"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "trInstances:\n{\n\t\"timeReferences\":\t[\"a\", \"b\"]\n}\n"
                         "allTrInstances:\n{\n\t\"allTimeReferences\":\t[\"a\", \"b\", \"c\"]\n}\n");
}

TEST_F(CliService, InstanceQueriesPrintRawOrFormattedAnswers)
{
    start("two_references.json");
    CliRun run = runCli({"--getTrAttrJson", "a", "priority"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "{\"priority\":0}\n");

    run = runCli({"--getTrMetadataJson", "a"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string metadata = body(run);
    ASSERT_THAT(metadata, StartsWith("{"));
    EXPECT_EQ(metadata.find('\n'), metadata.size() - 1) << "the answer as received, on one line";

    // One instance: its metadata formatted.
    run = runCli({"--getTrInfo", "a"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(body(run), ContainsRegex("^a:\n\\{\n\t\"fake\":\t\"a\",\n\t\"seq\":\t[0-9]+\n\\}\n$"));

    // Named attributes: one object of the members, the words ending at the next option.
    run = runCli({"--getTrInfo", "a", "isEnabled", "priority", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "a:\n{\n\t\"isEnabled\":\ttrue,\n\t\"priority\":\t0\n}\nselectedTrId: a\n");

    // An attribute asked again is one member, where it was first asked; every
    // word is still consumed (the last one is passed over as an operand).
    run = runCli({"--getTrInfo", "a", "priority", "isEnabled", "priority", "isEnabled", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "a:\n{\n\t\"priority\":\t0,\n\t\"isEnabled\":\ttrue\n}\nselectedTrId: a\n");

    // An instance without metadata ends the walk over all instances.
    run = runCli({"--getTrInfo"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, ContainsRegex("^\na:\n\\{\n[^}]*\\}\n$"));
    EXPECT_THAT(run.err, StartsWith(fatal(int32_t(0xBFFA8502))));
}

TEST_F(CliService, GetTrInfoWithoutAnIdShowsEveryEnabledInstance)
{
    start("one_reference.json");
    const CliRun run = runCli({"--getTrInfo", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(body(run), ContainsRegex("^a:\n\\{\n\t\"fake\":\t\"a\",\n\t\"seq\":\t[0-9]+\n\\}\n"
                                         "selectedTrId: a\n$"));
}

TEST_F(CliService, AFailingQueryEndsTheRunWithTheServicesStatus)
{
    start("one_reference.json");
    const CliRun run = runCli({"--getSelectedTrId", "--getTrMetadataJson", "nosuch", "--help"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nselectedTrId: a\n");
    EXPECT_THAT(run.err, StartsWith(fatal(int32_t(0xBFFA8501)) + "   Error output: {"));
}

TEST_F(CliService, ChangesReachTheService)
{
    start("one_reference.json");
    // The value word is taken even though it begins with '-'.
    CliRun run =
        runCli({"--setTrAttr", "a", "correctionNanos", "-20", "--getTrAttrJson", "a", "correctionNanos"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "setTrAttr: a correctionNanos -20\n\n{\"correctionNanos\":\"-20\"}\n");

    run = runCli({"--updateTrFromConfig", "a", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "selectedTrId: a\n");

    // The tool's refusal reaches the report with the service's details.
    run = runCli({"--setTrAttr", "a", "priority", "bogus"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nsetTrAttr: a priority bogus\n\n");
    EXPECT_THAT(run.err, HasSubstr("Fatal Error!\n   Error code: "));
    EXPECT_THAT(run.err, HasSubstr("   Error output: {"));
}

TEST_F(CliService, ServiceRequestsWaitUntilServed)
{
    start("one_reference.json", "one_reference.json");
    const CliRun run = runCli({"--bringDownService", "--bringUpService", "--restartService"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "Bringing down Tempora service...\nBringing up Tempora service...\n"
                         "Restarting Tempora service...\n");
    EXPECT_EQ(readFile(ZUKRON_BRING_DOWN_COUNT_FILE), "2\n");
    EXPECT_EQ(readFile(ZUKRON_BRING_UP_COUNT_FILE), "2\n");
}

// A restart into settings that cannot start (the persistent settings name a
// time keeper that is not there) is served, but the service does not come
// up: the tool fails and says so.
TEST_F(CliService, ARestartIntoSettingsThatCannotStartFails)
{
    start("one_reference.json", "missing_time_keeper.json");
    const CliRun run = runCli({"--restartService"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nRestarting Tempora service...\n");
    EXPECT_THAT(run.err, StartsWith(fatal(-52006) + "   Error output: {\"error_constant\":"
                                                    "\"zuapalerr_resourceNotFound\""));
    EXPECT_THAT(run.err,
                HasSubstr("\"message\":\"Failed call to bring up Tempora. The service did not come up: "
                          "it does not answer after its bring-up. The service's system log (zukrond) "
                          "says why.\""));
    EXPECT_EQ(readFile(ZUKRON_BRING_UP_COUNT_FILE), "1\n");
}

TEST_F(CliService, WithoutTheServiceRequestsAndQueriesFail)
{
    installSettings("one_reference.json");
    CliRun run = runCli({"--bringUpService"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nBringing up Tempora service...\n");
    EXPECT_THAT(run.err, StartsWith(fatal(-52007)));
    EXPECT_FALSE(exists(ZUKRON_BRING_UP_TRIGGER_FILE));

    // The session opens (the settings name the device), the call fails in the
    // RPC client after its retries, which are silent: standard error holds the
    // tool's own report and nothing else.
    run = runCli({"--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, fatal(-52024) +
                           "   Error output: {\"error_constant\":\"kRpcClientFailureCode\","
                           "\"file\":\"zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp\","
                           "\"line\":48,\"component\":\"zukron_rpc\","
                           "\"std_exception_what\":\"connect() failed: Connection refused\"}\n");
}

TEST_F(CliService, WithoutASelectedInstanceBothQueriesSaySoAndSucceed)
{
    // A service without time references selects none.
    const SettingsPaths paths = settingsPaths();
    writeFile(paths.runtime, R"({
  "timeKeeper": { "library": ")" +
                                 std::string(ZUKRON_FAKE_PLUGIN_DIR) + R"(/libfake_tk_full.so" },
  "servo": { "library": ")" + std::string(ZUKRON_FAKE_PLUGIN_DIR) +
                                 R"(/libfake_servo.so" },
  "timeReferences": {}
})");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const CliRun run = runCli({"--getSelectedTrOffset", "--getSelectedTrId"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(body(run), "No time reference selected\nNo time reference selected\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(CliService, ASelectedInstanceWithoutAnOffsetIsAFatalError)
{
    // One instance whose plug-in never measures: selected, but without an offset.
    const SettingsPaths paths = settingsPaths();
    fixture("beta_defaults.json");
    writeFile(paths.runtime, R"({
  "timeKeeper": { "library": ")" +
                                 std::string(ZUKRON_FAKE_PLUGIN_DIR) + R"(/libfake_tk_full.so" },
  "servo": { "library": ")" + std::string(ZUKRON_FAKE_PLUGIN_DIR) +
                                 R"(/libfake_servo.so" },
  "timeReferences": {
    "b": { "library": ")" + std::string(ZUKRON_FAKE_PLUGIN_DIR) +
                                 R"(/libfake_tr_beta.so",
           "timeReferenceType": "fakeBeta", "priority": 0, "correctionNanos": "0" }
  }
})");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const CliRun run = runCli({"--getSelectedTrId", "--getSelectedTrOffset", "--help"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nselectedTrId: b\n");
    EXPECT_EQ(run.err, fatal(-52006) + "   Error output: {\"error_constant\":\"zuapalerr_resourceNotFound\","
                                       "\"file\":\"temporaCli/source/temporaCli.cpp\",\"line\":140,"
                                       "\"component\":\"zutemporacli\",\"message\":"
                                       "\"Unable to get offset although a time reference is selected\"}\n");
}

TEST_F(CliService, AFailureThatIsNoStatusIsReportedAsASoftwareFault)
{
    installSettings("one_reference.json");
    // A count file that does not hold a number makes the request throw.
    writeFile(ZUKRON_BRING_DOWN_COUNT_FILE, "many\n");
    const CliRun run = runCli({"--bringDownService"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "\nBringing down Tempora service...\n");
    EXPECT_THAT(run.err, StartsWith(fatal(-52003) + "   Error output: {\"error_constant\":"
                                                    "\"zuapalerr_softwareFaultAPALInternalUseOnly\""));
    EXPECT_THAT(run.err, HasSubstr("\"line\":69,\"component\":\"zutemporacli\",\"std_exception_what\":\""));
}

} // namespace
