// Best-instance selection: the ranking table, deselection, the setters and
// the selection standing that plug-ins ask for.
#include <cmath>
#include <limits>
#include <string>

#include "engine_test_support.h"

namespace etest {
namespace {

using Lines = std::vector<std::string>;
// NaN compares unequal to everything, itself included, and any ordering test with it is false.
// Range checks such as "below zero" therefore do not catch it, so it has rows of its own in the
// table and its own step in the setter test.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table fills this by position: priority, enabled, instance accuracy, source accuracy, source
// stability. That is not the order of the ranking, which looks at source accuracy before instance
// accuracy, so read the rows with care.
struct Candidate {
    int32_t priority;
    bool enabled;
    double instanceAccuracy;
    double sourceAccuracy;
    double sourceStability;
};

struct SelectionCase {
    const char* name;
    std::vector<Candidate> candidates; // created in this order as c0, c1, ...
    int expected;                      // index of the selected one, -1 for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SelectionCase. Failures then show the case name instead of a dump of the object's bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectionTableTest : public SessionTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTableTest, SelectsTheBestUsableInstance)
{
    const SelectionCase& c = GetParam();
    std::vector<TRInstanceStruct*> instances;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
        const Candidate& candidate = c.candidates[i];
        const std::string name = "c" + std::to_string(i);
        instances.push_back(create(name.c_str(), candidate.priority, candidate.enabled));
    }
    // All instances exist before the session starts and get their qualities afterwards. Each
    // changed quality thus goes through the re-selection of a running session, and the selection
    // may move several times before the last report settles it.
    start();
    for (size_t i = 0; i < c.candidates.size(); ++i) {
        const Candidate& candidate = c.candidates[i];
        setQuality(instances[i], candidate.instanceAccuracy, candidate.sourceAccuracy,
                   candidate.sourceStability);
    }
    // The sign is tested before the cast, because size_t(-1) would index far past the end of the
    // vector.
    TRInstanceStruct* expected = c.expected < 0 ? nullptr : instances[size_t(c.expected)];
    EXPECT_EQ(session_->selectedTr, expected);
    Status status;
    // selectedTr is what the quality reports left behind, while this call works the choice out
    // afresh. The two have to agree on the same instance, or on null when nothing is usable.
    EXPECT_EQ(trs_getBestTR(session_, status), expected);
}

// Lower values win, compared in the order priority, source accuracy, instance accuracy, source
// stability; -1 means unknown and ranks behind any known value, even 1000. In
// SourceAccuracyDecidesFirst, 4 beats 5 although the winner's other two qualities are 9 against 1.
// The unusable rows give the bad candidates priority 0 and the good one 5 or 9, so a ranking that
// overlooked -2 or NaN would pick a wrong index.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectionTableTest,
    ::testing::Values(
        SelectionCase{"TieKeepsTheFirst", {{1, true, 5, 5, 5}, {1, true, 5, 5, 5}}, 0},
        SelectionCase{"LowerPriorityWins", {{1, true, 1, 1, 1}, {0, true, 9, 9, 9}}, 1},
        SelectionCase{"KnownPriorityBeatsUnknown", {{-1, true, 1, 1, 1}, {7, true, 9, 9, 9}}, 1},
        SelectionCase{"PriorityMinusTwoIsUnusable", {{-2, true, 1, 1, 1}}, -1},
        SelectionCase{"PriorityBelowMinusTwoIsUnusable", {{-3, true, 1, 1, 1}, {-100, true, 1, 1, 1}}, -1},
        SelectionCase{"SourceAccuracyDecidesFirst", {{1, true, 1, 5, 1}, {1, true, 9, 4, 9}}, 1},
        SelectionCase{"ThenInstanceAccuracy", {{1, true, 5, 4, 1}, {1, true, 3, 4, 9}}, 1},
        SelectionCase{"ThenSourceStability", {{1, true, 3, 4, 8}, {1, true, 3, 4, 2}}, 1},
        SelectionCase{"UnknownQualityLosesToAnyKnown", {{1, true, 3, -1, 3}, {1, true, 3, 1000, 3}}, 1},
        SelectionCase{"AllUnknownQualitiesAreUsable", {{1, true, -1, -1, -1}}, 0},
        SelectionCase{"MinusTwoInAnyQualityIsUnusable",
                      {{0, true, -2, 1, 1}, {0, true, 1, -2, 1}, {0, true, 1, 1, -2}, {5, true, 1, 1, 1}},
                      3},
        SelectionCase{"BelowMinusTwoIsUnusable", {{0, true, 1, -2.5, 1}}, -1},
        SelectionCase{
            "NaNIsUnusable",
            {{0, true, kNaN, 1, 1}, {0, true, 1, kNaN, 1}, {0, true, 1, 1, kNaN}, {9, true, 1, 1, 1}},
            3},
        SelectionCase{"DisabledIsNeverSelected", {{0, false, 1, 1, 1}, {9, true, 9, 9, 9}}, 1},
        SelectionCase{"NothingUsable", {{0, false, 1, 1, 1}}, -1}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

class SelectionTest : public SessionTest {};

TEST_F(SelectionTest, DeselectionClearsHistoryLogsAndRewritesTheFile)
{
    TRInstanceStruct* a = create("a");
    start();
    ASSERT_EQ(session_->selectedTr, a);
    // Starting the session may already have used the servo; the reset makes the count below cover
    // the deselection alone.
    servo_.reset();
    // The arguments are instance accuracy, source accuracy, source stability, so -2 lands on the
    // source accuracy. As a is the only instance, making it unusable leaves nothing to select.
    setQuality(a, 1, -2, 1);
    EXPECT_EQ(session_->selectedTr, nullptr);
    EXPECT_EQ(servo_.count("clearHistory"), 1);
    EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 1u);
    // With nothing selected, both the id and the offset are written as the string "0", yet the
    // instance itself stays listed under TRs.
    EXPECT_EQ(statusFile(), "{\"selectedTRInstID\":\"0\",\"selectedTROffset\":\"0\",\"TRs\":{\"" + idOf(a) +
                                "\":{\"name\":\"a\",\"type\":\"fakeAlpha\",\"protocolData\":{}}}}\n");
    // The log names source accuracy first and instance accuracy last, unlike the argument order of
    // the setter, and prints -2 as the word UNUSABLE.
    EXPECT_EQ(syslogLines("TR Inst: a (" + idOf(a) +
                          ") | Quality Changed (source accuracy: UNUSABLE, source stability: 1, instance "
                          "accuracy: 1) | Reason: test")
                  .size(),
              1u);
}

TEST_F(SelectionTest, ChangeOfSelectionIsLoggedBothWays)
{
    TRInstanceStruct* a = create("a", 1);
    TRInstanceStruct* b = create("b", 2);
    start();
    ASSERT_EQ(session_->selectedTr, a);
    setQuality(a, 1, -2, 1);
    EXPECT_EQ(session_->selectedTr, b);
    EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 1u);
    EXPECT_EQ(syslogLines("Time Reference b was selected.").size(), 1u);
}

TEST_F(SelectionTest, ClearHistoryFailureKeepsTheNewSelectionSilently)
{
    TRInstanceStruct* a = create("a", 1);
    TRInstanceStruct* b = create("b", 2);
    start();
    const std::string fileBefore = statusFile();
    // The failure is armed only after the start, so that the session comes up with a selected and
    // the error hits the change of selection.
    servo_.fail("clearHistory", -31);
    Status status;
    TRQuality unusable{1, -2, 1};
    // Called directly, not through the fixture's setQuality, because the test needs the status it
    // returns.
    zukron_setTRQuality(a, &unusable, "r", status);
    EXPECT_EQ(status.code(), -31);
    // The selection moves before the servo's history is cleared and is not rolled back when that
    // fails. The steps after the clearing are skipped: the status file keeps its old text, and no
    // line announces b.
    EXPECT_EQ(session_->selectedTr, b);
    EXPECT_EQ(statusFile(), fileBefore);
    EXPECT_EQ(syslogLines("TR Inst: a (" + idOf(a) + ") | Failed to set TR quality. Code = -31").size(), 1u);
    EXPECT_TRUE(syslogLines("Time Reference b was selected.").empty());
}

TEST_F(SelectionTest, QualitySetterReportsChanges)
{
    TRInstanceStruct* a = create("a");
    TRQuality q{1, 2, 3};
    // The return value tells whether anything changed: the first call replaces the initial values,
    // the second finds 1, 2, 3 already stored.
    EXPECT_TRUE(trs_setQuality(a, &q));
    EXPECT_FALSE(trs_setQuality(a, &q));
    EXPECT_EQ(a->instanceAccuracy, 1);
    EXPECT_EQ(a->sourceAccuracy, 2);
    EXPECT_EQ(a->sourceStability, 3);
    TRQuality withNaN{1, kNaN, 3};
    EXPECT_TRUE(trs_setQuality(a, &withNaN));
    // The same quality counts as changed again, since the stored NaN is unequal to the new one. A
    // source that keeps reporting NaN thus never looks unchanged.
    EXPECT_TRUE(trs_setQuality(a, &withNaN));

    // An instance created without a priority argument already has priority 0, so setting 0 is no
    // change.
    EXPECT_FALSE(trs_setPriority(a, 0));
    EXPECT_TRUE(trs_setPriority(a, 4));
    EXPECT_EQ(a->priority, 4);
    EXPECT_EQ(session_->selectedTr, a); // neither setter re-selects
}

TEST_F(SelectionTest, UnchangedQualityDoesNotReselect)
{
    TRInstanceStruct* a = create("a");
    start();
    setQuality(a, 1, 1, 1);
    servo_.reset();
    // The first report moved the quality from unknown to 1, 1, 1 and was logged. This identical
    // one must neither log nor run a selection, which is why the single "Quality Changed" line
    // below covers both calls.
    setQuality(a, 1, 1, 1);
    EXPECT_EQ(servo_.count("clearHistory"), 0);
    EXPECT_EQ(syslogLines("Quality Changed").size(), 1u);
}

TEST_F(SelectionTest, StoppingSessionRefusesSelection)
{
    TRInstanceStruct* a = create("a");
    session_->state = KRONSessionStopping;
    Status status;
    EXPECT_EQ(trs_getBestTR(session_, status), nullptr);
    EXPECT_EQ(status.code(), -52009);
    // The status still holds -52009 from the call above. Without the reset, the setter would
    // return at once because of the error on entry, and the next check would pass on the old code.
    status.reset();
    TRQuality q{1, 1, 1};
    zukron_setTRQuality(a, &q, "r", status);
    EXPECT_EQ(status.code(), -52009);
    // The refusal comes before the new quality is stored, so the field keeps the -1 of an unknown
    // accuracy.
    EXPECT_EQ(a->instanceAccuracy, -1.0);
    session_->state = KRONSessionStopped;
    // trs_getBestTR computes even with an error on entry.
    status.get()->code = -1;
    EXPECT_EQ(trs_getBestTR(session_, status), a);
}

TEST_F(SelectionTest, QualityWithErrorOnEntryDoesNothing)
{
    TRInstanceStruct* a = create("a");
    Status status;
    status.get()->code = -4;
    TRQuality q{1, 1, 1};
    zukron_setTRQuality(a, &q, "ignored", status);
    EXPECT_EQ(a->instanceAccuracy, -1.0);
    EXPECT_TRUE(syslogLines("ignored").empty());
}

TEST_F(SelectionTest, ExplicitReselectionAfterPriorityChange)
{
    TRInstanceStruct* a = create("a", 1);
    TRInstanceStruct* b = create("b", 2);
    ASSERT_EQ(session_->selectedTr, a);
    // This only stores the number. Although b now ranks first with 0 against 1, a stays selected
    // until a selection is asked for explicitly.
    trs_setPriority(b, 0);
    EXPECT_EQ(session_->selectedTr, a);
    Status status;
    zukron_setSelectedTrAndSendUpdate(session_, status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_EQ(session_->selectedTr, b);
}

// Selection when an instance stops on its own (a re-read disables or
// restarts it) while the session runs: a stopped instance is never selected.
class SelectionAfterStopTest : public SessionTest {
protected:
    // Builds the whole expected status file, with the instances in the order given. A selected
    // instance without a measurement has the offset null, unquoted, whereas no selection at all
    // gives the string "0".
    std::string statusFileNaming(const TRInstanceStruct* selected, const std::vector<TRInstanceStruct*>& all)
    {
        std::string text = "{\"selectedTRInstID\":\"" + (selected != nullptr ? idOf(selected) : "0") +
                           "\",\"selectedTROffset\":" + (selected != nullptr ? "null" : "\"0\"") +
                           ",\"TRs\":{";
        for (size_t i = 0; i < all.size(); ++i) {
            text += (i > 0 ? ",\"" : "\"") + idOf(all[i]) + "\":{\"name\":\"" + all[i]->name +
                    "\",\"type\":\"fakeAlpha\",\"protocolData\":{}}";
        }
        return text + "}}\n";
    }

    // Stops the instance and starts it again with a start that fails: it is
    // left stopped.
    void leaveStoppedByAFailedStart(TRInstanceStruct* instance)
    {
        Status status;
        zukron_stopTR(session_, instance, status);
        // The script is looked up by instance name and has to be in place before the start that is
        // to fail.
        alpha_.script(instance->name, "{\"failStart\":-5}");
        zukron_startTR(session_, instance, status);
        EXPECT_EQ(status.code(), -5);
    }
};

TEST_F(SelectionAfterStopTest, StoppingTheSelectedInstanceSelectsTheNextAtOnce)
{
    TRInstanceStruct* a = create("a", 0);
    TRInstanceStruct* b = create("b", 1);
    start();
    ASSERT_EQ(session_->selectedTr, a);
    // a was selected before this point; the mark keeps that earlier log line out of the count made
    // when a is selected again at the end.
    markSyslog();
    servo_.reset();

    Status status;
    zukron_stopTR(session_, a, status);
    EXPECT_EQ(status.code(), 0) << status.details();
    EXPECT_EQ(session_->selectedTr, b);
    EXPECT_EQ(trs_getBestTR(session_, status), b);
    EXPECT_EQ(servo_.count("clearHistory"), 1);
    EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 1u);
    EXPECT_EQ(syslogLines("Time Reference b was selected.").size(), 1u);
    EXPECT_EQ(statusFile(), statusFileNaming(b, {a, b}));
    EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":\"b\"}");

    // b's measurements reach the servo now, the stopped a's do not.
    EXPECT_TRUE(zukron_adjustTime(b, 100, 150, status));
    // The offset is the second time less the first: b gives 150 - 100 = 50, while a would give 70.
    // The "50" read below therefore also shows that a's measurement was not recorded.
    EXPECT_FALSE(zukron_adjustTime(a, 100, 170, status));
    EXPECT_EQ(servo_.count("adjustTime"), 1);
    // rfind with position 0 can match only at the start of the string, so this is a prefix test on
    // the last servo call.
    EXPECT_EQ(servo_.calls().back().rfind("applyMetaData ", 0), 0u);
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "{\"selectedTrOffsetNanos\":\"50\"}");

    // A better quality of the stopped instance does not bring it back.
    setQuality(a, 0.5, 0.5, 0.5);
    EXPECT_EQ(session_->selectedTr, b);

    // A start that succeeds re-selects: a is the best again.
    zukron_startTR(session_, a, status);
    EXPECT_EQ(status.code(), 0) << status.details();
    EXPECT_EQ(session_->selectedTr, a);
    // One clearing for the move from a to b and one for the move back.
    EXPECT_EQ(servo_.count("clearHistory"), 2);
    EXPECT_EQ(syslogLines("Time Reference b was deselected.").size(), 1u);
    EXPECT_EQ(syslogLines("Time Reference a was selected.").size(), 1u);
    EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":\"a\"}");
}

TEST_F(SelectionAfterStopTest, StoppingTheOnlyInstanceLeavesNoneSelected)
{
    TRInstanceStruct* a = create("a");
    start();
    servo_.reset();
    Status status;
    zukron_stopTR(session_, a, status);
    EXPECT_EQ(status.code(), 0) << status.details();
    EXPECT_EQ(session_->selectedTr, nullptr);
    EXPECT_EQ(servo_.count("clearHistory"), 1);
    EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 1u);
    EXPECT_EQ(statusFile(), statusFileNaming(nullptr, {a}));
    // The attributes report null for both id and offset when nothing is selected, unlike the "0"
    // strings in the status file.
    EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":null}");
    EXPECT_EQ(kronAttr(session_, "selectedTrOffsetNanos", status), "{\"selectedTrOffsetNanos\":null}");
}

TEST_F(SelectionAfterStopTest, AFailedRestartLeavesTheNextSelected)
{
    TRInstanceStruct* a = create("a", 0);
    TRInstanceStruct* b = create("b", 1);
    start();
    leaveStoppedByAFailedStart(a);
    EXPECT_EQ(session_->selectedTr, b);
    // Whatever re-selects later still passes over the instance left stopped.
    setQuality(b, 3, 3, 3);
    setQuality(a, 1, 1, 1);
    EXPECT_EQ(session_->selectedTr, b);
    Status status;
    EXPECT_EQ(trs_getBestTR(session_, status), b);
}

// An instance left stopped by a start that failed, restarted by a re-read
// while another instance's quality report runs a selection: it was not
// started when the restart began, so that selection passes over it, and the
// selection moves only at the restart's end, when the start succeeded, or not
// at all when it failed again.
TEST_F(SelectionAfterStopTest, AnInstanceLeftStoppedIsNotSelectedDuringItsRestart)
{
    for (const bool restartStarts : {true, false}) {
        SCOPED_TRACE(restartStarts ? "the restart starts it" : "its start fails again");
        // The framework has already run SetUp once for this test, so each round first tears down
        // that session or the previous round's and then builds a new one. The framework's own
        // TearDown ends the last.
        TearDown();
        SetUp();
        TRInstanceStruct* a = create("a", 0);
        TRInstanceStruct* b = create("b", 1);
        start();
        leaveStoppedByAFailedStart(a);
        ASSERT_EQ(session_->selectedTr, b);
        markSyslog();
        servo_.reset();

        Status status;
        zukron_beginTRRestart(session_, a, status);
        ASSERT_EQ(status.code(), 0) << status.details();
        setQuality(b, 2, 2, 2);
        EXPECT_EQ(session_->selectedTr, b) << "selected during the restart";
        EXPECT_EQ(servo_.count("clearHistory"), 0);
        zukron_stopTR(session_, a, status);
        zukron_finalizeTR(session_, a);
        zukron_clearTRMetadata(session_, a, status);
        zukron_initializeTR(session_, a, status);
        alpha_.script("a", restartStarts ? "{}" : "{\"failStart\":-5}");
        // The value has to differ from the 2, 2, 2 reported above, because an unchanged quality
        // runs no selection and the check would prove nothing.
        setQuality(b, 3, 3, 3);
        EXPECT_EQ(session_->selectedTr, b) << "selected during the restart";
        zukron_startTR(session_, a, status);
        EXPECT_EQ(status.code(), restartStarts ? 0 : -5) << status.details();
        // This is where the selection may move. With a started, it goes from b to a and clears the
        // history once; after the failed start b stays and the servo is not touched.
        zukron_endTRRestart(session_, a, status);

        EXPECT_EQ(session_->selectedTr, restartStarts ? a : b);
        EXPECT_EQ(servo_.count("clearHistory"), restartStarts ? 1 : 0);
        EXPECT_EQ(syslogLines("Time Reference b was deselected.").size(), restartStarts ? 1u : 0u);
        EXPECT_EQ(syslogLines("Time Reference a was selected.").size(), restartStarts ? 1u : 0u);
        EXPECT_EQ(syslogLines("Time Reference a was deselected.").size(), 0u);
    }
}

TEST_F(SelectionAfterStopTest, StoppingAnInstanceThatIsNotSelectedChangesNothing)
{
    TRInstanceStruct* a = create("a", 0);
    TRInstanceStruct* b = create("b", 1);
    start();
    servo_.reset();
    Status status;
    zukron_stopTR(session_, b, status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_EQ(session_->selectedTr, a);
    EXPECT_EQ(servo_.count("clearHistory"), 0);
}

// The re-read's restart of an instance into the disabled state ends with a
// selection also when the session has not been started (a stopped instance of
// a stopped session still counts, but a disabled one never does).
TEST_F(SelectionAfterStopTest, ARestartIntoTheDisabledStateReselects)
{
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running session" : "session not started");
        TearDown();
        SetUp();
        TRInstanceStruct* a = create("a", 0);
        TRInstanceStruct* b = create("b", 1);
        if (running) {
            start();
        }
        ASSERT_EQ(session_->selectedTr, a);
        Status status;
        zukron_stopTR(session_, a, status);
        zukron_finalizeTR(session_, a);
        zukron_clearTRMetadata(session_, a, status);
        // The false disables a. The new settings go in between clearing and initializing, while
        // the instance is down.
        zukron_setTRSettings(session_, a, nullptr, 0, 0, false, status);
        zukron_initializeTR(session_, a, status);
        // Starting a disabled instance reports success, and afterwards b is the selected one,
        // whether or not the session runs.
        zukron_startTR(session_, a, status);
        EXPECT_EQ(status.code(), 0) << status.details();
        EXPECT_EQ(session_->selectedTr, b);
        EXPECT_EQ(kronAttr(session_, "selectedTrId", status), "{\"selectedTrId\":\"b\"}");
    }
}

// zukron_stop leaves the selection alone: no re-selection per instance while
// the session stops, and the next start re-selects.
TEST_F(SelectionAfterStopTest, StoppingTheSessionKeepsTheSelection)
{
    TRInstanceStruct* a = create("a", 0);
    // b gives a wrong re-selection somewhere to go: if stopping a on the way down ran a selection,
    // b could take over.
    create("b", 1);
    start();
    servo_.reset();
    stop();
    EXPECT_EQ(session_->selectedTr, a);
    EXPECT_EQ(servo_.count("clearHistory"), 0);
    EXPECT_TRUE(syslogLines("was deselected.").empty());
    start();
    EXPECT_EQ(session_->selectedTr, a);
}

// hasBest holds one 0 or 1 for each entry of instances, in the same order.
struct StandingCase {
    const char* name;
    std::vector<std::pair<int32_t, bool>> instances; // priority, enabled
    std::vector<int> hasBest;
};

void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }

class StandingTest : public SessionTest, public ::testing::WithParamInterface<StandingCase> {};

TEST_P(StandingTest, HasBestPriority)
{
    const StandingCase& c = GetParam();
    std::vector<TRInstanceStruct*> instances;
    for (size_t i = 0; i < c.instances.size(); ++i) {
        const std::string name = "s" + std::to_string(i);
        instances.push_back(create(name.c_str(), c.instances[i].first, c.instances[i].second));
    }
    for (size_t i = 0; i < instances.size(); ++i) {
        Status status;
        // Both flags start as true, so an expected false has to be written by the call and cannot
        // be a leftover.
        TRSelectionData data{true, true};
        zukron_getTRSelectionData(instances[i], &data, status);
        EXPECT_EQ(status.code(), 0);
        EXPECT_EQ(int(data.hasBestPriority), c.hasBest[i]) << i;
        EXPECT_EQ(data.isSelected, instances[i] == session_->selectedTr) << i;
    }
}

// The best priority must be held alone: with two instances at 1 neither has it, although a
// selection between equals would still keep the first. Unknown (-1) counts as best only when no
// known priority competes. The generator at the end turns the case name into the test name, so
// names have to be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, StandingTest,
    ::testing::Values(StandingCase{"ZeroBeatsOne", {{0, true}, {1, true}}, {1, 0}},
                      StandingCase{"EqualPrioritiesBothLose", {{1, true}, {1, true}}, {0, 0}},
                      StandingCase{"OnlyUnknown", {{-1, true}}, {1}},
                      StandingCase{"OnlyUnusable", {{-2, true}}, {0}},
                      StandingCase{"OnlyBelowUnusable", {{-5, true}}, {0}},
                      StandingCase{"UnknownAmongOthers", {{-1, true}, {3, true}}, {0, 1}},
                      StandingCase{"DisabledNeverHasIt", {{0, false}, {4, true}}, {0, 1}}),
    [](const ::testing::TestParamInfo<StandingCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace etest
