// The handle-free zukronclientapi_ exports: one process-wide client session
// built on first use, text copied into the caller's buffer, and every failure
// (also what the layers below throw) reported in the caller's status.
//
// The service's answers come from the RPC client's test session; the device
// lookup reads the product's runtime settings and the service requests use
// /tmp, so every case runs ISOLATED (each in a process of its own, which also
// gives each case a fresh process-wide session).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <zutest/files.h>
#include <zutest/isolation.h>
#include <zutest/wait.h>

#include "product_paths/ProductPaths.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronclientapi.h"
#include "zusysapi_standin.h"

using ::testing::HasSubstr;
using zutest::makeDirs;

namespace {

// The exact comparisons below expect this text as the "file" member of the details, so it has to
// match the path the client library reports, character for character.
const std::string kSource = "zukron_engine/source/zukron_clientapi/clientapi.cpp";

// A status without details has a null json, and a std::string must not be built from a null
// pointer; such a status reads as empty text here.
std::string json(const zuerr_Status& status) { return status.json ? status.json : ""; }

void writeFile(const std::string& path, const std::string& text)
{
    // An ofstream does not create directories, so the parent comes first. The path needs a slash:
    // without one rfind yields npos, substr returns the whole path, and a directory would be made
    // where the file belongs.
    makeDirs(path.substr(0, path.rfind('/')));
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the next export call reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The runtime settings the device lookup reads (current layout).
std::string runtimeSettingsPath()
{
    makeDirs(zutest::productRoot() + "/usr/lib/x86_64-linux-gnu/zu-tempora");
    return ProductPaths(false).runtimeSettingsPath();
}

// Settings with which the lookup succeeds, written by the fixture before each case. Cases that
// need a failing or different lookup overwrite or remove the file afterwards.
const char kHostClockSettings[] = R"({"timeKeeper": {"library": "/opt/x/libsomeclock.so"}})";

// The device lookup's notice when it finds no runtime settings.
const char kNotice[] = "No Tempora device loaded. KRON does not appear to be running.";

// While closed, the first thread that logs the lookup's notice waits before
// it logs it, with whatever it holds, until the gate is opened.
class NoticeGate {
public:
    // Stops nobody by itself; it takes effect when a thread next logs the notice. It therefore has
    // to be called before the threads start.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    void open()
    {
        {
            // The flag changes under the mutex, so a thread that has just tested it in pass()
            // cannot miss the wake-up. The inner block ends before the notification, so the woken
            // thread finds the mutex free.
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }
    // A thread waits at the gate.
    bool holds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    // Called by the syslog replacement at the end of the file for each line, before it is logged.
    // Lines other than the notice return without touching the mutex.
    void pass(const char* format)
    {
        // Compares the format itself, not the formatted line. That is enough because the notice is
        // logged as a plain format with no arguments.
        if (std::strcmp(format, kNotice) != 0)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        // One thread is held at a time. A second one that arrives with the notice while holding_
        // is set passes and logs it, so a second session build shows up in the log instead of
        // hiding behind the first.
        if (!closed_ || holding_)
            return;
        holding_ = true;
        // Waiting releases the mutex, without which holds() and open() would block and the gate
        // could never be opened. The predicate sends a spuriously woken thread back to sleep.
        changed_.wait(lock, [this] { return !closed_; });
        holding_ = false;
    }

private:
    // Guards both flags; changed_ is signalled when closed_ goes back to false.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool holding_ = false;
};
// At namespace scope because the syslog replacement, a free function, has to reach it. It starts
// open, so cases that never close it log as usual.
NoticeGate noticeGate;

// The service's side, scripted.
class ScriptedSession : public KronRpcClientSessionBase {
public:
    // What each scripted call reports: 0 leaves the status alone, the positive 3 plays a warning
    // and a negative value an error. Set it before calling the export.
    int32_t code = 0;
    std::string answer = "{\"k\":1}";
    // One entry per call that reached the service side, name and arguments separated by spaces,
    // such as "getTrAttrJson gps p". Tests read it without the mutex, so no export may be running
    // at that moment.
    std::vector<std::string> calls;

    void getKronAttrJson(const std::string& name, std::string& out, zuerr_Status* s) override
    {
        serve("getKronAttrJson " + name, out, s);
    }
    void getKronMetadataJson(std::string& out, zuerr_Status* s) override
    {
        serve("getKronMetadataJson", out, s);
    }
    void getTrAttrJson(const std::string& trId, const std::string& attr, std::string& out,
                       zuerr_Status* s) override
    {
        serve("getTrAttrJson " + trId + " " + attr, out, s);
    }
    void getTrMetadataJson(const std::string& trId, std::string& out, zuerr_Status* s) override
    {
        serve("getTrMetadataJson " + trId, out, s);
    }
    void setTrAttr(const std::string& trId, const std::string& attr, const std::string& value,
                   zuerr_Status* s) override
    {
        // This request has no answer to give back, but serve() writes one, so it gets a scratch
        // string.
        std::string unused;
        serve("setTrAttr " + trId + " " + attr + " " + value, unused, s);
    }
    void updateTrFromConfig(const std::string& trId, zuerr_Status* s) override
    {
        std::string unused;
        serve("updateTrFromConfig " + trId, unused, s);
    }
    void persistConfig(zuerr_Status* s) override
    {
        std::string unused;
        serve("persistConfig", unused, s);
    }
    int32_t adjustTime(int64_t tr, int64_t tk, zuerr_Status* s) override
    {
        std::string unused;
        serve("adjustTime " + std::to_string(tr) + " " + std::to_string(tk), unused, s);
        // A fixed result, returned even when serve() has set an error. A test can so tell a result
        // passed on (11) from one the export takes from the status, such as -52006.
        return 11;
    }

private:
    // Common path of all the overrides: record the call, give the answer, then report the scripted
    // code. The lock is needed because the concurrent case brings eight threads here on one
    // session.
    void serve(const std::string& call, std::string& out, zuerr_Status* s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back(call);
        // The answer is filled in before the code is looked at, so a call that ends with a warning
        // still delivers text for the export to copy.
        out = answer;
        if (code != 0)
            zuerr::Details::fail(s, code, ZU_LOCATION(7, "scripted")).str("message", "from the service");
    }
    std::mutex mutex_;
};

// Gives each case working settings and a scripted session. No export is called in SetUp, so the
// process-wide client session is not built yet and a case can still change the settings its first
// call will see.
class HandleFree : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(runtimeSettingsPath(), kHostClockSettings);
        session_ = new ScriptedSession;
        zukronrpcc_test_setMockSession(session_); // the library owns it
    }
    void TearDown() override { zukronrpcc_test_setMockSession(nullptr); }
    // Not owning: the pointer is for scripting answers and reading calls, and must not be used
    // once TearDown has replaced the mock session.
    ScriptedSession* session_ = nullptr;
};

// The exports that copy a text answer, with the buffer and size given.
struct TextExport {
    const char* name;
    // The "line" the details carry when this export itself reports the failure. It is tied to the
    // client source, so moving code there means changing the number here.
    int catchLine;
    std::function<void(char*, size_t, zuerr_Status*)> call;
};

// Built on the first call and shared afterwards, so callers may keep references to its elements.
const std::vector<TextExport>& textExports()
{
    static const std::vector<TextExport> exports{
        {"getKronAttrJson", 114,
         [](char* b, size_t n, zuerr_Status* s) { zukronclientapi_getKronAttrJson("k", b, n, s); }},
        {"getKronMetadataJson", 130,
         [](char* b, size_t n, zuerr_Status* s) { zukronclientapi_getKronMetadataJson(b, n, s); }},
        {"getTrAttrJson", 148,
         [](char* b, size_t n, zuerr_Status* s) { zukronclientapi_getTrAttrJson("gps", "p", b, n, s); }},
        {"getTrMetadataJson", 166,
         [](char* b, size_t n, zuerr_Status* s) { zukronclientapi_getTrMetadataJson("gps", b, n, s); }},
    };
    return exports;
}

// The details for a buffer of bufferSize; escapedText as it stands in JSON.
std::string tooSmall(size_t bufferSize, size_t requiredSize, const std::string& escapedText)
{
    return "{\"error_constant\":\"zuapalerr_bufferTooSmall\",\"file\":\"" + kSource +
           "\",\"line\":52,\"component\":\"zukron_clientapi\",\"zupulse_debug\":{\"message\":"
           "\"Buffer too small to contain entire string.\",\"bufferSize\":" +
           std::to_string(bufferSize) + ",\"requiredSize\":" + std::to_string(requiredSize) + ",\"str\":\"" +
           escapedText + "\"}}";
}

TEST_F(HandleFree, TheVersionIsOne) { EXPECT_EQ(zukronclientapi_getApiVersion(), 1); }

TEST_F(HandleFree, TextAnswersFitExactlyOrAreRefusedWithTheRequiredSize)
{
    session_->answer = "{\"k\":\"v\"}"; // 9 characters
    for (const TextExport& e : textExports()) {
        char buffer[32];
        // With the buffer full of '#', no terminator is there by chance: the string comparison
        // below passes only if the export wrote one.
        std::memset(buffer, '#', sizeof buffer);
        zuerr::ScopedStatus exact;
        // Nine characters and the terminator make 10, the smallest size that is accepted.
        e.call(buffer, 10, exact);
        EXPECT_EQ(exact.get()->code, 0) << e.name << json(*exact);
        EXPECT_STREQ(buffer, "{\"k\":\"v\"}") << e.name;

        std::memset(buffer, '#', sizeof buffer);
        zuerr::ScopedStatus shorter;
        // One byte less leaves no room for the terminator. The text is refused as a whole rather
        // than cut, and the details name both sizes, 9 and 10.
        e.call(buffer, 9, shorter);
        EXPECT_EQ(shorter.get()->code, -52019) << e.name;
        EXPECT_EQ(json(*shorter), tooSmall(9, 10, "{\\\"k\\\":\\\"v\\\"}")) << e.name;
        EXPECT_EQ(buffer[0], '#') << e.name << ": nothing is written after a failure";

        // Size 0 with no buffer asks for the size; the answer is fetched again.
        zuerr::ScopedStatus ask;
        e.call(nullptr, 0, ask);
        EXPECT_EQ(ask.get()->code, -52019) << e.name;
        EXPECT_THAT(json(*ask), HasSubstr("\"requiredSize\":10")) << e.name;

        // A null buffer with a size is a missing parameter, refused at the
        // export's catch line before the service is asked.
        zuerr::ScopedStatus null;
        e.call(nullptr, 64, null);
        EXPECT_EQ(null.get()->code, -52005) << e.name;
        EXPECT_EQ(json(*null), "{\"error_constant\":\"zuapalerr_invalidParameter\",\"file\":\"" + kSource +
                                   "\",\"line\":" + std::to_string(e.catchLine) +
                                   ",\"component\":\"zukron_clientapi\",\"zutempora_debug\":{\"message\":"
                                   "\"Encountered missing parameter needed for task completion.\","
                                   "\"buffer\":\"nullptr\"}}")
            << e.name;
    }
    // Of the four calls per export, the exact, the short and the size request reach the service
    // and the null buffer does not: 3 calls for each of 4 exports, 12 in all.
    EXPECT_EQ(session_->calls.size(), 3 * textExports().size());
}

TEST_F(HandleFree, TheSelectedInstanceAndItsOffset)
{
    session_->answer = "{\"selectedTrId\":\"gps\"}";
    char buffer[8] = "#######";
    zuerr::ScopedStatus status;
    EXPECT_TRUE(zukronclientapi_getSelectedTrId(buffer, sizeof buffer, status));
    EXPECT_STREQ(buffer, "gps");

    // None selected: false, and the empty text in the buffer.
    session_->answer = "{\"selectedTrId\":null}";
    // The buffer still holds "gps" from the call above, so an empty text afterwards shows that the
    // export wrote it.
    EXPECT_FALSE(zukronclientapi_getSelectedTrId(buffer, sizeof buffer, status));
    EXPECT_EQ(status.get()->code, 0) << json(*status);
    EXPECT_STREQ(buffer, "");
    // The status can be used again because its code is still 0. After this call it holds an error,
    // which would make a further export do nothing, so the offset part below takes a fresh one.
    EXPECT_FALSE(zukronclientapi_getSelectedTrId(nullptr, 0, status));
    EXPECT_EQ(status.get()->code, -52019);
    // Empty text still needs one byte, for its terminator.
    EXPECT_THAT(json(*status), HasSubstr("\"requiredSize\":1,\"str\":\"\""));

    // The service gives the offset as decimal text inside the JSON; the export turns it into an
    // int64_t, sign included.
    session_->answer = "{\"selectedTrOffsetNanos\":\"-1234\"}";
    int64_t offset = 0;
    zuerr::ScopedStatus read;
    EXPECT_TRUE(zukronclientapi_getSelectedTrOffsetNanos(&offset, read));
    EXPECT_EQ(offset, -1234);
    session_->answer = "{\"selectedTrOffsetNanos\":null}";
    // A value the service did not send: finding 5 again shows that a null offset leaves the
    // caller's variable as it was.
    offset = 5;
    EXPECT_FALSE(zukronclientapi_getSelectedTrOffsetNanos(&offset, read));
    EXPECT_EQ(read.get()->code, 0) << json(*read);
    EXPECT_EQ(offset, 5);
}

TEST_F(HandleFree, ANullOffsetPointerIsRefusedBeforeAnythingElse)
{
    zuerr::ScopedStatus status;
    EXPECT_FALSE(zukronclientapi_getSelectedTrOffsetNanos(nullptr, status));
    EXPECT_EQ(status.get()->code, -52005);
    EXPECT_EQ(json(*status),
              "{\"error_constant\":\"zuapalerr_invalidParameter\",\"file\":\"" + kSource +
                  "\",\"line\":93,\"component\":\"zukron_clientapi\",\"zutempora_debug\":{\"message\":"
                  "\"Encountered missing parameter needed for task completion.\","
                  "\"selectedTrOffsetNanos\":\"nullptr\"}}");
    // The mock would have recorded a query; none was made for a pointer that could not take the
    // result.
    EXPECT_TRUE(session_->calls.empty());
}

TEST_F(HandleFree, ChangesAndTheAdjustmentAreForwarded)
{
    // One status runs through all four calls. An error in any of them would stay and stop the
    // later ones, so the single check at the end covers them all.
    zuerr::ScopedStatus status;
    zukronclientapi_setTrAttr("gps", "priority", "-1", status);
    zukronclientapi_updateTrFromConfig("gps", status);
    zukronclientapi_persistConfig(status);
    // 11 is what the scripted session returns, so the export hands the service's result through.
    // The unequal arguments of opposite sign would show a swap or a lost sign.
    EXPECT_EQ(zukronclientapi_adjustTime(100, -200, status), 11);
    EXPECT_EQ(status.get()->code, 0) << json(*status);
    EXPECT_EQ(session_->calls,
              (std::vector<std::string>{"setTrAttr gps priority -1", "updateTrFromConfig gps",
                                        "persistConfig", "adjustTime 100 -200"}));
}

TEST_F(HandleFree, AWarningBelowDoesNotReachTheCaller)
{
    // A positive code, for which serve() also attaches details. Both have to be gone from the
    // caller's status, hence the check that json is null, while the answer still arrives.
    session_->code = 3;
    zuerr::ScopedStatus status;
    char buffer[16];
    zukronclientapi_getKronMetadataJson(buffer, sizeof buffer, status);
    zukronclientapi_persistConfig(status);
    EXPECT_EQ(status.get()->code, 0) << json(*status);
    EXPECT_EQ(status.get()->json, nullptr);
    EXPECT_STREQ(buffer, "{\"k\":1}");
}

TEST_F(HandleFree, AnErrorBelowKeepsItsOwnCodeAndDetails)
{
    session_->code = -52006;
    zuerr::ScopedStatus status;
    // The scripted session returned 11, but with an error in the status the export returns the
    // status code instead.
    EXPECT_EQ(zukronclientapi_adjustTime(1, 2, status), -52006);
    EXPECT_EQ(status.get()->code, -52006);
    // "scripted" is the constant set in serve(). Finding it shows that the client passes the
    // service's details on and does not replace them with a location of its own.
    EXPECT_THAT(json(*status), HasSubstr("\"error_constant\":\"scripted\""));
    EXPECT_THAT(json(*status), HasSubstr("\"message\":\"from the service\""));
}

TEST_F(HandleFree, AnErrorOnEntryMakesEveryExportDoNothing)
{
    zuerr::ScopedStatus status;
    // A code no export here sets itself, so a change to the status would be seen.
    setCode(status, -77);
    char buffer[4] = "abc";
    int64_t offset = 9;
    EXPECT_FALSE(zukronclientapi_getSelectedTrId(buffer, sizeof buffer, status));
    EXPECT_FALSE(zukronclientapi_getSelectedTrOffsetNanos(&offset, status));
    // The pointer would be refused with -52005 on a good status; the code staying at -77 shows
    // that the entry check comes first.
    EXPECT_FALSE(zukronclientapi_getSelectedTrOffsetNanos(nullptr, status));
    for (const TextExport& e : textExports())
        e.call(buffer, sizeof buffer, status);
    zukronclientapi_setTrAttr("a", "b", "c", status);
    zukronclientapi_bringDownService(status);
    zukronclientapi_bringUpService(status);
    zukronclientapi_restartService(status);
    zukronclientapi_persistConfig(status);
    zukronclientapi_updateTrFromConfig("a", status);
    // The one export here that returns a number gives back the code it found on entry, not 0,
    // which could pass for success.
    EXPECT_EQ(zukronclientapi_adjustTime(1, 2, status), -77);
    EXPECT_EQ(status.get()->code, -77);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(offset, 9);
    EXPECT_TRUE(session_->calls.empty());
}

TEST_F(HandleFree, ANullTextArgumentIsAnInvalidParameterAtTheExportsCatchLine)
{
    struct Case {
        const char* name;
        // The catch line of the export called, so two cases may share one: both text arguments of
        // getTrAttrJson expect 148.
        int line;
        std::function<void(zuerr_Status*)> call;
    };
    // A valid buffer and a matching size, so the null text argument is the one thing wrong with
    // each call.
    char buffer[16];
    const std::vector<Case> cases{
        {"kronAttrName", 114,
         [&](zuerr_Status* s) { zukronclientapi_getKronAttrJson(nullptr, buffer, 16, s); }},
        {"trId", 148, [&](zuerr_Status* s) { zukronclientapi_getTrAttrJson(nullptr, "p", buffer, 16, s); }},
        {"trAttrName", 148,
         [&](zuerr_Status* s) { zukronclientapi_getTrAttrJson("gps", nullptr, buffer, 16, s); }},
        {"metadata trId", 166,
         [&](zuerr_Status* s) { zukronclientapi_getTrMetadataJson(nullptr, buffer, 16, s); }},
        {"value", 181, [](zuerr_Status* s) { zukronclientapi_setTrAttr("gps", "p", nullptr, s); }},
        {"update trId", 242, [](zuerr_Status* s) { zukronclientapi_updateTrFromConfig(nullptr, s); }},
    };
    for (const Case& c : cases) {
        zuerr::ScopedStatus status;
        c.call(status);
        EXPECT_EQ(status.get()->code, -52005) << c.name;
        // The match ends at the opening quote of the exception's text, whose wording is therefore
        // not fixed by this test. A null buffer is reported differently, with a message under
        // "zutempora_debug".
        EXPECT_THAT(json(*status),
                    HasSubstr("{\"error_constant\":\"zuapalerr_invalidParameter\",\"file\":\"" + kSource +
                              "\",\"line\":" + std::to_string(c.line) +
                              ",\"component\":\"zukron_clientapi\",\"std_exception_what\":\""))
            << c.name;
    }
    EXPECT_TRUE(session_->calls.empty());
}

TEST_F(HandleFree, TheOffsetPointerIsCheckedBeforeTheLookupAndTextArgumentsAfterIt)
{
    // With the lookup bound to fail, each call has two faults at once, and the one reported tells
    // which step comes first.
    writeFile(runtimeSettingsPath(), "   "); // the lookup's parse error
    zuerr::ScopedStatus offset;
    EXPECT_FALSE(zukronclientapi_getSelectedTrOffsetNanos(nullptr, offset));
    // The code does not settle it, since the lookup's parse error is -52005 as well; the line and
    // the named parameter do.
    EXPECT_EQ(offset.get()->code, -52005);
    EXPECT_THAT(json(*offset), HasSubstr("\"line\":93,"));
    EXPECT_THAT(json(*offset), HasSubstr("\"selectedTrOffsetNanos\":\"nullptr\""));

    zuerr::ScopedStatus text;
    zukronclientapi_updateTrFromConfig(nullptr, text);
    EXPECT_EQ(text.get()->code, -52005);
    EXPECT_THAT(json(*text), HasSubstr("jsonErrorsInvalidJSON"));
    // The null text would have left an exception's text in the details. Its absence, with the JSON
    // error present, shows that the lookup ran first and ended the call.
    EXPECT_THAT(json(*text), ::testing::Not(HasSubstr("std_exception_what")));
    EXPECT_TRUE(session_->calls.empty());
}

TEST_F(HandleFree, AFailedLookupOnTheFirstCallIsReportedAndRetriedNextTime)
{
    // White space only is not "no settings": the lookup's parse error.
    writeFile(runtimeSettingsPath(), "   ");
    zuerr::ScopedStatus first;
    char buffer[16];
    zukronclientapi_getKronMetadataJson(buffer, sizeof buffer, first);
    EXPECT_EQ(first.get()->code, -52005);
    EXPECT_THAT(json(*first), HasSubstr("jsonErrorsInvalidJSON"));
    EXPECT_TRUE(session_->calls.empty());

    // Repairing the file is all that is done between the two calls, so the second succeeds only if
    // the failed attempt was not remembered.
    writeFile(runtimeSettingsPath(), kHostClockSettings);
    zuerr::ScopedStatus second;
    zukronclientapi_getKronMetadataJson(buffer, sizeof buffer, second);
    EXPECT_EQ(second.get()->code, 0) << json(*second);
    EXPECT_STREQ(buffer, "{\"k\":1}");

    // Once built, the session stays: a lookup that would now fail is not run again.
    writeFile(runtimeSettingsPath(), "   ");
    zuerr::ScopedStatus third;
    zukronclientapi_getKronMetadataJson(buffer, sizeof buffer, third);
    EXPECT_EQ(third.get()->code, 0) << json(*third);
}

TEST_F(HandleFree, ASystemConfigurationFailureIsAnOsFaultAtTheExportsCatchLine)
{
    // A timing module named by its serial number: the lookup asks the
    // system-configuration library, whose failure is no status exception.
    writeFile(runtimeSettingsPath(), R"({"timeKeeper": {"library": "libtickwarden.so"}})");
    writeFile(ProductPaths(false).syncConfigPath(), "SN-9");
    zusysStandinAddModule("SN-9", "Module9");
    // The failure stays set until it is replaced by 0 further down, so both lookups of a session
    // build would meet it.
    zusysStandinFail("instantiate", int32_t(0x80004005));
    zuerr::ScopedStatus first;
    zukronclientapi_setTrAttr("gps", "priority", "1", first);
    EXPECT_EQ(first.get()->code, -52008);
    EXPECT_THAT(json(*first), HasSubstr("{\"error_constant\":\"zuapalerr_osFault\",\"file\":\"" + kSource +
                                        "\",\"line\":181,\"component\":\"zukron_clientapi\","
                                        "\"std_exception_what\":\""));
    EXPECT_TRUE(session_->calls.empty());

    // Nothing was stored: the next call looks the device up again.
    zusysStandinFail("instantiate", 0);
    zuerr::ScopedStatus second;
    zukronclientapi_setTrAttr("gps", "priority", "1", second);
    EXPECT_EQ(second.get()->code, 0) << json(*second);
    // One entry, not two: the first request was dropped with its failed lookup and is not sent
    // later.
    EXPECT_EQ(session_->calls, (std::vector<std::string>{"setTrAttr gps priority 1"}));
}

TEST_F(HandleFree, WithoutSettingsTheSessionIsBuiltForTheEmptyName)
{
    // SetUp wrote this file, so a case about absent settings has to remove it first.
    std::remove(runtimeSettingsPath().c_str());
    zuerr::ScopedStatus status;
    zukronclientapi_persistConfig(status);
    EXPECT_EQ(status.get()->code, 0) << json(*status);
    EXPECT_EQ(session_->calls, (std::vector<std::string>{"persistConfig"}));
}

TEST_F(HandleFree, ServiceRequestsWithoutTheServiceTimeOut)
{
    zuerr::ScopedStatus down;
    zukronclientapi_bringDownService(down);
    EXPECT_EQ(down.get()->code, -52007);
    // Each request needs a status of its own: the -52007 left by the one before would make this
    // export return at once, and the check would pass on the old code.
    zuerr::ScopedStatus up;
    zukronclientapi_bringUpService(up);
    EXPECT_EQ(up.get()->code, -52007);
    zuerr::ScopedStatus restart;
    zukronclientapi_restartService(restart);
    EXPECT_EQ(restart.get()->code, -52007);
    struct stat info {};
    // A non-zero result from stat means the trigger file is not there. A request that timed out
    // has to be withdrawn, or a service started later could act on it.
    EXPECT_NE(::stat(ZUKRON_BRING_UP_TRIGGER_FILE, &info), 0) << "no request is left behind";
}

TEST_F(HandleFree, AMalformedCountFileIsAFailedCastAtTheExportsCatchLine)
{
    writeFile(ZUKRON_BRING_UP_COUNT_FILE, "seven\n");
    zuerr::ScopedStatus status;
    zukronclientapi_bringUpService(status);
    EXPECT_EQ(status.get()->code, -52004);
    EXPECT_THAT(json(*status),
                HasSubstr("{\"error_constant\":\"zuapalerr_dynamicCastFailed\",\"file\":\"" + kSource +
                          "\",\"line\":205,\"component\":\"zukron_clientapi\","
                          "\"std_exception_what\":\""));
}

TEST_F(HandleFree, ConcurrentFirstCallsShareOneSession)
{
    // Building the session runs the device lookup twice (the iterator, then
    // the handle), and with no runtime settings each lookup logs one notice:
    // the notices count the sessions built. The first notice is held until
    // every thread has made its first call: any thread that may build a
    // session of its own is then inside the build too, and none gets through
    // by luck of timing.
    ::unlink(runtimeSettingsPath().c_str());
    // Closed before any thread exists; otherwise the first notice could slip through before the
    // gate shuts.
    noticeGate.close();

    constexpr size_t kThreads = 8;
    // The elements start at 0, which the wait below takes as "this thread has not started yet".
    std::vector<std::atomic<pid_t>> ids(kThreads);
    // Starting from 1, a thread that never stored its result fails the comparison with 0.
    std::vector<int32_t> codes(kThreads, 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i)
        threads.emplace_back([&ids, &codes, i] {
            // Published before the export is called, because that call may block and the main
            // thread needs the id to see where this thread sleeps.
            ids[i] = zutest::threadId();
            zuerr::ScopedStatus status;
            char buffer[16];
            zukronclientapi_getKronMetadataJson(buffer, sizeof buffer, status);
            // Each thread writes its own element and the main thread reads them after the joins,
            // so no lock is needed.
            codes[i] = status.get()->code;
        });
    // Every thread asleep on a mutex or at the held notice, and one of them
    // held there.
    const bool allWaiting = zutest::waitUntil([&] {
        for (const std::atomic<pid_t>& id : ids)
            if (id.load() == 0 || zutest::sleepingIn(id.load()) != SYS_futex)
                return false;
        // Sleeping threads alone would not do: one of them has to be inside the lookup, at the
        // notice, for the others to be waiting on a build in progress.
        return noticeGate.holds();
    });
    // Not an ASSERT: returning here would leave the gate closed and destroy joinable threads,
    // which ends the process through std::terminate.
    EXPECT_TRUE(allWaiting) << "the first calls never all waited";
    noticeGate.open();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(codes, std::vector<int32_t>(kThreads, 0));
    EXPECT_EQ(session_->calls.size(), kThreads);

    // The notices are counted from the collected log, so the sink has to be up to date first;
    // lines still under way would make the count too small.
    ASSERT_TRUE(zutest::SyslogSink().sync());
    size_t notices = 0;
    for (const std::string& line : zutest::SyslogSink().lines())
        if (line.find(kNotice) != std::string::npos)
            ++notices;
    // Two threads that each built a session would leave four notices, two per build.
    EXPECT_EQ(notices, 2u) << "one session takes two lookups; more means more than one session was built";
}

} // namespace

// In front of the C library's: the client library's lines pass the gate
// first (the lookup logs its notice through syslog, with no arguments).
extern "C" __attribute__((visibility("default"))) void syslog(int priority, const char* format, ...)
{
    // The gate comes before the logging, so a held notice is not in the log until the gate opens,
    // and the thread keeps whatever locks it holds while it waits.
    noticeGate.pass(format);
    va_list arguments;
    va_start(arguments, format);
    // Passes the line on through vsyslog, since calling syslog here would enter this function
    // again without end.
    vsyslog(priority, format, arguments);
    va_end(arguments);
}
