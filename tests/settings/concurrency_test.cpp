// Re-reading instances while another instance's plug-in thread keeps
// measuring and reporting metadata: every rebuild of the status JSON reads all
// instances' metadata and protocol configuration, so the re-read must change
// them only through the engine's locked path. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reader_fixture.h"
#include "zuerr/status.h"
#include "zukron/zukron_json.h"
#include "zukron_fakes.h"

namespace {

std::string settings(int round)
{
    return std::string(R"({"timeKeeper":{"library":")") + ZUKRON_FAKE_TK_FULL + R"("},"servo":{"library":")" +
           ZUKRON_FAKE_SERVO + R"("},"timeReferences":{)" +
           R"("t":{"timeReferenceType":"fakeThreaded","library":")" + ZUKRON_FAKE_TR_THREADED +
           R"(","priority":1,"correctionNanos":"0","protocolConfig":{"thread":{"intervalUs":200}}},)" +
           R"("a":{"timeReferenceType":"fakeAlpha","library":")" + ZUKRON_FAKE_TR_ALPHA + R"(","priority":)" +
           std::to_string(2 + round % 3) + R"(,"correctionNanos":")" + std::to_string(round) +
           R"(","protocolConfig":{"round":)" + std::to_string(round / 2) + R"(,"startMetadata":{"r":1}}}}})";
}

TEST(SettingsConcurrency, RereadWhileAnotherInstanceReports)
{
    zukron_fakes::FakeTimeReference threaded(ZUKRON_FAKE_TR_THREADED);
    zukron_fakes::FakeTimeReference alpha(ZUKRON_FAKE_TR_ALPHA);
    threaded.reset();
    alpha.reset();
    std::string dir = settingstest::scratchDir();
    std::string path = dir + "/runtime_kron.json";

    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* message = nullptr;
    KRONSessionStruct* session = zukronjson_createKRONSessionFromJSON(settings(0).c_str(), &message, &status);
    ASSERT_NE(session, nullptr) << (message ? message : "");
    std::free(message);
    zukron_start(session, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_TRUE(threaded.waitReports("t", 20));

    // Odd rounds change priority and correction only (in place), even rounds
    // the protocol configuration too (restart, metadata cleared).
    for (int round = 1; round <= 100; ++round) {
        settingstest::writeText(path, settings(round));
        zukronjson_updateTrFromConfig(path.c_str(), session, "a", &status);
        ASSERT_EQ(status.code, 0) << "round " << round;
    }
    EXPECT_EQ(alpha.count("a", "stop"), 50);
    EXPECT_EQ(alpha.count("a", "start"), 51);
    TRInstanceStruct* a = zukron_getTR(session, "a", &status);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->correctionNanos, 100);
    EXPECT_TRUE(threaded.stats("t").running);

    zukron_stop(session, &status);
    zukron_finalizeSession(session);
    zukron_deleteSession(session);
    status.resize(&status, 0);
}

} // namespace
