// Building a session from the settings text: the order and arguments of the
// engine calls, every failure with its code and message, and the value rules of
// priority and correction. The engine is the recording stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interpose.h"
#include "reader_fixture.h"
#include "settings_internal.h"
#include "stub_engine.h"
#include "zukron/zukron_json.h"
#include "zuerr/status.h"
#include "zutest/isolation.h"

namespace {

using settingstest::installFixture;
using settingstest::scratchDir;

// What one run of the reader left behind, copied out of the C buffers so that a test can look at
// it after they are freed. The session stays a raw pointer: a test that gets one has to pass it to
// zukron_deleteSession.
struct Outcome {
    KRONSessionStruct* session = nullptr;
    int32_t code = 0;
    std::string message;
    // Tells a null message from an empty one; both would leave the string empty.
    bool hasMessage = false;
};

// Runs the reader with a clean status and no earlier message. It neither checks nor deletes the
// session, so the same helper serves the tests that expect success and those that expect failure.
Outcome build(const std::string& text)
{
    Outcome o;
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* message = nullptr;
    o.session = zukronjson_createKRONSessionFromJSON(text.c_str(), &message, &status);
    // The code is copied before resize is called on the status below, and the message before its
    // buffer is freed; the Outcome holds no pointer into either.
    o.code = status.code;
    o.hasMessage = message != nullptr;
    if (message != nullptr)
        o.message = message;
    std::free(message);
    status.resize(&status, 0);
    return o;
}

class SettingsReader : public ::testing::Test {
protected:
    void SetUp() override { stubengine::reset(); }
    void TearDown() override { stubengine::reset(); }
};

// An unfinished object: it ends in a comma with its brace still open. Whoever uses it must add at
// least one member and the closing brace. Its library names "tk" and "s" come back in the expected
// createSession call and in the load error's message.
const char* const kHeader = R"({"timeKeeper":{"library":"tk"},"servo":{"library":"s"},)";

// The entries go in as raw JSON, so a row can pass broken text on purpose. Of the two closing
// braces one ends the list and the other the object opened by kHeader; an empty argument gives
// "timeReferences":{}.
std::string withList(const std::string& entries)
{
    return std::string(kHeader) + R"("timeReferences":{)" + entries + "}}";
}

TEST_F(SettingsReader, HappyPathCallsTheEngineInOrder)
{
    // Both fixtures must be in the folder before the reader runs, since the settings name the
    // defaults file by its path there. The expected calls are built from the same dir that
    // replaced "@DIR@".
    std::string dir = scratchDir();
    installFixture(dir, "defaults_gnss.json");
    std::string settings = installFixture(dir, "happy.json");
    Outcome o = build(settingstest::readText(settings));
    ASSERT_NE(o.session, nullptr) << o.message;
    EXPECT_EQ(o.code, 0);
    EXPECT_FALSE(o.hasMessage);
    // Order matters here: session, gateway, then a load and a create per entry. getTR shows up
    // after the two entries that have a defaults file and not after ntp1, which has none and whose
    // defaultsPath is null below.
    std::vector<std::string> expected = {
        "createSession(" + dir + "/servo.so," + dir + "/tk.so," + R"({"clock" : "sys", "n": [1, 2]}))",
        "configProtocolGateway(1)",
        "loadTRPlugin(" + dir + "/gnss.so," + dir + "/defaults_gnss.json)",
        R"(createTR(gnss,gnss1,1,1,-20,{"a":1}))",
        "getTR(gnss1)",
        // Its own type and library win over the defaults file's.
        "loadTRPlugin(" + dir + "/ptp.so," + dir + "/defaults_gnss.json)",
        "createTR(ptp,ptp1,-1,1,0,null)",
        "getTR(ptp1)",
        "loadTRPlugin(" + dir + "/ntp.so,null)",
        // "protocolConfig" is found without regard to letter case.
        R"(createTR(ntp,ntp1,-2,0,5,{"server":"a"}))",
    };
    // Compared before the session is deleted, because the engine logs deletions as well and one
    // more entry would break the match.
    EXPECT_EQ(stubengine::calls(), expected);
    // Stops the test if an instance is missing, as the lines below index up to 2. The null check
    // on defaultsPath is an ASSERT for a like reason: a std::string must not be built from a null
    // pointer.
    ASSERT_EQ(o.session->trInstanceCount, 3u);
    ASSERT_NE(o.session->trInstances[0]->defaultsPath, nullptr);
    EXPECT_EQ(std::string(o.session->trInstances[0]->defaultsPath), dir + "/defaults_gnss.json");
    EXPECT_EQ(o.session->trInstances[2]->defaultsPath, nullptr);
    zukron_deleteSession(o.session);
}

TEST_F(SettingsReader, ListsThatAreEmptyOrNoObjectsCreateNothing)
{
    // The same value is used for both lists. Even null counts as present: an absent
    // "timeReferences" is an error (see the failure rows), while one of the wrong type is read as
    // a list without entries.
    for (const char* list : {"{}", "[]", "[1,2]", "5", "null"}) {
        SCOPED_TRACE(list);
        // SetUp runs once for the whole loop. Without this reset the second round would find two
        // configProtocolGateway calls where one is expected.
        stubengine::reset();
        Outcome o = build(std::string(kHeader) + R"("enableProtocolGateway":"true","timeReferences":)" +
                          list + R"(,"disabled":)" + list + "}");
        ASSERT_NE(o.session, nullptr);
        EXPECT_EQ(o.code, 0);
        // A gateway switch given as a string reads as false.
        EXPECT_EQ(stubengine::callsStartingWith("configProtocolGateway"),
                  std::vector<std::string>{"configProtocolGateway(0)"});
        EXPECT_TRUE(stubengine::callsStartingWith("createTR").empty());
        zukron_deleteSession(o.session);
    }
}

TEST_F(SettingsReader, AbsentPluginConfigIsEmptyText)
{
    // kHeader gives the time keeper and the servo a library and nothing else. The recorded call
    // takes the servo first and the time keeper second, and ends in a comma with nothing after it,
    // where the happy path has its configuration text.
    Outcome o = build(withList(""));
    ASSERT_NE(o.session, nullptr);
    EXPECT_EQ(stubengine::calls().front(), "createSession(s,tk,)");
    zukron_deleteSession(o.session);
}

// One settings text that must fail, with the exact code and the whole message. The texts are
// std::string because many are put together at run time from the scratch folder's path.
struct FailureRow {
    const char* what;
    std::string text;
    int32_t code;
    std::string message;
};

TEST_F(SettingsReader, EveryFailureHasItsCodeAndMessage)
{
    std::string dir = scratchDir();
    installFixture(dir, "defaults_gnss.json");
    installFixture(dir, "defaults_bad_syntax.json");
    installFixture(dir, "defaults_bad_type.json");
    // The pieces carry no braces, so a row can put members before or after them. Rows about a
    // missing or bad type or library start from entryTail, where priority and correction are
    // already valid; the other rows take full, so that the member under test is the one thing
    // wrong.
    const std::string entryTail = R"("priority":1,"correctionNanos":"0")";
    const std::string full = R"("timeReferenceType":"t","library":"L",)" + entryTail;
    // Begins with a space because it follows directly on "does not exist." in the message.
    const std::string hint =
        " This file must be present in order to run ZU-Tempora. Consider uninstalling the corresponding Time "
        "Reference if it is not needed or reinstalling it to restore the missing file.";
    // The literal does not fit in a signed 32-bit integer. The cast wraps it to -1074100969, the
    // form in which the status holds it; compared without the cast, the signed and unsigned values
    // would not be of one type.
    const int32_t kBadEntry = int32_t(0xBFFA8517);
    const std::vector<FailureRow> rows = {
        {"no brace at all", "no settings here", -52005, "Error on line: 1, column: 1"},
        {"empty text", "", -52005, "Error on line: 1, column: 1"},
        {"text after the object", withList("") + " x", -52005,
         "Error on line: 1, column: " + std::to_string(withList("").size() + 2)},
        {"error on line 3 column 5", "{\n\"a\": 1,\n    x}", -52005, "Error on line: 3, column: 5"},
        {"lines counted from the first brace", "// comment\n{\n x}", -52005, "Error on line: 2, column: 2"},
        {"no time keeper", R"({"servo":{"library":"s"},"timeReferences":{}})", int32_t(0xBFFA8514),
         "Missing \"timeKeeper\" entry."},
        {"no servo", R"({"timeKeeper":{"library":"tk"},"timeReferences":{}})", int32_t(0xBFFA8515),
         "Missing \"servo\" entry."},
        {"time keeper without library", R"({"timeKeeper":{},"servo":{"library":"s"},"timeReferences":{}})",
         int32_t(0xBFFA8514), "Missing \"library\" in timeKeeper entry."},
        {"time keeper library no string", R"({"timeKeeper":{"library":1},"servo":{"library":"s"}})",
         int32_t(0xBFFA8514), "Missing \"library\" in timeKeeper entry."},
        {"time keeper no object", R"({"timeKeeper":"tk","servo":{"library":"s"}})", int32_t(0xBFFA8514),
         "Missing \"library\" in timeKeeper entry."},
        {"servo without library", R"({"timeKeeper":{"library":"tk"},"servo":{"lib":"s"}})",
         int32_t(0xBFFA8515), "Missing \"library\" in servo entry."},
        {"no timeReferences", std::string(kHeader) + R"("disabled":{}})", int32_t(0xBFFA8516),
         "Missing \"timeReferences\" entry."},
        {"empty entry name", withList(R"("":{)" + full + "}"), kBadEntry, "Bad timeReferences entry."},
        {"later empty entry name", withList(R"("a":{)" + full + R"(},"":{})"), kBadEntry,
         "Bad timeReferences entry."},
        {"entry no object", withList(R"("x":5)"), kBadEntry,
         "Invalid or missing priority value for x, must be \"unknown\", \"unusable\", or an integer value "
         "between -2 and 255."},
        {"defaults no string", withList(R"("x":{"defaults":1,)" + full + "}"), kBadEntry,
         "Bad type for \"defaults\" (expected a string) for x"},
        {"defaults path with a bad escape", withList(R"("x":{"defaults":"a\u0000",)" + full + "}"), kBadEntry,
         "Problem reading defaults file path: could not decode string or out of memory?"},
        {"defaults file missing", withList(R"("x":{"defaults":")" + dir + R"(/none.json",)" + full + "}"),
         -52006, "The defaults file '" + dir + "/none.json' does not exist." + hint},
        {"defaults file malformed",
         withList(R"("x":{"defaults":")" + dir + R"(/defaults_bad_syntax.json",)" + full + "}"), -52005,
         "Problem reading defaults file '" + dir +
             "/defaults_bad_syntax.json': Error on line: 3, column: 13"},
        {"defaults file with a bad type",
         withList(R"("x":{"defaults":")" + dir + R"(/defaults_bad_type.json",)" + full + "}"), -52005,
         "Bad type for \"timeReferenceType\" (expected a string) for " + dir + "/defaults_bad_type.json"},
        {"type no string", withList(R"("x":{"timeReferenceType":1,"library":"L",)" + entryTail + "}"),
         kBadEntry, "Bad type for \"timeReferenceType\" (expected a string) for x"},
        {"type with a bad escape",
         withList(R"("x":{"timeReferenceType":"a\u0000","library":"L",)" + entryTail + "}"), kBadEntry,
         "Problem reading TR type name: could not decode string or out of memory?"},
        {"library no string", withList(R"("x":{"timeReferenceType":"t","library":[],)" + entryTail + "}"),
         kBadEntry, "Bad type for \"library\" (expected a string) for x"},
        {"library with a bad escape",
         withList(R"("x":{"timeReferenceType":"t","library":"\ud800",)" + entryTail + "}"), kBadEntry,
         "Problem reading TR type lib path: could not decode string or out of memory?"},
        {"no priority", withList(R"("x":{"timeReferenceType":"t","library":"L","correctionNanos":"0"})"),
         kBadEntry,
         "Invalid or missing priority value for x, must be \"unknown\", \"unusable\", or an integer value "
         "between -2 and 255."},
        {"no correction", withList(R"("x":{"timeReferenceType":"t","library":"L","priority":1})"), kBadEntry,
         "Invalid or missing TR Correction value for x, must be an integer between -9007199254740991 and "
         "9007199254740991."},
        {"protocolConfig that cJSON refuses", withList(R"("x":{)" + full + R"(,"protocolConfig":{"v":-}})"),
         kBadEntry, "Problem parsing the KRON's json: could not decode string or out of memoryx"},
        {"no type", withList(R"("x":{"library":"L",)" + entryTail + "}"), kBadEntry,
         "Missing \"timeReferenceType\" for x"},
        {"no library", withList(R"("x":{"timeReferenceType":"t",)" + entryTail + "}"), kBadEntry,
         "Missing \"library\" for x"},
        {"plug-in cannot be loaded",
         withList(R"("x":{"timeReferenceType":"t","library":"fail.so",)" + entryTail + "}"), -52005,
         "Error adding Time Reference lib 'fail.so'.  Ensure the lib is accessible."},
        {"instance cannot be created", withList(R"("bad":{)" + full + "}"), int32_t(0xBFFA8503),
         "Error adding Time Reference 'bad' with typeName 't'.  Ensure the parameters are valid."},
        {"name longer than the engine holds", withList("\"" + std::string(256, 'n') + "\":{" + full + "}"),
         -52005,
         "Error adding Time Reference '" + std::string(256, 'n') +
             "' with typeName 't'.  Ensure the parameters "
             "are valid."},
        {"failing disabled entry",
         std::string(kHeader) + R"("timeReferences":{"a":{)" + full +
             R"(}},"disabled":{"x":{"library":"L",)" + entryTail + "}}}",
         kBadEntry, "Missing \"timeReferenceType\" for x"},
    };
    // The script is set again in every round, after the reset. It reacts to the library "fail.so"
    // and the name "bad", which one row each uses, so the other rows run as if nothing were
    // scripted.
    for (const FailureRow& r : rows) {
        SCOPED_TRACE(r.what);
        stubengine::reset();
        stubengine::script().failLoadLibrary = "fail.so";
        stubengine::script().failCreateName = "bad";
        Outcome o = build(r.text);
        EXPECT_EQ(o.session, nullptr);
        EXPECT_EQ(o.code, r.code);
        EXPECT_EQ(o.message, r.message);
        // Whatever was built is released; a list failure finalises the instances first.
        if (!stubengine::callsStartingWith("createSession").empty()) {
            // The condition matters twice: rows such as the one without a servo fail before a
            // session exists, so there is nothing to delete, and back() on an empty log would be
            // undefined.
            EXPECT_EQ(stubengine::calls().back(), "deleteSession");
        }
    }
}

TEST_F(SettingsReader, EntryNameThatDoesNotDecodeIsNamedWithItsReason)
{
    // The engine keeps names as NUL-terminated texts: an escaped NUL would cut
    // one short, so the entry is refused, named as written and by its list.
    const std::string entry = R"({"timeReferenceType":"t","library":"L","priority":1,"correctionNanos":"0"})";
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {withList(R"("a\u0000b":)" + entry),
         R"(Bad time reference name "a\u0000b" in "timeReferences": a name must not hold \u0000.)"},
        {std::string(kHeader) + R"("timeReferences":{"a":)" + entry + R"(},"disabled":{"\u0000":)" + entry +
             "}}",
         R"(Bad time reference name "\u0000" in "disabled": a name must not hold \u0000.)"},
        {withList(R"("x\ud800":)" + entry),
         R"(Bad time reference name "x\ud800" in "timeReferences": it holds a surrogate escape that is not half )"
         R"(of a pair.)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        stubengine::reset();
        Outcome o = build(r.text);
        EXPECT_EQ(o.session, nullptr);
        EXPECT_EQ(o.code, int32_t(0xBFFA8517));
        EXPECT_EQ(o.message, r.message);
    }
}

TEST_F(SettingsReader, EngineErrorStaysAheadOfTheReadersCode)
{
    // The engine reports an error of its own while making the session. The reader must add its
    // message, which names both libraries, without putting another code over the engine's.
    stubengine::script().createSessionCode = -52005;
    Outcome o = build(withList(""));
    EXPECT_EQ(o.code, -52005);
    EXPECT_EQ(o.message,
              "Problem loading Time Keeper and/or Servo. Ensure that Time Keeper lib 'tk' and Servo lib "
              "'s' are accessible.");
    // A session handed back with the error is released as well.
    stubengine::reset();
    stubengine::script().createSessionCode = -52000;
    // Now the engine returns a session together with an error. The caller sees null and could not
    // release it, so the reader has to; the deletion as last call proves that it did.
    stubengine::script().createSessionReturnsNull = false;
    o = build(withList(""));
    EXPECT_EQ(o.session, nullptr);
    EXPECT_EQ(o.code, -52000);
    EXPECT_EQ(stubengine::calls().back(), "deleteSession");
}

TEST_F(SettingsReader, FirstFailingEntryEndsTheList)
{
    // missing.json is never written, so b fails on its defaults file after a has been created. c
    // is a valid entry: had the reader gone on, a second createTR would be in the log.
    std::string dir = scratchDir();
    const std::string ok = R"({"timeReferenceType":"t","library":"L","priority":1,"correctionNanos":"0"})";
    Outcome o =
        build(withList(R"("a":)" + ok + R"(,"b":{"defaults":")" + dir + R"(/missing.json"},"c":)" + ok));
    EXPECT_EQ(o.code, -52006);
    EXPECT_EQ(stubengine::callsStartingWith("createTR").size(), 1u); // c is never looked at
    // The last two calls of the run. Finalising has to come before deletion, since the instance a
    // already exists when the list fails.
    std::vector<std::string> tail(stubengine::calls().end() - 2, stubengine::calls().end());
    EXPECT_EQ(tail, (std::vector<std::string>{"finalizeSession", "deleteSession"}));
}

TEST_F(SettingsReader, MessageExtendsTextAlreadyThere)
{
    std::string dir = scratchDir();
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    // The message goes in and out: the reader may move or free the text it is given, so it must
    // come from the heap, and afterwards only the pointer in message may be freed.
    char* message = strdup("earlier");
    KRONSessionStruct* s = zukronjson_createKRONSessionFromJSON(
        withList(R"("x":{"defaults":")" + dir + R"(/none.json"})").c_str(), &message, &status);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(message, nullptr);
    // rfind with start 0 can match at the very beginning only, so this checks a prefix. The new
    // text follows the old one after a line break.
    EXPECT_EQ(std::string(message).rfind("earlier\nThe defaults file '", 0), 0u) << message;
    std::free(message);
    status.resize(&status, 0);
}

TEST_F(SettingsReader, ErrorOnEntryTouchesNothing)
{
    // A code other than 0 on entry means that an earlier step failed. The settings are valid, so
    // the null result can come from nothing but that code, and the empty log shows that not even a
    // session was tried.
    zuerr_Status status{-1, 0, defaultJsonResize, nullptr};
    char* message = nullptr;
    EXPECT_EQ(zukronjson_createKRONSessionFromJSON(withList("").c_str(), &message, &status), nullptr);
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(stubengine::calls().empty());
}

// One JSON value for the member under test. value counts only where accepted is true; in the
// refused rows its 0 is a filler. It is a long long because corrections go beyond 32 bits.
struct ValueRow {
    const char* json;
    bool accepted;
    long long value;
};

// The value that reached zukron_createTR for one entry, or the failure.
bool createdWith(const std::string& member, const char* json, std::string* createCall)
{
    stubengine::reset();
    // The value under test is inserted as raw JSON, quotes included, and the other member gets a
    // fixed valid value. A refusal can then only be due to the tested one.
    std::string entry = R"({"timeReferenceType":"t","library":"L",)";
    if (member == "priority")
        entry += std::string(R"("correctionNanos":"0","priority":)") + json + "}";
    else
        entry += std::string(R"("priority":1,"correctionNanos":)") + json + "}";
    Outcome o = build(withList(R"("x":)" + entry));
    std::vector<std::string> created = stubengine::callsStartingWith("createTR");
    // The log has been copied by now, so the deletion does not show up in it. For a refused value
    // the session is null here.
    zukron_deleteSession(o.session);
    if (created.empty())
        return false;
    *createCall = created[0];
    // An entry that was created does not count as accepted if the run still ended with an error.
    // createCall is filled in that case too, and left alone when nothing was created.
    return o.code == 0;
}

TEST_F(SettingsReader, PriorityValues)
{
    // The special values have to be written as words: "unknown" gives -1, while the number -1 is
    // refused. Digits are read as decimal, so 010 is 10 and not 8. 2147483647 is the largest
    // 32-bit value and one more is refused. 00000000007 would be 7, but it has 11 characters where
    // that largest value has 10.
    const ValueRow rows[] = {
        {R"("unknown")", true, -1},
        {R"("unusable")", true, -2},
        {"7", true, 7},
        {"0", true, 0},
        {"-0", true, 0},
        {"010", true, 10},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {R"("7")", false, 0},
        {"-1", false, 0},
        {"-2", false, 0},
        {"7.0", false, 0},
        {"1e2", false, 0},
        {R"("")", false, 0},
        {R"("unk")", false, 0},
        {R"("Unknown")", false, 0},
        {"12345678901", false, 0},
        {"00000000007", false, 0},
        {"-", false, 0},
        {"true", false, 0},
        {"null", false, 0},
        {"[1]", false, 0},
    };
    for (const ValueRow& r : rows) {
        SCOPED_TRACE(r.json);
        std::string call;
        bool ok = createdWith("priority", r.json, &call);
        EXPECT_EQ(ok, r.accepted);
        if (r.accepted) {
            // The accepted value is the third argument; the 0 near the end is the fixed
            // correction. For "unknown" the call reads createTR(t,x,-1,1,0,null).
            EXPECT_EQ(call, "createTR(t,x," + std::to_string(r.value) + ",1,0,null)");
        }
    }
}

TEST_F(SettingsReader, CorrectionValues)
{
    const ValueRow rows[] = {
        {R"("-9007199254740991")", true, -9007199254740991LL},
        {R"("9007199254740991")", true, 9007199254740991LL},
        {R"("9007199254740992")", false, 0},
        {R"("-9007199254740992")", false, 0},
        {R"("12a")", false, 0},
        {"5", false, 0},
        {R"(" 12")", true, 12},
        {R"("")", true, 0},
        {R"("+5")", true, 5},
        {R"("-0")", true, 0},
        {R"("00000000000000001")", true, 1},   // 17 characters
        {R"("000000000000000001")", false, 0}, // 18 characters
        {R"("12 ")", false, 0},
        {R"("\u0031")", true, 1},              // decoded, counted raw: 6 characters
        {R"("\u0031\u0031\u0031")", false, 0}, // 18 raw characters
        {R"("-")", false, 0},
        {R"(" ")", false, 0},
        {"null", false, 0},
    };
    for (const ValueRow& r : rows) {
        SCOPED_TRACE(r.json);
        std::string call;
        bool ok = createdWith("correctionNanos", r.json, &call);
        EXPECT_EQ(ok, r.accepted);
        if (r.accepted) {
            // Here the priority is fixed at 1 and the correction comes fifth: " 12" gives
            // createTR(t,x,1,1,12,null).
            EXPECT_EQ(call, "createTR(t,x,1,1," + std::to_string(r.value) + ",null)");
        }
    }
}

TEST(SettingsReaderFiles, ReadJsonFile)
{
    std::string dir = scratchDir();
    std::string path = dir + "/k.json";
    // The byte 0xff is not valid UTF-8 and stands after the object, so the test sees whether the
    // reader hands over the file as it is or cuts and converts it.
    settingstest::writeText(path, "{\"a\":1}\n\xff tail");
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* text = nullptr;
    char* message = nullptr;
    zukronjson_readJsonFile(path.c_str(), &text, &message, &status);
    EXPECT_EQ(status.code, 0);
    ASSERT_NE(text, nullptr);
    // The file has 14 bytes: 7 for the object, a line break, 0xff and 5 for the tail. The 15th
    // compared byte is the terminating NUL that the reader adds. memcmp goes by count and needs
    // the text to be there, hence the ASSERT before it.
    EXPECT_EQ(std::memcmp(text, "{\"a\":1}\n\xff tail\0", 15), 0); // all bytes, then a NUL
    EXPECT_EQ(message, nullptr);
    std::free(text);

    text = nullptr;
    zukronjson_readJsonFile((dir + "/none.json").c_str(), &text, &message, &status);
    EXPECT_EQ(status.code, -52006);
    EXPECT_EQ(text, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message), "Could not open " + dir + "/none.json");
    // An error already present: nothing is touched.
    zukronjson_readJsonFile(path.c_str(), &text, &message, &status);
    // The status still carries -52006 from the failed read, which is the error already present.
    // The file at path exists, so a text would have been returned if the reader had tried.
    EXPECT_EQ(text, nullptr);
    std::free(message);
    status.resize(&status, 0);
}

// A settings text with one entry whose defaults file is at defaultsPath.
std::string withDefaults(const std::string& defaultsPath)
{
    // The entry has a valid type, library, priority and correction of its own, so only the
    // defaults file can make it fail. The path is put between the quotes unescaped and must not
    // hold a quote or a backslash.
    return withList(R"("x":{"defaults":")" + defaultsPath +
                    R"(","timeReferenceType":"t","library":"L","priority":1,"correctionNanos":"0"})");
}

TEST(SettingsReaderFiles, NulByteMakesTheTextNotWellFormed)
{
    std::string dir = scratchDir();
    struct Row {
        const char* what;
        std::string content;
        const char* position;
    };
    const Row rows[] = {
        {"after the object", std::string("{\"a\":1}\n\0{{{ junk", 16), "Error on line: 2, column: 1"},
        {"inside a string", std::string("x\n{\"a\":\"b\0c\"}", 13), "Error on line: 1, column: 8"},
        {"before the first brace", std::string("\0{}", 3), "Error on line: 1, column: 1"},
        {"after an earlier error", std::string("{\n x\0}", 7), "Error on line: 2, column: 2"},
        {"at the very end", std::string("{}\0", 3), "Error on line: 1, column: 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // One file serves all rows; writeText truncates it, so nothing of a longer earlier content
        // stays behind.
        const std::string path = dir + "/nul.json";
        settingstest::writeText(path, r.content);

        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        char* text = nullptr;
        char* message = nullptr;
        zukronjson_readJsonFile(path.c_str(), &text, &message, &status);
        EXPECT_EQ(status.code, -52005);
        EXPECT_EQ(text, nullptr);
        EXPECT_STREQ(message, r.position);
        std::free(message);
        status.resize(&status, 0);

        // As a defaults file: named, like any defaults file that is not well-formed.
        stubengine::reset();
        // The same file by way of a session: code and position stay the same, and the message
        // gains the file's name in front.
        Outcome o = build(withDefaults(path));
        EXPECT_EQ(o.session, nullptr);
        EXPECT_EQ(o.code, -52005);
        EXPECT_EQ(o.message, "Problem reading defaults file '" + path + "': " + r.position);
        EXPECT_TRUE(stubengine::callsStartingWith("createTR").empty());
    }
}

TEST(SettingsReaderFiles, AnythingButARegularFileIsRefusedAtOnce)
{
    std::string dir = scratchDir();
    const std::string fifo = dir + "/fifo.json";
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang. mkfifo
    // fails if the name is taken, which is why the folder must not hold one from before.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The scratch folder's name is too long for a socket address: bind through
    // the folder's descriptor.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    // The path leads through the open descriptor and works only as long as dirFd is open.
    const std::string socketPath = "/proc/self/fd/" + std::to_string(dirFd) + "/socket.json";
    // The socket is bound but never listens: bind alone creates the file, and the file's type is
    // all that the test needs.
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating NUL.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A pipe has no name in the folder, but its descriptor can be reached under /proc/self/fd and
    // is reported as a FIFO too.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Row {
        std::string path;
        const char* kind;
    };
    const Row rows[] = {
        {dir, "directory"},
        {fifo, "FIFO"},
        {"/proc/self/fd/" + std::to_string(fds[0]), "FIFO"},
        {"/dev/null", "character device"},
        {socketPath, "socket"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string why = "Could not read " + r.path + ": it is a " + r.kind + ", not a regular file";
        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        char* text = nullptr;
        char* message = nullptr;
        // The call runs on another thread and writes to these locals by reference.
        // expectPromptReturn joins that thread before it returns, so they can be read below
        // without a lock.
        settingstest::expectPromptReturn(
            fifo, [&] { zukronjson_readJsonFile(r.path.c_str(), &text, &message, &status); });
        EXPECT_EQ(status.code, -52006);
        EXPECT_EQ(text, nullptr);
        EXPECT_STREQ(message, why.c_str());
        std::free(text);
        std::free(message);
        status.resize(&status, 0);

        // As a defaults file: it exists, so it is read, and refused the same way.
        stubengine::reset();
        // Declared outside the lambda so that the result outlives the reader's thread.
        Outcome o;
        settingstest::expectPromptReturn(fifo, [&] { o = build(withDefaults(r.path)); });
        EXPECT_EQ(o.session, nullptr);
        EXPECT_EQ(o.code, -52006);
        // The text is the one from the direct read, without the "Problem reading defaults file"
        // that a malformed file gets in front.
        EXPECT_EQ(o.message, why);
    }
    // Closed only after the last row, since three of the paths in the table go through these
    // descriptors.
    close(fds[0]);
    close(fds[1]);
    close(listening);
    close(dirFd);
}

TEST(SettingsReaderFiles, FileShorterThanItsSize)
{
    // Attribute files of sysfs claim a page as their size and hold a few bytes.
    const char* path = "/sys/devices/system/cpu/online";
    // A first look with the C library alone, to find out whether this machine has a file whose
    // size is larger than its content. Without one the test would prove nothing.
    FILE* probe = std::fopen(path, "r");
    ZUTEST_REQUIRE(probe != nullptr, path << " is not there");
    // A failed seek gives -1, which the condition below turns down.
    long claimed = std::fseek(probe, 0, SEEK_END) == 0 ? std::ftell(probe) : -1;
    std::rewind(probe);
    char buffer[8192];
    size_t held = std::fread(buffer, 1, sizeof buffer, probe);
    std::fclose(probe);
    // The test for claimed > 0 has to come first: -1 turned into size_t would be a huge number and
    // pass the comparison.
    ZUTEST_REQUIRE(claimed > 0 && size_t(claimed) > held, path << " holds what its size says");

    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* text = strdup("old");
    char* message = nullptr;
    // Keeps the address of the first text. The reader sets text to null, and without this copy the
    // block could no longer be freed.
    char* old = text;
    zukronjson_readJsonFile(path, &text, &message, &status);
    EXPECT_EQ(status.code, -52006);
    EXPECT_EQ(text, nullptr); // the partial buffer is freed; the earlier text stays the caller's
    EXPECT_STREQ(message, (std::string("Could not read ") + path).c_str());
    std::free(old);
    std::free(message);
    status.resize(&status, 0);
}

TEST(SettingsReaderFiles, DefaultsFileReplacesOnlyWhatItHas)
{
    std::string dir = scratchDir();
    std::string path = dir + "/d.json";
    // The file has a library but no type, and an x before the first brace, which is skipped as in
    // the settings text.
    settingstest::writeText(path, R"(x {"library":"lib.so"})");
    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    // From the heap, since the reader may put another text in its place. It stays "keep" because
    // the file has no type, while the null library is filled in.
    char* type = strdup("keep");
    char* library = nullptr;
    char* message = nullptr;
    zukronjson_readTRDefaultsFile(path.c_str(), &type, &library, &message, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(type, "keep");
    EXPECT_STREQ(library, "lib.so");
    EXPECT_EQ(message, nullptr);
    // Goes on with the same status and message, which the successful call left at 0 and null.
    // Called directly, the function gives the plain "Could not open" text; the longer one about
    // reinstalling belongs to the session path.
    zukronjson_readTRDefaultsFile((dir + "/none").c_str(), &type, &library, &message, &status);
    EXPECT_EQ(status.code, -52006);
    EXPECT_STREQ(message, ("Could not open " + dir + "/none").c_str());
    std::free(type);
    std::free(library);
    std::free(message);
    status.resize(&status, 0);
}

TEST(SettingsReaderMessages, AppendAndReplace)
{
    char* message = nullptr;
    // Both functions answer 1 for success. A null text is not an error: it is written out as
    // "(NULL)", and the message starts from nothing.
    EXPECT_EQ(appendString(&message, nullptr), 1);
    EXPECT_STREQ(message, "(NULL)");
    EXPECT_EQ(appendString(&message, " and more"), 1);
    EXPECT_STREQ(message, "(NULL) and more");
    EXPECT_EQ(createErrorMsgFromString("new", &message), 1);
    EXPECT_STREQ(message, "new");
    // An empty text replaces the message by an allocated empty string. STREQ tells that from null,
    // so a null message would fail here.
    EXPECT_EQ(createErrorMsgFromString("", &message), 1);
    EXPECT_STREQ(message, "");
    std::free(message);
}

// No memory for the new text: 0, a null message, and the old text freed
// rather than lost (the caller can no longer reach it).
TEST(SettingsReaderMessages, FailedAllocationFreesTheOldText)
{
    // call is a plain function pointer, which a lambda without captures converts to. That gives
    // the two functions, with their different argument orders, one shape for the table.
    struct Row {
        const char* what;
        bool startEmpty;
        interpose::Call failing;
        int (*call)(char** message);
    };
    // The function to fail differs by case: the first text of an append is got with calloc, the
    // other three cases go through realloc. Arming the wrong one would leave the failure unused.
    const Row rows[] = {
        {"replace", false, interpose::Call::Realloc,
         [](char** m) { return createErrorMsgFromString("new", m); }},
        {"replace an empty message", true, interpose::Call::Realloc,
         [](char** m) { return createErrorMsgFromString("new", m); }},
        {"append", false, interpose::Call::Realloc, [](char** m) { return appendString(m, " more"); }},
        {"append to nothing", true, interpose::Call::Calloc,
         [](char** m) { return appendString(m, "first"); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        interpose::reset();
        char* message = nullptr;
        if (!r.startEmpty) {
            // Four bytes hold "old" and its NUL.
            message = static_cast<char*>(std::malloc(4));
            std::memcpy(message, "old", 4);
        }
        // The block is watched by address, before the call that should free it. In the rows that
        // start empty the address is null and freed() is not asked.
        interpose::watchFree(message);
        interpose::failNext(r.failing);
        EXPECT_EQ(r.call(&message), 0);
        // Shows that the 0 came from the armed allocation and not from some other way out.
        EXPECT_TRUE(interpose::failureUsed());
        EXPECT_EQ(message, nullptr);
        if (!r.startEmpty) {
            EXPECT_TRUE(interpose::freed());
        }
        // Does nothing when the test passes, as message is null then; it matters only if an
        // expectation above has failed.
        std::free(message);
    }
    // Leaves no armed failure behind for a later test in the same program.
    interpose::reset();
}

// The texts of an entry whose protocol configuration cannot be printed or
// copied for want of memory.
TEST(SettingsReaderMessages, ProtocolConfigWithoutMemory)
{
    const std::string entry =
        R"("x":{"timeReferenceType":"t","library":"L","priority":1,"correctionNanos":"0","protocolConfig":{"a":1}})";
    const struct {
        interpose::Call failing;
        const char* message;
    } rows[] = {
        {interpose::Call::Malloc, "Problem formating TR protocol config: Likely out of memoryx"},
        {interpose::Call::Strdup, "Problem duplicating TR protocol config: Likely out of memoryx"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        stubengine::reset();
        interpose::reset();
        // Armed last, with no calls to skip, so the first such call of the reader fails. The rows
        // rely on that being the one for the protocol configuration: an earlier malloc or strdup
        // in the reader would take the failure and change the message.
        interpose::failNext(r.failing);
        Outcome o = build(withList(entry));
        EXPECT_TRUE(interpose::failureUsed());
        EXPECT_EQ(o.session, nullptr);
        EXPECT_EQ(o.code, int32_t(0xBFFA8517));
        EXPECT_EQ(o.message, r.message);
        EXPECT_TRUE(stubengine::callsStartingWith("createTR").empty());
    }
    // This test has no fixture to clean up after it, so it resets both the allocator hooks and the
    // engine itself.
    interpose::reset();
    stubengine::reset();
}

TEST(SettingsReaderMessages, ParseErrorPositionAndPriorityText)
{
    char* message = nullptr;
    const char* text = "{\r\n\tab\ncdefg";
    EXPECT_EQ(zukronjson::formatParseError(text, text + 11, &message), 1);
    EXPECT_STREQ(message, "Error on line: 3, column: 5");
    std::free(message);
    EXPECT_EQ(zukronjson::priorityToText(-1), "unknown");
    EXPECT_EQ(zukronjson::priorityToText(-2), "unusable");
    EXPECT_EQ(zukronjson::priorityToText(42), "42");
    // Only -1 and -2 have names; a negative number beyond them is printed as it is.
    EXPECT_EQ(zukronjson::priorityToText(-3), "-3");
}

} // namespace
