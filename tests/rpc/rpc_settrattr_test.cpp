// Changing an instance over RPC: the configuration tool (the stand-in) edits
// the runtime settings, the server re-reads the instance and waits until it is
// ready; failures of the tool and of the re-read reach the client.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KronRpcClientSession.h"
#include "product_paths/ProductPaths.h"
#include "rpc_test_support.h"
#include "zukron/zukron_engine.h"
#include "zukron/zukron_json.h"
#include "zukron/zukron_rpc.h"
#include "zukron_fakes.h"
#include "zutest/isolation.h"

namespace fs = std::filesystem;
using rpctest::Status;
using ::testing::HasSubstr;

namespace {

void* plainRealloc(void* old, size_t size) { return std::realloc(old, size); }

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Instance "a" reports metadata as soon as it starts, so it is ready at once.
std::string settingsText() {
    return std::string("{\n") + R"("timeKeeper": {"library": ")" ZUKRON_FAKE_TK_FULL R"("},
"servo": {"library": ")" ZUKRON_FAKE_SERVO R"("},
"timeReferences": {
  "a": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA R"(", "priority": 2,
        "correctionNanos": "0", "protocolConfig": {"startMetadata": {"ready": true}}}
}
})";
}

class SetTrAttrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZUTEST_REQUIRE_ISOLATION();
        for (const char* name : {"ZUPLANFORGE_EXIT", "ZUPLANFORGE_STDOUT", "ZUPLANFORGE_LOG"}) {
            unsetenv(name);
        }
        for (const std::string& dir : {fs::path(paths_.planForgePath()).parent_path().string(),
                                       paths_.runStateDir(), paths_.sharedStateDir()}) {
            fs::create_directories(dir);
        }
        fs::copy_file(ZUPLANFORGE_PATH, paths_.planForgePath(), fs::copy_options::overwrite_existing);
        writeText(paths_.runtimeSettingsPath(), settingsText());
        char* message = nullptr;
        session_ = zukronjson_createKRONSessionFromJSON(settingsText().c_str(), &message,
                                                        status_.get());
        std::free(message);
        ASSERT_NE(nullptr, session_) << status_.json();
        zukron_start(session_, status_.get());
        zukronrpcs_start(session_, status_.get());
        ASSERT_EQ(0, status_.s.code) << status_.json();
    }
    void TearDown() override {
        zukronrpcs_stop();
        if (session_ != nullptr) {
            Status status;
            zukron_stop(session_, status.get());
            zukron_finalizeSession(session_);
            zukron_deleteSession(session_);
        }
    }
    std::string trAttr(const char* name, Status& status) {
        char* buffer = nullptr;
        zukronrpcc_getTrAttrJson("a", name, plainRealloc, &buffer, status.get());
        std::string text = buffer != nullptr ? buffer : "<none>";
        std::free(buffer);
        return text;
    }

    const ProductPaths paths_{false};
    Status status_;
    KRONSessionStruct* session_ = nullptr;
};

TEST_F(SetTrAttrTest, AChangeIsWrittenReReadAndServed) {
    Status status;
    zukronrpcc_setTrAttr("a", "priority", "5", status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_THAT(readText(paths_.runtimeSettingsPath()),
                ::testing::ContainsRegex("\"priority\":[[:space:]]*5"));
    EXPECT_EQ(R"({"priority":5})", trAttr("priority", status));

    zukronrpcc_setTrAttr("a", "correctionNanos", "-20", status.get());
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(R"({"correctionNanos":"-20"})", trAttr("correctionNanos", status));
}

TEST_F(SetTrAttrTest, AFailureOfTheToolIsReportedAndNothingIsReRead) {
    setenv("ZUPLANFORGE_EXIT", "7", 1);
    setenv("ZUPLANFORGE_STDOUT", "no such instance", 1);
    Status status;
    zukronrpcc_setTrAttr("a", "priority", "9", status.get());
    EXPECT_EQ(-1074118551, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"error_constant\":\"translatePlanForgeErr(status)\""));
    EXPECT_THAT(status.json(), HasSubstr("no such instance"));
    unsetenv("ZUPLANFORGE_EXIT");
    unsetenv("ZUPLANFORGE_STDOUT");
    Status read;
    EXPECT_EQ(R"({"priority":2})", trAttr("priority", read));
}

TEST_F(SetTrAttrTest, AFailedReReadIsReportedNotSuccess) {
    // The tool "succeeds" without editing, and the file it left cannot be read.
    writeText(paths_.runtimeSettingsPath(), "{ \"timeReferences\": ");
    setenv("ZUPLANFORGE_EXIT", "0", 1);
    Status status;
    zukronrpcc_setTrAttr("a", "priority", "4", status.get());
    EXPECT_EQ(-52005, status.s.code);
    unsetenv("ZUPLANFORGE_EXIT");

    Status update;
    zukronrpcc_updateTrFromConfig("a", update.get());
    EXPECT_EQ(-52005, update.s.code);
}

TEST_F(SetTrAttrTest, SavingTheSettingsCopiesTheRuntimeFile) {
    Status status;
    zukronrpcc_setTrAttr("a", "priority", "6", status.get());
    zukronrpcc_persistConfig(status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(readText(paths_.runtimeSettingsPath()), readText(paths_.persistentSettingsPath()));
}

} // namespace
