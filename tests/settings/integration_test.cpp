// The settings reader, the configuration-tool runner and saving the settings
// against the real engine, the fake plug-ins and the stand-in tool installed at
// the product's place. Runs isolated: it writes the product's settings files and
// reads the system log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "product_paths/ProductPaths.h"
#include "reader_fixture.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zukron/zukron_json.h"
#include "zukron_fakes.h"
#include "zutest/isolation.h"
#include "zutest/utf8.h"

namespace fs = std::filesystem;

namespace {

using settingstest::readText;
using settingstest::writeText;

// Reads one value out of a status's JSON details as text that can be compared: with a null key the
// member named by object itself, otherwise the member key inside it. Every failure gives a marker
// in angle brackets instead of an error, so a missing value shows up in the test's output as
// "<absent>" and the like.
std::string member(const char* json, const char* object, const char* key)
{
    if (json == nullptr)
        return "<no details>";
    const char* v = jsonFindMember(json, object);
    if (v != nullptr && key != nullptr)
        v = jsonFindMember(v, key);
    JsonToken token;
    if (v == nullptr || jsonParseValue(v, &token) == nullptr)
        return "<absent>";
    // Numbers come back in their written spelling, without conversion, which is why the tests
    // compare lines as text such as "199".
    if (token.kind == kJsonNumber)
        return std::string(token.text, token.length);
    if (token.kind != kJsonString)
        return "<other>";
    std::vector<char> text(token.length + 1);
    return jsonUnescape(token.text, token.length, text.data()) ? std::string(text.data()) : "<bad>";
}

// Owns the details of a zuerr_Status and gives them back through resize with size 0 when it goes
// out of scope. The pointer from details() therefore must not outlive the object.
struct Status {
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    ~Status() { s.resize(&s, 0); }
    // Lets a Status be passed as &status wherever the engine wants a zuerr_Status*. It also hides
    // the object's ordinary address, so &*last_ in the fixture yields the inner struct and not a
    // Status*.
    zuerr_Status* operator&() { return &s; }
    int32_t code() const { return s.code; }
    const char* details() const { return s.json; }
};

// Settings with two enabled instances, "a" and "b", and a disabled one, "c", which shares the
// plug-in of "a". aConfig is pasted in unquoted as the value of "protocolConfig", so it must be
// the text of a JSON value. The leading // line makes every reader of this text cope with a
// comment.
std::string settingsText(const std::string& aConfig = R"({"x":1})")
{
    return std::string("// written by the test\n{\n") +
           R"("timeKeeper": {"library": ")" ZUKRON_FAKE_TK_FULL R"("},
"servo": {"library": ")" ZUKRON_FAKE_SERVO R"("},
"timeReferences": {
  "a": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA R"(", "priority": 2,
        "correctionNanos": "0", "protocolConfig": )" +
           aConfig + R"(},
  "b": {"timeReferenceType": "fakeBeta", "library": ")" ZUKRON_FAKE_TR_BETA R"(", "priority": 3,
        "correctionNanos": "0"}
},
"disabled": {
  "c": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA R"(", "priority": 1,
        "correctionNanos": "0", "protocolConfig": {"y": 2}}
}
})";
}

// The product's folders and the stand-in tool where the engine looks for them.
void installProduct(const ProductPaths& paths)
{
    for (const std::string& dir : {fs::path(paths.planForgePath()).parent_path().string(),
                                   paths.runStateDir(), paths.sharedStateDir()})
        fs::create_directories(dir);
    // The fixture installs the tool again for each test, and without overwrite_existing the copy
    // would throw as soon as the file is there.
    fs::copy_file(ZUPLANFORGE_PATH, paths.planForgePath(), fs::copy_options::overwrite_existing);
    // Replaces the mode by 0744: the owner, which is the process that made the copy, may run the
    // tool, while the others may only read it.
    fs::permissions(paths.planForgePath(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void clearToolScript()
{
    for (const char* name : {"ZUPLANFORGE_STDOUT", "ZUPLANFORGE_STDERR", "ZUPLANFORGE_REPEAT",
                             "ZUPLANFORGE_SIGNAL", "ZUPLANFORGE_EXIT", "ZUPLANFORGE_LOG"})
        unsetenv(name);
}

// Gives each test a started session built from settingsText(), with the same text in the runtime
// settings file, so that file and session agree at the start. Tests change the file, through the
// tool or directly, and then look at the session and at the calls the fake plug-ins counted.
class SettingsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearToolScript();
        installProduct(paths_);
        runtime_ = paths_.runtimeSettingsPath();
        writeText(runtime_, settingsText());
        // The fakes are reset before the session is built, not after, so that the counts include
        // the calls made in SetUp: "a" enters each test with one "initialize" and one "start".
        tk_.reset();
        servo_.reset();
        alpha_.reset();
        beta_.reset();
        char* message = nullptr;
        session_ = zukronjson_createKRONSessionFromJSON(readText(runtime_).c_str(), &message, &status_);
        ASSERT_NE(session_, nullptr) << (message ? message : "") << " " << status_.code();
        std::free(message);
        zukron_start(session_, &status_);
        ASSERT_EQ(status_.code(), 0) << status_.details();
    }
    void TearDown() override
    {
        clearToolScript();
        // The session is null when building it failed, in SetUp or in a test that builds a new
        // one; there is nothing to end then. Otherwise it is stopped, finalized and deleted in
        // this order, since the first two still use it.
        if (session_ != nullptr) {
            Status status;
            zukron_stop(session_, &status);
            zukron_finalizeSession(session_);
            zukron_deleteSession(session_);
        }
    }

    // zukron_setTrAttr and, when it succeeded, the re-read; the first error.
    int32_t change(const char* tr, const char* attr, const char* value)
    {
        // Each change starts with a new status, because zukron_setTrAttr does not run the tool
        // when it is handed an error. Replacing the old one also frees its details.
        last_ = std::make_unique<Status>();
        zukron_setTrAttr(session_, tr, attr, value, &*last_);
        // Only a negative code ends the change here. The session then keeps its old values, as the
        // file is not read again.
        if (last_->code() < 0)
            return last_->code();
        zukronjson_updateTrFromConfig(runtime_.c_str(), session_, tr, &*last_);
        return last_->code();
    }

    // The status of the lookup is dropped, and callers use the result as an instance straight
    // away, so the name must be one the session holds, enabled or disabled.
    TRInstanceStruct* instance(const char* name)
    {
        Status status;
        return zukron_getTR(session_, name, &status);
    }

    ProductPaths paths_{false};
    std::string runtime_;
    Status status_;
    // Null until the first change(); afterwards it holds the outcome of the latest one, for the
    // tests to read its details.
    std::unique_ptr<Status> last_;
    KRONSessionStruct* session_ = nullptr;
    zukron_fakes::FakeTimeKeeper tk_{ZUKRON_FAKE_TK_FULL};
    zukron_fakes::FakeServo servo_{ZUKRON_FAKE_SERVO};
    zukron_fakes::FakeTimeReference alpha_{ZUKRON_FAKE_TR_ALPHA};
    zukron_fakes::FakeTimeReference beta_{ZUKRON_FAKE_TR_BETA};
};

TEST_F(SettingsIntegration, SessionFromTheSettingsFile)
{
    // The count includes the disabled instance: "a" and "b" from "timeReferences" and "c" from
    // "disabled".
    ASSERT_EQ(session_->trInstanceCount, 3u);
    EXPECT_EQ(alpha_.count("a", "initialize"), 1);
    EXPECT_EQ(alpha_.lastConfig("a"), R"({"x":1})");
    EXPECT_EQ(alpha_.count("a", "start"), 1);
    EXPECT_EQ(beta_.count("b", "start"), 1);
    // The disabled instance is not handed to its plug-in; it shows its configuration.
    EXPECT_EQ(alpha_.count("c", "initialize"), 0);
    ASSERT_NE(instance("c")->metadata, nullptr);
    EXPECT_STREQ(instance("c")->metadata, R"({"y":2})");
    EXPECT_FALSE(instance("c")->enabled);
}

TEST_F(SettingsIntegration, PriorityChangeIsAppliedInPlace)
{
    // The sink is opened before the change so that it is already listening when the re-read logs
    // its message.
    zutest::SyslogSink log;
    ASSERT_EQ(change("a", "priority", "5"), 0) << last_->details();
    EXPECT_EQ(instance("a")->priority, 5);
    // No stop, and still the single start from SetUp: a new priority must not interrupt the
    // plug-in.
    EXPECT_EQ(alpha_.count("a", "stop"), 0);
    EXPECT_EQ(alpha_.count("a", "start"), 1);
    EXPECT_TRUE(log.waitFor("TR priority for a updated to 5. TR correction for a updated to 0."));

    // The word "unknown" is a valid priority and is held as -1. The message prints the word again,
    // and it names priority and correction together even when only one of them changed.
    ASSERT_EQ(change("a", "priority", "unknown"), 0);
    EXPECT_EQ(instance("a")->priority, -1);
    EXPECT_TRUE(log.waitFor("TR priority for a updated to unknown. TR correction for a updated to 0."));

    ASSERT_EQ(change("a", "correctionNanos", "-20"), 0);
    EXPECT_EQ(instance("a")->correctionNanos, -20);
    EXPECT_TRUE(log.waitFor("TR priority for a updated to unknown. TR correction for a updated to -20."));
}

TEST_F(SettingsIntegration, UnchangedValueChangesNothing)
{
    // The value written is the one "a" already has, so the tool succeeds, the re-read finds no
    // difference, and neither a restart nor an update message may follow.
    zutest::SyslogSink log;
    ASSERT_EQ(change("a", "priority", "2"), 0);
    EXPECT_EQ(alpha_.count("a", "stop"), 0);
    EXPECT_EQ(alpha_.count("a", "initialize"), 1);
    // That a message is absent can only be told once everything logged so far has arrived, so the
    // sink is brought up to date before its lines are searched.
    ASSERT_TRUE(log.sync());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("TR priority for"), std::string::npos) << line;
}

TEST_F(SettingsIntegration, ProtocolSettingRestartsTheInstance)
{
    alpha_.script("a", R"({"startMetadata":{"m":1}})");
    // "x" is none of the attributes with a meaning of their own (isEnabled, priority,
    // correctionNanos), so it is set inside the protocol configuration. The text 7 arrives there
    // as a number, not as a string.
    ASSERT_EQ(change("a", "x", "7"), 0) << last_->details();
    EXPECT_EQ(alpha_.count("a", "stop"), 1);
    EXPECT_EQ(alpha_.count("a", "finalize"), 1);
    // One initialize and one start come from SetUp and one of each from the restart, which takes
    // the instance through its whole life again: stop, finalize, initialize, start.
    EXPECT_EQ(alpha_.count("a", "initialize"), 2);
    EXPECT_EQ(alpha_.count("a", "start"), 2);
    EXPECT_EQ(alpha_.lastConfig("a"), R"({"x":7})");
    ASSERT_NE(instance("a")->protocolConfig, nullptr);
    EXPECT_STREQ(instance("a")->protocolConfig, R"({"x":7})");
    // The other instances are left alone.
    EXPECT_EQ(beta_.count("b", "stop"), 0);
}

// Protocol settings as the file writes them: what the plug-in receives from the
// session builder and from a re-read, and which rewritings a re-read takes as
// the same configuration (no restart) or as a change (a restart).
struct WrittenValue {
    const char* written;
    const char* received;             // what the plug-in gets, blanks dropped
    // For these only the absence of a restart is checked, so they may use any spelling the reader
    // takes.
    std::vector<const char*> same;    // equal values written differently
    // These are compared with what the plug-in received character for character, so they must be
    // written without blanks and in strict JSON: "8" would do, "008" would not.
    std::vector<const char*> changed; // other values, in the spelling the plug-in gets
};

// Numbers are the same when their decimal values are, strings when their decoded characters are.
// The order of an object's names does not matter, so {"b":..,"a":..} equals {"a":..,"b":..}, but
// the order of an array's elements does, and so does the order of the values under a repeated
// name.
TEST_F(SettingsIntegration, ProtocolSettingsArriveAsWrittenAndEveryChangeCounts)
{
    // Many rows hold values that a comparison through double would confuse. 9007199254740993 is
    // 2^53 + 1 and rounds to 9007199254740992, which its row lists as a change; 0.1 and
    // 0.10000000000000001 are the same double; 1e400 and 1e401 both overflow, and 1e-400 becomes
    // 0. Minus zero does equal zero, but 1e-999 does not.
    const std::vector<WrittenValue> rows = {
        {"9007199254740993",
         "9007199254740993",
         {"9007199254740993.0", "90071992547409930e-1", "9.007199254740993E15"},
         {"9007199254740992", "9007199254740994"}},
        {"12345678901234567890",
         "12345678901234567890",
         {"1.2345678901234567890e+19"},
         {"12345678901234567891", "12345678901234567889", "-12345678901234567890"}},
        {"1e400", "1e400", {"10E399", "1.0e+400", "0.1e401"}, {"1e401", "2e400", "1e-400"}},
        {"1e-400", "1e-400", {"0.1e-399", "100e-402"}, {"0", "1e-401"}},
        {"0.1", "0.1", {"1e-1", "0.10"}, {"0.10000000000000001", "0.2"}},
        {"1.0", "1.0", {"1", "1e0", "10e-1", "0.01E2"}, {"1.0000000000000001", "-1"}},
        {"-0", "-0", {"0", "0.0e5", "-0.000"}, {"1e-999"}},
        {"123456789012345678901234567890e-10",
         "123456789012345678901234567890e-10",
         {"12345678901234567890.1234567890"},
         {"12345678901234567890.123456788"}},
        {R"("a\u0000b")",
         R"("a\u0000b")",
         {R"("a\u0000\u0062")"},
         {R"("a\u0000c")", R"("a")", R"("a\u0000")"}},
        {R"("\u00e9\/")", R"("\u00e9\/")", {"\"\xc3\xa9/\""}, {R"("\u00e8/")", R"("\u00e9")"}},
        {"[1, 2 ,{ \"k\" : [ ] }]",
         R"([1,2,{"k":[]}])",
         {R"([1.0,2,{"k":[]}])"},
         {R"([2,1,{"k":[]}])", R"([1,2,{"k":{}}])"}},
        {R"({"b": 1, "a": {"c": 12345678901234567890}})",
         R"({"b":1,"a":{"c":12345678901234567890}})",
         {R"({"a":{"c":12345678901234567890.0},"b":1})"},
         {R"({"b":1,"a":{"c":12345678901234567891}})", R"({"B":1,"a":{"c":12345678901234567890}})"}},
        // A repeated name: equal to itself, its values compared in their order.
        {R"({"d": 1, "e": 0, "d": 2})",
         R"({"d":1,"e":0,"d":2})",
         {R"({"e":0,"d":1,"d":2.0})"},
         {R"({"d":2,"e":0,"d":1})", R"({"d":1,"e":0})"}},
        // Spellings the reader takes but strict JSON does not reach the plug-in in
        // strict spelling, of the same value.
        {"007", "7", {"7", "7.0"}, {"8"}},
        {"-.5", "-0.5", {"-0.50"}, {"0.5"}},
        {"1.", "1", {"1"}, {"2"}},
        {"true", "true", {}, {"false", "null", "1", R"("true")"}},
    };
    auto config = [](const std::string& v) { return "{\"v\": " + v + "}"; };
    // Writes the file directly instead of going through the tool, so that the value reaches the
    // re-read exactly as the row spells it.
    auto reread = [&](const std::string& v) {
        writeText(runtime_, settingsText(config(v)));
        Status status;
        zukronjson_updateTrFromConfig(runtime_.c_str(), session_, "a", &status);
        return status.code();
    };
    for (const WrittenValue& row : rows) {
        SCOPED_TRACE(row.written);
        const std::string received = std::string("{\"v\":") + row.received + "}";
        // The session builder.
        Status stopped;
        // The running session is ended so that the row's value also goes through the session
        // builder. The fakes are not reset between rows, so their counts keep growing, and the
        // checks below compare with a count taken just before each re-read.
        zukron_stop(session_, &stopped);
        zukron_finalizeSession(session_);
        zukron_deleteSession(session_);
        writeText(runtime_, settingsText(config(row.written)));
        char* message = nullptr;
        Status built;
        // The new session takes the fixture's place, so the next row or TearDown ends it. After a
        // failed build the pointer is null and TearDown leaves it alone.
        session_ = zukronjson_createKRONSessionFromJSON(readText(runtime_).c_str(), &message, &built);
        ASSERT_NE(session_, nullptr) << (message ? message : "") << " " << built.code();
        std::free(message);
        zukron_start(session_, &built);
        ASSERT_EQ(built.code(), 0);
        EXPECT_EQ(alpha_.lastConfig("a"), received);

        for (const char* same : row.same) {
            SCOPED_TRACE(std::string("same: ") + same);
            const int stops = alpha_.count("a", "stop");
            EXPECT_EQ(reread(same), 0);
            EXPECT_EQ(alpha_.count("a", "stop"), stops);
        }
        for (const char* changed : row.changed) {
            SCOPED_TRACE(std::string("changed: ") + changed);
            const int stops = alpha_.count("a", "stop");
            EXPECT_EQ(reread(changed), 0);
            // Each changed value costs two restarts: one for the change and one for going back to
            // the row's own value, which the next entry needs as its starting point. From n stops
            // the count goes to n + 1 and then n + 2.
            EXPECT_EQ(alpha_.count("a", "stop"), stops + 1);
            EXPECT_EQ(alpha_.lastConfig("a"), std::string("{\"v\":") + changed + "}");
            // The re-read hands on what is written as well.
            EXPECT_EQ(reread(row.written), 0);
            EXPECT_EQ(alpha_.count("a", "stop"), stops + 2);
            EXPECT_EQ(alpha_.lastConfig("a"), received);
        }
    }
}

TEST_F(SettingsIntegration, DisablingAndEnablingMoveTheInstance)
{
    ASSERT_EQ(change("a", "isEnabled", "0"), 0) << last_->details();
    EXPECT_FALSE(instance("a")->enabled);
    EXPECT_EQ(alpha_.count("a", "stop"), 1);
    EXPECT_EQ(alpha_.count("a", "finalize"), 1);
    EXPECT_EQ(alpha_.count("a", "initialize"), 1); // a disabled instance is not initialised by its plug-in
    ASSERT_NE(instance("a")->metadata, nullptr);
    // Once disabled, the instance shows its protocol configuration as metadata, just as "c" does
    // from the start.
    EXPECT_STREQ(instance("a")->metadata, R"({"x":1})");
    EXPECT_NE(readText(runtime_).find("\"disabled\""), std::string::npos);

    // The value is read as a number, so a sign and leading zeros are accepted and "+001" means 1.
    // As "c" was disabled when the session was built, its plug-in sees it here for the first time,
    // and the counts go from 0 to 1.
    ASSERT_EQ(change("c", "isEnabled", "+001"), 0) << last_->details();
    EXPECT_TRUE(instance("c")->enabled);
    EXPECT_EQ(alpha_.count("c", "initialize"), 1);
    EXPECT_EQ(alpha_.count("c", "start"), 1);
    EXPECT_EQ(alpha_.lastConfig("c"), R"({"y":2})");
}

TEST_F(SettingsIntegration, ToolArgumentsPerAttribute)
{
    std::string logPath = zutest::productRoot() + "/planforge.argv";
    setenv("ZUPLANFORGE_LOG", logPath.c_str(), 1);
    setenv("ZUPLANFORGE_EXIT", "0", 1); // log only, leave the file alone
    const std::string tool = paths_.planForgePath();
    struct Row {
        const char* attr;
        const char* value;
        std::vector<std::string> args;
    };
    // For isEnabled the value picks the option and is not passed on itself, and "-0" counts as 0.
    // An attribute without an option of its own, such as "mode", is passed by name. The last row's
    // blanks, semicolon and $(x) must arrive as one unchanged argument, which shows that no shell
    // splits or expands them.
    const std::vector<Row> rows = {
        {"isEnabled", "1", {"--kronJsonFile", runtime_, "--enableTRInstances", "a"}},
        {"isEnabled", "-0", {"--kronJsonFile", runtime_, "--disableTRInstances", "a"}},
        {"priority", "5", {"--kronJsonFile", runtime_, "--setTRSelectionPriority", "a", "5"}},
        {"correctionNanos", "-20", {"--kronJsonFile", runtime_, "--setTRCorrection", "a", "-20"}},
        {"mode", "3", {"--kronJsonFile", runtime_, "--setTRProtocolConfig", "a", "mode", "3"}},
        {"priority",
         "not checked; $(x)",
         {"--kronJsonFile", runtime_, "--setTRSelectionPriority", "a", "not checked; $(x)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.attr) + "=" + r.value);
        // Removing the log makes sure that what is read below was written for this row.
        fs::remove(logPath);
        Status status;
        zukron_setTrAttr(session_, "a", r.attr, r.value, &status);
        EXPECT_EQ(status.code(), 0) << status.details();
        // The log holds the tool's path, then one argument per line, then "<end>". With the
        // arguments on separate lines, a value wrongly split at its blanks would show.
        std::string expected = tool + "\n";
        for (const std::string& a : r.args)
            expected += a + "\n";
        EXPECT_EQ(readText(logPath), expected + "<end>\n");
    }
    // A value that is no boolean: the tool is not started.
    fs::remove(logPath);
    Status status;
    // "true" is refused although it names a boolean: only numeric spellings of 0 and 1 are
    // understood, and the conversion fails before anything is started.
    zukron_setTrAttr(session_, "a", "isEnabled", "true", &status);
    EXPECT_EQ(status.code(), -52003);
    EXPECT_EQ(member(status.details(), "std_exception_what", nullptr),
              "bad lexical cast: source type value could not be interpreted as target");
    EXPECT_FALSE(fs::exists(logPath));
}

TEST_F(SettingsIntegration, ToolFailuresBecomeStatuses)
{
    std::string before = readText(runtime_);
    struct Row {
        const char* attr;
        const char* value;
        const char* exitCode;
        int32_t code;
        const char* line;
    };
    const Row rows[] = {
        {"priority", "5", "7", -1074118551, "199"},  {"correctionNanos", "1", "1", -1074118651, "199"},
        {"isEnabled", "1", "3", -1073807240, "159"}, {"isEnabled", "0", "9", -1073807331, "178"},
        {"mode", "1", "14", -1073807329, "140"},     {"mode", "1", "200", -1074118651, "140"},
    };
    // Both streams are given text to check that the message holds the standard output first and
    // the error output after it.
    setenv("ZUPLANFORGE_STDOUT", "tool says\n", 1);
    setenv("ZUPLANFORGE_STDERR", "tool complains\n", 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.attr) + " exit " + r.exitCode);
        setenv("ZUPLANFORGE_EXIT", r.exitCode, 1);
        Status status;
        zukron_setTrAttr(session_, "a", r.attr, r.value, &status);
        EXPECT_EQ(status.code(), r.code);
        EXPECT_EQ(member(status.details(), "error_constant", nullptr), "translatePlanForgeErr(status)");
        EXPECT_EQ(member(status.details(), "line", nullptr), r.line);
        EXPECT_EQ(member(status.details(), "component", nullptr), "zukron_engine");
        EXPECT_EQ(member(status.details(), "zupulse_debug", "message"), "tool says\ntool complains\n");
    }
    EXPECT_EQ(readText(runtime_), before);
    // An error on entry: the tool is not run at all.
    unsetenv("ZUPLANFORGE_EXIT");
    // With ZUPLANFORGE_EXIT gone the tool would really edit the file, so an unchanged file shows
    // that it did not run. The error from before the call must also stay in the status as it was.
    Status held;
    held.s.code = -5;
    zukron_setTrAttr(session_, "a", "priority", "9", &held);
    EXPECT_EQ(held.code(), -5);
    EXPECT_EQ(readText(runtime_), before);
}

TEST_F(SettingsIntegration, RealToolFailuresUseTheirExitCodes)
{
    EXPECT_EQ(change("zz", "priority", "1"), -1074118551); // no such instance: exit code 7
    EXPECT_EQ(member(last_->details(), "zupulse_debug", "message"),
              "planforge: no time reference named 'zz'\n");
    // As a signed number the expected code is -1074118549. Since the tool failed, change() skips
    // the re-read and the correction stays 0.
    EXPECT_EQ(change("a", "correctionNanos", "12x"), int32_t(0xBFFA406B)); // bad value: exit code 11
    EXPECT_EQ(instance("a")->correctionNanos, 0);
}

TEST_F(SettingsIntegration, LargeOutputAndSignal)
{
    std::string chunk(4096, 'x');
    chunk.back() = '\n';
    setenv("ZUPLANFORGE_STDOUT", chunk.c_str(), 1);
    setenv("ZUPLANFORGE_STDERR", chunk.c_str(), 1);
    // 40 times 4096 bytes is more than the 64 KiB a Linux pipe holds by default, so a runner that
    // read its pipes only after the tool's exit would wait forever.
    setenv("ZUPLANFORGE_REPEAT", "40", 1); // 160 KiB on each stream
    setenv("ZUPLANFORGE_EXIT", "2", 1);
    Status status;
    zukron_setTrAttr(session_, "a", "priority", "1", &status);
    EXPECT_EQ(status.code(), -1074118651);
    // Nothing may be cut off: both streams together make 327680 characters.
    EXPECT_EQ(member(status.details(), "zupulse_debug", "message").size(), 2u * 40 * 4096);

    // The scripted exit code is removed so that the signal alone ends the tool. Signal 15 is
    // SIGTERM, and the status reports its name beside the code that unlisted exit codes get too.
    unsetenv("ZUPLANFORGE_EXIT");
    setenv("ZUPLANFORGE_REPEAT", "1", 1);
    setenv("ZUPLANFORGE_SIGNAL", "15", 1);
    std::string before = readText(runtime_);
    Status killed;
    zukron_setTrAttr(session_, "a", "priority", "1", &killed);
    EXPECT_EQ(killed.code(), -1074118651);
    EXPECT_EQ(member(killed.details(), "line", nullptr), "199");
    EXPECT_EQ(member(killed.details(), "zupulse_debug", "signal"), "SIGTERM");
    EXPECT_EQ(readText(runtime_), before);
}

TEST_F(SettingsIntegration, RereadFailuresAreLogged)
{
    zutest::SyslogSink log;
    std::string text = settingsText();
    // The new entry goes in front of "b", so it lands among the enabled time references, and the
    // file stays valid.
    text.insert(text.find("\"b\":"),
                R"("new": {"timeReferenceType": "fakeBeta", "library": ")" ZUKRON_FAKE_TR_BETA
                R"(", "priority": 1, "correctionNanos": "0"},
  )");
    writeText(runtime_, text);
    Status added;
    zukronjson_updateTrFromConfig(runtime_.c_str(), session_, "new", &added);
    // An entry the session does not know is only logged: the status stays 0 and the number of
    // instances stays 3. A name the file does not have, as checked next, is an error.
    EXPECT_EQ(added.code(), 0);
    EXPECT_TRUE(
        log.waitFor("Error dynamic addition of time reference 'new' not currently supported. Restart KRON."));
    EXPECT_EQ(session_->trInstanceCount, 3u);

    Status missing;
    zukronjson_updateTrFromConfig(runtime_.c_str(), session_, "gone", &missing);
    EXPECT_EQ(missing.code(), int32_t(0xBFFA8517));
    EXPECT_TRUE(log.waitFor("Error time reference 'gone' could not be found in the KRON config file."));

    writeText(runtime_, "{\n  \"timeReferences\": x\n}");
    Status malformed;
    zukronjson_updateTrFromConfig(runtime_.c_str(), session_, "a", &malformed);
    EXPECT_EQ(malformed.code(), -52005);
    // The position counts from 1. In the second line two blanks, the quoted name of 16 characters,
    // the colon and a blank fill columns 1 to 20, so the stray x stands in column 21.
    EXPECT_TRUE(log.waitFor("Error on line: 2, column: 21"));
    EXPECT_EQ(alpha_.count("a", "stop"), 0);
}

TEST_F(SettingsIntegration, OverlongNameIsRefusedByTheEngineAndNamed)
{
    std::string name(256, 'n');
    std::string text = settingsText();
    // Only the key of "b" is replaced, four characters including its quotes and colon, so the
    // entry behind it stays valid and the name is the one thing to refuse.
    text.replace(text.find("\"b\":"), 4, "\"" + name + "\":");
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* message = nullptr;
    EXPECT_EQ(zukronjson_createKRONSessionFromJSON(text.c_str(), &message, &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    ASSERT_NE(message, nullptr);
    // The whole text is compared, so the name must appear in full, all 256 characters.
    EXPECT_EQ(std::string(message), "Error adding Time Reference '" + name +
                                        "' with typeName 'fakeBeta'.  Ensure the parameters are valid.");
    std::free(message);
    // This is the engine's plain struct without the helper's destructor, so its details are given
    // back by hand.
    status.resize(&status, 0);
}

TEST_F(SettingsIntegration, SavingCopiesTheRuntimeSettings)
{
    const std::string persistent = paths_.persistentSettingsPath();
    // Old content is put there first, so the test sees it replaced and not merely a file created.
    writeText(persistent, "old settings");
    ASSERT_EQ(change("a", "priority", "4"), 0);
    Status status;
    zukron_persistConfig(&status);
    EXPECT_EQ(status.code(), 0) << status.details();
    // The copy must match byte for byte, the comment line and spacing of the runtime file
    // included.
    EXPECT_EQ(readText(persistent), readText(runtime_));
    // Nothing is left beside it.
    for (const auto& e : fs::directory_iterator(fs::path(persistent).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".kron.json."), std::string::npos) << e.path();
}

TEST_F(SettingsIntegration, SavingWithoutRuntimeSettingsKeepsThePersistentOnes)
{
    zutest::SyslogSink log;
    const std::string persistent = paths_.persistentSettingsPath();
    writeText(persistent, "old settings");
    // With its source gone, saving must fail before it touches the persistent file, which is why
    // that one has recognisable content to compare at the end.
    fs::remove(runtime_);
    Status status;
    zukron_persistConfig(&status);
    EXPECT_EQ(status.code(), -1074118650);
    EXPECT_EQ(member(status.details(), "error_constant", nullptr), "zupulseerr_fileIo");
    EXPECT_EQ(member(status.details(), "line", nullptr), "1180");
    // Saving is reported at the engine's own place, like the engine's other failures.
    EXPECT_EQ(member(status.details(), "file", nullptr), "zukron_engine/source/zukron_engine/kron.cpp");
    std::string what = member(status.details(), "std_exception_what", nullptr);
    // The exception's text has to name the missing file, and the same text has to reach the system
    // log.
    EXPECT_NE(what.find(runtime_), std::string::npos) << what;
    EXPECT_TRUE(log.waitFor(what));
    EXPECT_EQ(readText(persistent), "old settings");
}

TEST_F(SettingsIntegration, SavingIntoAMissingFolderFails)
{
    // Saving does not create the folder but fails. The next test of the fixture gets it back
    // through installProduct() in SetUp.
    fs::remove_all(paths_.sharedStateDir());
    Status status;
    zukron_persistConfig(&status);
    EXPECT_EQ(status.code(), -1074118650);
}

// The current layout is chosen when the engine library is loaded, so this case
// runs itself again in a new process after creating the layout's folder.
TEST(SettingsLayout, CurrentLayoutToolIsUsed)
{
    // The variable tells the two processes apart: without it this is the parent, which prepares
    // the folder and waits; with it this is the child, which runs the checks at the end.
    if (std::getenv("ZUSETTINGS_LAYOUT_CHILD") == nullptr) {
        std::string multiarch = zutest::productRoot() + "/usr/lib/x86_64-linux-gnu";
        fs::create_directories(multiarch + "/zu-tempora");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("ZUSETTINGS_LAYOUT_CHILD", "1", 1);
            // A fork alone would not do, as the child would keep the engine library already
            // loaded, with its layout chosen. Executing the program again loads it anew, and the
            // filter limits the child to this test.
            execl("/proc/self/exe", "settings_integration_test",
                  "--gtest_filter=SettingsLayout.CurrentLayoutToolIsUsed", static_cast<char*>(nullptr));
            // Reached only when the program could not be started. _exit leaves without running the
            // exit handlers copied from the parent, and 127 makes the parent's check fail.
            _exit(127);
        }
        int waitStatus = 0;
        ASSERT_EQ(waitpid(pid, &waitStatus, 0), pid);
        // The test program exits with 0 only when its tests passed, so this carries the child's
        // result, failed assertions included, into the parent's.
        EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << "child failed: " << waitStatus;
        return;
    }
    ProductPaths paths(false);
    ASSERT_TRUE(paths.newLayout());
    EXPECT_EQ(fs::path(paths.planForgePath()).filename(), "planforge");
    installProduct(paths);
    writeText(paths.runtimeSettingsPath(), settingsText());
    std::string logPath = zutest::productRoot() + "/planforge.argv";
    setenv("ZUPLANFORGE_LOG", logPath.c_str(), 1);
    Status status;
    // No session is needed: the call only has the tool edit the settings file, and applying it to
    // a session is the separate re-read.
    zukron_setTrAttr(nullptr, "a", "priority", "6", &status);
    EXPECT_EQ(status.code(), 0) << status.details();
    // Searching backwards from position 0 can match only at the start, so this checks that the log
    // begins with the path of the current layout's tool.
    EXPECT_EQ(readText(logPath).rfind(paths.planForgePath() + "\n", 0), 0u);
    EXPECT_NE(readText(paths.runtimeSettingsPath()).find("\"priority\":\t6"), std::string::npos);
    unsetenv("ZUPLANFORGE_LOG");
}

TEST(SettingsLayout, LegacyLayoutToolIsUsed)
{
    ProductPaths paths(false);
    // Holds even when the test before has created the current layout's folder, because this
    // process loaded the engine earlier.
    ASSERT_FALSE(paths.newLayout());
    EXPECT_EQ(fs::path(paths.planForgePath()).filename(), "planForge");
    EXPECT_EQ(fs::path(paths.planForgePath()).parent_path().filename(), "Config");
    installProduct(paths);
    writeText(paths.runtimeSettingsPath(), settingsText());
    Status status;
    zukron_setTrAttr(nullptr, "b", "correctionNanos", "33", &status);
    EXPECT_EQ(status.code(), 0) << status.details();
    // The correction is written as a JSON string, with quotes, whereas the priority in the test
    // above is written as a number.
    EXPECT_NE(readText(paths.runtimeSettingsPath()).find("\"correctionNanos\":\t\"33\""), std::string::npos);
}

TEST(SettingsLayout, MissingToolIsAnOsFault)
{
    ProductPaths paths(false);
    // fs::remove does not complain when the file is already missing, so the test does not depend
    // on whether another one installed the tool.
    fs::remove(paths.planForgePath());
    Status status;
    zukron_setTrAttr(nullptr, "a", "priority", "1", &status);
    EXPECT_EQ(status.code(), -52008);
    EXPECT_EQ(member(status.details(), "line", nullptr), "87");
}

} // namespace

// ---- what the service writes is UTF-8 ---------------------------------------

TEST(StrictUtf8Check, AcceptsWhatIsWellFormedOnly)
{
    // The samples sit at the edges of the encoding: the first and last characters of two bytes
    // (U+0080, U+07FF), the first and last of three (U+0800, U+FFFF), the last before the
    // surrogates (U+D7FF), and the first and last of four (U+10000, U+10FFFF).
    for (const char* good : {"", "a", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf",
                             "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(zutest::isStrictUtf8(good)) << good;
    // Covers each way of being malformed: bytes that never occur, a continuation byte alone,
    // sequences cut short, overlong forms of "/" (C0 AF and E0 80 AF), the surrogate U+D800,
    // U+110000 just past the end, and a five-byte form.
    for (const char* bad : {"\xff", "\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xe2\x82",
                            "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xf8\x88\x80\x80\x80"})
        EXPECT_FALSE(zutest::isStrictUtf8(bad)) << bad;
}

void* reallocator(void* block, size_t size)
{
    // Size 0 means free, and it is handled apart because what realloc does with size 0 differs
    // between C libraries. Using malloc's family is also what allows answer() to release the
    // buffer with std::free.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// An answer of the engine through a reallocator, or "" after a failure.
template <class Call>
std::string answer(Call call)
{
    Status status;
    char* buffer = nullptr;
    call(&buffer, &status);
    EXPECT_EQ(status.code(), 0) << (status.details() ? status.details() : "");
    // After a failure the caller gets an empty text instead of a null pointer, so its own
    // comparison fails too and the test goes on. The text is copied before the buffer is freed.
    std::string text = buffer != nullptr && status.code() >= 0 ? buffer : "";
    std::free(buffer);
    return text;
}

// Names, type names and settings may hold any bytes; the status file and the
// answers are read by strict JSON readers in other languages. What is not
// UTF-8 is written as U+FFFD, everything else as it is, and nothing stored
// changes.
TEST(SettingsOutput, BytesThatAreNotUtf8ComeOutReplacedAndUtf8ComesOutAsItIs)
{
    const std::string notUtf8 = "n\xff\xfe";
    const std::vector<std::string> utf8Names = {"gps0", "h\xc3\xa4user", "\xe6\x97\xb6\xe9\x92\x9f",
                                                "\xf0\x9f\x9b\xb0", "\xf4\x8f\xbf\xbf"};
    // One bad sequence is in a value and one in a key. A hex escape in C++ swallows every hex
    // digit after it, so the character following one must not be a digit or a letter from a to f;
    // here it is y or a quote.
    const std::string disabledConfig = "{\"s\":\"x\xff\xfey\",\"k\xc3\":1}";
    std::string text = std::string("{\"timeKeeper\":{\"library\":\"") + ZUKRON_FAKE_TK_FULL +
                       "\"},\"servo\":{\"library\":\"" + ZUKRON_FAKE_SERVO + "\"},\"timeReferences\":{\"" +
                       notUtf8 + "\":{\"timeReferenceType\":\"t\xff\xfe\",\"library\":\"" +
                       ZUKRON_FAKE_TR_NOT_UTF8 + "\",\"priority\":0,\"correctionNanos\":\"0\"}";
    // The priorities run from 1 to 5, while the entry with the bad name has 0; that entry is the
    // one expected as selected further down.
    for (size_t i = 0; i < utf8Names.size(); ++i)
        text += ",\"" + utf8Names[i] + "\":{\"timeReferenceType\":\"fakeAlpha\",\"library\":\"" +
                ZUKRON_FAKE_TR_ALPHA + "\",\"priority\":" + std::to_string(i + 1) +
                ",\"correctionNanos\":\"0\"}";
    text += "},\"disabled\":{\"off\":{\"timeReferenceType\":\"fakeAlpha\",\"library\":\"" +
            std::string(ZUKRON_FAKE_TR_ALPHA) +
            "\",\"priority\":9,\"correctionNanos\":\"0\",\"protocolConfig\":" + disabledConfig + "}}}";

    Status status;
    char* message = nullptr;
    KRONSessionStruct* session = zukronjson_createKRONSessionFromJSON(text.c_str(), &message, &status);
    ASSERT_NE(session, nullptr) << (message ? message : "") << " " << status.code();
    std::free(message);

    const std::string R = "\\ufffd";
    const std::string shownName = "n" + R + R;
    const std::string shownConfig = "{\"s\":\"x" + R + R + "y\",\"k" + R + "\":1}";

    // The status file: every name and type as written or replaced, the
    // disabled entry's settings as its protocol data. It was written when the
    // first instance was selected; a metadata report writes it again.
    zukron_updateMetaData(zukron_getTR(session, notUtf8.c_str(), &status), "{}", &status);
    ASSERT_EQ(status.code(), 0);
    const std::string file = readText("/tmp/zukron.status");
    EXPECT_TRUE(zutest::isStrictUtf8(file)) << file;
    EXPECT_TRUE(jsonCheckStrictDocument(file.c_str(), nullptr)) << file;
    EXPECT_NE(file.find("{\"name\":\"" + shownName + "\",\"type\":\"t" + R + R + "\",\"protocolData\":{}}"),
              std::string::npos)
        << file;
    for (const std::string& name : utf8Names)
        EXPECT_NE(file.find("{\"name\":\"" + name + "\",\"type\":\"fakeAlpha\",\"protocolData\":{}}"),
                  std::string::npos)
            << name;
    EXPECT_NE(file.find("{\"name\":\"off\",\"type\":\"fakeAlpha\",\"protocolData\":" + shownConfig + "}"),
              std::string::npos)
        << file;

    // The answers: the lists in the order of the names as stored.
    std::vector<std::string> stored = utf8Names;
    // The sort must use the stored bytes, and the replaced spelling is put in only when the list
    // is written. Compared as unsigned bytes, the order is gps0, the name with h, the bad name,
    // "off" where it is included, and then the names starting with E6, F0 and F4.
    stored.push_back(notUtf8);
    std::sort(stored.begin(), stored.end());
    auto list = [&](bool withDisabled) {
        std::vector<std::string> names = stored;
        // The disabled entry belongs to "allTimeReferences" but not to "timeReferences".
        if (withDisabled) {
            names.push_back("off");
            std::sort(names.begin(), names.end());
        }
        std::string shown;
        for (const std::string& name : names)
            shown += (shown.empty() ? "\"" : ",\"") + (name == notUtf8 ? shownName : name) + "\"";
        return "[" + shown + "]";
    };
    auto kronAttr = [&](const char* name) {
        return answer(
            [&](char** b, zuerr_Status* s) { zukron_getKronAttrJson(session, name, reallocator, b, s); });
    };
    auto trAttr = [&](const std::string& tr, const char* name) {
        return answer([&](char** b, zuerr_Status* s) {
            zukron_getTrAttrJson(session, tr.c_str(), name, reallocator, b, s);
        });
    };
    const std::string all = kronAttr("allTimeReferences");
    EXPECT_EQ(all, "{\"allTimeReferences\":" + list(true) + "}");
    EXPECT_EQ(kronAttr("timeReferences"), "{\"timeReferences\":" + list(false) + "}");
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"" + shownName + "\"}");
    EXPECT_EQ(trAttr(notUtf8, "type"), "{\"type\":\"t" + R + R + "\"}");
    // For a disabled instance the attribute is found in its protocol configuration, and the
    // replacement applies to a single value as it does to the whole.
    EXPECT_EQ(trAttr("off", "s"), "{\"s\":\"x" + R + R + "y\"}");
    EXPECT_EQ(answer([&](char** b, zuerr_Status* s) {
                  zukron_getTrMetadataJson(session, "off", reallocator, b, s);
              }),
              shownConfig);
    // A measurement first, so that the manager metadata does not wait for one.
    zukron_adjustTime(zukron_getTR(session, notUtf8.c_str(), &status), 1000, 1010, &status);
    const std::string metadata =
        answer([&](char** b, zuerr_Status* s) { zukron_getKronMetadataJson(session, reallocator, b, s); });
    EXPECT_NE(metadata.find("\"selectedTrId\":\"" + shownName + "\",\"allTimeReferences\":" + list(true)),
              std::string::npos)
        << metadata;
    for (const std::string& answered : {all, metadata, trAttr("off", "s")}) {
        EXPECT_TRUE(zutest::isStrictUtf8(answered)) << answered;
        EXPECT_TRUE(jsonCheckStrictDocument(answered.c_str(), nullptr)) << answered;
    }

    // Nothing stored changed: the names and the settings keep their bytes.
    TRInstanceStruct* named = zukron_getTR(session, notUtf8.c_str(), &status);
    ASSERT_NE(named, nullptr);
    // The type name is compared in its raw bytes, which shows that the replacement was made on
    // output and not in the plug-in's data.
    EXPECT_STREQ(named->plugin->typeName, "t\xff\xfe");
    TRInstanceStruct* off = zukron_getTR(session, "off", &status);
    ASSERT_NE(off, nullptr);
    ASSERT_NE(off->protocolConfig, nullptr);
    EXPECT_EQ(std::string(off->protocolConfig), disabledConfig);
    EXPECT_EQ(status.code(), 0);

    // The session was built but never started, so it is finalized without a stop before.
    zukron_finalizeSession(session);
    zukron_deleteSession(session);
}
