// Every export of the client library that writes through a pointer or calls
// the caller's reallocator, given a null one: refused with -52005 before the
// service is asked or the device looked up, never followed (a crash under
// AddressSanitizer or a plain segmentation fault otherwise).
//
// Exports whose only pointers are the status and text arguments (the version
// queries, setTrAttr, updateTrFromConfig, persistConfig, adjustTime and the
// service requests) have no out-parameter; zukronapi_finalize and
// zukronapi_DeviceIter_finalize take null as "nothing to release"; the session
// handle is not used by any export, so null is a valid handle everywhere.
//
// ISOLATED: an export that wrongly went on would run the device lookup, which
// reads the product's runtime settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zukron/zukronapi.h"
#include "zukron/zukronclientapi.h"

using ::testing::HasSubstr;

namespace {

// Answers every query with a selected instance and an offset, so that an
// export that went on past a null pointer would reach it.
class AnsweringSession : public KronRpcClientSessionBase {
public:
    std::vector<std::string> calls;

    void getKronAttrJson(const std::string& name, std::string& answer, zuerr_Status*) override
    {
        calls.push_back("getKronAttrJson " + name);
        answer = "{\"selectedTrId\":\"gps\",\"selectedTrOffsetNanos\":\"-5\"}";
    }
    void getKronMetadataJson(std::string& answer, zuerr_Status*) override
    {
        calls.push_back("getKronMetadataJson");
        answer = "{}";
    }
    void getTrAttrJson(const std::string&, const std::string&, std::string& answer, zuerr_Status*) override
    {
        calls.push_back("getTrAttrJson");
        answer = "{}";
    }
    void getTrMetadataJson(const std::string&, std::string& answer, zuerr_Status*) override
    {
        calls.push_back("getTrMetadataJson");
        answer = "{}";
    }
    void setTrAttr(const std::string&, const std::string&, const std::string&, zuerr_Status*) override
    {
        calls.push_back("setTrAttr");
    }
    void updateTrFromConfig(const std::string&, zuerr_Status*) override
    {
        calls.push_back("updateTrFromConfig");
    }
    void persistConfig(zuerr_Status*) override { calls.push_back("persistConfig"); }
    int32_t adjustTime(int64_t, int64_t, zuerr_Status*) override
    {
        calls.push_back("adjustTime");
        return 0;
    }
};

struct NullCase {
    const char* name;
    // Calls the export with the null pointer; true when its result says
    // "nothing" (false, null, no handle made), as a refusal must.
    std::function<bool(zuerr_Status*)> call;
    const char* parameter; // the member that names the null pointer in the details
};

char* g_buffer = nullptr;
char g_text[16] = "untouched";

std::vector<NullCase> nullCases()
{
    return {
        {"zukronapi_initialize out",
         [](zuerr_Status* s) {
             // The empty name is what the lookup yields without settings: a
             // lookup that ran would match it and write through the null.
             zukronapi_initialize(nullptr, "", s);
             return true;
         },
         "\"out\":\"nullptr\""},
        {"zukronapi_getSelectedTrId reallocator",
         [](zuerr_Status* s) { return !zukronapi_getSelectedTrId(nullptr, nullptr, &g_buffer, s); },
         "\"reallocator\":\"nullptr\""},
        {"zukronapi_getSelectedTrId buffer",
         [](zuerr_Status* s) { return !zukronapi_getSelectedTrId(nullptr, defaultReallocator, nullptr, s); },
         "\"buffer\":\"nullptr\""},
        {"zukronapi_getSelectedTrOffsetNanos out",
         [](zuerr_Status* s) { return !zukronapi_getSelectedTrOffsetNanos(nullptr, nullptr, s); },
         "\"out\":\"nullptr\""},
        {"zukronapi_getKronAttrJson reallocator",
         [](zuerr_Status* s) {
             zukronapi_getKronAttrJson(nullptr, "selectedTrId", nullptr, &g_buffer, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getKronAttrJson\""},
        {"zukronapi_getKronAttrJson buffer",
         [](zuerr_Status* s) {
             zukronapi_getKronAttrJson(nullptr, "selectedTrId", defaultReallocator, nullptr, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getKronAttrJson\""},
        {"zukronapi_getKronMetadataJson reallocator",
         [](zuerr_Status* s) {
             zukronapi_getKronMetadataJson(nullptr, nullptr, &g_buffer, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getKronMetadataJson\""},
        {"zukronapi_getKronMetadataJson buffer",
         [](zuerr_Status* s) {
             zukronapi_getKronMetadataJson(nullptr, defaultReallocator, nullptr, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getKronMetadataJson\""},
        {"zukronapi_getTrAttrJson reallocator",
         [](zuerr_Status* s) {
             zukronapi_getTrAttrJson(nullptr, "gps", "priority", nullptr, &g_buffer, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getTrAttrJson\""},
        {"zukronapi_getTrAttrJson buffer",
         [](zuerr_Status* s) {
             zukronapi_getTrAttrJson(nullptr, "gps", "priority", defaultReallocator, nullptr, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getTrAttrJson\""},
        {"zukronapi_getTrMetadataJson reallocator",
         [](zuerr_Status* s) {
             zukronapi_getTrMetadataJson(nullptr, "gps", nullptr, &g_buffer, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getTrMetadataJson\""},
        {"zukronapi_getTrMetadataJson buffer",
         [](zuerr_Status* s) {
             zukronapi_getTrMetadataJson(nullptr, "gps", defaultReallocator, nullptr, s);
             return true;
         },
         "\"function\":\"zukronrpcc_getTrMetadataJson\""},
        {"zukronapi_DeviceIter_initialize out",
         [](zuerr_Status* s) {
             zukronapi_DeviceIter_initialize(nullptr, s);
             return true;
         },
         "\"out\":\"nullptr\""},
        {"zukronapi_DeviceIter_next state",
         [](zuerr_Status* s) { return zukronapi_DeviceIter_next(nullptr, s) == nullptr; },
         "\"state\":\"nullptr\""},
        // Handle-free: a null buffer goes only with size 0 (the size request).
        {"zukronclientapi_getSelectedTrId buffer",
         [](zuerr_Status* s) { return !zukronclientapi_getSelectedTrId(nullptr, sizeof g_text, s); },
         "\"buffer\":\"nullptr\""},
        {"zukronclientapi_getSelectedTrOffsetNanos out",
         [](zuerr_Status* s) { return !zukronclientapi_getSelectedTrOffsetNanos(nullptr, s); },
         "\"selectedTrOffsetNanos\":\"nullptr\""},
        {"zukronclientapi_getKronAttrJson buffer",
         [](zuerr_Status* s) {
             zukronclientapi_getKronAttrJson("selectedTrId", nullptr, sizeof g_text, s);
             return true;
         },
         "\"buffer\":\"nullptr\""},
        {"zukronclientapi_getKronMetadataJson buffer",
         [](zuerr_Status* s) {
             zukronclientapi_getKronMetadataJson(nullptr, sizeof g_text, s);
             return true;
         },
         "\"buffer\":\"nullptr\""},
        {"zukronclientapi_getTrAttrJson buffer",
         [](zuerr_Status* s) {
             zukronclientapi_getTrAttrJson("gps", "priority", nullptr, sizeof g_text, s);
             return true;
         },
         "\"buffer\":\"nullptr\""},
        {"zukronclientapi_getTrMetadataJson buffer",
         [](zuerr_Status* s) {
             zukronclientapi_getTrMetadataJson("gps", nullptr, sizeof g_text, s);
             return true;
         },
         "\"buffer\":\"nullptr\""},
    };
}

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

// One case per process (ISOLATED), so a crash names its export.
class ClientNullArguments : public ::testing::TestWithParam<NullCase> {};

TEST_P(ClientNullArguments, IsRefusedBeforeAnythingIsDone)
{
    auto* session = new AnsweringSession;
    zukronrpcc_test_setMockSession(session); // owned by the RPC client
    zuerr::ScopedStatus status;
    EXPECT_TRUE(GetParam().call(status)) << "the result claims something was done";
    EXPECT_EQ((*status).code, -52005);
    const std::string json = (*status).json != nullptr ? (*status).json : "";
    EXPECT_THAT(json, HasSubstr("\"error_constant\":\"zuapalerr_invalidParameter\""));
    EXPECT_THAT(json, HasSubstr(GetParam().parameter));
    EXPECT_TRUE(session->calls.empty()) << session->calls.front();
    EXPECT_EQ(g_buffer, nullptr);
    zukronrpcc_test_setMockSession(nullptr);
}

std::string caseName(const ::testing::TestParamInfo<NullCase>& info)
{
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryExport, ClientNullArguments, ::testing::ValuesIn(nullCases()), caseName);

} // namespace
