// The client's long wait: with count files but nobody serving them, a request
// gives up after 150 polls 100 ms apart (about 15 seconds).
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuerr/details.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"

using namespace daemontest;

TEST(ServiceRequestsSlow, AnUnservedRequestTimesOutAndStaysPending)
{
    writeFile(ZUKRON_BRING_DOWN_COUNT_FILE, "3\n");
    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, -52007);
    const std::string text = status.get()->json ? status.get()->json : "";
    EXPECT_NE(text.find("\"line\":448"), std::string::npos) << text;
    EXPECT_NE(text.find("\"error_constant\":\"zuapalerr_operationTimedOut\""), std::string::npos) << text;
    EXPECT_TRUE(exists(ZUKRON_BRING_DOWN_TRIGGER_FILE));
}
