// The handle-based exports over a scripted RPC client session: forwarding,
// reading the selected instance's name and offset out of the service's
// answers, and what a status that already holds an error does.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zukron/zukronapi.h"

namespace {

// Answers by attribute name; records every call as "method(arg,arg)".
class ScriptedSession : public KronRpcClientSessionBase {
public:
    // Maps an attribute name to the complete JSON text the service would answer with. Tests set an
    // entry before calling an export that asks for it.
    std::map<std::string, std::string> kronAttrs;
    // Calls are recorded before the failure switch is looked at, so failing calls appear here too.
    // An empty list therefore shows that an export stopped before it reached the session.
    std::vector<std::string> calls;
    // Zero means success, and fail() then leaves the status as it was.
    int32_t failWith = 0; // an error code every call reports
    // Returned by adjustTime only while failWith is 0; otherwise the code in the status is
    // returned.
    int32_t adjustAnswer = 0;

    void getKronAttrJson(const std::string& name, std::string& answer, zuerr_Status* status) override
    {
        calls.push_back("getKronAttrJson(" + name + ")");
        // On failure the answer string stays as the export passed it in, so text that shows up in
        // a caller's buffer cannot have come from a failed call.
        if (fail(status))
            return;
        // at() throws std::out_of_range for a name the test has not set, so an unexpected
        // attribute request shows up as a failure instead of passing as an empty answer.
        answer = kronAttrs.at(name);
    }
    void getKronMetadataJson(std::string& answer, zuerr_Status* status) override
    {
        calls.push_back("getKronMetadataJson()");
        if (!fail(status))
            answer = "{\"meta\":1}";
    }
    void getTrAttrJson(const std::string& trId, const std::string& attr, std::string& answer,
                       zuerr_Status* status) override
    {
        calls.push_back("getTrAttrJson(" + trId + "," + attr + ")");
        // The two arguments land in different places: "inst" and "priority" give
        // {"priority":"inst"}. Swapped arguments thus show in the text as well as in the recorded
        // call.
        if (!fail(status))
            answer = "{\"" + attr + "\":\"" + trId + "\"}";
    }
    void getTrMetadataJson(const std::string& trId, std::string& answer, zuerr_Status* status) override
    {
        calls.push_back("getTrMetadataJson(" + trId + ")");
        if (!fail(status))
            answer = "{\"tr\":\"" + trId + "\"}";
    }
    void setTrAttr(const std::string& trId, const std::string& attr, const std::string& value,
                   zuerr_Status* status) override
    {
        calls.push_back("setTrAttr(" + trId + "," + attr + "," + value + ")");
        // The result can be dropped because there is no answer to hold back; the status alone
        // carries the outcome.
        fail(status);
    }
    void updateTrFromConfig(const std::string& trId, zuerr_Status* status) override
    {
        calls.push_back("updateTrFromConfig(" + trId + ")");
        fail(status);
    }
    void persistConfig(zuerr_Status* status) override
    {
        calls.push_back("persistConfig()");
        fail(status);
    }
    int32_t adjustTime(int64_t tr, int64_t tk, zuerr_Status* status) override
    {
        calls.push_back("adjustTime(" + std::to_string(tr) + "," + std::to_string(tk) + ")");
        // The code is read back from the status after fail() has run, so the return value and the
        // status agree.
        if (fail(status))
            return status->code;
        return adjustAnswer;
    }

private:
    // Returns true when the call has to report an error, which tells the caller to skip its
    // answer. The status is written only in that case.
    bool fail(zuerr_Status* status)
    {
        if (failWith == 0)
            return false;
        // The namespace is spelled out because this member has the same name and would hide the
        // library function. The location's number and name are fixed, so an error made here can be
        // told from one made by the exports.
        zuerr::Details::fail(status, failWith, ZU_LOCATION(1, "scripted"));
        return true;
    }
};

// Counts the calls, blocks and sizes a reallocator was asked for; can refuse.
struct ReallocLog {
    // The log is static because the reallocator is passed as a plain function pointer with no
    // context argument, so fn has no object to write to. The contents outlive a test and have to
    // be cleared in SetUp.
    static std::vector<size_t> sizes;
    // Entry i is the old block given in the same request as entry i of sizes; null means a new
    // block was asked for.
    static std::vector<void*> blocks;
    static bool refuse;
    // Records the request first and decides afterwards, so a refused request is still counted.
    static void* fn(void* old, size_t size)
    {
        sizes.push_back(size);
        blocks.push_back(old);
        // Size 0 asks for a release, and that goes through even while refusing. A refusal returns
        // null without touching the old block, as realloc does.
        if (refuse && size != 0)
            return nullptr;
        // Tests hand in blocks from std::malloc and TearDown releases the result with std::free,
        // so the blocks have to stay within the malloc family.
        return defaultReallocator(old, size);
    }
};
// The lines in the class only declare these static members; they need one definition each to link.
std::vector<size_t> ReallocLog::sizes;
std::vector<void*> ReallocLog::blocks;
bool ReallocLog::refuse = false;

// Each test gets a new session, an empty log and a clean status, and talks to the exports with a
// null session handle. The buffer is carried from one export call to the next within a test.
class ClientExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = new ScriptedSession;
        // Installed before a test body runs, since the exports find the session through the RPC
        // client and not through an argument. The client takes ownership, so the fixture does not
        // delete it.
        zukronrpcc_test_setMockSession(session);
        // Without this reset, requests and a refusal left by an earlier test in the same process
        // would distort the counts.
        ReallocLog::sizes.clear();
        ReallocLog::blocks.clear();
        ReallocLog::refuse = false;
    }
    void TearDown() override
    {
        // Takes the session out of the client. The fixture's raw pointer is not used after this
        // point.
        zukronrpcc_test_setMockSession(nullptr);
        // A null buffer is fine for std::free. Otherwise a test must leave here a block that
        // std::free can release, whether it allocated the block itself or an export did.
        std::free(buffer);
    }
    // A status without details has a null json pointer, and building a std::string from null is
    // undefined, so null becomes the empty text.
    std::string details() const { return (*status).json != nullptr ? (*status).json : ""; }
    int32_t code() const { return (*status).code; }

    ScriptedSession* session = nullptr; // owned by the RPC client
    // Once this holds an error, the exports do nothing with it. Tests that expect several failures
    // in a row therefore use a new local status for each.
    zuerr::ScopedStatus status;
    // Both input and output: an export offers the current block to the reallocator and stores the
    // resulting block here. Repeated calls reuse it, and TearDown releases the last one.
    char* buffer = nullptr;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ClientExportsPlain, VersionIsOneAndNullHandlesAreAccepted)
{
    EXPECT_EQ(zukronapi_getApiVersion(), 1);
    // There is no status and no result to look at, so returning from the call is the whole check.
    zukronapi_finalize(nullptr);
    zukronapi_DeviceIter_finalize(nullptr);
}

TEST(ClientExportsPlain, DefaultReallocatorGrowsAndFrees)
{
    char* block = static_cast<char*>(defaultReallocator(nullptr, 4));
    ASSERT_NE(block, nullptr);
    // Four bytes take in the terminating zero, so the text is still a complete string after the
    // block has grown.
    std::memcpy(block, "abc", 4);
    // Growing may move the block, so the old pointer is replaced by the result and not used again.
    block = static_cast<char*>(defaultReallocator(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    // Size 0 releases the block and answers null. The local pointer dangles from here on.
    EXPECT_EQ(defaultReallocator(block, 0), nullptr);
    EXPECT_EQ(defaultReallocator(nullptr, 0), nullptr);
}

TEST_F(ClientExports, ForwardingExportsPassTheirArgumentsInOrder)
{
    // The same status goes through all the calls in this test. An error in one would make the
    // later ones do nothing, so the single code check near the end covers the whole sequence.
    zukronapi_getKronMetadataJson(nullptr, ReallocLog::fn, &buffer, status);
    EXPECT_STREQ(buffer, "{\"meta\":1}");
    zukronapi_getTrAttrJson(nullptr, "inst", "priority", ReallocLog::fn, &buffer, status);
    EXPECT_STREQ(buffer, "{\"priority\":\"inst\"}");
    zukronapi_getTrMetadataJson(nullptr, "inst", ReallocLog::fn, &buffer, status);
    EXPECT_STREQ(buffer, "{\"tr\":\"inst\"}");
    // Has to be in the map before the export runs, because the session throws for a name it does
    // not know.
    session->kronAttrs["timeReferences"] = "{\"timeReferences\":[]}";
    zukronapi_getKronAttrJson(nullptr, "timeReferences", ReallocLog::fn, &buffer, status);
    EXPECT_STREQ(buffer, "{\"timeReferences\":[]}");
    zukronapi_setTrAttr(nullptr, "inst", "priority", "3", status);
    zukronapi_updateTrFromConfig(nullptr, "inst", status);
    zukronapi_persistConfig(nullptr, status);
    session->adjustAnswer = 7;
    // The two numbers differ in sign and size, so swapped arguments would be recorded as
    // adjustTime(9,-5) and fail the comparison of the calls.
    EXPECT_EQ(zukronapi_adjustTime(nullptr, -5, 9, status), 7);
    EXPECT_EQ(code(), 0) << details();
    // Comparing the complete list checks the order, the arguments and that no additional request
    // was made.
    EXPECT_EQ(session->calls,
              (std::vector<std::string>{"getKronMetadataJson()", "getTrAttrJson(inst,priority)",
                                        "getTrMetadataJson(inst)", "getKronAttrJson(timeReferences)",
                                        "setTrAttr(inst,priority,3)", "updateTrFromConfig(inst)",
                                        "persistConfig()", "adjustTime(-5,9)"}));
    // The caller's reallocator got every text answer.
    EXPECT_EQ(ReallocLog::sizes.size(), 4u);
}

TEST_F(ClientExports, ServiceErrorsReachTheCaller)
{
    session->failWith = -1074100990;
    zukronapi_persistConfig(nullptr, status);
    EXPECT_EQ(code(), -1074100990);
    // A status that already holds an error would stop the next export at its entry, and the
    // service's error would not be exercised again. Hence a separate status for each call.
    zuerr::ScopedStatus second;
    // This export reports the error twice, as its return value and in the status.
    EXPECT_EQ(zukronapi_adjustTime(nullptr, 1, 2, second), -1074100990);
    zuerr::ScopedStatus third;
    int64_t offset = 11;
    EXPECT_FALSE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, third));
    EXPECT_EQ((*third).code, -1074100990);
    // The offset keeps the 11 it started with: a failed query does not write through the pointer.
    EXPECT_EQ(offset, 11);
    zuerr::ScopedStatus fourth;
    EXPECT_FALSE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, fourth));
    EXPECT_EQ((*fourth).code, -1074100990);
    // Still null, so the failed query neither obtained a block nor stored one.
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(ClientExports, NullTextArgumentsAreRefusedBeforeTheService)
{
    // The export is passed as a plain function pointer, so the lambdas below cannot capture
    // anything. The buffer's address and the status reach them as parameters instead.
    const auto refused = [this](const char* what, void (*call)(char**, zuerr_Status*)) {
        // Adds the export's name to failures inside this helper, which otherwise would all point
        // at the same lines.
        SCOPED_TRACE(what);
        zuerr::ScopedStatus local;
        call(&buffer, local);
        EXPECT_EQ((*local).code, -52005);
        EXPECT_TRUE(contains((*local).json != nullptr ? (*local).json : "", "A required argument is null."));
    };
    refused("getKronAttrJson", [](char** b, zuerr_Status* s) {
        zukronapi_getKronAttrJson(nullptr, nullptr, defaultReallocator, b, s);
    });
    // The instance name is valid here and only the attribute name is null, so the refusal has to
    // come from checking the second text as well.
    refused("getTrAttrJson", [](char** b, zuerr_Status* s) {
        zukronapi_getTrAttrJson(nullptr, "inst", nullptr, defaultReallocator, b, s);
    });
    refused("getTrMetadataJson", [](char** b, zuerr_Status* s) {
        zukronapi_getTrMetadataJson(nullptr, nullptr, defaultReallocator, b, s);
    });
    // The buffer parameter goes unused because this export returns no text. The first two texts
    // are valid and the null one is the value.
    refused("setTrAttr",
            [](char**, zuerr_Status* s) { zukronapi_setTrAttr(nullptr, "inst", "priority", nullptr, s); });
    refused("updateTrFromConfig",
            [](char**, zuerr_Status* s) { zukronapi_updateTrFromConfig(nullptr, nullptr, s); });
    // The session records a call before it does anything else, so an empty list proves that none
    // of the five refusals came after a request.
    EXPECT_TRUE(session->calls.empty());
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(ClientExports, AnErrorOnEntryDoesNothing)
{
    // Only the code is set, without details. The exports have to go by the code alone.
    status.get()->code = -7;
    SessionHandle handle = nullptr;
    // With an error on entry no handle is made, so there is nothing to finalize afterwards.
    zukronapi_initialize(&handle, "system", status);
    EXPECT_EQ(handle, nullptr);
    DeviceIterState* iter = nullptr;
    zukronapi_DeviceIter_initialize(&iter, status);
    EXPECT_EQ(iter, nullptr);
    EXPECT_FALSE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, status));
    int64_t offset = 0;
    EXPECT_FALSE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, status));
    zukronapi_getKronAttrJson(nullptr, "x", ReallocLog::fn, &buffer, status);
    zukronapi_getKronMetadataJson(nullptr, ReallocLog::fn, &buffer, status);
    zukronapi_getTrAttrJson(nullptr, "a", "b", ReallocLog::fn, &buffer, status);
    zukronapi_getTrMetadataJson(nullptr, "a", ReallocLog::fn, &buffer, status);
    zukronapi_setTrAttr(nullptr, "a", "b", "c", status);
    zukronapi_updateTrFromConfig(nullptr, "a", status);
    zukronapi_persistConfig(nullptr, status);
    // Exports that return an int32_t hand back the code found on entry, so a caller who looks only
    // at the result still sees the earlier error.
    EXPECT_EQ(zukronapi_adjustTime(nullptr, 1, 2, status), -7);
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), -7);
    EXPECT_EQ(zukronapi_bringUpService(nullptr, status), -7);
    EXPECT_EQ(zukronapi_restartService(nullptr, status), -7);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_TRUE(ReallocLog::sizes.empty());
    EXPECT_EQ(buffer, nullptr);
    // All the calls shared this status, so the unchanged -7 shows that none of them cleared or
    // replaced the first error.
    EXPECT_EQ(code(), -7);
}

TEST_F(ClientExports, SelectedNameIsDecodedIntoTheCallersBuffer)
{
    // Without the C++ escaping the value reads gps \"one\"\\x, which is 14 characters. Decoded it
    // is gps "one"\x, 11 characters. The export asks for 14 + 1 = 15 bytes, although 11 + 1 = 12
    // would hold the result: decoding these escapes only shortens the text.
    session->kronAttrs["selectedTrId"] = "{\"selectedTrId\":\"gps \\\"one\\\"\\\\x\"}";
    EXPECT_TRUE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, status));
    EXPECT_EQ(code(), 0) << details();
    EXPECT_STREQ(buffer, "gps \"one\"\\x");
    // Raw length (escapes undecoded) + 1.
    EXPECT_EQ(ReallocLog::sizes, std::vector<size_t>{std::strlen("gps \\\"one\\\"\\\\x") + 1});
    // One request is enough; the name's length is not asked for separately.
    EXPECT_EQ(session->calls, std::vector<std::string>{"getKronAttrJson(selectedTrId)"});
}

TEST_F(ClientExports, TheMemberIsFoundAmongOthersAndWhiteSpace)
{
    // First occurrence at the top level wins; nested and later members of the
    // same name are not looked at; the key is matched after unescaping.
    session->kronAttrs["selectedTrId"] =
        "{ \"inner\" : {\"selectedTrId\":\"nested\"},\n\t\"selected\\u0054rId\" :\r\n \"gps1\" , "
        "\"selectedTrId\":\"later\" }";
    EXPECT_TRUE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, status));
    EXPECT_EQ(code(), 0) << details();
    EXPECT_STREQ(buffer, "gps1");
    session->kronAttrs["selectedTrOffsetNanos"] =
        "{\"a\":[1,{\"b\":2}], \"selectedTrOffsetNanos\" :  \"-3\"\n}";
    int64_t offset = 0;
    // The array and the object in front of the key have to be skipped as whole values. The quoted
    // "-3" is then converted to the number -3.
    EXPECT_TRUE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, status));
    EXPECT_EQ(offset, -3);
    EXPECT_EQ(code(), 0) << details();
}

TEST_F(ClientExports, NoSelectedNameLeavesEverythingAlone)
{
    // A JSON null is a valid answer meaning that nothing is selected. The export returns false
    // with code 0, so callers need both values to tell this from a failure.
    session->kronAttrs["selectedTrId"] = "{\"selectedTrId\":null}";
    // Four bytes hold "old" and its terminator. The block comes from malloc because TearDown frees
    // it.
    buffer = static_cast<char*>(std::malloc(4));
    std::strcpy(buffer, "old");
    EXPECT_FALSE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, status));
    EXPECT_EQ(code(), 0);
    EXPECT_EQ((*status).json, nullptr);
    EXPECT_STREQ(buffer, "old");
    // The reallocator is not called at all, not even to release or shrink the caller's old block.
    EXPECT_TRUE(ReallocLog::sizes.empty());
}

TEST_F(ClientExports, BadSelectedNameAnswers)
{
    struct Case {
        const char* answer;
        int32_t code;
        const char* line;
        const char* message;
    } cases[] = {
        {"{\"other\":1}", -1074118546, "\"line\":682", "Couldn't get a value for the specified key."},
        {"{\"selectedTrId\":}", -1074118546, "\"line\":682", "Couldn't get a value for the specified key."},
        {"", -1074118546, "\"line\":682", "Couldn't get a value for the specified key."},
        {"[\"selectedTrId\"]", -1074118546, "\"line\":682", "Couldn't get a value for the specified key."},
        {"{\"selectedTrId\":\"open", -1074118546, "\"line\":682",
         "Couldn't get a value for the specified key."},
        {"{\"inner\":{\"selectedTrId\":\"a\"}}", -1074118546, "\"line\":682",
         "Couldn't get a value for the specified key."},
        {"{\"selectedTrId\":5}", -1074118546, "\"line\":617", "Value for specified key is not a string."},
        {"{\"selectedTrId\":\"x\\ud800y\"}", -1074118546, "\"line\":640",
         "Failed to decode string value for specified key; value may have been modified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        session->kronAttrs["selectedTrId"] = c.answer;
        // A new status for each case, as the error from the previous one would stop the export at
        // its entry.
        zuerr::ScopedStatus local;
        EXPECT_FALSE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, local));
        EXPECT_EQ((*local).code, c.code);
        const std::string json = (*local).json != nullptr ? (*local).json : "";
        EXPECT_TRUE(contains(json, "\"error_constant\":\"zupulseerr_trAttrNotFound\"")) << json;
        EXPECT_TRUE(contains(json, c.line)) << json;
        EXPECT_TRUE(contains(json, "zukron_engine/source/zukron_api/zukronapi.cpp")) << json;
        EXPECT_TRUE(contains(json, "\"component\":\"zukron_clientapi\"")) << json;
        // There is no closing quote after the message, so this matches the beginning of the
        // reported text.
        EXPECT_TRUE(contains(json, std::string("\"zutempora_debug\":{\"message\":\"") + c.message)) << json;
        EXPECT_TRUE(contains(json, "\"key\":\"selectedTrId\",\"jsonObject\":")) << json;
    }
    // Only the bad escape reached the reallocator; the block stays the caller's.
    EXPECT_EQ(ReallocLog::sizes.size(), 1u);
    // The undecodable name fails after its block was obtained, so the pointer already refers to
    // that block. TearDown releases it.
    EXPECT_NE(buffer, nullptr);
}

TEST_F(ClientExports, RefusingReallocatorIsMemoryFullAndTheCallersBlockIsKept)
{
    // A reallocator with realloc's contract leaves the old block valid when it
    // answers null: the block and the pointer to it are still the caller's,
    // and losing the pointer would leak the block.
    session->kronAttrs["selectedTrId"] = "{\"selectedTrId\":\"a longer name\"}";
    // "before" takes 7 bytes with its terminator and fits into 8. The new name needs 14, so the
    // export has to ask for a larger block.
    buffer = static_cast<char*>(std::malloc(8));
    std::strcpy(buffer, "before");
    // Kept apart from buffer so that the test can tell whether the export changed the pointer.
    char* const callersBlock = buffer;
    ReallocLog::refuse = true;
    EXPECT_FALSE(zukronapi_getSelectedTrId(nullptr, ReallocLog::fn, &buffer, status));
    EXPECT_EQ(code(), -52000);
    EXPECT_TRUE(contains(details(), "\"line\":626")) << details();
    // This failure carries no debug member, unlike the bad answers in the test above.
    EXPECT_FALSE(contains(details(), "zutempora_debug")) << details();
    EXPECT_EQ(ReallocLog::blocks, std::vector<void*>{callersBlock}) << "asked to grow the caller's block";
    EXPECT_EQ(ReallocLog::sizes, std::vector<size_t>{std::strlen("a longer name") + 1});
    // An assertion that ends the test here, because the next check reads the text through this
    // pointer.
    ASSERT_EQ(buffer, callersBlock) << "the caller's pointer was overwritten";
    EXPECT_STREQ(buffer, "before") << "the caller's text was touched";
}

TEST_F(ClientExports, OffsetAnswersThatConvert)
{
    // The value is raw JSON: either a string holding a decimal number, with an optional sign, or a
    // bare number. The two limits of int64_t are included because they must convert without
    // overflow.
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"\"-125\"", -125},
        {"\"+17\"", 17},
        {"\"-9223372036854775808\"", INT64_MIN},
        {"\"9223372036854775807\"", INT64_MAX},
        {"42", 42},
        {"-1.9", -1}, // the reader truncates a fraction toward zero
        {"\"\\u0031\\u0032\"", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        session->kronAttrs["selectedTrOffsetNanos"] =
            std::string("{\"selectedTrOffsetNanos\":") + c.value + "}";
        zuerr::ScopedStatus local;
        // None of the expected results is 1, so a call that returned true without storing anything
        // would be noticed.
        int64_t offset = 1;
        EXPECT_TRUE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, local));
        EXPECT_EQ((*local).code, 0) << ((*local).json ? (*local).json : "");
        EXPECT_EQ(offset, c.expected);
    }
}

TEST_F(ClientExports, NullOffsetMeansNoOffset)
{
    session->kronAttrs["selectedTrOffsetNanos"] = "{\"selectedTrOffsetNanos\":null}";
    // A value that a real answer would overwrite; it has to survive the null.
    int64_t offset = 99;
    EXPECT_FALSE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, status));
    EXPECT_EQ(offset, 99);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ((*status).json, nullptr);
}

TEST_F(ClientExports, OffsetAnswersThatFail)
{
    const std::string decode =
        "Failed to decode string value for specified key; value may have been modified.";
    const std::string notInt = "Value for specified key cannot be converted to an int64_t";
    // The line tells which step refused the value. "9223372036854775808" has 19 characters and
    // passes the length limit, but is one above INT64_MAX, so the conversion fails at 546.
    // "123456789012345678901" has 21 characters and is already refused for its length at 518.
    struct Case {
        std::string value;
        int32_t code;
        int line;
        std::string message; // "" for none
    } cases[] = {
        {"", -1074118546, 682, "Couldn't get a value for the specified key."},
        {"1e30", -1074118546, 504, "Value for specified key was numeric, but failed cast to int64_t."},
        {"\"123456789012345678901\"", -52019, 518, ""},
        {"\"\\ud800\"", -1074118546, 530, decode},
        {"\"12\\u0000\"", -1074118546, 530, decode},
        {"\"12a\"", -1074118546, 546, notInt},
        {"\"1.5\"", -1074118546, 546, notInt},
        {"\"\"", -1074118546, 546, notInt},
        {"\" 12\"", -1074118546, 546, notInt},
        {"\"9223372036854775808\"", -1074118546, 546, notInt},
        {"\"-9223372036854775809\"", -1074118546, 546, notInt},
        {"true", -1074118546, 556, notInt},
        {"{}", -1074118546, 556, notInt},
        {"[1]", -1074118546, 556, notInt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // An empty value here means that the key is absent from the answer. A present but empty
        // string is the separate case written as two quotes, which fails in the conversion
        // instead.
        session->kronAttrs["selectedTrOffsetNanos"] =
            c.value.empty() ? "{\"other\":\"1\"}" : "{\"selectedTrOffsetNanos\":" + c.value + "}";
        zuerr::ScopedStatus local;
        int64_t offset = 5;
        EXPECT_FALSE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, local));
        // None of the failing paths stores a partial result: "12a" does not leave 12 behind.
        EXPECT_EQ(offset, 5);
        EXPECT_EQ((*local).code, c.code);
        const std::string json = (*local).json != nullptr ? (*local).json : "";
        EXPECT_TRUE(contains(json, "\"line\":" + std::to_string(c.line))) << json;
        EXPECT_TRUE(contains(json, "\"key\":\"selectedTrOffsetNanos\",\"jsonObject\":")) << json;
        // The overlong text has no message of its own; its details hold sizes instead, which the
        // next test checks.
        if (!c.message.empty()) {
            // The closing quote is part of the search, so the whole message has to match and not
            // just its beginning.
            EXPECT_TRUE(contains(json, "\"zutempora_debug\":{\"message\":\"" + c.message + "\"")) << json;
        }
    }
}

TEST_F(ClientExports, OverlongOffsetTextNamesTheSizes)
{
    // 21 characters: one more than the minimum's 20.
    session->kronAttrs["selectedTrOffsetNanos"] = "{\"selectedTrOffsetNanos\":\"-92233720368547758080\"}";
    int64_t offset = 0;
    EXPECT_FALSE(zukronapi_getSelectedTrOffsetNanos(nullptr, &offset, status));
    EXPECT_EQ(code(), -52019);
    EXPECT_TRUE(contains(details(), "\"error_constant\":\"zuapalerr_bufferTooSmall\"")) << details();
    // The limit is 20 characters plus the terminator, 21 bytes. This text is a minus sign and 20
    // digits, 21 characters, and so needs 22.
    EXPECT_TRUE(contains(details(), "\"zutempora_debug\":{\"bufferSize\":21,\"requiredSize\":22,\"key\":"))
        << details();
}
