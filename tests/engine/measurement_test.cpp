// Measurements and the other plug-in callbacks: the correction and offset
// arithmetic as the servo and the status JSON see it, the refusals while
// stopping, metadata, and the reallocator of the selected metadata.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace etest {
namespace {

using Lines = std::vector<std::string>;
// The ends of the unsigned time range and of the signed correction range, used below to drive the
// corrected time and the offset to their limits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// The "selectedTROffset" member of a status JSON text.
std::string offsetIn(const std::string& statusJson)
{
    // The result keeps the quotes of the JSON string: from "selectedTROffset":"900","TRs" it
    // returns "900" with its quotes, so callers compare against quoted text. This relies on "TRs"
    // following directly. If it does not, end is npos and substr returns the whole rest of the
    // text.
    const std::string key = "\"selectedTROffset\":";
    const size_t at = statusJson.find(key);
    if (at == std::string::npos) {
        return "<none>";
    }
    const size_t end = statusJson.find(",\"TRs\"", at);
    return statusJson.substr(at + key.size(), end - at - key.size());
}

// One measurement with its expected outcome. The offset is tkTime minus the corrected time, as
// decimal text without quotes, held within the signed 64-bit range.
struct CorrectionCase {
    int64_t correction;
    uint64_t trTime;
    uint64_t tkTime;
    uint64_t expectedTr; // what the servo receives
    const char* expectedOffset;
};

// GoogleTest finds this by argument-dependent lookup to print a failing row, so it must stay in
// the namespace of CorrectionCase.
void PrintTo(const CorrectionCase& c, std::ostream* os)
{
    *os << "correction " << c.correction << " tr " << c.trTime << " tk " << c.tkTime;
}

// The session's part: the selected instance's measurement reaches the servo
// corrected, and the status JSON shows its offset, also when it is held at
// the end of its range. Every end of the arithmetic itself is in
// time_arithmetic_test.cpp, which needs no session.
class CorrectionTest : public SessionTest, public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(CorrectionTest, SelectedMeasurementReachesTheServoCorrected)
{
    const CorrectionCase& c = GetParam();
    TRInstanceStruct* a = create("a", 0, true, c.correction);
    start();
    // Drops what the servo recorded during creation and start, because the call list is compared
    // whole below.
    servo_.reset();
    Status status;
    EXPECT_TRUE(zukron_adjustTime(a, c.trTime, c.tkTime, status));
    EXPECT_EQ(status.code(), 0);
    // The order matters: the servo gets the time first, then a status JSON that already contains
    // the new offset. The JSON is compared with itself here; its offset is checked on its own
    // next.
    EXPECT_EQ(servo_.calls(),
              Lines({"adjustTime " + std::to_string(c.expectedTr) + " " + std::to_string(c.tkTime),
                     "applyMetaData " + servo_.lastMetaData()}));
    EXPECT_EQ(offsetIn(servo_.lastMetaData()), std::string("\"") + c.expectedOffset + "\"");
    EXPECT_EQ(tk_.lastMetaData(), servo_.lastMetaData());
    // For the selected instance the record keeps the corrected time, not the raw one the plug-in
    // passed.
    EXPECT_EQ(a->lastTrTimeNanos, c.expectedTr);
    EXPECT_EQ(a->lastTkTimeNanos, c.tkTime);
    EXPECT_TRUE(a->reported);
}

// First row: 1000 + 100 = 1100, and 2000 - 1100 = 900. Second row: (2^64 - 1) - 2^63 = 2^63 - 1
// still fits, but the offset (2^64 - 1) - (2^63 - 1) = 2^63 is one above the signed maximum, so it
// is held at 2^63 - 1.
INSTANTIATE_TEST_SUITE_P(Table, CorrectionTest,
                         ::testing::Values(CorrectionCase{100, 1000, 2000, 1100, "900"},
                                           CorrectionCase{kMin64, kMax, kMax, (uint64_t(1) << 63) - 1,
                                                          "9223372036854775807"}));

TEST_F(SessionTest, NonSelectedMeasurementIsOnlyStored)
{
    create("a", 0);
    TRInstanceStruct* b = create("b", 1, true, 100);
    start();
    servo_.reset();
    Status status;
    // False with code 0 means stored but not used, which is not an error: a, with priority 0, is
    // the selected instance.
    EXPECT_FALSE(zukron_adjustTime(b, 1000, 1500, status));
    EXPECT_EQ(status.code(), 0);
    EXPECT_TRUE(servo_.calls().empty());
    EXPECT_EQ(b->lastTrTimeNanos, 1000u); // raw: not selected, no correction
    EXPECT_EQ(b->lastTkTimeNanos, 1500u);
    EXPECT_TRUE(b->reported);
}

TEST_F(SessionTest, ClientMeasurementGoesToTheServoUnchanged)
{
    TRInstanceStruct* a = create("a", 0, true, 100);
    start();
    servo_.reset();
    Status status;
    EXPECT_EQ(zukron_clientAdjustTime(session_, 10, 25, status), 0);
    // The correction of 100 on the selected instance plays no part: the servo gets 10 as given,
    // and the offset is 25 - 10 = 15. Only the first call is compared, as the metadata call
    // follows it.
    EXPECT_EQ(servo_.calls().front(), "adjustTime 10 25");
    EXPECT_EQ(offsetIn(servo_.lastMetaData()), "\"15\"");
    EXPECT_FALSE(a->reported);

    // A servo failure shows only in the status, while the call itself still returns 0. The next
    // call reuses that status without a reset and so returns the -6 it already holds.
    servo_.fail("adjustTime", -6);
    EXPECT_EQ(zukron_clientAdjustTime(session_, 10, 25, status), 0);
    EXPECT_EQ(status.code(), -6);
    EXPECT_EQ(zukron_clientAdjustTime(session_, 10, 25, status), -6); // code held on entry
}

TEST_F(SessionTest, StoppingSessionRefusesEveryCallback)
{
    TRInstanceStruct* a = create("a");
    start();
    servo_.reset();
    // The state is forced by hand, so no real stop runs and the instance and servo remain usable
    // for the checks.
    session_->state = KRONSessionStopping;
    {
        Status status;
        EXPECT_EQ(zukron_clientAdjustTime(session_, 1, 2, status), -52009);
        const std::string details = status.details();
        // The details are matched as raw text, so the member order and the exact wording count.
        EXPECT_NE(details.find("\"line\":1219"), std::string::npos) << details;
        EXPECT_NE(details.find("\"component\":\"zukron_engine\",\"zukron_engine_debug\":{\"message\":\"The "
                               "KRON session is stopping and this zukron_clientAdjustTime() call cannot "
                               "complete.\"}"),
                  std::string::npos)
            << details;
    }
    // Each call gets a status of its own. A code left by an earlier call would make the next one
    // return at once, and its own refusal would go untested.
    auto expectStopping = [](const char* what, auto call) {
        Status status;
        call(status.get());
        EXPECT_EQ(status.code(), -52009) << what;
    };
    expectStopping("adjustTime", [&](zuerr_Status* s) { EXPECT_FALSE(zukron_adjustTime(a, 1, 2, s)); });
    expectStopping("getTime", [&](zuerr_Status* s) {
        uint64_t nanos = 0;
        zukron_getTime(a, &nanos, s);
    });
    expectStopping("updateMetaData", [&](zuerr_Status* s) { zukron_updateMetaData(a, "{}", s); });
    expectStopping("getSelectedTRMetaData", [&](zuerr_Status* s) {
        char* buffer = nullptr;
        zukron_getSelectedTRMetaData(a, realloc, &buffer, s);
        // Valid whether or not a block was allocated, as free accepts null.
        free(buffer);
    });
    expectStopping("getTRSelectionData", [&](zuerr_Status* s) {
        TRSelectionData data{};
        zukron_getTRSelectionData(a, &data, s);
    });
    expectStopping("isProtocolGatewayEnabled",
                   [&](zuerr_Status* s) { EXPECT_FALSE(zukron_isProtocolGatewayEnabled(a, s)); });
    EXPECT_FALSE(a->reported);
    EXPECT_TRUE(servo_.calls().empty());
    // Restored so that TearDown finds the session in the state start() left it in, not in the
    // forced one.
    session_->state = KRONSessionRunning;
}

TEST_F(SessionTest, CallbacksReturnAtOnceOnAnErrorStatus)
{
    TRInstanceStruct* a = create("a");
    start();
    servo_.reset();
    Status status;
    // Any work done despite this code would show in the servo's calls, the reported flag, the
    // metadata or the selection data checked below.
    status.get()->code = -1;
    uint64_t nanos = 0;
    TRSelectionData data{false, false};
    TRQuality quality{1, 1, 1};
    EXPECT_FALSE(zukron_adjustTime(a, 1, 2, status));
    EXPECT_EQ(zukron_clientAdjustTime(session_, 1, 2, status), -1);
    zukron_getTime(a, &nanos, status);
    zukron_updateMetaData(a, "{\"a\":1}", status);
    zukron_getTRSelectionData(a, &data, status);
    zukron_setTRQuality(a, &quality, "r", status);
    EXPECT_FALSE(zukron_isProtocolGatewayEnabled(a, status));
    EXPECT_TRUE(servo_.calls().empty());
    EXPECT_FALSE(a->reported);
    EXPECT_EQ(a->metadata, nullptr);
    EXPECT_FALSE(data.isSelected);
}

TEST_F(SessionTest, GetTimeAsksTheServo)
{
    TRInstanceStruct* a = create("a");
    servo_.setTime(123456);
    Status status;
    uint64_t nanos = 0;
    zukron_getTime(a, &nanos, status);
    EXPECT_EQ(nanos, 123456u);
    zukron_getTime(a, nullptr, status);
    EXPECT_EQ(status.code(), -52010);
    // Without this reset the held -52010 would end the next call early, and the null instance
    // would not be what is tested.
    status.reset();
    zukron_getTime(nullptr, &nanos, status);
    EXPECT_EQ(status.code(), -52010);
    // Only the first call reached the servo; both null arguments were refused before it was asked.
    EXPECT_EQ(servo_.count("getTime"), 1);
}

TEST_F(SessionTest, MetadataUpdatesRewriteTheStatusFile)
{
    TRInstanceStruct* a = create("a");
    Status status;
    zukron_updateMetaData(a, "{\"a\":1}", status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_STREQ(a->metadata, "{\"a\":1}");
    const std::string withMetadata = statusFile();
    EXPECT_NE(withMetadata.find("\"protocolData\":{\"a\":1}}"), std::string::npos) << withMetadata;

    // Not one strict JSON value: refused, the previous metadata and answers stay.
    Status query;
    const std::string answer = trMetadata(session_, a->name, query);
    // The cases cover truncated text, several values, empty text, trailing characters and
    // malformed numbers. Then come invalid UTF-8 (a byte that never occurs, an overlong form, an
    // encoded surrogate, a code point above U+10FFFF) and an escaped surrogate without its pair.
    for (const char* bad : {"{\"a\":1", "{}{}", "\"x\",\"y\"", "", "{\"a\":1}}", "{\"a\":-}", "{\"a\":007}",
                            "{\"a\":1.}", "{\"a\":1e+}", "[-.5]", "{\"a\":\"\xff\"}", "{\"a\":\"\xc0\xaf\"}",
                            "{\"a\":\"\xed\xa0\x80\"}", "{\"\xf4\x90\x80\x80\":1}", "{\"a\":\"\\ud800\"}"}) {
        Status refused;
        zukron_updateMetaData(a, bad, refused);
        EXPECT_EQ(refused.code(), -52005) << bad;
        EXPECT_STREQ(a->metadata, "{\"a\":1}");
        EXPECT_EQ(trMetadata(session_, a->name, query), answer);
    }
    EXPECT_EQ(statusFile(), withMetadata);
    // Strict JSON in all its forms is taken.
    for (const char* good :
         {"{\"n\":[-0,0.5,1e400,-1.5E-7],\"s\":\"\xc3\xa9\\ud83d\\ude00\\u0000\"}", "null", "\"x\""}) {
        Status taken;
        zukron_updateMetaData(a, good, taken);
        EXPECT_EQ(taken.code(), 0) << good;
        // The text is kept exactly as given: 1e400 is valid JSON although no double can hold it.
        EXPECT_STREQ(a->metadata, good);
    }
    // Putting the first metadata back must give the same file text as before, which the clear
    // below is then compared with.
    zukron_updateMetaData(a, "{\"a\":1}", status);
    EXPECT_EQ(statusFile(), withMetadata);

    // Null clears the metadata, unlike the empty string, which is refused above.
    zukron_updateMetaData(a, nullptr, status);
    EXPECT_EQ(a->metadata, nullptr);
    EXPECT_EQ(statusFile(), withMetadata); // a clear rewrites nothing
}

// Whether a system log line carries exactly this message (after syslog's own
// head, which ends in ": ").
bool isMessage(const std::string& line, const std::string& message)
{
    // The separator is part of the comparison, so a line that merely ends in the same words does
    // not match. The size check comes first because the subtraction would wrap around on a shorter
    // line.
    const std::string tail = ": " + message;
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SessionTest, RefusedMetadataIsLoggedWithTheInstanceButNotEveryTime)
{
    TRInstanceStruct* a = create("gps0");
    Status refused;
    zukron_updateMetaData(a, "{\"a\":\"\xff\"}", refused);
    EXPECT_EQ(refused.code(), -52005);
    std::vector<std::string> lines = syslogLines("Refused metadata");
    ASSERT_EQ(lines.size(), 1u);
    // Bytes count from zero: in {"a":"\xff"} the brace is byte 0, the value's opening quote byte 5
    // and the bad byte 6.
    EXPECT_TRUE(isMessage(lines[0], "TR Inst: gps0 (" + idOf(a) +
                                        ") | Refused metadata that is not strict JSON: error 11 at byte 6."))
        << lines[0];
    // A plug-in that keeps reporting such metadata does not write a line each time.
    for (int i = 0; i < 200; ++i) {
        Status again;
        zukron_updateMetaData(a, "{\"a\":007}", again);
        EXPECT_EQ(again.code(), -52005);
    }
    // The count includes the first refusal, so 201 refusals may give at most four lines. The bound
    // is loose on purpose of not fixing an exact number.
    EXPECT_LT(syslogLines("Refused metadata").size(), 5u);
    EXPECT_EQ(a->metadata, nullptr);
}

// Acts as realloc does when memory runs out: it returns null and leaves the old block allocated.
void* failingRealloc(void*, size_t) { return nullptr; }

TEST_F(SessionTest, SelectedMetadataThroughTheReallocator)
{
    TRInstanceStruct* a = create("a");
    TRInstanceStruct* b = create("b", 1);
    Status status;
    char* buffer = nullptr;
    // The instance passed in is only the one asking: b receives the metadata of a, the selected
    // one.
    zukron_getSelectedTRMetaData(b, realloc, &buffer, status);
    EXPECT_EQ(buffer, nullptr); // the selected one has none: nothing written
    zukron_updateMetaData(a, "[1,2]", status);
    zukron_getSelectedTRMetaData(b, realloc, &buffer, status);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "[1,2]");

    char* kept = buffer;
    // The buffer already holds a block here, so this covers a failed resize. Had the pointer been
    // overwritten with null, the caller could no longer free that block.
    zukron_getSelectedTRMetaData(b, failingRealloc, &buffer, status);
    EXPECT_EQ(status.code(), -52000);
    EXPECT_EQ(buffer, kept); // still the caller's block
    free(buffer);
    EXPECT_EQ(syslogLines("Failed to allocate selected tr meta data buffer.").size(), 1u);
}

TEST_F(SessionTest, ProtocolGatewayFlagForPlugins)
{
    TRInstanceStruct* a = create("a");
    Status status;
    EXPECT_FALSE(zukron_isProtocolGatewayEnabled(a, status));
    // The flag is set on the session, and a plug-in asking through its instance sees the change at
    // once, without a start.
    zukron_configProtocolGateway(session_, true, status);
    EXPECT_TRUE(zukron_isProtocolGatewayEnabled(a, status));
}

} // namespace
} // namespace etest
