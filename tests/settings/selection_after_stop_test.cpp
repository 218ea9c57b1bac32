// The selection after the settings reader's re-read stops the selected time
// reference (it was disabled, or its restart failed), through the real reader,
// the real engine and the fake plug-ins. Runs isolated: the engine writes the
// status file in /tmp and the test reads the system log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "reader_fixture.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zukron/zukron_engine.h"
#include "zukron/zukron_json.h"
#include "zukron_fakes.h"
#include "zutest/isolation.h"
#include "zutest/status_file.h"

namespace {

using settingstest::readText;
using settingstest::writeText;

// SetUp and reread() write the same file, so each re-read sees a complete replacement of the
// settings before it.
const char* const kSettingsPath = "/tmp/selection_settings.json";

// Owns an engine status for one scope. The overloaded operator& yields the inner struct, so
// &status can be passed straight to the C functions, and the destructor calls the resize function
// with size 0 to give up the details.
struct Status {
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    ~Status() { s.resize(&s, 0); }
    zuerr_Status* operator&() { return &s; }
    int32_t code() const { return s.code; }
    std::string details() const { return s.json != nullptr ? s.json : ""; }
};

// "a" is the best (priority 0), "b" the next (1); "c" is always disabled.
// Each of "a" and "b" is listed as enabled or disabled; "a" has aConfig.
std::string settingsText(bool aEnabled, bool bEnabled = true, const std::string& aConfig = "{}")
{
    // The library macros are string literals, so they stand between two raw strings and the
    // compiler joins the three pieces. Inside the raw string the macro name would be plain text.
    const std::string a = R"("a": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA
                          R"(", "priority": 0, "correctionNanos": "0", "protocolConfig": )" +
                          aConfig + "}";
    const std::string b = R"("b": {"timeReferenceType": "fakeBeta", "library": ")" ZUKRON_FAKE_TR_BETA
                          R"(", "priority": 1, "correctionNanos": "0"})";
    const std::string c = R"("c": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA
                          R"(", "priority": 2, "correctionNanos": "0"})";
    std::string enabled;
    std::string disabled = c;
    // Each entry is put in front of its list. With both enabled the text holds "b" before "a", so
    // choosing "a" cannot come from file order. With "a" disabled, the enabled list is "b" and the
    // disabled one is "a", then "c"; with both disabled, timeReferences is an empty object.
    for (const auto& [entry, on] : {std::make_pair(a, aEnabled), std::make_pair(b, bEnabled)}) {
        std::string& list = on ? enabled : disabled;
        list = list.empty() ? entry : entry + ",\n" + list;
    }
    return std::string("{\n") + R"("timeKeeper": {"library": ")" ZUKRON_FAKE_TK_FULL R"("},
"servo": {"library": ")" ZUKRON_FAKE_SERVO R"("},
"timeReferences": {)" +
           enabled + "},\n\"disabled\": {" + disabled + "}\n}";
}

class SelectionAfterStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        tk_.reset();
        servo_.reset();
        alpha_.reset();
        beta_.reset();
        writeText(kSettingsPath, settingsText(true));
        char* message = nullptr;
        Status status;
        session_ = zukronjson_createKRONSessionFromJSON(readText(kSettingsPath).c_str(), &message, &status);
        std::free(message);
        ASSERT_NE(session_, nullptr) << status.code() << " " << status.details();
        zukron_start(session_, &status);
        ASSERT_EQ(status.code(), 0) << status.details();
        ASSERT_EQ(selectedName(), "a");
        ASSERT_TRUE(log_.sync());
        logMark_ = log_.lines().size();
        servo_.reset();
    }
    void TearDown() override
    {
        if (session_ == nullptr)
            return;
        Status status;
        zukron_stop(session_, &status);
        zukron_finalizeSession(session_);
        zukron_deleteSession(session_);
        session_ = nullptr;
    }

    // The settings file rewritten, then re-read for that instance.
    int32_t reread(const std::string& settings, const char* name, Status& status)
    {
        writeText(kSettingsPath, settings);
        zukronjson_updateTrFromConfig(kSettingsPath, session_, name, &status);
        return status.code();
    }

    TRInstanceStruct* instance(const char* name)
    {
        Status status;
        return zukron_getTR(session_, name, &status);
    }

    // The engine's answer for "selectedTrId": the name, or "null".
    std::string selectedName()
    {
        Status status;
        char* buffer = nullptr;
        // The engine grows the buffer through the realloc passed in, so std::free is the matching
        // release. The text is copied and the buffer freed before any of the early returns.
        zukron_getKronAttrJson(session_, "selectedTrId", std::realloc, &buffer, &status);
        std::string answer = buffer != nullptr ? buffer : "";
        std::free(buffer);
        if (status.code() != 0)
            return "<error " + std::to_string(status.code()) + ">";
        const char* value = jsonFindMember(answer.c_str(), "selectedTrId");
        JsonToken token{};
        // Errors are returned as bracketed text, which equals none of the expected names and so
        // appears in the failed comparison.
        if (value == nullptr || jsonParseValue(value, &token) == nullptr)
            return "<unreadable " + answer + ">";
        if (token.kind == kJsonNull)
            return "null";
        return std::string(token.text, token.length); // a plain name
    }

    // This test's log lines that hold text (after the sink's barrier).
    int logged(const std::string& text)
    {
        EXPECT_TRUE(log_.sync());
        const std::vector<std::string> lines = log_.lines();
        int count = 0;
        // Starts at the mark, so the selection of "a" during startup is left out. The count is of
        // lines, and "was selected" does not match a line saying "was deselected".
        for (size_t i = logMark_; i < lines.size(); ++i)
            count += lines[i].find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // A measurement of the instance reaches the servo.
    bool reachesTheServo(const char* name, uint64_t trTime, uint64_t tkTime)
    {
        Status status;
        const size_t before = servo_.adjustments().size();
        const bool passed = zukron_adjustTime(instance(name), trTime, tkTime, &status);
        const std::vector<FakeTimePair> pairs = servo_.adjustments();
        // Requires exactly one new pair with these very times, so an older adjustment cannot pass
        // for this one. The engine's return value must agree with what the servo saw.
        const bool arrived = pairs.size() == before + 1 && pairs.back().trTimeNanos == trTime &&
                             pairs.back().tkTimeNanos == tkTime;
        EXPECT_EQ(passed, arrived) << name;
        return arrived;
    }

    zutest::SyslogSink log_;
    size_t logMark_ = 0;
    // Null until SetUp has created a session; TearDown relies on this.
    KRONSessionStruct* session_ = nullptr;
    zukron_fakes::FakeTimeKeeper tk_{ZUKRON_FAKE_TK_FULL};
    zukron_fakes::FakeServo servo_{ZUKRON_FAKE_SERVO};
    zukron_fakes::FakeTimeReference alpha_{ZUKRON_FAKE_TR_ALPHA};
    zukron_fakes::FakeTimeReference beta_{ZUKRON_FAKE_TR_BETA};
};

TEST_F(SelectionAfterStop, DisablingTheSelectedReferenceSelectsTheNextAtOnce)
{
    Status status;
    ASSERT_EQ(reread(settingsText(false), "a", status), 0) << status.details();
    EXPECT_FALSE(instance("a")->enabled);
    // Counted by instance name, since "c" uses the same plug-in library as "a".
    EXPECT_EQ(alpha_.count("a", "stop"), 1);

    EXPECT_EQ(selectedName(), "b");
    EXPECT_EQ(zutest::statusFileSelection(), "b");
    // The history is cleared once for the change from "a" to "b", as SetUp reset the servo after
    // startup.
    EXPECT_EQ(servo_.count("clearHistory"), 1);
    EXPECT_EQ(logged("Time Reference a was deselected."), 1);
    EXPECT_EQ(logged("Time Reference b was selected."), 1);
    EXPECT_TRUE(reachesTheServo("b", 1000, 1250));
    EXPECT_FALSE(reachesTheServo("a", 1000, 1500));

    // Enabled again: restarted, and selected again as the best.
    Status again;
    ASSERT_EQ(reread(settingsText(true), "a", again), 0) << again.details();
    EXPECT_EQ(selectedName(), "a");
    EXPECT_EQ(zutest::statusFileSelection(), "a");
    EXPECT_EQ(logged("Time Reference b was deselected."), 1);
    // One, not two: the selection during SetUp lies before the log mark.
    EXPECT_EQ(logged("Time Reference a was selected."), 1);
    EXPECT_TRUE(reachesTheServo("a", 2000, 2100));
}

TEST_F(SelectionAfterStop, ARestartWhoseStartFailsLeavesTheNextSelected)
{
    Status status;
    // The changed protocolConfig makes the reader restart "a", and failStart makes that start
    // return -7, which must reach the caller unchanged.
    EXPECT_EQ(reread(settingsText(true, true, R"({"failStart": -7})"), "a", status), -7);
    EXPECT_EQ(alpha_.count("a", "stop"), 1);
    // One start from SetUp and one from the failed restart.
    EXPECT_EQ(alpha_.count("a", "start"), 2);
    EXPECT_EQ(instance("a")->instID[0], '\0');

    EXPECT_EQ(selectedName(), "b");
    EXPECT_EQ(zutest::statusFileSelection(), "b");
    EXPECT_EQ(logged("Time Reference a was deselected."), 1);
    EXPECT_EQ(logged("Time Reference b was selected."), 1);
    EXPECT_TRUE(reachesTheServo("b", 1000, 1250));
    EXPECT_FALSE(reachesTheServo("a", 1000, 1500));

    // A quality reported later re-selects, and still passes over "a".
    Status quality;
    TRQuality better{0.5, 0.5, 0.5};
    zukron_setTRQuality(instance("a"), &better, "test", &quality);
    // Reporting a quality for the stopped "a" is not an error in itself; it just must not bring
    // "a" back.
    EXPECT_EQ(quality.code(), 0) << quality.details();
    EXPECT_EQ(selectedName(), "b");

    // The next restart succeeds and ends with "a" selected again.
    Status again;
    // The new configuration has no failStart, so this start succeeds. A fresh Status is used
    // because the first one still holds -7.
    ASSERT_EQ(reread(settingsText(true, true, R"({"x": 1})"), "a", again), 0) << again.details();
    EXPECT_EQ(selectedName(), "a");
    EXPECT_EQ(zutest::statusFileSelection(), "a");
    EXPECT_EQ(logged("Time Reference a was selected."), 1);
}

// A restart of the selected reference (a new protocol configuration: stop,
// finalise, initialise, start) that brings it back leaves it selected as if
// nothing had happened: no selection lines, no servo history cleared, no
// status file written for the selection; also when the plug-in reports a new
// quality from inside its start, before the engine has marked it started.
TEST_F(SelectionAfterStop, ASuccessfulRestartOfTheSelectedReferenceKeepsItSelected)
{
    const char* const configs[] = {R"({"x": 1})", R"({"x": 2, "startQuality": [1, 1, 1]})"};
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        const int startsBefore = alpha_.count("a", "start");
        struct stat before {};
        ASSERT_EQ(::stat("/tmp/zukron.status", &before), 0);
        servo_.reset();

        Status status;
        ASSERT_EQ(reread(settingsText(true, true, config), "a", status), 0) << status.details();
        EXPECT_EQ(servo_.count("clearHistory"), 0);
        EXPECT_EQ(servo_.count("applyMetaData"), 0);
        EXPECT_EQ(alpha_.count("a", "start"), startsBefore + 1);
        EXPECT_NE(instance("a")->instID[0], '\0');

        EXPECT_EQ(selectedName(), "a");
        struct stat after {};
        ASSERT_EQ(::stat("/tmp/zukron.status", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the status file was replaced";
        EXPECT_EQ(zutest::statusFileSelection(), "a");
        EXPECT_EQ(logged("was deselected."), 0);
        EXPECT_EQ(logged("was selected."), 0);
        EXPECT_TRUE(reachesTheServo("a", 1000, 1500));
        EXPECT_FALSE(reachesTheServo("b", 1000, 1250));
    }
}

// A restart that does not bring the selected reference back, or disables it,
// moves the selection once to the next: one history clearing, one line each.
TEST_F(SelectionAfterStop, ARestartThatLeavesTheReferenceOutMovesTheSelectionOnce)
{
    struct Row {
        const char* what;
        std::string settings;
        int32_t code;
    };
    const Row rows[] = {
        {"its start fails", settingsText(true, true, R"({"failStart": -7})"), -7},
        {"its initialise fails", settingsText(true, true, R"({"failInit": -8})"), -8},
        {"it is disabled", settingsText(false), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        Status status;
        EXPECT_EQ(reread(row.settings, "a", status), row.code) << status.details();
        EXPECT_EQ(instance("a")->instID[0], '\0');

        EXPECT_EQ(selectedName(), "b");
        EXPECT_EQ(zutest::statusFileSelection(), "b");
        EXPECT_EQ(servo_.count("clearHistory"), 1);
        EXPECT_EQ(logged("Time Reference a was deselected."), 1);
        EXPECT_EQ(logged("Time Reference b was selected."), 1);
        EXPECT_EQ(logged("was selected."), 1);
        EXPECT_TRUE(reachesTheServo("b", 1000, 1250));
        EXPECT_FALSE(reachesTheServo("a", 1000, 1500));
    }
}

TEST_F(SelectionAfterStop, DisablingTheLastUsableReferenceLeavesNoneSelected)
{
    Status status;
    ASSERT_EQ(reread(settingsText(false), "a", status), 0) << status.details();
    // The second file keeps "a" disabled and now disables "b" as well, so no candidate is left.
    // status can be reused because the line before asserted that it is 0.
    ASSERT_EQ(reread(settingsText(false, false), "b", status), 0) << status.details();
    EXPECT_FALSE(instance("b")->enabled);
    EXPECT_EQ(selectedName(), "null");
    EXPECT_EQ(zutest::statusFileSelection(), "null");
    EXPECT_EQ(logged("Time Reference b was deselected."), 1);
}

} // namespace
