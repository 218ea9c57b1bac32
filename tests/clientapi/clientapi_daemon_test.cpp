// The handle-based exports against the real service: zukrond started from
// the build tree with the fake plug-ins (a time keeper that is not the timing
// module's, so the device is "system").
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuerr/details.h"
#include "zukron/zukronapi.h"

using namespace daemontest;

namespace {

// Frees a text answer at the end of its scope.
struct Text {
    char* p = nullptr;
    ~Text() { std::free(p); }
    std::string str() const { return p != nullptr ? p : "<null>"; }
};

class ClientAgainstDaemon : public RunningDaemon {
protected:
    void start(const std::string& fixtureName) { RunningDaemon::start(fixtureName, fixtureName); }
    void TearDown() override
    {
        if (handle_ != nullptr)
            zukronapi_finalize(handle_);
        RunningDaemon::TearDown();
    }
    SessionHandle handle_ = nullptr;
};

} // namespace

TEST_F(ClientAgainstDaemon, QueriesOfARunningService)
{
    start("one_reference.json");

    zuerr::ScopedStatus status;
    DeviceIterState* iter = nullptr;
    zukronapi_DeviceIter_initialize(&iter, status);
    ASSERT_NE(iter, nullptr);
    const char* name = zukronapi_DeviceIter_next(iter, status);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "system");
    EXPECT_EQ(zukronapi_DeviceIter_next(iter, status), nullptr);
    zukronapi_DeviceIter_finalize(iter);

    zukronapi_initialize(&handle_, "system", status);
    ASSERT_NE(handle_, nullptr) << details(*status);

    Text selected;
    EXPECT_TRUE(zukronapi_getSelectedTrId(handle_, defaultReallocator, &selected.p, status))
        << details(*status);
    EXPECT_EQ(selected.str(), "a");

    // The reference reports every 10 ms, so an offset is there (the service
    // waits for the first one).
    int64_t offset = 0;
    EXPECT_TRUE(zukronapi_getSelectedTrOffsetNanos(handle_, &offset, status)) << details(*status);

    Text all;
    zukronapi_getKronAttrJson(handle_, "allTimeReferences", defaultReallocator, &all.p, status);
    EXPECT_EQ(all.str(), "{\"allTimeReferences\":[\"a\"]}");
    Text metadata;
    zukronapi_getKronMetadataJson(handle_, defaultReallocator, &metadata.p, status);
    EXPECT_EQ(metadata.str().front(), '{') << metadata.str();
    Text priority;
    zukronapi_getTrAttrJson(handle_, "a", "priority", defaultReallocator, &priority.p, status);
    EXPECT_NE(priority.str().find("\"priority\""), std::string::npos) << priority.str();
    EXPECT_EQ((*status).code, 0) << details(*status);

    zukronapi_persistConfig(handle_, status);
    EXPECT_EQ((*status).code, 0) << details(*status);
    EXPECT_EQ(readFile(settingsPaths().persistent), readFile(settingsPaths().runtime));
}

TEST_F(ClientAgainstDaemon, ServiceErrorsArriveWithTheirCodes)
{
    start("one_reference.json");
    zuerr::ScopedStatus status;
    zukronapi_initialize(&handle_, "system", status);
    ASSERT_NE(handle_, nullptr) << details(*status);

    Text unknown;
    zukronapi_getKronAttrJson(handle_, "noSuchAttribute", defaultReallocator, &unknown.p, status);
    EXPECT_EQ((*status).code, int32_t(0xBFFA8502)) << details(*status);
    EXPECT_EQ(unknown.p, nullptr);

    zuerr::ScopedStatus second;
    Text noInstance;
    zukronapi_getTrMetadataJson(handle_, "nobody", defaultReallocator, &noInstance.p, second);
    EXPECT_LT((*second).code, 0) << details(*second);
    EXPECT_EQ(noInstance.p, nullptr);

    // A wrong device name is refused before any call.
    zuerr::ScopedStatus third;
    SessionHandle other = nullptr;
    zukronapi_initialize(&other, "TimingModule", third);
    EXPECT_EQ((*third).code, -1074118634);
    EXPECT_EQ(other, nullptr);
}
