// The status JSON and status file, and the attribute and metadata answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "zutest/condition_waits.h"
#include "zutest/isolation.h"
#include "zutest/thread_clock.h"
#include "zutest/wait.h"

namespace etest {
namespace {

// Exercises what the engine tells the outside about a session: the status text it rebuilds as
// instances, selection, metadata and offsets change, and the JSON answers to attribute and
// metadata queries. The tests drive the engine through its C calls against a fake servo, time
// keeper and time reference plug-ins, then compare whole texts, status codes and syslog lines. A
// rebuild that follows a measurement hands the servo a text with the offset and leaves the file
// alone; one that follows a change of selection or metadata rewrites the file without a measured
// offset. Queries may wait for a first offset or for metadata, so those tests watch the waiting
// thread or replace its sleeps instead of letting seconds pass.
constexpr int32_t kNoInstance = int32_t(0xBFFA8501);
// The conversion to int32_t turns both constants into negative codes, because their top bit is
// set. The first answers a query for an unknown instance, the second one for an attribute or
// metadata that cannot be found.
constexpr int32_t kNotFound = int32_t(0xBFFA8502);

class StatusJsonTest : public SessionTest {};

// The member selectedTROffset has two forms: a bare null while no measurement is part of the
// rebuild, and a quoted number once one is.
TEST_F(StatusJsonTest, TextOfTheSelectionWithAndWithoutOffset)
{
    TRInstanceStruct* a = create("gps0");
    const std::string id = idOf(a);
    const std::string trs =
        ",\"TRs\":{\"" + id + "\":{\"name\":\"gps0\",\"type\":\"fakeAlpha\",\"protocolData\":{}}}}";
    EXPECT_EQ(statusFile(), "{\"selectedTRInstID\":\"" + id + "\",\"selectedTROffset\":null" + trs + "\n");
    // The file holds the session's text plus one newline, so the last character is dropped before
    // the two are compared.
    EXPECT_EQ(std::string(session_->statusJson), statusFile().substr(0, statusFile().size() - 1));
    EXPECT_EQ(session_->statusJsonLength, strlen(session_->statusJson));

    Status status;
    // The offset is the second time minus the first: 100 - 105 = -5.
    zukron_adjustTime(a, 105, 100, status);
    EXPECT_EQ(servo_.lastMetaData(),
              "{\"selectedTRInstID\":\"" + id + "\",\"selectedTROffset\":\"-5\"" + trs);
    // A rebuild with an offset never touches the file.
    EXPECT_EQ(statusFile(), "{\"selectedTRInstID\":\"" + id + "\",\"selectedTROffset\":null" + trs + "\n");
}

// b has the better priority (0 against 1) but is disabled, so a stays selected while both are
// listed. b shows the configuration it was created with as its protocolData until metadata
// replaces it.
TEST_F(StatusJsonTest, InstancesInCreationOrderWithTheirMetadata)
{
    TRInstanceStruct* a = create("a", 1);
    TRInstanceStruct* b = create("b", 0, false, 0, "{\"p\":2}");
    Status status;
    zukron_updateMetaData(a, "{\"a\":1}", status);
    EXPECT_EQ(statusFile(),
              "{\"selectedTRInstID\":\"" + idOf(a) + "\",\"selectedTROffset\":null,\"TRs\":{\"" + idOf(a) +
                  "\":{\"name\":\"a\",\"type\":\"fakeAlpha\",\"protocolData\":{\"a\":1}},\"" + idOf(b) +
                  "\":{\"name\":\"b\",\"type\":\"fakeAlpha\",\"protocolData\":{\"p\":2}}}}\n");
}

// Names reach the JSON through three routes here: the status text, a manager attribute and an
// instance attribute. Each must put a backslash before a quote and before a backslash, or the
// answer would no longer parse.
TEST_F(StatusJsonTest, NamesAndTypeNamesAreEscaped)
{
    Status status;
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_QUOTE, nullptr, status);
    TRInstanceStruct* a = create("a\"b\\c", 0, true, 0, nullptr, "q\"t\\");
    ASSERT_NE(a, nullptr);
    const std::string file = statusFile();
    EXPECT_NE(file.find("{\"name\":\"a\\\"b\\\\c\",\"type\":\"q\\\"t\\\\\",\"protocolData\":{}}"),
              std::string::npos)
        << file;
    EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":\"a\\\"b\\\\c\"}");
    EXPECT_EQ(trAttr(session_, "a\"b\\c", "type", status), "{\"type\":\"q\\\"t\\\\\"}");
}

TEST_F(StatusJsonTest, GrowsPastTheInitialCapacity)
{
    TRInstanceStruct* a = create("a");
    const std::string big = "{\"k\":\"" + std::string(600, 'v') + "\"}";
    // The text ends in "{}}}}": two characters of empty metadata and three closing braces. Cutting
    // five leaves the part up to protocolData's colon, to which the new metadata and the three
    // braces are added again below.
    const std::string prefix = std::string(session_->statusJson).substr(0, strlen(session_->statusJson) - 5);
    ASSERT_EQ(session_->statusJsonCapacity, 512u);
    Status status;
    zukron_updateMetaData(a, big.c_str(), status);
    EXPECT_EQ(status.code(), 0);
    // The new capacity is twice the sum of the old one and the length needed up to the piece that
    // did not fit. The metadata has 6 + 600 + 2 = 608 characters, so with a prefix of P characters
    // this is (512 + P + 608) x 2.
    EXPECT_EQ(session_->statusJsonCapacity, (512u + uint32_t(prefix.size() + big.size())) * 2);
    EXPECT_EQ(std::string(session_->statusJson), prefix + big + "}}}");
}

TEST_F(StatusJsonTest, QuotedTextGrowsByItsOwnThreeAppends)
{
    // The opening quote of b's name is the piece that first passes the
    // capacity 512: it alone counts as the new length, (512 + 512) x 2.
    TRInstanceStruct* a = create("a");
    create("b", 1);
    Status status;
    // Metadata with an empty value gives a text whose layout matches the padded one below, so the
    // place of b's quote can be measured first and then shifted by an exact number of characters.
    zukron_updateMetaData(a, "{\"k\":\"\"}", status);
    const std::string text(session_->statusJson);
    const std::string key = "{\"name\":\"b\"";
    const size_t before = text.find(key) + 8; // the text before b's opening quote
    // The padding is 511 - before in unsigned arithmetic. Were the quote already past 511, the
    // result would wrap round to a huge string length, so the test has to end here.
    ASSERT_LT(before, 511u);
    const std::string padded = "{\"k\":\"" + std::string(511 - before, 'v') + "\"}";
    zukron_updateMetaData(a, padded.c_str(), status);
    ASSERT_EQ(status.code(), 0);
    // With 511 characters in front, the quote is the 512th and leaves no room for the terminating
    // null. If the quoted name were appended as one piece of three characters, the length would be
    // 514 and the capacity (512 + 514) x 2 = 2052 instead of 2048.
    EXPECT_EQ(std::string(session_->statusJson).find(key) + 8, 511u);
    EXPECT_EQ(session_->statusJsonCapacity, 2048u);
}

// The members of "TRs" for an instance without metadata, and with it.
std::string member(const TRInstanceStruct* instance, const std::string& protocolData = "{}")
{
    // Name and type go in without escaping, so this helper suits just those instances whose names
    // hold no quote or backslash.
    return "\"" + idOf(instance) + "\":{\"name\":\"" + instance->name + "\",\"type\":\"" +
           instance->plugin->typeName + "\",\"protocolData\":" + protocolData + "}";
}

std::string text(const std::string& selected, const std::string& offset, const std::string& members)
{
    // The offset is inserted as raw JSON: callers pass null as it stands and bring their own
    // quotes for a number. A selected identifier of "0" stands for no selection.
    return "{\"selectedTRInstID\":\"" + selected + "\",\"selectedTROffset\":" + offset + ",\"TRs\":{" +
           members + "}}";
}

// Rebuilds after a measurement copy what did not change since the last one;
// each change below must show in the very next rebuild, with an offset (to
// the servo) and without one (to the file).
TEST_F(StatusJsonTest, MetadataChangesShowInTheNextRebuild)
{
    // Each measurement in this test has its own offset, rising from 1 to 4. A text left over from
    // an earlier step therefore cannot pass for the one expected next.
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_adjustTime(a, 100, 101, status);
    ASSERT_EQ(servo_.lastMetaData(), text(idOf(a), "\"1\"", member(a)));

    zukron_updateMetaData(a, "{\"m\":1}", status);
    EXPECT_EQ(statusFile(), text(idOf(a), "null", member(a, "{\"m\":1}")) + "\n");
    zukron_adjustTime(a, 100, 102, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"2\"", member(a, "{\"m\":1}")));

    // Cleared without a rebuild of its own: the next measurement shows it.
    zukron_updateMetaData(a, nullptr, status);
    zukron_adjustTime(a, 100, 103, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"3\"", member(a)));

    zukron_updateMetaData(a, "{\"m\":2}", status);
    // The second way to clear: metadata is set again first, so that there is something to remove,
    // and then dropped through the call that a re-read of the settings uses.
    zukron_clearTRMetadata(session_, a, status);
    zukron_adjustTime(a, 100, 104, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"4\"", member(a)));
    EXPECT_EQ(status.code(), 0) << status.details();
}

// A disabled instance shows its settings as written, whose strings may hold
// bytes that are not UTF-8: both builders of the text write them as U+FFFD,
// the one that copies the kept parts and the one that grows piece by piece.
TEST_F(StatusJsonTest, SettingsThatAreNotUtf8ShowReplacedWhicheverBuilderRuns)
{
    TRInstanceStruct* a = create("a");
    TRInstanceStruct* off = create("off", 1, false, 0, "{\"s\":\"\xff\xfe\xc3\xa9\"}");
    const std::string shown = member(off, "{\"s\":\"\\ufffd\\ufffd\xc3\xa9\"}");
    Status status;
    zukron_updateMetaData(a, "{}", status); // fits the buffer: from the kept parts
    ASSERT_EQ(session_->statusJsonCapacity, 512u);
    EXPECT_EQ(statusFile(), text(idOf(a), "null", member(a) + "," + shown) + "\n");

    const std::string big = "{\"k\":\"" + std::string(600, 'v') + "\"}";
    zukron_updateMetaData(a, big.c_str(), status); // grows: piece by piece
    EXPECT_GT(session_->statusJsonCapacity, 512u);
    EXPECT_EQ(statusFile(), text(idOf(a), "null", member(a, big) + "," + shown) + "\n");
    zukron_adjustTime(a, 100, 101, status); // fits again: from the kept parts
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"1\"", member(a, big) + "," + shown));
    EXPECT_EQ(status.code(), 0) << status.details();
    EXPECT_STREQ(off->metadata, "{\"s\":\"\xff\xfe\xc3\xa9\"}"); // kept as it came
}

// Creating an instance that does not win the selection leaves the text as it was, so the following
// measurement is the first to show it. That rebuild must notice the longer list although selection
// and metadata of a are unchanged.
TEST_F(StatusJsonTest, NewInstanceShowsInTheNextRebuild)
{
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_adjustTime(a, 100, 101, status);
    TRInstanceStruct* b = create("b", 1); // not selected: no rebuild of its own
    ASSERT_EQ(session_->selectedTr, a);
    zukron_adjustTime(a, 100, 102, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"2\"", member(a) + "," + member(b)));
    EXPECT_EQ(status.code(), 0) << status.details();
}

// While "better" exists, the text is rebuilt with it selected and listed. Undoing its creation
// must also discard whatever was kept of that text, or the next rebuild would name a record that
// is gone.
TEST_F(StatusJsonTest, UndoneCreationLeavesTheText)
{
    TRInstanceStruct* a = create("a", 5);
    Status status;
    zukron_adjustTime(a, 100, 101, status);
    // The better instance is selected and shown, then the servo refuses the
    // text, so its creation is undone and nothing is selected.
    servo_.fail("applyMetaData", -5);
    zukron_createTR(session_, kAlpha, "better", 0, true, 0, nullptr, status);
    ASSERT_EQ(status.code(), -5);
    ASSERT_EQ(session_->trInstanceCount, 1u);
    // The undo does not go back to a: the selection stays empty until something asks for a new
    // one, as the explicit call further down does.
    ASSERT_EQ(session_->selectedTr, nullptr);
    servo_.fail("applyMetaData", 0);
    // The refused creation left -5 in the status, which is passed on to the calls below and
    // checked for 0 at the end.
    status.reset();

    // A client's measurement needs no selected instance, so it can trigger a rebuild with nothing
    // selected. It shows the identifier "0" and the offset 105 - 100 = 5.
    zukron_clientAdjustTime(session_, 100, 105, status);
    EXPECT_EQ(servo_.lastMetaData(), text("0", "\"5\"", member(a)));
    zukron_setSelectedTrAndSendUpdate(session_, status);
    EXPECT_EQ(statusFile(), text(idOf(a), "null", member(a)) + "\n");
    EXPECT_EQ(status.code(), 0) << status.details();
}

// A change of selection alters the head of the text but not the members: both instances stay
// listed in creation order, whichever is selected and even when one has become unusable.
TEST_F(StatusJsonTest, SelectionChangeShowsInTheNextRebuild)
{
    TRInstanceStruct* a = create("a", 1);
    Status status;
    zukron_adjustTime(a, 100, 101, status);
    TRInstanceStruct* b = create("b", 0); // better: selected, and the file rewritten
    ASSERT_EQ(session_->selectedTr, b);
    EXPECT_EQ(statusFile(), text(idOf(b), "null", member(a) + "," + member(b)) + "\n");
    zukron_adjustTime(b, 100, 102, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(b), "\"2\"", member(a) + "," + member(b)));

    setQuality(b, -2, -2, -2); // unusable: back to a
    ASSERT_EQ(session_->selectedTr, a);
    EXPECT_EQ(statusFile(), text(idOf(a), "null", member(a) + "," + member(b)) + "\n");
    EXPECT_EQ(status.code(), 0) << status.details();
}

TEST_F(StatusJsonTest, RestartedSessionShowsOnlyItsOwnInstances)
{
    TRInstanceStruct* a = create("a");
    // The first measurement after a start gives the engine a text to copy from. The stop and start
    // that follow must not leave it with parts that no longer match the instances.
    start();
    Status status;
    zukron_adjustTime(a, 100, 101, status);
    // The instance's identifier is its record's address: a stop and a start
    // keep it.
    stop();
    start();
    zukron_adjustTime(a, 100, 102, status);
    EXPECT_EQ(servo_.lastMetaData(), text(idOf(a), "\"2\"", member(a)));

    // A bring-down and bring-up: a new session (usually at the old one's
    // address) that has no instance yet.
    stop();
    zukron_finalizeSession(session_);
    zukron_deleteSession(session_);
    session_ = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, nullptr, status);
    ASSERT_NE(session_, nullptr) << status.details();
    // The client's call rebuilds the text in a session without instances. Anything remembered
    // under the old session's address would show up here as a member of "TRs", which has to be
    // empty.
    zukron_clientAdjustTime(session_, 100, 103, status);
    EXPECT_EQ(servo_.lastMetaData(), text("0", "\"3\"", ""));
    EXPECT_EQ(status.code(), 0) << status.details();
}

TEST_F(StatusJsonTest, FileIsReplacedWholeWithMode0644)
{
    // The link is planted before the first instance exists, because creating one already writes
    // the file. Its target does not exist, so a write that followed the link would create it,
    // which the access check further down would notice.
    ASSERT_EQ(symlink("/tmp/zukron.target", "/tmp/zukron.status"), 0);
    create("a");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and could report a regular file
    // even if the link were still there.
    ASSERT_EQ(lstat("/tmp/zukron.status", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the planted link was replaced, not followed
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(access("/tmp/zukron.target", F_OK), 0);
    EXPECT_EQ(statusFile().back(), '\n');
}

TEST_F(StatusJsonTest, UnwritableFileIsLogged)
{
    // A folder at the name makes it impossible to open as a file for writing. This one belongs to
    // the user running the test, and the engine leaves it in place.
    ASSERT_EQ(mkdir("/tmp/zukron.status", 0755), 0);
    create("a");
    const std::string text(session_->statusJson);
    EXPECT_EQ(syslogLines("Could not open status file: /tmp/zukron.status to write status: " + text).size(),
              1u);
    // Removing the folder succeeds only while it is still there and empty, so this also shows that
    // nothing was put into it. It frees the name for the tests that follow.
    EXPECT_EQ(rmdir("/tmp/zukron.status"), 0);
}

// Every metadata report rewrites the file, at the plug-ins' pace: while it
// stays unwritable, the warning (which holds the whole text) is not repeated
// for each of them. The first failure is logged as it comes.
TEST_F(StatusJsonTest, AnUnwritableFileIsNotLoggedForEveryRewrite)
{
    ASSERT_EQ(mkdir("/tmp/zukron.status", 0755), 0);
    TRInstanceStruct* a = create("a");
    // Taken before the metadata changes, this is the text of the first failure. Comparing the log
    // line with it shows that the first warning was kept, not one of the later ones.
    const std::string first(session_->statusJson);
    Status status;
    for (int i = 0; i < 50; ++i) {
        zukron_updateMetaData(a, ("{\"n\":" + std::to_string(i) + "}").c_str(), status);
    }
    // A file that cannot be written is a matter for the log: the plug-in that reports metadata
    // still gets the code 0.
    EXPECT_EQ(status.code(), 0) << status.details();
    const std::vector<std::string> lines = syslogLines("Could not open status file: /tmp/zukron.status");
    // A second line only after 10 s, which 50 rewrites do not take.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Could not open status file: /tmp/zukron.status to write status: " + first),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(rmdir("/tmp/zukron.status"), 0);
}

// The engine runs as root in the service: another user's folder at the name
// is swapped out, removed with what is in it, and the file written in its
// place. One who puts folders there again and again gets them removed every
// time, but not a line logged for each, and nothing of his piles up.
TEST_F(StatusJsonTest, AnotherUsersFolderAtTheNameIsRemoved)
{
    ZUTEST_REQUIRE(geteuid() == 0, "root, to give a folder to another user");
    auto plant = [] {
        ASSERT_EQ(mkdir("/tmp/zukron.status", 0755), 0);
        ASSERT_EQ(close(open("/tmp/zukron.status/keep", O_WRONLY | O_CREAT, 0644)), 0);
        ASSERT_EQ(chown("/tmp/zukron.status", 65534, 65534), 0);
    };
    plant();
    TRInstanceStruct* a = create("a");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(unlink("/tmp/zukron.status"), 0);
        plant();
        Status status;
        zukron_updateMetaData(a, ("{\"n\":" + std::to_string(i) + "}").c_str(), status);
        EXPECT_EQ(status.code(), 0) << status.details();
    }
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/zukron.status", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(statusFile(), std::string(session_->statusJson) + "\n");
    EXPECT_TRUE(syslogLines("Could not open status file").empty());
    EXPECT_EQ(
        syslogLines("Removed the folder /tmp/zukron.status of uid 65534: only the service may write that "
                    "name.")
            .size(),
        1u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zukron.status.", 0) == 0)
            left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A write of the status file killed before its rename leaves its new file
// behind (one in about 15 kills of the service); the next write removes it.
TEST_F(StatusJsonTest, TheNextWriteRemovesWhatAKilledWriteLeft)
{
    // What a killed service left before this process wrote the file.
    const std::string leftover = "/tmp/zukron.status.new-Ab12Cd";
    ASSERT_EQ(close(open(leftover.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_updateMetaData(a, "{\"n\":1}", status);
    EXPECT_EQ(status.code(), 0) << status.details();
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "the leftover stayed";
    EXPECT_EQ(statusFile(), std::string(session_->statusJson) + "\n");
}

// One row of the attribute table. The name becomes part of the test's name, so it must be unique
// and made of letters and digits. A failing query is expected to answer with an empty text.
struct AttrCase {
    const char* name;
    const char* instance; // null: a manager attribute
    const char* attribute;
    int32_t code;
    const char* answer;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on
// failure. Without it, the parameter would be shown as raw bytes.
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }

// Instances: "b" (priority 3, correction -50, metadata below, started,
// selected, reported), "a" (enabled, priority 5), "c" (disabled).
const char* const kMetadata =
    "{\"n\":null,\"t\":true,\"f\":false,\"num\":1.50e3,\"s\":\"x\\\"y\",\"arr\":[1, {\"z\":2}],"
    "\"obj\":{\"k\":[]},\"q\\\"k\":7}";

// b is created before a, so an answer that lists "a" first shows an order by name and not by
// creation. c has the best priority, 0, but is disabled, which keeps b selected.
class AttributeFixture : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function alone, so it
        // has to be asked for here before the session is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        b_ = create("b", 3, true, -50);
        a_ = create("a", 5);
        create("c", 0, false, 0, "{\"cfg\":1}");
        start();
        Status status;
        zukron_updateMetaData(b_, kMetadata, status);
        // Uncorrected, the offset would be 875 - 1050 = -175. Taking off the correction of -50
        // gives the -125 that the answers show.
        zukron_adjustTime(b_, 1000 + 50, 1000 - 125, status); // corrected by -50: offset -125
        ASSERT_EQ(status.code(), 0);
        tk_.configure("{\"timeNanos\":4242}");
    }
    TRInstanceStruct* a_ = nullptr;
    TRInstanceStruct* b_ = nullptr;
};

// The parameter interface is added in a class of its own, so that plain TEST_F tests can use the
// same prepared session without a table.
class AttributeTest : public AttributeFixture, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AttributeTest, Answer)
{
    const AttrCase& c = GetParam();
    Status status;
    std::string text = c.instance != nullptr ? trAttr(session_, c.instance, c.attribute, status)
                                             : kronAttr(session_, c.attribute, status);
    EXPECT_EQ(status.code(), c.code) << status.details();
    std::string expected = c.answer;
    // An instance's identifier is the address of its record and differs from run to run. The table
    // therefore holds a placeholder, which is replaced by the real answer here.
    if (expected == "<instID>") {
        expected = "{\"instID\":\"" + idOf(b_) + "\"}";
    }
    EXPECT_EQ(text, expected);
}

// Nanosecond values are answered as quoted strings, whereas the priority is a plain number.
// Metadata values come back as they were written, so 1.50e3 is not turned into 1500. The
// identifier of c is empty because a disabled instance is never started.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeTest,
    ::testing::Values(
        AttrCase{"SelectedTrId", nullptr, "selectedTrId", 0, "{\"selectedTrId\":\"b\"}"},
        AttrCase{"SelectedOffset", nullptr, "selectedTrOffsetNanos", 0,
                 "{\"selectedTrOffsetNanos\":\"-125\"}"},
        AttrCase{"TimeReferences", nullptr, "timeReferences", 0, "{\"timeReferences\":[\"a\",\"b\"]}"},
        AttrCase{"AllTimeReferences", nullptr, "allTimeReferences", 0,
                 "{\"allTimeReferences\":[\"a\",\"b\",\"c\"]}"},
        AttrCase{"EpochOffset", nullptr, "epochOffsetInNsec", 0, "{\"epochOffsetInNsec\":\"4242\"}"},
        AttrCase{"HostSyncWithoutConfig", nullptr, "isHostTimeSynchronized", 0,
                 "{\"isHostTimeSynchronized\":true}"},
        AttrCase{"ManagerNameIsCaseSensitive", nullptr, "SelectedTrId", kNotFound, ""},
        AttrCase{"Type", "b", "type", 0, "{\"type\":\"fakeAlpha\"}"},
        AttrCase{"IsEnabled", "b", "isEnabled", 0, "{\"isEnabled\":true}"},
        AttrCase{"IsEnabledDisabled", "c", "isEnabled", 0, "{\"isEnabled\":false}"},
        AttrCase{"InstId", "b", "instID", 0, "<instID>"},
        AttrCase{"InstIdOfNeverStarted", "c", "instID", 0, "{\"instID\":\"\"}"},
        AttrCase{"Priority", "b", "priority", 0, "{\"priority\":3}"},
        AttrCase{"Correction", "b", "correctionNanos", 0, "{\"correctionNanos\":\"-50\"}"},
        AttrCase{"MetaNull", "b", "n", 0, "{\"n\":null}"}, AttrCase{"MetaTrue", "b", "t", 0, "{\"t\":true}"},
        AttrCase{"MetaFalse", "b", "f", 0, "{\"f\":false}"},
        AttrCase{"MetaNumberAsWritten", "b", "num", 0, "{\"num\":1.50e3}"},
        AttrCase{"MetaStringKeepsEscapes", "b", "s", 0, "{\"s\":\"x\\\"y\"}"},
        AttrCase{"MetaArrayVerbatim", "b", "arr", 0, "{\"arr\":[1, {\"z\":2}]}"},
        AttrCase{"MetaObjectVerbatim", "b", "obj", 0, "{\"obj\":{\"k\":[]}}"},
        AttrCase{"RequestedNameIsEscaped", "b", "q\"k", 0, "{\"q\\\"k\":7}"},
        AttrCase{"DisabledShowsItsConfig", "c", "cfg", 0, "{\"cfg\":1}"},
        AttrCase{"UnknownInstance", "zz", "type", kNoInstance, ""}),
    [](const ::testing::TestParamInfo<AttrCase>& info) { return std::string(info.param.name); });

// The combined answer has an order of its own and leaves out timeReferences, which can still be
// asked for by name as in the table above.
TEST_F(AttributeFixture, ManagerMetadataListsFiveMembersInOrder)
{
    Status status;
    EXPECT_EQ(kronMetadata(session_, status),
              "{\"selectedTrOffsetNanos\":\"-125\",\"selectedTrId\":\"b\",\"allTimeReferences\":[\"a\",\"b\","
              "\"c\"],"
              "\"epochOffsetInNsec\":\"4242\",\"isHostTimeSynchronized\":true}");
}

class QueryTest : public SessionTest {};

// Blanks around a value are not part of it, but blanks inside an array or object are kept: " -5 ,"
// gives -5, while "[ ]" stays "[ ]".
TEST_F(QueryTest, MetadataValuesStopAtTheirOwnEnd)
{
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_updateMetaData(a, "{ \"o\" : {\"k\":[1 ,2]} , \"n\" :  -5 ,\"s\": \"v\" , \"l\":[ ] }", status);
    ASSERT_EQ(status.code(), 0);
    EXPECT_EQ(trAttr(session_, "a", "o", status), "{\"o\":{\"k\":[1 ,2]}}");
    EXPECT_EQ(trAttr(session_, "a", "n", status), "{\"n\":-5}");
    EXPECT_EQ(trAttr(session_, "a", "s", status), "{\"s\":\"v\"}");
    EXPECT_EQ(trAttr(session_, "a", "l", status), "{\"l\":[ ]}");
    EXPECT_EQ(status.code(), 0);
}

// Behaves as realloc does when memory runs out: it returns null and leaves the old block alone, so
// that block still belongs to the caller.
void* failingRealloc(void*, size_t) { return nullptr; }

TEST_F(QueryTest, FailingReallocatorKeepsTheCallersBuffer)
{
    create("a");
    Status status;
    // Four bytes are too few for the answer, so the engine has to ask the reallocator for more. If
    // it stored the null it gets in the caller's pointer, the block could no longer be freed.
    char* mine = static_cast<char*>(malloc(4));
    char* buffer = mine;
    zukron_getKronAttrJson(session_, "selectedTrId", failingRealloc, &buffer, status);
    EXPECT_EQ(status.code(), -52000);
    EXPECT_EQ(buffer, mine);
    free(mine);
}

TEST_F(QueryTest, NoSelectionAndHostSynchronisation)
{
    Status status;
    EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":null}");
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "{\"selectedTrOffsetNanos\":null}");
    EXPECT_EQ(kronAttr(session_, "timeReferences", status), "{\"timeReferences\":[]}");

    // Just a literal false at the top level of the configuration turns the answer to false. The
    // string "false" and a member of the same name inside another object both leave it true.
    struct Case {
        const char* config;
        const char* answer;
    } cases[] = {{"{\"phc2sysEnable\":false}", "{\"isHostTimeSynchronized\":false}"},
                 {"{\"phc2sysEnable\":true}", "{\"isHostTimeSynchronized\":true}"},
                 {"{\"phc2sysEnable\":\"false\"}", "{\"isHostTimeSynchronized\":true}"},
                 {"{\"x\":{\"phc2sysEnable\":false}}", "{\"isHostTimeSynchronized\":true}"}};
    for (const Case& c : cases) {
        KRONSessionStruct* other =
            zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, c.config, status);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(kronAttr(other, "isHostTimeSynchronized", status), c.answer) << c.config;
        zukron_deleteSession(other);
    }
}

// An error code from the time keeper is passed on unchanged, and the answer stays empty rather
// than holding a partial object.
TEST_F(QueryTest, EpochOffsetFailureWritesNothing)
{
    tk_.configure("{\"failGetTime\":-44}");
    Status status;
    EXPECT_EQ(kronAttr(session_, "epochOffsetInNsec", status), "");
    EXPECT_EQ(status.code(), -44);
}

TEST_F(QueryTest, SaturatedOffsetIsAnError)
{
    TRInstanceStruct* a = create("a");
    Status status;
    // The difference of 2^64 - 1 is beyond the largest signed 64-bit value, 2^63 - 1. The
    // measurement itself can be reported; the query for the offset is what fails.
    zukron_adjustTime(a, 0, UINT64_MAX, status);
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "");
    EXPECT_EQ(status.code(), -52029);
    // The line number and the message are compared literally, so changing either in the engine
    // also means changing this test.
    EXPECT_NE(status.details().find("\"line\":2214,\"component\":\"zukron_engine\",\"zukron_engine_debug\":{"
                                    "\"message\":\"Overflow/underflow occured while calculating the selected "
                                    "TR's offset."),
              std::string::npos)
        << status.details();
}

// The waits of the calling thread for a condition, from here on.
zutest::ConditionWaits::Pick timedWaitsOf(pid_t thread)
{
    // The thread identifier is captured by value because the returned function is used after this
    // call has ended.
    return [thread](const zutest::ConditionWait& wait) { return wait.timed && wait.thread == thread; };
}

// One wait, ended by the measurement rather than by its time.
void expectWokenOnce(const zutest::ConditionWaits& waits)
{
    const std::vector<zutest::ConditionWait> picked = waits.picked();
    // Without exactly one wait the element read below might not exist. The assertion ends this
    // helper alone; the calling test goes on.
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_TRUE(picked[0].ended);
    EXPECT_EQ(picked[0].result, 0) << "the wait ran out of time";
}

TEST_F(QueryTest, OffsetWaitEndsWithAMeasurement)
{
    TRInstanceStruct* a = create("a");
    Status status;
    // The observer must be in place before the query starts. The identifier is taken on this
    // thread, which is the one that asks and waits; taken inside the reporter, it would pick the
    // wrong waits.
    const zutest::ConditionWaits waits(timedWaitsOf(zutest::threadId()));
    // Reporting earlier would let the query find an offset at once and never wait, so nothing
    // would be tested. The reporter has a status of its own because the query is using the other
    // one at the same time.
    std::thread reporter([&] {
        // The measurement comes once the query waits for it.
        EXPECT_TRUE(waits.waitForPicked(1));
        Status own;
        zukron_adjustTime(a, 1000, 1010, own);
    });
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "{\"selectedTrOffsetNanos\":\"10\"}");
    // Joining first makes sure that the reporter no longer uses the objects it captured by
    // reference.
    reporter.join();
    expectWokenOnce(waits);
    EXPECT_EQ(
        syslogLines("Timed out waiting for selected time  reference to call adjustTime. TR Inst: a.").size(),
        1u);
}

TEST_F(QueryTest, ManagerMetadataWaitsForTheOffsetAfterAFailedFragment)
{
    // The time keeper fails, so nothing is answered; the offset's wait and
    // its log line still happen.
    TRInstanceStruct* a = create("a");
    tk_.configure("{\"failGetTime\":-44}");
    Status status;
    const zutest::ConditionWaits waits(timedWaitsOf(zutest::threadId()));
    std::thread reporter([&] {
        EXPECT_TRUE(waits.waitForPicked(1));
        Status own;
        zukron_adjustTime(a, 1000, 1010, own);
    });
    EXPECT_EQ(kronMetadata(session_, status), "");
    reporter.join();
    expectWokenOnce(waits);
    // The offset arrives in the end, but its success must not cover the earlier failure: the time
    // keeper's code is still the result.
    EXPECT_EQ(status.code(), -44);
    EXPECT_EQ(
        syslogLines("Timed out waiting for selected time  reference to call adjustTime. TR Inst: a.").size(),
        1u);
}

TEST_F(QueryTest, OffsetWaitTimesOutWithNull)
{
    // The wait for a first measurement asks for five seconds on the monotonic
    // clock (the service steers the realtime one). It ends at once here, as if
    // they had passed: what it asked for is checked, not how long it took.
    create("a");
    Status status;
    const zutest::ConditionWaits waits(timedWaitsOf(zutest::threadId()),
                                       zutest::ConditionWaits::Picked::endAtOnce);
    // Taken before the call, this is the lower bound for the moment from which the engine counts.
    // If the call starts at 100.0 s and the wait begins at 100.2 s, a deadline of 105.1 s gives
    // 100.1 s, which lies between the two.
    const std::chrono::nanoseconds before = zutest::clockNow(CLOCK_MONOTONIC);
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "{\"selectedTrOffsetNanos\":null}");
    const std::vector<zutest::ConditionWait> picked = waits.picked();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].clock, CLOCK_MONOTONIC);
    // Five seconds from a moment of the call before the wait began.
    const std::chrono::nanoseconds from = zutest::sinceEpoch(picked[0].deadline) - std::chrono::seconds(5);
    EXPECT_GE(from, before);
    EXPECT_LE(from, zutest::sinceEpoch(picked[0].began));
    EXPECT_EQ(syslogLines("Timed out waiting for selected time  reference").size(), 1u);
}

// Any local user may ask over RPC on several connections at once while the
// selected instance has not measured and another one measures often: each
// measurement wakes every wait, and each wait's line would reach the log.
TEST_F(QueryTest, ManyCallersWokenByAnotherInstanceLogTheWaitOnlyNowAndThen)
{
    TRInstanceStruct* selected = create("selected", 0);
    TRInstanceStruct* other = create("other", 1);
    ASSERT_EQ(session_->selectedTr, selected);
    constexpr int kCallers = 8;
    constexpr int kQueriesEach = 40;
    const zutest::ConditionWaits waits([](const zutest::ConditionWait& wait) { return wait.timed; });
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int q = 0; q < kQueriesEach; ++q) {
                Status status;
                const std::string answer = kronMetadata(session_, status);
                EXPECT_EQ(answer.rfind("{\"selectedTrOffsetNanos\":null,\"selectedTrId\":\"selected\",", 0),
                          0u)
                    << answer;
                ++answered;
            }
        });
    }
    // The other instance measures whenever a caller has begun a new wait,
    // until every query is answered: each wait ends by a measurement.
    size_t woken = 0;
    uint64_t t = 1000;
    while (answered < kCallers * kQueriesEach) {
        if (!zutest::waitUntil(
                [&] { return waits.picked().size() > woken || answered == kCallers * kQueriesEach; })) {
            break;
        }
        woken = waits.picked().size();
        Status status;
        zukron_adjustTime(other, t, t + 1, status);
        ++t;
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered, kCallers * kQueriesEach);
    EXPECT_GE(waits.picked().size(), size_t(kCallers * kQueriesEach));
    const std::string line =
        "Timed out waiting for selected time  reference to call adjustTime. TR Inst: selected.";
    const std::vector<std::string> lines = syslogLines("Timed out waiting for selected time  reference");
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 5u);
    // The first of a quiet spell as it always was.
    EXPECT_EQ(lines[0].substr(lines[0].size() - line.size() - 2), ": " + line) << lines[0];
}

TEST_F(QueryTest, ReadinessWaitLetsMetadataArrive)
{
    TRInstanceStruct* a = create("a");
    Status status;
    const pid_t asker = zutest::threadId();
    std::thread reporter([&] {
        // The metadata comes while the query sleeps between its looks.
        EXPECT_TRUE(zutest::waitUntil([&] { return zutest::sleepingIn(asker) == SYS_clock_nanosleep; }));
        Status own;
        zukron_updateMetaData(a, "{\"lock\":\"free\"}", own);
        EXPECT_EQ(own.code(), 0);
    });
    EXPECT_EQ(trAttr(session_, "a", "lock", status), "{\"lock\":\"free\"}");
    reporter.join();
    EXPECT_EQ(trMetadata(session_, "a", status), "{\"lock\":\"free\"}");
    EXPECT_TRUE(zukron_isTrReady(session_, "a", status));
}

// The readiness wait's sleeps: 1000 of 5 ms, which pass at once on the
// thread's own clock.
const std::vector<int64_t> kWholeReadinessWait(1000, 5000000);

// An empty object counts as not ready, so the query waits the full 1000 x 5 ms = 5 s for something
// better. It then answers "{}" without an error, since metadata does exist.
TEST_F(QueryTest, EmptyMetadataWaitsAndAnswersIt)
{
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_updateMetaData(a, "{}", status);
    EXPECT_FALSE(zukron_isTrReady(session_, "a", status));
    // From here on, this thread's sleeps are recorded and pass at once; without that, the two
    // queries below would take ten seconds.
    zutest::ThreadClock clock;
    EXPECT_EQ(trMetadata(session_, "a", status), "{}");
    EXPECT_EQ(status.code(), 0);
    EXPECT_EQ(clock.takeSleeps(), kWholeReadinessWait);
    EXPECT_EQ(trAttr(session_, "a", "missing", status), "");
    EXPECT_EQ(status.code(), kNotFound);
    // Taking the sleeps also empties the record, so this list belongs to the second query alone.
    // The metadata is still empty, so asking for a missing member waits the whole time again
    // before it fails.
    EXPECT_EQ(clock.takeSleeps(), kWholeReadinessWait);
}

TEST_F(QueryTest, MissingInstanceOrMetadata)
{
    create("bare", 0, false);
    Status status;
    zutest::ThreadClock clock;
    EXPECT_EQ(trMetadata(session_, "nobody", status), "");
    EXPECT_EQ(status.code(), kNoInstance);
    EXPECT_NE(status.details().find("\"line\":1278,\"component\":\"zukron_engine\",\"zukron_engine_debug\":{"
                                    "\"message\":\"The requested time reference instance was not found\"}"),
              std::string::npos)
        << status.details();
    // Clearing the status makes sure that the next code comes from the next call and is not left
    // over from the last one.
    status.reset();
    EXPECT_FALSE(zukron_isTrReady(session_, "nobody", status));
    EXPECT_EQ(status.code(), kNoInstance);
    // An unknown instance is refused before the wait begins, unlike a known one without metadata,
    // which is waited for below.
    EXPECT_TRUE(clock.takeSleeps().empty()) << "no instance to wait for";
    status.reset();
    EXPECT_EQ(trMetadata(session_, "bare", status), "");
    EXPECT_EQ(status.code(), kNotFound);
    EXPECT_NE(status.details().find("\"line\":1288"), std::string::npos) << status.details();
    EXPECT_EQ(clock.takeSleeps(), kWholeReadinessWait);
}

// The "file" member of a status's details, or "<none>".
std::string fileOf(const std::string& details)
{
    const std::string key = "\"file\":\"";
    const size_t at = details.find(key);
    // The fallback has six characters, fewer than the file name looked for at the end of the next
    // test, so details without a file fail there too.
    if (at == std::string::npos) {
        return "<none>";
    }
    const size_t begin = at + key.size();
    return details.substr(begin, details.find('"', begin) - begin);
}

// Provokes four failures in different calls and checks that their details name one and the same
// source file. Each has its own status, so no details are carried over from one to the next.
TEST_F(QueryTest, EveryDescribedStatusNamesTheEngineSource)
{
    TRInstanceStruct* a = create("a");
    std::vector<std::string> files;
    {
        Status status;
        trMetadata(session_, "nobody", status); // line 1278
        files.push_back(fileOf(status.details()));
    }
    {
        Status status;
        // Three bytes cannot hold the list of identifiers, which makes the call describe an error.
        char small[3];
        zukron_getTRInstanceIds(session_, small, sizeof(small), status); // line 737
        files.push_back(fileOf(status.details()));
    }
    {
        Status status;
        zukron_adjustTime(a, 0, UINT64_MAX, status);
        kronAttr(session_, "selectedTrOffsetNanos", status); // line 2214
        files.push_back(fileOf(status.details()));
    }
    {
        Status status;
        // The state is set by hand because a stopping session refuses a client's measurement. It
        // is put back right after the call, so that the later work on the session is not refused
        // as well.
        session_->state = KRONSessionStopping;
        zukron_clientAdjustTime(session_, 1, 2, status); // line 1219
        session_->state = KRONSessionStopped;
        files.push_back(fileOf(status.details()));
    }
    for (const std::string& file : files) {
        EXPECT_EQ(file, files.front());
    }
    // Just the end of the name is compared, since folders may come before it. The size check in
    // front keeps the subtraction in substr from wrapping below zero.
    const std::string chief = "kron.cpp";
    ASSERT_GE(files.front().size(), chief.size());
    EXPECT_EQ(files.front().substr(files.front().size() - chief.size()), chief) << files.front();
}

} // namespace
} // namespace etest
