// Time-reference plug-ins and instances: loading, creation and its refusals,
// initialise/start/stop/finalise through the plug-in, the locked changes of
// the settings reader, and the list of instance names.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_test_support.h"
#include "zuerr/json_reader.h"

namespace etest {
namespace {

using Lines = std::vector<std::string>;
// The literal does not fit a signed 32-bit integer, so it is cast: 0xBFFA8502 becomes -1074100990,
// a negative code like the other failures.
constexpr int32_t kDuplicate = int32_t(0xBFFA8502);
constexpr int32_t kUnknownType = int32_t(0xBFFA8503);

class PluginLoadTest : public SessionTest {};

TEST_F(PluginLoadTest, SecondLoadOfThePathIsSkipped)
{
    // The path was loaded by SetUp with no defaults path. The repeat reports success but changes
    // nothing, so the defaults path given here is dropped and the stored one stays null.
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_ALPHA, "/ignored.json", status);
    EXPECT_EQ(status.code(), 0);
    ASSERT_EQ(session_->trPluginCount, 1u);
    EXPECT_EQ(session_->trPlugins[0]->defaultsPath, nullptr);
    EXPECT_STREQ(session_->trPlugins[0]->typeName, kAlpha);
}

TEST_F(PluginLoadTest, FailuresLeaveNoRecord)
{
    struct Case {
        const char* path;
        int32_t code;
    } cases[] = {
        {"/nonexistent/libtr.so", -52005},
        {ZUKRON_FAKE_TR_BROKEN, -52005}, // misses a required entry point
        {ZUKRON_FAKE_SERVO, -52005},     // no time-reference plug-in at all
        {nullptr, -52005},
    };
    for (const Case& c : cases) {
        // A new status for each case, because an error code left from the case before could hide
        // what this call does.
        Status status;
        zukron_loadTRPlugin(session_, c.path, nullptr, status);
        EXPECT_EQ(status.code(), c.code) << (c.path ? c.path : "null");
        // The one record is the alpha plug-in from SetUp, so a refused load must leave no partly
        // filled entry behind it.
        EXPECT_EQ(session_->trPluginCount, 1u);
    }
}

TEST_F(PluginLoadTest, TypeNamesAndDefaultsPath)
{
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_V1, "/beta-defaults.json", status);
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_UNTERMINATED, nullptr, status);
    ASSERT_EQ(status.code(), 0);
    // Records are kept in load order: alpha from SetUp at 0, then the two loaded here. The
    // assertion also guards the indexing below.
    ASSERT_EQ(session_->trPluginCount, 3u);
    EXPECT_STREQ(session_->trPlugins[1]->typeName, "fakeV1");
    EXPECT_STREQ(session_->trPlugins[1]->defaultsPath, "/beta-defaults.json");
    EXPECT_STREQ(session_->trPlugins[1]->libraryPath, ZUKRON_FAKE_TR_V1);
    // A plug-in that fills the whole field gets a terminator from the engine.
    EXPECT_EQ(strlen(session_->trPlugins[2]->typeName), 255u);

    TRInstanceStruct* b = create("b", 0, true, 0, nullptr, "fakeV1");
    ASSERT_NE(b, nullptr);
    // An instance takes its defaults path from the plug-in of its type, not from an argument of
    // its creation.
    EXPECT_STREQ(b->defaultsPath, "/beta-defaults.json");
}

TEST_F(PluginLoadTest, RefusedUnlessStopped)
{
    start();
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_BETA, nullptr, status);
    EXPECT_EQ(status.code(), -52002);
    // Without this the -52002 of the load would still be in the status, and the check after the
    // creation would prove nothing.
    status.reset();
    zukron_createTR(session_, kAlpha, "late", 0, true, 0, nullptr, status);
    EXPECT_EQ(status.code(), -52002);
    EXPECT_EQ(session_->trInstanceCount, 0u);
}

TEST_F(PluginLoadTest, EveryStateButStoppedRefuses)
{
    for (int32_t state : {KRONSessionStarting, KRONSessionRunning, KRONSessionStopping}) {
        // The state is written directly because Starting and Stopping are passed through inside a
        // call and cannot be held from a test by starting or stopping.
        session_->state = state;
        Status status;
        zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_BETA, nullptr, status);
        EXPECT_EQ(status.code(), -52002) << state;
        status.reset();
        zukron_createTR(session_, kAlpha, "late", 0, true, 0, nullptr, status);
        EXPECT_EQ(status.code(), -52002) << state;
    }
    // No start took place, so the state is put back before TearDown stops and deletes the session.
    session_->state = KRONSessionStopped;
    EXPECT_EQ(session_->trPluginCount, 1u);
    EXPECT_EQ(session_->trInstanceCount, 0u);
}

TEST_F(PluginLoadTest, DuplicateTypeNameUsesThePluginLoadedFirst)
{
    zukron_fakes::FakeTimeReference dup(ZUKRON_FAKE_TR_ALPHA_DUP);
    dup.reset();
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_ALPHA_DUP, nullptr, status);
    // Sharing a type name does not make a load fail; the second plug-in gets its own record. The
    // name is resolved at creation, where the search ends at the plug-in loaded first.
    ASSERT_EQ(session_->trPluginCount, 2u);
    TRInstanceStruct* a = create("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->plugin, session_->trPlugins[0]);
    // The library is loaded but receives no initialise call, which shows that the choice holds for
    // the real calls and not just for the plugin pointer.
    EXPECT_EQ(dup.count(nullptr, "initialize"), 0);
    EXPECT_EQ(alpha_.count(nullptr, "initialize"), 1);
}

class CreateTest : public SessionTest {};

TEST_F(CreateTest, NewInstanceFields)
{
    TRInstanceStruct* a = create("a", 3, true, -50, "{\"port\":1}");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->session, session_);
    EXPECT_EQ(a->plugin, session_->trPlugins[0]);
    EXPECT_STREQ(a->name, "a");
    // All three quality values start at -1.0 and stay there until a quality is set.
    EXPECT_EQ(a->instanceAccuracy, -1.0);
    EXPECT_EQ(a->sourceAccuracy, -1.0);
    EXPECT_EQ(a->sourceStability, -1.0);
    EXPECT_EQ(a->priority, 3);
    EXPECT_EQ(a->correctionNanos, -50);
    EXPECT_TRUE(a->enabled);
    EXPECT_STREQ(a->protocolConfig, "{\"port\":1}");
    // The identifier belongs to a started instance, so it is still empty after creation.
    EXPECT_EQ(a->instID[0], '\0');
    EXPECT_FALSE(a->reported);
    EXPECT_EQ(a->lastTrTimeNanos, 0u);
    EXPECT_EQ(a->lastTkTimeNanos, 0u);
    EXPECT_EQ(a->metadata, nullptr);
    EXPECT_EQ(a->defaultsPath, nullptr);
    // The API version is asked first because it decides which form of initialise is called. The
    // configuration reaches the plug-in as the text that was given.
    EXPECT_EQ(alpha_.calls(), Lines({"getAPIVersion", "a initialize {\"port\":1}"}));
}

TEST_F(CreateTest, Refusals)
{
    create("a");
    // The limit is tested from both sides: 255 characters are accepted and kept whole, while 256
    // are refused and not cut short.
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    struct Case {
        const char* type;
        const char* name;
        int32_t code;
    } cases[] = {
        {kAlpha, "a", kDuplicate}, {"gamma", "g", kUnknownType},      {nullptr, "g", kUnknownType},
        {kAlpha, nullptr, -52005}, {kAlpha, tooLong.c_str(), -52005},
    };
    for (const Case& c : cases) {
        Status status;
        zukron_createTR(session_, c.type, c.name, 0, true, 0, nullptr, status);
        EXPECT_EQ(status.code(), c.code) << (c.name ? c.name : "null");
        EXPECT_EQ(session_->trInstanceCount, 1u);
    }
    // The single call comes from the first "a". The refusals happen before the plug-in is asked to
    // initialise anything.
    EXPECT_EQ(alpha_.count(nullptr, "initialize"), 1);
    // Uses the same type after all the refusals, so it also shows that they left the session able
    // to create instances.
    TRInstanceStruct* longName = create(longest.c_str());
    ASSERT_NE(longName, nullptr);
    EXPECT_EQ(std::string(longName->name), longest);
}

TEST_F(CreateTest, DisabledInstanceKeepsItsConfigurationAsMetadata)
{
    TRInstanceStruct* off = create("off", 0, false, 0, "{\"x\":[1,2]}");
    TRInstanceStruct* bare = create("bare", 0, false);
    ASSERT_NE(off, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_STREQ(off->metadata, "{\"x\":[1,2]}");
    // Equal text at a different address: the metadata is a copy of its own, so changing or
    // releasing one leaves the other intact.
    EXPECT_NE(off->metadata, off->protocolConfig);
    // Without a configuration there is nothing to copy, and the metadata stays null instead of
    // becoming an empty text.
    EXPECT_EQ(bare->metadata, nullptr);
    start();
    stop();
    // Finalising does not release the record, which is why its identifier can still be read below.
    zukron_finalizeTR(session_, off);
    EXPECT_TRUE(alpha_.calls().empty()); // never called for disabled instances
    EXPECT_EQ(off->instID[0], '\0');
}

TEST_F(CreateTest, InitialiseFormFollowsTheApiVersion)
{
    zukron_fakes::FakeTimeReference v1(ZUKRON_FAKE_TR_V1);
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_V1, nullptr, status);
    // Drops the calls recorded while loading, so the list below holds what creating the instance
    // caused.
    v1.reset();
    create("v1", 0, true, 0, "{}", "fakeV1");
    create("v2", 0, true, 0, nullptr, kAlpha);
    // Both creations ask for the API version, then part ways: this plug-in gets initializeV1,
    // alpha gets initialize.
    EXPECT_EQ(v1.calls(), Lines({"getAPIVersion", "v1 initializeV1"}));
    EXPECT_EQ(alpha_.calls(), Lines({"getAPIVersion", "v2 initialize null"}));
}

TEST_F(CreateTest, FailedInitialiseIsLoggedAndKeepsNothing)
{
    alpha_.script("bad", R"({"failInit":-77,"failDetails":null})");
    Status status;
    zukron_createTR(session_, kAlpha, "bad", 0, true, 0, nullptr, status);
    // The plug-in's own code reaches the caller unchanged; the engine does not replace it with one
    // of its own.
    EXPECT_EQ(status.code(), -77);
    EXPECT_EQ(session_->trInstanceCount, 0u);
    EXPECT_EQ(session_->selectedTr, nullptr);
    // An instance that never finished initialising has nothing to let go, so finalize is not
    // called for it. Compare the failed selection below, where initialise had succeeded.
    EXPECT_EQ(alpha_.count(nullptr, "finalize"), 0);
    EXPECT_EQ(syslogLines("Failed to initialize Time Reference bad, got status: FAIL(-77,null)").size(), 1u);

    // Details the plug-in wrote are logged with the code.
    alpha_.script("told", R"({"failInit":-78,"failDetails":{"why":"no port"}})");
    // Releases the details and the -77 of the first failure, so the next creation starts from a
    // clear status.
    status.reset();
    zukron_createTR(session_, kAlpha, "told", 0, true, 0, nullptr, status);
    EXPECT_EQ(status.code(), -78);
    EXPECT_EQ(status.details(), "{\"why\":\"no port\"}");
    EXPECT_EQ(session_->trInstanceCount, 0u);
    EXPECT_EQ(
        syslogLines("Failed to initialize Time Reference told, got status: FAIL(-78,{\"why\":\"no port\"})")
            .size(),
        1u);
}

TEST_F(CreateTest, FailedSelectionUndoesTheCreationCompletely)
{
    // Lower numbers win: "first" is selected with priority 5 while it is alone, and "better" with
    // 0 would take its place.
    create("first", 5);
    ASSERT_EQ(session_->selectedTr, session_->trInstances[0]);
    // Changing the selection clears the servo's history, so this failure strikes after "better"
    // was initialised and chosen. The export is called directly because create() expects success.
    servo_.fail("clearHistory", -99);
    Status status;
    zukron_createTR(session_, kAlpha, "better", 0, true, 0, nullptr, status);
    EXPECT_EQ(status.code(), -99);
    ASSERT_EQ(session_->trInstanceCount, 1u);
    EXPECT_STREQ(session_->trInstances[0]->name, "first");
    // The failed instance was selected before the servo refused: the session
    // no longer refers to it, and its plug-in was told to let it go.
    EXPECT_EQ(session_->selectedTr, nullptr);
    EXPECT_EQ(alpha_.calls().back(), "better finalize");
    EXPECT_EQ(zukron_getTR(session_, "better", status), nullptr);
}

class InstanceLifeTest : public SessionTest {};

TEST_F(InstanceLifeTest, StartSetsAndStopClearsTheInstanceId)
{
    TRInstanceStruct* a = create("a");
    start();
    EXPECT_EQ(std::string(a->instID), idOf(a));
    EXPECT_EQ(syslogLines("Time Reference a was started.").size(), 1u);
    stop();
    // Compares all 16 bytes of the field and not just the first, so no digit of the old identifier
    // may survive the stop.
    EXPECT_EQ(std::string(a->instID, sizeof(a->instID)), std::string(16, '\0'));
    EXPECT_EQ(alpha_.calls(), Lines({"getAPIVersion", "a initialize null", "a start", "a stop"}));
}

TEST_F(InstanceLifeTest, FailedStartStopsTheRemainingStarts)
{
    TRInstanceStruct* a = create("a");
    TRInstanceStruct* b = create("b");
    TRInstanceStruct* c = create("c");
    alpha_.script("b", R"({"failStart":-5,"failDetails":null})");
    Status status;
    zukron_start(session_, status);
    EXPECT_EQ(status.code(), -5);
    // The session counts as running although the start reported -5: "a" was started before "b"
    // failed and is still active.
    EXPECT_EQ(session_->state, KRONSessionRunning);
    EXPECT_NE(a->instID[0], '\0');
    EXPECT_EQ(b->instID[0], '\0');
    EXPECT_EQ(c->instID[0], '\0');
    // Instances start in creation order. "a" and "b" were tried, and "c" was never reached.
    EXPECT_EQ(alpha_.count(nullptr, "start"), 2);
    EXPECT_EQ(syslogLines("Failed to start Time Reference b, got status: FAIL(-5,null)").size(), 1u);
}

TEST_F(InstanceLifeTest, LockedSettingsChanges)
{
    TRInstanceStruct* a = create("a", 1, true, 10, "{\"old\":1}");
    Status status;
    zukron_updateMetaData(a, "{\"m\":1}", status);
    // Gives the instance metadata first, so that clearing it is a visible change.
    zukron_clearTRMetadata(session_, a, status);
    EXPECT_EQ(a->metadata, nullptr);
    // The values after the configuration are priority, correction and enabled flag. Both the -20
    // and the change to disabled take effect on the existing record.
    zukron_setTRSettings(session_, a, "{\"new\":2}", 4, -20, false, status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_STREQ(a->protocolConfig, "{\"new\":2}");
    EXPECT_EQ(a->priority, 4);
    EXPECT_EQ(a->correctionNanos, -20);
    EXPECT_FALSE(a->enabled);
    // A null configuration removes the old one; it does not mean "leave as it is".
    zukron_setTRSettings(session_, a, nullptr, 0, 0, true, status);
    EXPECT_EQ(a->protocolConfig, nullptr);
    EXPECT_TRUE(a->enabled);
    // With an error held on entry nothing may change, so the priority stays at the 0 of the call
    // before and does not become 9.
    status.get()->code = -1;
    zukron_setTRSettings(session_, a, "{}", 9, 9, false, status);
    EXPECT_EQ(a->priority, 0);
}

class InstanceIdsTest : public SessionTest {};

TEST_F(InstanceIdsTest, NamesAsJsonArrayInCreationOrder)
{
    create("b");
    // Disabled instances are listed as well, and the order is that of creation, not of the
    // alphabet or of priority.
    create("a", 0, false);
    // The quote in the name must be escaped for the answer to remain valid JSON.
    create("q\"uote");
    char buffer[64];
    Status status;
    zukron_getTRInstanceIds(session_, buffer, sizeof(buffer), status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_STREQ(buffer, "[\"b\",\"a\",\"q\\\"uote\"]");
    EXPECT_EQ(buffer[sizeof(buffer) - 1], 'J');
    EXPECT_TRUE(jsonCheckDocument(buffer, nullptr));
}

TEST_F(InstanceIdsTest, TooSmallBuffers)
{
    create("a");
    create("bbbbbbbb");
    struct Case {
        size_t size;
        int line;
        // With 3 bytes not even the first name fits. With 8, ["a"] takes 5 characters and a
        // terminator, while the full array would need 17 bytes, so the answer ends after the first
        // name and is still closed. The line number tells the two refusals apart.
        const char* text;
    } cases[] = {{3, 737, nullptr}, {8, 746, "[\"a\"]"}};
    for (const Case& c : cases) {
        char buffer[16];
        // A known filling keeps old stack contents from passing for an answer.
        memset(buffer, '-', sizeof(buffer));
        Status status;
        zukron_getTRInstanceIds(session_, buffer, c.size, status);
        EXPECT_EQ(status.code(), -52019);
        EXPECT_NE(status.details().find("\"line\":" + std::to_string(c.line)), std::string::npos)
            << status.details();
        EXPECT_NE(status.details().find("\"component\":\"zukron_engine\",\"zukron_engine_debug\":{}"),
                  std::string::npos)
            << status.details();
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

// The severity of a raw syslog line ("<PRI>..."), -1 when it has none.
int severityOf(const std::string& line)
{
    if (line.empty() || line[0] != '<') {
        return -1;
    }
    // A syslog priority is facility * 8 + severity, so the low three bits are the severity. For
    // "<11>", atoi stops at the ">" and 11 & 7 gives 3, which is LOG_ERR.
    return atoi(line.c_str() + 1) & 7;
}

// Makes the engine meet a failed allocation on demand.
void* nullRealloc(void*, size_t) { return nullptr; }

class LogLineTest : public SessionTest {};

// Every line the engine logs, provoked in turn, at its own severity.
TEST_F(LogLineTest, EachLineHasItsSeverity)
{
    alpha_.script("bad", R"({"failInit":-77,"failDetails":null})");
    Status refused;
    zukron_createTR(session_, kAlpha, "bad", 0, true, 0, nullptr, refused);
    // Priority 1 against 2 makes "a" the selected instance, which the steps below rely on to move
    // the selection to "b".
    TRInstanceStruct* a = create("a", 1);
    TRInstanceStruct* b = create("b", 2);
    start();
    Status status;
    // The selected instance needs metadata, otherwise the next call has nothing to copy and never
    // asks the reallocator for memory.
    zukron_updateMetaData(a, "{\"m\":1}", status);
    char* buffer = nullptr;
    zukron_getSelectedTRMetaData(a, nullRealloc, &buffer, status);
    status.reset();
    setQuality(a, 1, -2, 1); // a unusable: b takes over

    // The path must be free before mkdir can take it. A directory cannot be opened for writing by
    // any user, whereas removed write permission would not stop root.
    ASSERT_EQ(unlink("/tmp/zukron.status"), 0);
    ASSERT_EQ(mkdir("/tmp/zukron.status", 0755), 0); // unwritable: a directory
    zukron_updateMetaData(b, "{\"m\":2}", status);
    ASSERT_EQ(rmdir("/tmp/zukron.status"), 0);

    // "b" is the last usable instance, so making it unusable changes the selection again and runs
    // into this failure. The export is called directly because setQuality() expects success.
    servo_.fail("clearHistory", -31);
    TRQuality unusable{1, -2, 1};
    zukron_setTRQuality(b, &unusable, "gone", status);
    status.reset();
    // Code 0 lifts the failure, so the steps that follow are not disturbed by it.
    servo_.fail("clearHistory", 0);

    // Instances can be created in a stopped session only, and "c" must fail in a new start.
    stop();
    alpha_.script("c", R"({"failStart":-5,"failDetails":null})");
    create("c", 3);
    zukron_start(session_, status);

    {
        Status other;
        // A second session with a configuration for the basic time keeper. The engine logs the
        // mismatch as an error but still creates the session.
        KRONSessionStruct* session =
            zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_BASIC, "{\"x\":1}", other);
        ASSERT_NE(session, nullptr);
        zukron_deleteSession(session);
    }

    struct Expected {
        std::string text;
        int severity;
    } expected[] = {
        {"Failed to initialize Time Reference bad, got status: FAIL(-77,null)", LOG_ERR},
        {"Time Reference a was selected.", LOG_INFO},
        {"Time Reference a was started.", LOG_INFO},
        {"Failed to allocate selected tr meta data buffer.", LOG_ERR},
        {"TR Inst: a (" + idOf(a) + ") | Quality Changed (source accuracy: UNUSABLE", LOG_INFO},
        {"Time Reference a was deselected.", LOG_INFO},
        {"Time Reference b was selected.", LOG_INFO},
        {"Could not open status file: /tmp/zukron.status to write status: ", LOG_WARNING},
        {"Failed to set TR quality. Code = -31", LOG_ERR},
        {"Failed to start Time Reference c, got status: FAIL(-5,null)", LOG_ERR},
        {"Given timekeeper configuration JSON is not applicable for the current timekeeper. "
         "Initializing timekeeper without the configuration.",
         LOG_ERR},
    };
    for (const Expected& e : expected) {
        const std::vector<std::string> lines = syslogLines(e.text);
        // Guards the call to front() below, which is undefined on an empty list.
        ASSERT_FALSE(lines.empty()) << e.text;
        EXPECT_EQ(severityOf(lines.front()), e.severity) << lines.front();
    }
}

} // namespace
} // namespace etest
