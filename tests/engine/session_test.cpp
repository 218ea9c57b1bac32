// Session life cycle: creation with its load and initialise failures, the
// protocol-gateway flag, start and stop, and the release functions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine_test_support.h"

namespace etest {
namespace {

using Lines = std::vector<std::string>;

// Leaves an empty status file behind, whether or not one existed before. ASSERT_GE returns from
// this helper only, so when the open fails the calling test is marked as failed but still runs on.
void touchStatusFile()
{
    int fd = open("/tmp/zukron.status", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
}

// One row of the creation table. The rows are filled by position, so a field added or moved here
// shifts the values after it in every row; the four codes in a run are easy to mix up.
// ServoInitialiseFails reads 0, 0, -8, -8: clean entry, time keeper succeeds, servo fails with -8,
// and -8 is reported.
struct CreateCase {
    const char* name;
    const char* tkPath;
    const char* servoPath;
    const char* config;
    int32_t entryCode;     // status code on entry
    int32_t tkInitFail;    // scripted failure of the time keeper's initialise
    int32_t servoInitFail; // scripted failure of the servo's initialise
    // A plug-in that cannot be loaded gives -52005, while a failed initialise passes its own code
    // through. The scripted codes differ, -7 and -8, so the result shows which plug-in failed.
    int32_t expectedCode;
    bool expectSession;
    // The exact calls in order, as they stand when creation returns. Rows that yield a session
    // therefore list no finalize, which comes only with the later delete.
    Lines tkLog;
    Lines servoLog;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CreateCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CreateSessionTest : public ::testing::TestWithParam<CreateCase> {};

// Scripts the fakes from the row, creates a session and compares status, result and call logs. The
// logs are read before the session is deleted, because deleting it adds finalize calls.
TEST_P(CreateSessionTest, LoadsAndInitialisesOrReleasesEverything)
{
    const CreateCase& c = GetParam();
    // A time keeper that does not exist leaves the test's own untouched.
    zukron_fakes::FakeTimeKeeper tk(access(c.tkPath, F_OK) == 0 ? c.tkPath : ZUKRON_FAKE_TK_FULL);
    // Attached to the fake servo even when the row names another path. In ServoDoesNotExist and
    // ServoIsNoServo its log must therefore stay empty.
    zukron_fakes::FakeServo servo(ZUKRON_FAKE_SERVO);
    // Resetting comes before scripting, so that neither calls nor settings of an earlier row count
    // in this one.
    tk.reset();
    servo.reset();
    // A row with -7 sends {"failInit":-7}; zero scripts no failure.
    tk.configure("{\"failInit\":" + std::to_string(c.tkInitFail) + "}");
    servo.fail("initialize", c.servoInitFail);
    // Gives creation an earlier file to remove; without it the file check below would hold
    // trivially for the rows that expect no file.
    touchStatusFile();

    Status status;
    // Creation reads the code it is handed. A negative one makes it refuse at once, while a
    // positive one such as 5 still yields a session but leaves both plug-ins uninitialised and the
    // code unchanged.
    status.get()->code = c.entryCode;
    // The servo path goes first here, the reverse of the field order in CreateCase. Both are plain
    // strings, so the compiler would not notice a swap.
    KRONSessionStruct* session = zukron_createSession(c.servoPath, c.tkPath, c.config, status);

    EXPECT_EQ(status.code(), c.expectedCode);
    EXPECT_EQ(session != nullptr, c.expectSession);
    EXPECT_EQ(tk.calls(), c.tkLog);
    EXPECT_EQ(servo.calls(), c.servoLog);
    // Creation removes an earlier status file first, unless it refused at once.
    EXPECT_EQ(statusFileExists(), c.entryCode < 0);
    if (session != nullptr) {
        EXPECT_EQ(session->state, KRONSessionStopped);
        // The status buffer is allocated at creation, before there is any text to hold, hence a
        // capacity with a length of zero.
        EXPECT_EQ(session->statusJsonCapacity, 512u);
        EXPECT_EQ(session->statusJsonLength, 0u);
        // The servo reaches the time keeper through its own table of entry points, which must
        // match the session's. For the basic time keeper the optional entry below is null on both
        // sides and still compares equal.
        EXPECT_EQ(session->servo->tk.getTime, session->tkGetTime);
        EXPECT_EQ(session->servo->tk.initializeWithPluginConfig, session->tkInitializeWithPluginConfig);
        zukron_deleteSession(session);
    }
}

// Shared by the table and the optional-entry test. The fake logs the text it receives, so
// WithConfig expects the call name, a space and exactly this string.
const char* const kConfig = "{\"phc2sysEnable\":false}";

// The expected logs pin down the order: load the time keeper, load the servo, initialise the time
// keeper, initialise the servo. A failure finalises whatever was loaded, initialised or not. With
// a missing servo the time keeper logs finalize alone; when the time keeper's initialise returns
// -7, the servo logs finalize without ever having been initialised.
INSTANTIATE_TEST_SUITE_P(Table, CreateSessionTest,
                         ::testing::Values(CreateCase{"NoConfig",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      true,
                                                      {"initialize"},
                                                      {"initialize"}},
                                           CreateCase{"EmptyConfig",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      "",
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      true,
                                                      {"initialize"},
                                                      {"initialize"}},
                                           CreateCase{"WithConfig",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      kConfig,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      true,
                                                      {std::string("initializeWithPluginConfig ") + kConfig},
                                                      {"initialize"}},
                                           CreateCase{"ConfigWithoutEntryPoint",
                                                      ZUKRON_FAKE_TK_BASIC,
                                                      ZUKRON_FAKE_SERVO,
                                                      kConfig,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      true,
                                                      {"initialize"},
                                                      {"initialize"}},
                                           CreateCase{"TimeKeeperMissesRequiredEntry",
                                                      ZUKRON_FAKE_TK_BROKEN,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      0,
                                                      0,
                                                      0,
                                                      -52005,
                                                      false,
                                                      {},
                                                      {}},
                                           CreateCase{"TimeKeeperDoesNotExist",
                                                      "/nonexistent/libtk.so",
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      0,
                                                      0,
                                                      0,
                                                      -52005,
                                                      false,
                                                      {},
                                                      {}},
                                           CreateCase{"ServoDoesNotExist",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      "/nonexistent/libservo.so",
                                                      nullptr,
                                                      0,
                                                      0,
                                                      0,
                                                      -52005,
                                                      false,
                                                      {"finalize"},
                                                      {}},
                                           CreateCase{"ServoIsNoServo",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_TK_FULL,
                                                      nullptr,
                                                      0,
                                                      0,
                                                      0,
                                                      -52005,
                                                      false,
                                                      {"finalize"},
                                                      {}},
                                           CreateCase{"TimeKeeperInitialiseFails",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      0,
                                                      -7,
                                                      0,
                                                      -7,
                                                      false,
                                                      {"initialize", "finalize"},
                                                      {"finalize"}},
                                           CreateCase{"ServoInitialiseFails",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      0,
                                                      0,
                                                      -8,
                                                      -8,
                                                      false,
                                                      {"initialize", "finalize"},
                                                      {"initialize", "finalize"}},
                                           CreateCase{"WarningOnEntryInitialisesNothing",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      5,
                                                      0,
                                                      0,
                                                      5,
                                                      true,
                                                      {},
                                                      {}},
                                           CreateCase{"ErrorOnEntryDoesNothing",
                                                      ZUKRON_FAKE_TK_FULL,
                                                      ZUKRON_FAKE_SERVO,
                                                      nullptr,
                                                      -1,
                                                      0,
                                                      0,
                                                      -1,
                                                      false,
                                                      {},
                                                      {}}),
                         [](const ::testing::TestParamInfo<CreateCase>& info) {
                             // The row name becomes the last part of the test name, so it must be
                             // unique in the table and hold only characters GoogleTest accepts
                             // there, with no spaces or dashes.
                             return std::string(info.param.name);
                         });

// The same configuration is given to two time keepers. The basic one lacks the optional entries,
// so its session keeps no configuration and one message is logged; the full one leads to a session
// that holds the text.
TEST(SessionOptionalEntries, MinimalTimeKeeperLeavesOptionalEntriesNull)
{
    // Set before the creation, since the message counted below is logged during that call.
    markSyslog();
    Status status;
    KRONSessionStruct* session =
        zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_BASIC, kConfig, status);
    // Fatal, because the following lines dereference the session.
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->tkInitializeWithPluginConfig, nullptr);
    EXPECT_EQ(session->tkApplyMetaData, nullptr);
    EXPECT_EQ(session->tkPluginConfig, nullptr);
    EXPECT_EQ(syslogLines("Given timekeeper configuration JSON is not applicable for the current "
                          "timekeeper. Initializing timekeeper without the configuration.")
                  .size(),
              1u);
    zukron_deleteSession(session);

    // The status object is used again, which works only while the first creation left no error in
    // it: a negative code on entry would give a null session.
    session = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, kConfig, status);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->tkPluginConfig, nullptr);
    EXPECT_STREQ(session->tkPluginConfig, kConfig);
    zukron_deleteSession(session);
}

class LifeCycleTest : public SessionTest {};

// With no time-reference instance there is nothing to select, so starting must not call the servo.
// Its log is read before the stop and covers the start alone.
TEST_F(LifeCycleTest, StartWithoutInstancesOnlyChangesTheState)
{
    start();
    EXPECT_EQ(session_->state, KRONSessionRunning);
    EXPECT_TRUE(servo_.calls().empty());
    stop();
    EXPECT_EQ(session_->state, KRONSessionStopped);
}

// The second instance is created disabled. Log entries begin with the instance name, so an "off
// stop" line would show up if stopping did not skip it.
TEST_F(LifeCycleTest, StopStopsEnabledInstancesAndRemovesTheStatusFile)
{
    create("a");
    create("off", 0, false);
    start();
    // Proves the file was there after the start; otherwise its absence after the stop would show
    // nothing.
    ASSERT_TRUE(statusFileExists());
    // Drops the calls made by creating and starting, leaving only those of the stop.
    alpha_.reset();
    stop();
    EXPECT_EQ(alpha_.calls(), Lines({"a stop"}));
    EXPECT_FALSE(statusFileExists());
    EXPECT_EQ(session_->state, KRONSessionStopped);
    // The selection stays as it was until the next start re-selects.
    EXPECT_NE(session_->selectedTr, nullptr);
}

TEST_F(LifeCycleTest, StopAndStartWithErrorOnEntryChangeNothing)
{
    create("a");
    start();
    alpha_.reset();
    Status status;
    status.get()->code = -3;
    zukron_stop(session_, status);
    zukron_start(session_, status);
    EXPECT_EQ(session_->state, KRONSessionRunning);
    // The state alone cannot tell two refused calls from a stop followed by a start, as both end
    // in running. The empty log can, since a real stop would have left "a stop" in it.
    EXPECT_TRUE(alpha_.calls().empty());
    EXPECT_TRUE(statusFileExists());
    zukron_stop(nullptr, status); // null does nothing
}

TEST_F(LifeCycleTest, ProtocolGatewayFlagHonoursTheStatus)
{
    Status status;
    zukron_configProtocolGateway(session_, true, status);
    EXPECT_TRUE(session_->protocolGatewayEnabled);
    status.get()->code = -1;
    // Passes the opposite value, so that a call which ignored the error would visibly clear the
    // flag.
    zukron_configProtocolGateway(session_, false, status);
    EXPECT_TRUE(session_->protocolGatewayEnabled);
}

TEST_F(LifeCycleTest, NormalShutdownFinalisesTimeKeeperAndServoTwice)
{
    create("a");
    create("off", 0, false);
    start();
    stop();
    zukron_finalizeSession(session_);
    EXPECT_EQ(alpha_.calls().back(), "a finalize"); // disabled instances are not finalised
    EXPECT_EQ(alpha_.count(nullptr, "finalize"), 1);
    zukron_deleteSession(session_);
    // The record is gone after the delete, and the fixture must not keep a dangling pointer to it.
    session_ = nullptr;
    // One finalize comes from finalizing the session and one from releasing it, so a servo or time
    // keeper must tolerate a second call.
    EXPECT_EQ(servo_.count("finalize"), 2);
    EXPECT_EQ(tk_.count("finalize"), 2);
    EXPECT_EQ(alpha_.count(nullptr, "finalize"), 1); // the release calls no time-reference plug-in
}

TEST(Teardown, NullRecordsAndEmptyFieldsAreHarmless)
{
    _teardownKRONSessionStruct(nullptr);
    _teardownServoPluginStruct(nullptr);
    _teardownTRPluginStruct(nullptr);
    _teardownTRInstanceStruct(nullptr);
    zukron_deleteSession(nullptr);
    zukron_finalizeSession(nullptr);

    TRInstanceStruct instance{};
    // A non-null address that was never allocated: the teardown has to clear this field without
    // freeing it.
    instance.pluginData = &instance;
    // The instance lives on the stack, so this also relies on the teardown releasing what the
    // record holds but not the record itself.
    _teardownTRInstanceStruct(&instance);
    EXPECT_EQ(instance.pluginData, nullptr);
    EXPECT_EQ(instance.protocolConfig, nullptr);
    EXPECT_EQ(instance.defaultsPath, nullptr);
    EXPECT_EQ(instance.metadata, nullptr);
}

// Tears the session down in place after taking its servo away. Libraries, plug-ins and instances
// must be released all the same, with counts back to zero and pointers null.
TEST(Teardown, SessionWithoutServoStillReleasesPluginsAndInstances)
{
    Status status;
    KRONSessionStruct* session =
        zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, nullptr, status);
    ASSERT_NE(session, nullptr);
    zukron_loadTRPlugin(session, ZUKRON_FAKE_TR_ALPHA, "/defaults.json", status);
    zukron_createTR(session, kAlpha, "a", 0, false, 0, "{}", status);
    ASSERT_EQ(status.code(), 0);
    // Once detached, the servo is out of reach of the session's teardown, so the test owns it and
    // releases it at the end.
    ServoPluginStruct* detached = session->servo;
    session->servo = nullptr;
    _teardownKRONSessionStruct(session);
    EXPECT_EQ(session->trPluginCount, 0u);
    EXPECT_EQ(session->trPlugins, nullptr);
    EXPECT_EQ(session->trInstanceCount, 0u);
    EXPECT_EQ(session->trInstances, nullptr);
    EXPECT_EQ(session->selectedTr, nullptr);
    EXPECT_FALSE(session->tkLibrary.loaded);
    EXPECT_EQ(session->tkLibrary.handle, nullptr);
    EXPECT_EQ(session->statusJson, nullptr);
    // The teardown empties the record but leaves its memory allocated, which is why the fields
    // could still be read above and why the caller frees it. The same holds for the servo record
    // below.
    free(session);
    _teardownServoPluginStruct(detached);
    EXPECT_EQ(detached->libraryPath, nullptr);
    EXPECT_FALSE(detached->library.loaded);
    free(detached);
}

} // namespace
} // namespace etest
