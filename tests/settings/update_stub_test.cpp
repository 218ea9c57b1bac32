// Re-reading one time reference against the recording engine: which engine
// calls each kind of change makes, and the failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <syslog.h>

#include "interpose.h"
#include "reader_fixture.h"
#include "stub_engine.h"
#include "zukron/zukron_json.h"
#include "zuerr/status.h"

namespace {

using Calls = std::vector<std::string>;

// Opens the JSON object and leaves it open after a comma, so at least one more member and a
// closing brace must follow. settings() supplies both, and the "entry but no instance" row in
// Failures writes its own.
const char* const kHeader = R"({"timeKeeper":{"library":"tk"},"servo":{"library":"s"},)";

// Only the correction is quoted here. Priority and config go in as raw JSON, so a caller can pass
// 5, a quoted word or deliberately broken text such as {"x":-}. An empty config leaves
// protocolConfig out altogether: entry("5", "0", "") ends in "priority":5,"correctionNanos":"0"}.
std::string entry(const std::string& priority, const std::string& correction, const std::string& config)
{
    std::string e = R"({"timeReferenceType":"t","library":"L","priority":)" + priority +
                    R"(,"correctionNanos":")" + correction + "\"";
    if (!config.empty())
        e += R"(,"protocolConfig":)" + config;
    return e + "}";
}

// Each test starts from a session built by the reader itself, with "a" at index 0 (priority 2,
// correction 0, a small configuration) and "b" beside it. A test then calls reread() with a
// changed text and compares the recorded engine calls, the returned code and the fields of the
// instance. The recording is global, not part of the fixture, so it is reset before and after each
// test.
class SettingsReread : public ::testing::Test {
protected:
    void SetUp() override
    {
        stubengine::reset();
        dir_ = settingstest::scratchDir();
        path_ = dir_ + "/runtime_kron.json";
        std::string text = settings(entry("2", "0", R"({"x":1,"y":[1,2]})"), "");
        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        char* message = nullptr;
        session_ = zukronjson_createKRONSessionFromJSON(text.c_str(), &message, &status);
        ASSERT_NE(session_, nullptr) << (message ? message : "");
        std::free(message);
        status.resize(&status, 0);
        // Creating the session makes engine calls too. They are dropped here so that a test sees
        // just the calls of its own reread().
        stubengine::calls().clear();
    }
    void TearDown() override
    {
        zukron_deleteSession(session_);
        stubengine::reset();
    }

    // A settings text with instance "a" enabled (or disabled when enabled is empty)
    // and "b" always enabled; "c" exists in the file only.
    static std::string settings(const std::string& enabledA, const std::string& disabledA)
    {
        // "b" has the same entry in each text, so a difference between two texts can only come
        // from "a". Because "b" always follows, the comma after an enabled "a" is always valid.
        // With both arguments empty, "a" is in neither list.
        std::string b = entry("9", "0", "");
        std::string text = std::string(kHeader) + R"("timeReferences":{)";
        if (!enabledA.empty())
            text += R"("a":)" + enabledA + ",";
        text += R"("b":)" + b + "}";
        text += R"(,"disabled":{)";
        if (!disabledA.empty())
            text += R"("a":)" + disabledA;
        return text + "}}";
    }

    // Writes the file and re-reads trName; the status code.
    int32_t reread(const std::string& fileText, const char* trName = "a", int32_t entryCode = 0)
    {
        // The file is overwritten on each call while the session lives on, so a second reread() in
        // one test is compared with what the first one left in the session, not with the text from
        // SetUp().
        settingstest::writeText(path_, fileText);
        zuerr_Status status{entryCode, 0, defaultJsonResize, nullptr};
        zukronjson_updateTrFromConfig(path_.c_str(), session_, trName, &status);
        // Copied out before the resize to zero, so the returned value does not depend on what
        // resize does to the status.
        int32_t code = status.code;
        status.resize(&status, 0);
        return code;
    }

    TRInstanceStruct* instance(int i) { return session_->trInstances[i]; }

    std::string dir_, path_;
    KRONSessionStruct* session_ = nullptr;
};

TEST_F(SettingsReread, UnchangedEntryDoesNothing)
{
    EXPECT_EQ(reread(settings(entry("2", "0", R"({"x":1,"y":[1,2]})"), "")), 0);
    EXPECT_EQ(stubengine::calls(), Calls{"getTR(a)"});
}

TEST_F(SettingsReread, SameConfigurationWrittenDifferentlyIsUnchanged)
{
    // Compared with the text from SetUp(), the members are swapped, white space is added and 1 has
    // become 1.0. None of that counts as a change, so configurations are compared by value and not
    // as text.
    EXPECT_EQ(reread(settings(entry("2", "0", "{ \"y\" : [ 1, 2 ],\n \"x\" : 1.0 }"), "")), 0);
    EXPECT_EQ(stubengine::calls(), Calls{"getTR(a)"});
}

TEST_F(SettingsReread, PriorityOrCorrectionAloneIsAppliedInPlace)
{
    // The recorded arguments of setTRSettings are name, configuration, priority, correction and
    // enabled. A new priority needs no stop or start, but a selection follows because priority may
    // alter which reference wins.
    EXPECT_EQ(reread(settings(entry("5", "0", R"({"x":1,"y":[1,2]})"), "")), 0);
    EXPECT_EQ(stubengine::calls(),
              (Calls{"getTR(a)", R"(setTRSettings(a,{"x":1,"y":[1,2]},5,0,1))", "select"}));
    EXPECT_EQ(instance(0)->priority, 5);

    stubengine::calls().clear();
    // An equal configuration written anew is stored in its new writing.
    EXPECT_EQ(reread(settings(entry("\"unknown\"", "-20", R"({"y":[1,2],"x":1})"), "")), 0);
    // The priority is passed with its own quotes and arrives as the JSON string "unknown", which
    // the reader turns into -1. The quoted correction "-20" becomes the number -20.
    EXPECT_EQ(stubengine::calls(),
              (Calls{"getTR(a)", R"(setTRSettings(a,{"y":[1,2],"x":1},-1,-20,1))", "select"}));
    EXPECT_EQ(instance(0)->correctionNanos, -20);
}

TEST_F(SettingsReread, ChangedConfigurationRestartsTheInstance)
{
    // Just x goes from 1 to 2. The whole list is compared, so order counts as well: the old
    // instance is stopped and finalized before the new settings are stored, and it is initialized
    // again only after that.
    EXPECT_EQ(reread(settings(entry("2", "0", R"({"x":2,"y":[1,2]})"), "")), 0);
    EXPECT_EQ(stubengine::calls(), (Calls{"getTR(a)", "beginTRRestart(a)", "stopTR(a,1)", "finalizeTR(a,1)",
                                          "clearTRMetadata(a)", R"(setTRSettings(a,{"x":2,"y":[1,2]},2,0,1))",
                                          "initializeTR(a,1)", "startTR(a,1)", "endTRRestart(a)"}));
}

TEST_F(SettingsReread, RemovedOrRenamedMemberIsAChange)
{
    // The rows drop the configuration, drop y, change the case of a key, add a member, and replace
    // the object by an array. One stopTR call stands for one restart.
    for (const char* config :
         {"", R"({"x":1})", R"({"X":1,"y":[1,2]})", R"({"x":1,"y":[1,2],"z":0})", "[1]"}) {
        SCOPED_TRACE(config);
        // Also discards the calls made by the previous row when it went back to the first
        // configuration; without this the count of stopTR would include them.
        stubengine::calls().clear();
        EXPECT_EQ(reread(settings(entry("2", "0", config), "")), 0);
        EXPECT_EQ(stubengine::callsStartingWith("stopTR").size(), 1u);
        // Back to the first configuration for the next row.
        reread(settings(entry("2", "0", R"({"x":1,"y":[1,2]})"), ""));
    }
}

TEST_F(SettingsReread, MovingBetweenListsRestartsInTheNewState)
{
    // Configuration, priority and correction are equal, only the list differs. The old state 1 is
    // passed to stop and finalize, the new state 0 to setTRSettings, initialize and start.
    EXPECT_EQ(reread(settings("", entry("2", "0", R"({"x":1,"y":[1,2]})"))), 0);
    EXPECT_EQ(stubengine::calls(), (Calls{"getTR(a)", "beginTRRestart(a)", "stopTR(a,1)", "finalizeTR(a,1)",
                                          "clearTRMetadata(a)", R"(setTRSettings(a,{"x":1,"y":[1,2]},2,0,0))",
                                          "initializeTR(a,0)", "startTR(a,0)", "endTRRestart(a)"}));
    EXPECT_FALSE(instance(0)->enabled);
    ASSERT_NE(instance(0)->metadata, nullptr); // a disabled instance shows its configuration
    EXPECT_STREQ(instance(0)->metadata, R"({"x":1,"y":[1,2]})");
}

struct FailureRow {
    const char* what;
    std::string text;
    const char* name;
    int32_t code;
    Calls calls;
    std::string logged; // the one line logged at LOG_ERR
};

TEST_F(SettingsReread, Failures)
{
    // The cast turns the unsigned constant into the negative value that a 32-bit status code
    // holds, -1074100969.
    const int32_t kBadEntry = int32_t(0xBFFA8517);
    const std::string good = entry("2", "0", R"({"x":1,"y":[1,2]})");
    // Columns count from 1 and name the place where reading failed: the one-character text "{"
    // fails at column 2, and the NUL sits one past the complete settings text. That NUL string
    // needs its explicit length 4, since a plain literal would end at the NUL and add nothing. A
    // missing instance is logged as an error although the code stays 0.
    const std::vector<FailureRow> rows = {
        {"file not well-formed", "{", "a", -52005, {}, "Error on line: 1, column: 2"},
        {"no entry of that name",
         settings(good, ""),
         "zz",
         kBadEntry,
         {},
         "Error time reference 'zz' could not be found in the KRON config file."},
        {"entry but no instance",
         std::string(kHeader) + R"("timeReferences":{"c":)" + good + "}}",
         "c",
         0,
         {"getTR(c)"},
         "Error dynamic addition of time reference 'c' not currently supported. Restart KRON."},
        {"priority unreadable",
         settings(entry("\"high\"", "0", R"({"x":1})"), ""),
         "a",
         kBadEntry,
         {"getTR(a)"},
         "TR priority of time reference 'a' could not be read."},
        {"correction a JSON number",
         settings(R"({"priority":2,"correctionNanos":5,"protocolConfig":{"x":1,"y":[1,2]}})", ""),
         "a",
         kBadEntry,
         {"getTR(a)"},
         "TR correction of time reference 'a' could not be read."},
        {"protocol configuration unreadable",
         settings(entry("2", "0", R"({"x":-})"), ""),
         "a",
         kBadEntry,
         {"getTR(a)"},
         "protocolConfig of time reference 'a' could not be read."},
        // A NUL hides a changed entry after it from every reader of the text.
        {"file holding a NUL",
         settings(good, "") + std::string("\0{{{", 4) + settings(entry("7", "0", ""), ""),
         "a",
         -52005,
         {},
         "Error on line: 1, column: " + std::to_string(settings(good, "").size() + 1)},
    };
    for (const FailureRow& r : rows) {
        SCOPED_TRACE(r.what);
        stubengine::calls().clear();
        interpose::reset();
        EXPECT_EQ(reread(r.text, r.name), r.code);
        EXPECT_EQ(stubengine::calls(), r.calls);
        // The rows share one session, so a failed row must leave instance "a" as SetUp() made it.
        // This also keeps the next row's starting point valid.
        EXPECT_EQ(instance(0)->priority, 2);
        EXPECT_EQ(instance(0)->correctionNanos, 0);
        ASSERT_EQ(interpose::logged().size(), 1u);
        EXPECT_EQ(interpose::logged()[0].priority, LOG_ERR);
        EXPECT_EQ(interpose::logged()[0].text, r.logged);
    }
    interpose::reset();
    stubengine::calls().clear();
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    zukronjson_updateTrFromConfig((dir_ + "/missing.json").c_str(), session_, "a", &status);
    EXPECT_EQ(status.code, -52006);
    EXPECT_TRUE(stubengine::calls().empty());
    // Anything but a regular file at the path is refused at once, a FIFO too.
    const std::string fifo = dir_ + "/fifo.json";
    // Opening a FIFO for reading normally blocks until a writer appears, so the call runs under a
    // guard that expects it to return promptly.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir_, fifo}) {
        SCOPED_TRACE(path);
        zuerr_Status refused{0, 0, defaultJsonResize, nullptr};
        settingstest::expectPromptReturn(
            fifo, [&] { zukronjson_updateTrFromConfig(path.c_str(), session_, "a", &refused); });
        EXPECT_EQ(refused.code, -52006);
        EXPECT_TRUE(stubengine::calls().empty());
        refused.resize(&refused, 0);
    }
    // An error on entry: nothing is read or called.
    EXPECT_EQ(reread(settings(entry("5", "0", ""), ""), "a", -7), -7);
    // The text holds a changed priority, which would have led to engine calls, so an empty list
    // shows that the preset code -7 ended the update early.
    EXPECT_TRUE(stubengine::calls().empty());
    status.resize(&status, 0);
}

TEST_F(SettingsReread, EngineFailuresInTheRestart)
{
    const std::string changed = settings(entry("2", "0", R"({"x":3})"), "");
    // A failed stop skips finalize, settings, initialize and start, but the restart that was begun
    // is still ended.
    stubengine::script().stopCode = -1;
    EXPECT_EQ(reread(changed), -1);
    EXPECT_EQ(stubengine::calls(),
              (Calls{"getTR(a)", "beginTRRestart(a)", "stopTR(a,1)", "endTRRestart(a)"}));

    stubengine::reset();
    // The failed stop above came before setTRSettings, so the session still has its old
    // configuration and the same text counts as a change again.
    stubengine::script().initializeCode = -2;
    EXPECT_EQ(reread(changed), -2);
    // No start after a failed initialise; the restart still ends.
    EXPECT_EQ(stubengine::callsStartingWith("startTR").size(), 0u);
    EXPECT_EQ(stubengine::calls().back(), "endTRRestart(a)");

    // No memory for the new configuration text, in the restart and in place:
    // said in the log, and nothing after it.
    for (const char* priority : {"3", "8"}) {
        SCOPED_TRACE(priority);
        stubengine::reset();
        interpose::reset();
        stubengine::script().settingsCode = -52000;
        EXPECT_EQ(reread(settings(entry(priority, "0", R"({"x":4})"), "")), -52000);
        // Only the end of a restart follows.
        Calls calls = stubengine::calls();
        // The end call appears only on the restart path. Removing it lets one expectation cover
        // both paths: setTRSettings is the last call, with no initialize, start or select behind
        // it.
        if (!calls.empty() && calls.back() == "endTRRestart(a)")
            calls.pop_back();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::string(R"(setTRSettings(a,{"x":4},)") + priority + ",0,1)");
        ASSERT_EQ(interpose::logged().size(), 1u);
        EXPECT_EQ(interpose::logged()[0].priority, LOG_ERR);
        EXPECT_EQ(interpose::logged()[0].text, "Unable to allocate memory for protocol config data");
    }
    // TearDown() resets the stub engine but not the captured log, so that is done here.
    interpose::reset();
}

} // namespace
