// The client classes: the string layer and the Manager and DeviceIter over a
// scripted Api (a class derived from zutempora::Api overriding the raw
// operations), and the raw operations over the real exports with the RPC
// client's test session scripting the service's answers and statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zukron/zutempora.h"

using ::testing::HasSubstr;

namespace {

// Builds the exception by value so that callers can throw it directly. Details::fail stores the
// code and location in the status, and the message is chained onto the details it returns.
zuerr::Exception errorOf(int32_t code, const char* message)
{
    zuerr::Exception error;
    zuerr::Details::fail(&error.status, code, ZU_LOCATION(1, "scripted")).str("message", message);
    return error;
}

// Hands text over the way an export does: through the caller's reallocator.
void handOver(const std::string& text, ReallocFn reallocator, char** buffer)
{
    *buffer = static_cast<char*>(reallocator(*buffer, text.size() + 1));
    // The extra byte carries the terminating NUL, which the reallocation above also counted: the 7
    // characters of {"x":1} take 8 bytes.
    std::memcpy(*buffer, text.c_str(), text.size() + 1);
}

// Raw operations scripted by the test; the string layer, Manager and
// DeviceIter above them are the real ones.
class ScriptedApi : public zutempora::Api {
public:
    // Log of the raw calls in the order they arrive. Tests compare the whole vector, so a missing,
    // extra or reordered call fails as well as a wrong argument.
    std::vector<std::string> calls;
    // A non-null handle made from the address of a private int. It is only compared, never read
    // through, so any distinct address would do.
    SessionHandle madeHandle = reinterpret_cast<SessionHandle>(&handleTarget);
    DeviceIterState* madeIter = reinterpret_cast<DeviceIterState*>(&iterTarget);
    // Makes initializeC throw after logging the attempt but before it writes the handle.
    bool failInitialize = false;
    bool selected = true;
    // Makes each text operation throw once its buffer has been handed over, the case where the
    // layer above already holds memory to free.
    bool throwAfterAnswer = false;
    std::string answer = "{\"x\":1}";
    std::vector<std::string> names{"first", "second"};
    // Index of the next name to return. DeviceIter_initialize does not rewind it, so a second
    // iterator over the same object continues where the first one stopped.
    size_t cursor = 0;

    void initializeC(SessionHandle* out, const char* device) override
    {
        calls.push_back(std::string("initialize ") + device);
        if (failInitialize)
            throw errorOf(zuerr::kDeviceNotFound, "no such device");
        *out = madeHandle;
    }
    void finalize(SessionHandle handle) override
    {
        // A handle other than the one given out is logged with a question mark, which makes the
        // comparison of calls fail without a check in each test.
        calls.push_back(handle == madeHandle ? "finalize" : "finalize ?");
    }
    bool getSelectedTrIdC(SessionHandle handle, ReallocFn reallocator, char** buffer) override
    {
        record("getSelectedTrId", handle);
        // Returns before reply, so the caller's buffer stays untouched when nothing is selected.
        if (!selected)
            return false;
        reply(reallocator, buffer);
        return true;
    }
    bool getSelectedTrOffsetNanosC(SessionHandle handle, int64_t* out) override
    {
        // Answers -42 whatever the selected flag says; that flag governs the instance id alone.
        record("getSelectedTrOffsetNanos", handle);
        *out = -42;
        return true;
    }
    void getKronAttrJsonC(SessionHandle handle, const char* name, ReallocFn reallocator,
                          char** buffer) override
    {
        record(std::string("getKronAttrJson ") + name, handle);
        reply(reallocator, buffer);
    }
    void getKronMetadataJsonC(SessionHandle handle, ReallocFn reallocator, char** buffer) override
    {
        record("getKronMetadataJson", handle);
        reply(reallocator, buffer);
    }
    void getTrAttrJsonC(SessionHandle handle, const char* trId, const char* attr, ReallocFn reallocator,
                        char** buffer) override
    {
        record(std::string("getTrAttrJson ") + trId + " " + attr, handle);
        reply(reallocator, buffer);
    }
    void getTrMetadataJsonC(SessionHandle handle, const char* trId, ReallocFn reallocator,
                            char** buffer) override
    {
        record(std::string("getTrMetadataJson ") + trId, handle);
        reply(reallocator, buffer);
    }
    void setTrAttrC(SessionHandle handle, const char* trId, const char* attr, const char* value) override
    {
        record(std::string("setTrAttr ") + trId + " " + attr + " " + value, handle);
    }
    void updateTrFromConfigC(SessionHandle handle, const char* trId) override
    {
        record(std::string("updateTrFromConfig ") + trId, handle);
    }
    void restartService(SessionHandle handle) override { record("restartService", handle); }
    void bringDownService(SessionHandle handle) override { record("bringDownService", handle); }
    void bringUpService(SessionHandle handle) override { record("bringUpService", handle); }
    void persistConfig(SessionHandle handle) override { record("persistConfig", handle); }
    int32_t adjustTime(SessionHandle handle, int64_t tr, int64_t tk) override
    {
        record("adjustTime " + std::to_string(tr) + " " + std::to_string(tk), handle);
        // A fixed result that differs from both arguments used in the tests, so a returned 7 can
        // only have come from here.
        return 7;
    }
    void DeviceIter_initialize(DeviceIterState** out) override
    {
        calls.push_back("DeviceIter_initialize");
        *out = madeIter;
    }
    void DeviceIter_finalize(DeviceIterState* state) override
    {
        calls.push_back(state == madeIter ? "DeviceIter_finalize" : "DeviceIter_finalize ?");
    }
    const char* DeviceIter_next(DeviceIterState* state) override
    {
        EXPECT_EQ(state, madeIter);
        // The pointer refers to the string inside names and holds as long as that vector is not
        // changed. With two names the cursor stops at 2, and further calls keep returning null.
        return cursor < names.size() ? names[cursor++].c_str() : nullptr;
    }

private:
    // Logs a call and tags it when the handle is not the one initializeC gave out. This is how the
    // Manager test proves that its handle is passed on everywhere.
    void record(const std::string& call, SessionHandle handle)
    {
        calls.push_back(handle == madeHandle ? call : call + " (foreign handle)");
    }
    // Shared end of the text operations. The hand-over must come before the throw, or the cleanup
    // test would have no buffer to free.
    void reply(ReallocFn reallocator, char** buffer)
    {
        handOver(answer, reallocator, buffer);
        // The string layer must free what was handed over also when the raw call throws.
        if (throwAfterAnswer)
            throw errorOf(-52008, "after the answer");
    }
    int handleTarget = 0;
    int iterTarget = 0;
};

TEST(ClientClasses, TheManagerPassesItsOneHandleToEveryOperation)
{
    ScriptedApi api;
    {
        // The inner scope ends the Manager's life before the calls are compared; its destructor
        // adds the closing finalize entry.
        zutempora::Manager manager(api, "system");
        std::string text;
        int64_t offset = 0;
        // The version query leaves no entry in the expected list, since it reaches none of the
        // scripted operations.
        EXPECT_EQ(manager.getApiVersion(), 1);
        EXPECT_TRUE(manager.getSelectedTrId(text));
        EXPECT_TRUE(manager.getSelectedTrOffsetNanos(&offset));
        EXPECT_EQ(offset, -42);
        manager.getKronAttrJson("timeReferences", text);
        manager.getKronMetadataJson(text);
        manager.getTrAttrJson("gps", "priority", text);
        manager.getTrMetadataJson("gps", text);
        manager.setTrAttr("gps", "priority", "-1");
        manager.restartService();
        manager.bringDownService();
        manager.bringUpService();
        manager.persistConfig();
        manager.updateTrFromConfig("gps");
        // The two values differ in size and sign, so swapped arguments would be logged as -20 10
        // and fail the comparison.
        EXPECT_EQ(manager.adjustTime(10, -20), 7);
    }
    EXPECT_EQ(api.calls,
              (std::vector<std::string>{"initialize system", "getSelectedTrId", "getSelectedTrOffsetNanos",
                                        "getKronAttrJson timeReferences", "getKronMetadataJson",
                                        "getTrAttrJson gps priority", "getTrMetadataJson gps",
                                        "setTrAttr gps priority -1", "restartService", "bringDownService",
                                        "bringUpService", "persistConfig", "updateTrFromConfig gps",
                                        "adjustTime 10 -20", "finalize"}));
}

// A constructor that throws leaves no object, so the destructor does not run. The log must
// therefore hold the failed initialize and no finalize.
TEST(ClientClasses, AManagerWhoseSessionCannotOpenLeavesNothingToFinalize)
{
    ScriptedApi api;
    api.failInitialize = true;
    try {
        zutempora::Manager manager(api, "Chassis1Slot5");
        FAIL() << "the constructor must throw";
    } catch (const zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, zuerr::kDeviceNotFound);
    }
    EXPECT_EQ(api.calls, (std::vector<std::string>{"initialize Chassis1Slot5"}));
}

TEST(ClientClasses, TextAnswersReplaceTheOutString)
{
    ScriptedApi api;
    zutempora::Manager manager(api, "system");
    // Longer than the 7-character answer, so appending to the string or overwriting only its start
    // would leave visible remains.
    std::string text = "something much longer than the answer that was there before";
    manager.getKronAttrJson("a", text);
    EXPECT_EQ(text, "{\"x\":1}");

    api.answer = "gps";
    EXPECT_TRUE(manager.getSelectedTrId(text));
    EXPECT_EQ(text, "gps");
    // Nothing selected: the string reused from the earlier call keeps its text.
    api.selected = false;
    EXPECT_FALSE(manager.getSelectedTrId(text));
    EXPECT_EQ(text, "gps");
}

TEST(ClientClasses, AHandedOverAnswerIsFreedWhenTheRawOperationThrows)
{
    // A leak here shows under the address sanitizer.
    ScriptedApi api;
    // The throw comes after the buffer is filled but before the string layer may assign it, so the
    // text must still be the old one after both calls. One call returns nothing and the other a
    // bool, which covers both shapes of text operation.
    api.throwAfterAnswer = true;
    zutempora::Manager manager(api, "system");
    std::string text = "kept";
    EXPECT_THROW(manager.getTrMetadataJson("gps", text), zuerr::Exception);
    EXPECT_THROW(manager.getSelectedTrId(text), zuerr::Exception);
    EXPECT_EQ(text, "kept");
}

TEST(ClientClasses, TheDeviceIterWalksTheNamesOnceAndFinalizesItsState)
{
    ScriptedApi api;
    {
        zutempora::DeviceIter devices(api);
        EXPECT_STREQ(devices.next(), "first");
        EXPECT_STREQ(devices.next(), "second");
        // Null marks the end of the walk. The state is finalized by the destructor at the end of
        // this scope, not by reaching the end.
        EXPECT_EQ(devices.next(), nullptr);
    }
    EXPECT_EQ(api.calls, (std::vector<std::string>{"DeviceIter_initialize", "DeviceIter_finalize"}));
}

// The service's side of the real exports, scripted per call.
class ScriptedSession : public KronRpcClientSessionBase {
public:
    // Status for the next calls: 0 leaves the status untouched, the positive value used below acts
    // as a warning and the negative one as an error.
    int32_t code = 0;
    std::string answer;
    std::vector<std::string> calls;

    void getKronAttrJson(const std::string& name, std::string& out, zuerr_Status* status) override
    {
        serve("getKronAttrJson " + name, out, status);
    }
    void getKronMetadataJson(std::string& out, zuerr_Status* status) override
    {
        serve("getKronMetadataJson", out, status);
    }
    void getTrAttrJson(const std::string& trId, const std::string& attr, std::string& out,
                       zuerr_Status* status) override
    {
        serve("getTrAttrJson " + trId + " " + attr, out, status);
    }
    void getTrMetadataJson(const std::string& trId, std::string& out, zuerr_Status* status) override
    {
        serve("getTrMetadataJson " + trId, out, status);
    }
    void setTrAttr(const std::string& trId, const std::string& attr, const std::string& value,
                   zuerr_Status* status) override
    {
        // The operation has no answer text, but serve needs a string to write to.
        std::string unused;
        serve("setTrAttr " + trId + " " + attr + " " + value, unused, status);
    }
    void updateTrFromConfig(const std::string& trId, zuerr_Status* status) override
    {
        std::string unused;
        serve("updateTrFromConfig " + trId, unused, status);
    }
    void persistConfig(zuerr_Status* status) override
    {
        std::string unused;
        serve("persistConfig", unused, status);
    }
    // The arguments are not logged, and 3 is returned even when serve has put an error in the
    // status.
    int32_t adjustTime(int64_t, int64_t, zuerr_Status* status) override
    {
        std::string unused;
        serve("adjustTime", unused, status);
        return 3;
    }

private:
    // Writes the answer even when it then fails the status. A test can thus tell whether text that
    // arrived with an error is kept from the caller.
    void serve(const std::string& call, std::string& out, zuerr_Status* status)
    {
        calls.push_back(call);
        out = answer;
        if (code != 0)
            zuerr::Details::fail(status, code, ZU_LOCATION(2, "scripted")).str("message", "from the service");
    }
};

class RawOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a new fixture and so a new session with code 0 and an empty log. It must
        // be installed before the first operation runs.
        session_ = new ScriptedSession;
        zukronrpcc_test_setMockSession(session_); // the library owns it
    }
    // Removes the session so that it does not serve later tests; session_ must not be used after
    // this.
    void TearDown() override { zukronrpcc_test_setMockSession(nullptr); }
    ScriptedSession* session_ = nullptr;
    zutempora::Api api_;
};

// Every raw operation that forwards to the service, run through the string layer.
struct Forwarded {
    // Labels failure messages and singles out adjustTime, whose result is a number and not JSON.
    const char* name;
    std::function<std::string(zutempora::Api&)> call; // the text it got, if any
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Forwarded>& forwarded()
{
    static const std::vector<Forwarded> cases{
        {"getKronAttrJson",
         [](zutempora::Api& api) {
             std::string t;
             api.getKronAttrJson(nullptr, "k", t);
             return t;
         }},
        {"getKronMetadataJson",
         [](zutempora::Api& api) {
             std::string t;
             api.getKronMetadataJson(nullptr, t);
             return t;
         }},
        {"getTrAttrJson",
         [](zutempora::Api& api) {
             std::string t;
             api.getTrAttrJson(nullptr, "gps", "p", t);
             return t;
         }},
        {"getTrMetadataJson",
         [](zutempora::Api& api) {
             std::string t;
             api.getTrMetadataJson(nullptr, "gps", t);
             return t;
         }},
        {"setTrAttr",
         [](zutempora::Api& api) {
             // There is no answer to return, so the fixed {} stands in for one. It equals the
             // answer scripted by the warning test, which lets one expectation fit these
             // operations too.
             api.setTrAttr(nullptr, "gps", "p", "1");
             return std::string("{}");
         }},
        {"updateTrFromConfig",
         [](zutempora::Api& api) {
             api.updateTrFromConfig(nullptr, "gps");
             return std::string("{}");
         }},
        {"persistConfig",
         [](zutempora::Api& api) {
             api.persistConfig(nullptr);
             return std::string("{}");
         }},
        {"adjustTime", [](zutempora::Api& api) { return std::to_string(api.adjustTime(nullptr, 1, 2)); }},
    };
    return cases;
}

TEST_F(RawOperations, AWarningIsDroppedAndTheAnswerDelivered)
{
    // A positive code: serve records it as a failure in the status, yet the operations must return
    // normally.
    session_->code = 17;
    session_->answer = "{}";
    for (const Forwarded& op : forwarded()) {
        std::string got;
        EXPECT_NO_THROW(got = op.call(api_)) << op.name;
        // adjustTime yields the session's fixed 3 as text.
        EXPECT_EQ(got, std::string(op.name) == "adjustTime" ? "3" : "{}") << op.name;
    }
    // Each of the eight operations reaches the session exactly once, so a warning causes no
    // repeat.
    EXPECT_EQ(session_->calls.size(), forwarded().size());
}

TEST_F(RawOperations, AnErrorIsThrownWithItsCodeAndDetails)
{
    session_->code = -52006;
    for (const Forwarded& op : forwarded()) {
        try {
            op.call(api_);
            // Records the failure without leaving the test, so the remaining operations are still
            // tried.
            ADD_FAILURE() << op.name << " did not throw";
        } catch (const zuerr::Exception& e) {
            EXPECT_EQ(e.status.code, -52006) << op.name;
            EXPECT_THAT(e.what(), HasSubstr("\"message\":\"from the service\"")) << op.name;
        }
    }
}

TEST_F(RawOperations, TheSelectedInstanceIsReadFromTheServicesAnswer)
{
    session_->answer = "{\"selectedTrId\":\"gps\"}";
    std::string trId = "old";
    EXPECT_TRUE(api_.getSelectedTrId(nullptr, trId));
    EXPECT_EQ(trId, "gps");
    // A JSON null means that nothing is selected: the result is false and the string keeps gps. A
    // missing member, tried next, is an error instead.
    session_->answer = "{\"selectedTrId\":null}";
    EXPECT_FALSE(api_.getSelectedTrId(nullptr, trId));
    EXPECT_EQ(trId, "gps");
    // A malformed answer is the export's error, thrown here.
    session_->answer = "{}";
    EXPECT_THROW(api_.getSelectedTrId(nullptr, trId), zuerr::Exception);

    // The lowest 64-bit value, sent as a quoted string. Its magnitude is one above INT64_MAX, so
    // parsing the digits first and negating afterwards would overflow.
    session_->answer = "{\"selectedTrOffsetNanos\":\"-9223372036854775808\"}";
    int64_t offset = 0;
    EXPECT_TRUE(api_.getSelectedTrOffsetNanos(nullptr, &offset));
    EXPECT_EQ(offset, INT64_MIN);
    session_->answer = "{\"selectedTrOffsetNanos\":null}";
    EXPECT_FALSE(api_.getSelectedTrOffsetNanos(nullptr, &offset));
}

// Runs an operation from a destructor while another exception unwinds, and
// keeps what it left in the out string.
struct DuringUnwinding {
    zutempora::Api& api;
    std::string* text;
    bool* returned;
    // Destructors are noexcept by default, so an exception leaving the call would end the process.
    // The flag after the call is set only if the operation returned.
    ~DuringUnwinding()
    {
        api.getKronAttrJson(nullptr, "k", *text);
        *returned = true;
    }
};

TEST_F(RawOperations, AnErrorWhileAnotherExceptionPropagatesIsDropped)
{
    // The service fails the call; its answer text must not reach the caller.
    session_->code = -52006;
    // The session hands this text over together with the error, so an empty result below shows
    // that it was held back on the way.
    session_->answer = "{\"k\":\"not delivered\"}";
    // Must end up empty, not unchanged: the operation returns normally here and assigns its
    // result, unlike a call that throws and leaves the string alone.
    std::string text = "unchanged";
    bool returned = false;
    try {
        // Declared inside the try block so that its destructor runs after the throw and before a
        // handler is entered. The variables it points to are declared outside and outlive it.
        DuringUnwinding scope{api_, &text, &returned};
        throw std::runtime_error("first");
    } catch (const zuerr::Exception&) {
        FAIL() << "the dropped error replaced the propagating exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(session_->calls, std::vector<std::string>{"getKronAttrJson k"}) << "the export ran";
    // The operation returned normally, so the out string took the buffer's
    // text: none, since a failed call hands nothing over.
    EXPECT_EQ(text, "");
}

} // namespace
