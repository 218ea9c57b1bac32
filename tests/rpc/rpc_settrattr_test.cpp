// Changing an instance over RPC: the configuration tool (the stand-in) edits
// the runtime settings, the server re-reads the instance and waits until it is
// ready; failures of the tool and of the re-read reach the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "settrattr_fixture.h"

using settrattr::readText;
using settrattr::SetTrAttrTest;
using settrattr::Status;
using settrattr::writeText;
using ::testing::HasSubstr;

namespace {

TEST_F(SetTrAttrTest, AChangeIsWrittenReReadAndServed)
{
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

TEST_F(SetTrAttrTest, AFailureOfTheToolIsReportedAndNothingIsReRead)
{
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

TEST_F(SetTrAttrTest, AFailedReReadIsReportedNotSuccess)
{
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

// The selection as the server answers it (zukronrpcc_getKronAttrJson).
std::string selectedTrId()
{
    Status status;
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson("selectedTrId", zuapal_reallocate, zuapal::slot(buffer), status.get());
    return buffer ? buffer.get() : "<none " + std::to_string(status.s.code) + ">";
}

// The lines of the system log so far that hold text.
int logged(const std::string& text)
{
    int count = 0;
    for (const std::string& line : zutest::SyslogSink().linesAfterSync())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A change of the selected reference's protocol configuration restarts it
// and leaves it selected, the servo's history untouched; disabling it moves
// the selection to the next at once.
TEST_F(SetTrAttrTest, ARestartKeepsTheSelectedReferenceAndADisableMovesIt)
{
    const zukron_fakes::FakeServo servo(ZUKRON_FAKE_SERVO);
    const zukron_fakes::FakeTimeReference alpha(ZUKRON_FAKE_TR_ALPHA);
    ASSERT_EQ(R"({"selectedTrId":"a"})", selectedTrId());
    const int starts = alpha.count("a", "start");
    const int cleared = servo.count("clearHistory");
    const int selectionLines = logged("was selected.") + logged("was deselected.");

    Status status;
    zukronrpcc_setTrAttr("a", "mode", "3", status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(starts + 1, alpha.count("a", "start"));
    EXPECT_EQ(cleared, servo.count("clearHistory"));
    EXPECT_EQ(R"({"selectedTrId":"a"})", selectedTrId());
    EXPECT_EQ(selectionLines, logged("was selected.") + logged("was deselected."));

    zukronrpcc_setTrAttr("a", "isEnabled", "0", status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(R"({"selectedTrId":"b"})", selectedTrId());
    EXPECT_EQ(cleared + 1, servo.count("clearHistory"));
    EXPECT_EQ(1, logged("Time Reference a was deselected."));
    EXPECT_EQ(1, logged("Time Reference b was selected."));
}

TEST_F(SetTrAttrTest, SavingTheSettingsCopiesTheRuntimeFile)
{
    Status status;
    zukronrpcc_setTrAttr("a", "priority", "6", status.get());
    zukronrpcc_persistConfig(status.get());
    ASSERT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(readText(paths_.runtimeSettingsPath()), readText(paths_.persistentSettingsPath()));
}

} // namespace
