// The configuration-tool runner's process handling: spawning, draining both
// pipes, exit codes and signals, and how a failure becomes a status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <stdlib.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "planForgeHelpers.h"
#include "reader_fixture.h"
#include "zuerr/exception.h"
#include "zuerr/json_reader.h"

namespace {

using zutempora::planforge::planForgeExitCodeToStatus;
using zutempora::planforge::spawnPlanForge;
using zutempora::planforge::ToolResult;
using zutempora::planforge::translatePlanForgeErr;

// Runs the stand-in tool with the given scripting variables set for the call.
class PlanForgeRunner : public ::testing::Test {
protected:
    // The variables belong to the environment of the whole test process, so one left set would
    // steer the tool in the next test. The list covers every variable the tests below set; a new
    // one has to be added here too.
    void TearDown() override
    {
        for (const char* name :
             {"ZUPLANFORGE_STDOUT", "ZUPLANFORGE_STDERR", "ZUPLANFORGE_REPEAT", "ZUPLANFORGE_SIGNAL",
              "ZUPLANFORGE_EXIT", "ZUPLANFORGE_LOG", "ZUPLANFORGE_SLEEP_MS"})
            unsetenv(name);
    }
    // Builds argv from the tool's own path, then args, then the null that ends the array. args is
    // taken by value so that data() gives writable text that stays alive until spawnPlanForge
    // returns.
    ToolResult run(std::string& output, std::vector<std::string> args = {"--kronJsonFile"})
    {
        std::vector<char*> argv{const_cast<char*>(ZUPLANFORGE_PATH)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return spawnPlanForge(argv.data(), output);
    }
};

// Reads one value out of the JSON error text: a top-level member when key is null, otherwise the
// member key inside object. Strings come back unescaped and numbers as their written digits, which
// is why a line is compared with "199". Lookup failures come back as bracketed words, so they show
// up in the failed comparison.
std::string member(const std::string& json, const char* object, const char* key)
{
    const char* v = jsonFindMember(json.c_str(), object);
    if (v == nullptr)
        return "<absent>";
    if (key != nullptr)
        v = jsonFindMember(v, key);
    if (v == nullptr)
        return "<absent>";
    JsonToken token;
    if (jsonParseValue(v, &token) == nullptr || (token.kind != kJsonString && token.kind != kJsonNumber))
        return "<other>";
    // Unescaped text is no longer than its escaped form, so one extra byte is enough for the
    // ending NUL.
    std::vector<char> text(token.length + 1);
    if (token.kind == kJsonNumber)
        return std::string(token.text, token.length);
    return jsonUnescape(token.text, token.length, text.data()) ? std::string(text.data()) : "<bad>";
}

TEST(PlanForgeExitCodes, TableOfTheTool)
{
    struct Row {
        int exitCode;
        uint32_t status;
    };
    // The statuses are written as unsigned hex and compared as int32_t: 0xBFFA4005 is 3220848645,
    // and less 2^32 that is -1074118651. Codes 3, 7, 9, 11, 12, 13 and 14 have a status of their
    // own, 0 is success, and the other rows share 0xBFFA4005, including 15, 128 and 255 past the
    // last special code.
    const Row rows[] = {
        {0, 0},           {1, 0xBFFA4005},   {2, 0xBFFA4005},  {3, 0xBFFF0078},  {4, 0xBFFA4005},
        {5, 0xBFFA4005},  {6, 0xBFFA4005},   {7, 0xBFFA4069},  {8, 0xBFFA4005},  {9, 0xBFFF001D},
        {10, 0xBFFA4005}, {11, 0xBFFA406B},  {12, 0xBFFA4066}, {13, 0xBFFA406D}, {14, 0xBFFF001F},
        {15, 0xBFFA4005}, {128, 0xBFFA4005}, {255, 0xBFFA4005}};
    for (const Row& r : rows)
        EXPECT_EQ(planForgeExitCodeToStatus(r.exitCode), int32_t(r.status)) << "exit code " << r.exitCode;
}

TEST_F(PlanForgeRunner, ExitCodeReachesTheStatusWithOutputInOrder)
{
    setenv("ZUPLANFORGE_STDOUT", "out line\n", 1);
    setenv("ZUPLANFORGE_STDERR", "err line", 1);
    setenv("ZUPLANFORGE_EXIT", "7", 1);
    std::string output;
    ToolResult result = run(output);
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(output, "out line\nerr line"); // standard output first, a last line without newline kept

    try {
        // The third argument is the line to report: 199 goes in here and must come back as "line",
        // wherever this call stands in the test.
        translatePlanForgeErr(result, output, 199);
        FAIL() << "a failed tool must throw";
    } catch (const zuerr::Exception& e) {
        std::string details = e.what();
        EXPECT_EQ(e.status.code, int32_t(0xBFFA4069));
        EXPECT_EQ(member(details, "error_constant", nullptr), "translatePlanForgeErr(status)");
        EXPECT_EQ(member(details, "line", nullptr), "199");
        EXPECT_EQ(member(details, "component", nullptr), "zukron_engine");
        EXPECT_EQ(member(details, "file", nullptr),
                  "zukron_engine/source/utils/planForgeHelpers/planForgeHelpers.cpp");
        EXPECT_EQ(member(details, "zupulse_debug", "message"), "out line\nerr line");
    }
}

// The tool does print here, yet output must stay empty because the exit code is 0, and the
// translation must then return without throwing.
TEST_F(PlanForgeRunner, SuccessDiscardsOutput)
{
    setenv("ZUPLANFORGE_STDOUT", "chatter\n", 1);
    setenv("ZUPLANFORGE_EXIT", "0", 1);
    std::string output;
    ToolResult result = run(output);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(output, "");
    EXPECT_NO_THROW(translatePlanForgeErr(result, output, 199));
}

TEST_F(PlanForgeRunner, OutputBeyondThePipeSizeOnBothStreams)
{
    // 200 KiB on each stream, standard output written completely first: a
    // runner that waited before reading, or read one pipe to its end before
    // the other, would never return.
    std::string chunk(1024, 'o');
    // Ending the chunk in a newline makes each repeat one line of 1024 bytes, so 200 repeats give
    // 204800 bytes a stream and 409600 in all.
    chunk.back() = '\n';
    std::string errChunk(1024, 'e');
    errChunk.back() = '\n';
    setenv("ZUPLANFORGE_STDOUT", chunk.c_str(), 1);
    setenv("ZUPLANFORGE_STDERR", errChunk.c_str(), 1);
    setenv("ZUPLANFORGE_REPEAT", "200", 1);
    setenv("ZUPLANFORGE_EXIT", "1", 1);
    std::string output;
    ToolResult result = run(output);
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_EQ(output.size(), 2u * 200 * 1024);
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += chunk;
    for (int i = 0; i < 200; ++i)
        expected += errChunk;
    // Comparing inside EXPECT_TRUE keeps the two 400 KiB strings out of the failure report, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(output == expected) << "not in order or mixed";

    try {
        translatePlanForgeErr(result, output, 140);
        FAIL();
    } catch (const zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, int32_t(0xBFFA4005));
        // The newlines are escaped inside the JSON, so the sizes match only after member() has
        // unescaped the message. All 409600 bytes must arrive, which rules out a shortened
        // message.
        EXPECT_EQ(member(e.what(), "zupulse_debug", "message").size(), output.size());
    }
}

TEST_F(PlanForgeRunner, DeathBySignalIsAFailureNamingTheSignal)
{
    setenv("ZUPLANFORGE_STDOUT", "about to die\n", 1);
    setenv("ZUPLANFORGE_SIGNAL", std::to_string(SIGKILL).c_str(), 1);
    std::string output;
    ToolResult result = run(output);
    // SIGKILL cannot be caught, so the tool ends without an exit code of its own. What it wrote
    // before dying must still be collected.
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(output, "about to die\n");
    try {
        translatePlanForgeErr(result, output, 159);
        FAIL() << "a killed tool must not count as success";
    } catch (const zuerr::Exception& e) {
        std::string details = e.what();
        // This is 0xBFFA4005 as int32_t, the status the table also gives for exit code 1. The
        // "signal" member below is what names the cause.
        EXPECT_EQ(e.status.code, -1074118651);
        EXPECT_EQ(member(details, "line", nullptr), "159");
        EXPECT_EQ(member(details, "zupulse_debug", "signal"), "SIGKILL");
        EXPECT_EQ(member(details, "zupulse_debug", "message"), "about to die\n");
    }
}

TEST_F(PlanForgeRunner, InterruptedWaitsAreResumed)
{
    // A handler without SA_RESTART makes every blocking call of the runner
    // return EINTR about once a millisecond while the tool sleeps.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    // The handler goes in before the timer starts, because the default action of SIGALRM would end
    // the test process.
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // Interval and first delay are both 1000 microseconds, so a 150 ms sleep of the tool can bring
    // about 150 interruptions.
    itimerval tick{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
    setenv("ZUPLANFORGE_STDOUT", "slow\n", 1);
    setenv("ZUPLANFORGE_SLEEP_MS", "150", 1);
    setenv("ZUPLANFORGE_EXIT", "4", 1);
    std::string output;
    ToolResult result = run(output);
    // The timer is stopped before the earlier action is put back, so that no later tick meets that
    // action.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(output, "slow\n");
}

TEST_F(PlanForgeRunner, ArgumentsArePassedAsTheyAre)
{
    // A folder of its own under the build tree, never the machine's /tmp.
    std::string log = settingstest::scratchDir() + "/argv.log";
    // Removes a log left by an earlier run, which could otherwise be read as this run's result.
    unlink(log.c_str());
    setenv("ZUPLANFORGE_LOG", log.c_str(), 1);
    setenv("ZUPLANFORGE_EXIT", "0", 1);
    std::string output;
    run(output, {"--kronJsonFile", "a b", "", "$(x)"});
    FILE* f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // One byte is held back for a NUL, so the whole log, tool path included, has to fit in 511
    // bytes for the comparison to hold.
    char buffer[512] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    unlink(log.c_str());
    // The log has one argument per line. "a b" stays whole, the empty argument appears as an empty
    // line and "$(x)" arrives unexpanded, so no shell has split or expanded them.
    EXPECT_EQ(std::string(buffer, n),
              std::string(ZUPLANFORGE_PATH) + "\n--kronJsonFile\na b\n\n$(x)\n<end>\n");
}

TEST(PlanForgeBoolean, IsEnabledValues)
{
    struct Row {
        const char* text;
        int expected; // 1 true, 0 false, -1 refused
    };
    // Accepted text is at most one sign, any number of leading zeros and a final 0 or 1, with
    // minus allowed for zero alone: "+001" is true and "-00" false, but "-01" is refused. Spaces,
    // words and other numbers are refused too.
    const Row rows[] = {{"1", 1},    {"+1", 1},   {"01", 1},    {"+001", 1}, {"0", 0},     {"+0", 0},
                        {"-0", 0},   {"000", 0},  {"-00", 0},   {"", -1},    {"true", -1}, {"2", -1},
                        {"10", -1},  {"-1", -1},  {" 1", -1},   {"1 ", -1},  {"+", -1},    {"++1", -1},
                        {"0+1", -1}, {"-01", -1}, {"false", -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        if (r.expected < 0) {
            try {
                zutempora::planforge::readBoolean(r.text);
                // ADD_FAILURE records the failure without leaving the test, so the remaining rows
                // are still tried.
                ADD_FAILURE() << "accepted";
            } catch (const std::bad_cast& e) {
                EXPECT_STREQ(e.what(),
                             "bad lexical cast: source type value could not be interpreted as target");
            }
        } else {
            EXPECT_EQ(zutempora::planforge::readBoolean(r.text), r.expected == 1);
        }
    }
}

TEST(PlanForgeSpawn, MissingProgramIsAnOsFault)
{
    char path[] = "/nonexistent/planforge";
    char* argv[] = {path, nullptr};
    std::string output;
    try {
        // No tool ever runs, so there is no ToolResult to translate: spawnPlanForge itself must
        // throw, with a status that is not in the exit code table.
        spawnPlanForge(argv, output);
        FAIL() << "spawning a missing program must throw";
    } catch (const zuerr::Exception& e) {
        std::string details = e.what();
        EXPECT_EQ(e.status.code, -52008);
        EXPECT_EQ(member(details, "error_constant", nullptr), "zuapalerr_osFault");
        // Unlike 199 or 159 above, this number is not passed in by the test. It has to follow
        // whatever line the runner reports for this fault.
        EXPECT_EQ(member(details, "line", nullptr), "87");
        EXPECT_EQ(member(details, "zupulse_debug", "message"),
                  "Failed to spawn a child process while invoking planForge.");
        // Nothing follows the debug object.
        EXPECT_EQ(member(details, "internal_error", nullptr), "<absent>");
        // Compares everything from the debug object to the end of the text. The two closing braces
        // end that object and the whole document, so an added member would fail here.
        EXPECT_EQ(
            details.substr(details.find("\"zupulse_debug\"")),
            "\"zupulse_debug\":{\"message\":\"Failed to spawn a child process while invoking planForge.\"}}");
    }
}

} // namespace
