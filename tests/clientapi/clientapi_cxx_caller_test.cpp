// An application in C++ over the client library, as an outside program
// builds one: the inline client classes of zukron/zutempora.h compiled here,
// linked against libzukron_clientapi, whose dynamic interface is its C
// functions only. The classes work, and what is thrown inside the library
// (a status exception of the device lookup, Boost's cast error of a malformed
// count file, the standard library's logic error) is caught here by its type,
// with nothing of those types exported by the library.
//
// ISOLATED: the device lookup reads the product's runtime settings and the
// service requests read /tmp. The service's answers come from the RPC
// client's test session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "product_paths/ProductPaths.h"
#include "zuerr/exception.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zutempora.h"

using ::testing::HasSubstr;

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    std::string partial;
    std::stringstream parts(path.substr(0, path.rfind('/')));
    for (std::string piece; std::getline(parts, piece, '/');) {
        if (piece.empty())
            continue;
        partial += "/" + piece;
        ::mkdir(partial.c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string runtimeSettingsPath() { return ProductPaths(false).runtimeSettingsPath(); }

class AnsweringSession : public KronRpcClientSessionBase {
public:
    void getKronAttrJson(const std::string& name, std::string& answer, zuerr_Status*) override
    {
        answer = name == "selectedTrId" ? "{\"selectedTrId\":\"gps\"}" : "{\"" + name + "\":1}";
    }
    void getKronMetadataJson(std::string& answer, zuerr_Status*) override { answer = "{}"; }
    void getTrAttrJson(const std::string&, const std::string&, std::string& answer, zuerr_Status*) override
    {
        answer = "{}";
    }
    void getTrMetadataJson(const std::string&, std::string& answer, zuerr_Status*) override { answer = "{}"; }
    void setTrAttr(const std::string&, const std::string&, const std::string&, zuerr_Status*) override {}
    void updateTrFromConfig(const std::string&, zuerr_Status*) override {}
    void persistConfig(zuerr_Status*) override {}
    int32_t adjustTime(int64_t, int64_t, zuerr_Status*) override { return 3; }
};

class CxxCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(runtimeSettingsPath(), R"({"timeKeeper": {"library": "/opt/x/libsomeclock.so"}})");
        zukronrpcc_test_setMockSession(new AnsweringSession);
    }
    void TearDown() override { zukronrpcc_test_setMockSession(nullptr); }
    zutempora::Api api_;
};

TEST_F(CxxCaller, TheClassesWork)
{
    zutempora::DeviceIter devices(api_);
    const char* name = devices.next();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "system");
    EXPECT_EQ(devices.next(), nullptr);

    zutempora::Manager manager(api_, name);
    std::string trId;
    EXPECT_TRUE(manager.getSelectedTrId(trId));
    EXPECT_EQ(trId, "gps");
    std::string json;
    manager.getKronAttrJson("timeReferences", json);
    EXPECT_EQ(json, "{\"timeReferences\":1}");
    EXPECT_EQ(manager.adjustTime(1, 2), 3);
    EXPECT_EQ(manager.getApiVersion(), 1);
}

TEST_F(CxxCaller, AnErrorStatusIsCaughtAsTheStatusException)
{
    try {
        zutempora::Manager manager(api_, "Chassis1Slot5");
        ADD_FAILURE() << "no exception";
    } catch (const zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, -1074118634);
        EXPECT_THAT(e.what(), HasSubstr("\"device\":\"Chassis1Slot5\""));
    }
}

TEST_F(CxxCaller, AStatusExceptionThrownInsideTheLibraryIsCaughtByItsTypes)
{
    writeFile(runtimeSettingsPath(), "{\"timeKeeper\":");
    try {
        zutempora::DeviceIter devices(api_);
        ADD_FAILURE() << "no exception";
    } catch (const zuerr::Exception& e) {
        EXPECT_EQ(e.status.code, -52005);
    }
    try {
        zutempora::Manager manager(api_, "system");
        ADD_FAILURE() << "no exception";
    } catch (const zuerr::ExceptionBase& e) {
        EXPECT_EQ(e.status.code, -52005);
    }
    try {
        zutempora::Manager manager(api_, "system");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const zuerr::Exception*>(&e), nullptr) << typeid(e).name();
    }
}

TEST_F(CxxCaller, BoostsCastErrorThrownInsideTheLibraryIsCaughtByItsTypes)
{
    zutempora::Manager manager(api_, "system");
    writeFile(ZUKRON_BRING_DOWN_COUNT_FILE, "many\n");
    try {
        manager.bringDownService();
        ADD_FAILURE() << "no exception";
    } catch (const boost::bad_lexical_cast& e) {
        EXPECT_EQ(e.target_type(), typeid(uint32_t));
    }
    try {
        manager.bringDownService();
        ADD_FAILURE() << "no exception";
    } catch (const std::bad_cast&) {
    }
}

TEST_F(CxxCaller, TheStandardLibrarysErrorThrownInsideTheLibraryIsCaughtByItsType)
{
    SessionHandle handle = nullptr;
    EXPECT_THROW(api_.initializeC(&handle, nullptr), std::logic_error);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
