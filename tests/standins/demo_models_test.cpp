// The demo's clock, servo and source models driven with synthetic times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pi_servo.h"
#include "simulated_source.h"
#include "software_clock.h"

namespace {

using zudemo::PiServo;
using zudemo::PiSettings;
using zudemo::SimulatedSource;
using zudemo::SoftwareClock;
using zudemo::SourceSettings;

// Both constants describe the same instant on two scales. A simulated moment is each of them plus
// the same elapsed time.
constexpr uint64_t kTrueStart = 1700000000000000000ull; // true time of the first sample
constexpr uint64_t kMonoStart = 5000000000ull;          // the keeper's monotonic base then

TEST(SoftwareClock, RunsAtItsDriftAndStaysContinuousAcrossCorrections)
{
    // A drift of 25000 means 25000 ns gained per second: one second after the start the clock has
    // advanced by 1000025000 ns.
    SoftwareClock clock(1000, kMonoStart, 25000);
    EXPECT_EQ(clock.now(kMonoStart), 1000u);
    EXPECT_EQ(clock.now(kMonoStart + 1000000000), 1000u + 1000025000u);
    // The correction takes effect from the given monotonic time. The second already elapsed keeps
    // its old rate, so the reading at that instant is unchanged, and the next two seconds add
    // exactly 2000000000 ns because -25000 cancels the drift.
    clock.setCorrection(-25000, kMonoStart + 1000000000);
    EXPECT_EQ(clock.now(kMonoStart + 1000000000), 1000u + 1000025000u);
    EXPECT_EQ(clock.now(kMonoStart + 3000000000), 1000u + 1000025000u + 2000000000u);
    clock.step(-500, kMonoStart + 3000000000);
    EXPECT_EQ(clock.now(kMonoStart + 3000000000), 1000u + 1000025000u + 2000000000u - 500u);
    // A stale monotonic reading never moves the clock back.
    EXPECT_EQ(clock.now(kMonoStart), clock.now(kMonoStart + 3000000000));
    EXPECT_EQ(clock.correction(), -25000);
}

// The keeper's clock as the servo steers it, at a monotonic time the
// simulation moves forward.
struct SimClock : zudemo::SteeredClock {
    // A negative offset wraps when cast to unsigned, and the addition wraps back: with -3000000000
    // the clock starts three seconds before kTrueStart.
    SimClock(int64_t initialOffset, int64_t drift)
        : clock(kTrueStart + static_cast<uint64_t>(initialOffset), kMonoStart, drift)
    {}
    // A refused step leaves the clock and the counter alone, so steps counts only the steps that
    // were carried out.
    bool step(int64_t delta) override
    {
        if (!canStep)
            return false;
        clock.step(delta, mono);
        ++steps;
        return true;
    }
    bool setCorrection(int64_t nanosPerSecond) override
    {
        // Checked on each call the servo makes, so a correction outside the default range fails a
        // test even if a later one is back within it.
        EXPECT_LE(nanosPerSecond, 500000);
        EXPECT_GE(nanosPerSecond, -500000);
        clock.setCorrection(nanosPerSecond, mono);
        return true;
    }

    SoftwareClock clock;
    uint64_t mono = kMonoStart;
    bool canStep = true;
    int steps = 0;
};

// Drives clock, servo and source through one timeline. For each sample it moves the monotonic
// time, reads the clock, asks the source for its time and hands both to the servo, which steers
// the same clock through SimClock. sampleIndex outlives run(), so a second run, perhaps with
// another source, goes on where the first ended instead of sending time back.
struct Simulation {
    SimClock& clock;
    PiServo& servo;
    uint64_t intervalNanos;
    uint64_t sampleIndex = 0;

    // n samples of the source; their results in order.
    std::vector<PiServo::Result> run(SimulatedSource& source, int n)
    {
        std::vector<PiServo::Result> results;
        for (int i = 0; i < n; ++i, ++sampleIndex) {
            // Worked out from the index, not summed up: index 4 at an interval of 250000000 ns is
            // exactly one second.
            const uint64_t elapsed = sampleIndex * intervalNanos;
            // Must be set before the servo runs, because step() and setCorrection() apply their
            // change at clock.mono.
            clock.mono = kMonoStart + elapsed;
            const uint64_t tk = clock.clock.now(clock.mono);
            const uint64_t tr =
                source.referenceTime(kTrueStart + elapsed, static_cast<double>(elapsed) / 1e9);
            results.push_back(servo.sample(tr, tk));
        }
        return results;
    }
};

// Largest distance from zero over the last lastN results, leaving out the settling phase before
// them. lastN must not exceed the number of results, since the start index is an unsigned
// difference. The callers ask for 10 or 20 out of runs of 40 or more.
int64_t worstOffset(const std::vector<PiServo::Result>& results, size_t lastN)
{
    int64_t worst = 0;
    for (size_t i = results.size() - lastN; i < results.size(); ++i)
        worst = std::max<int64_t>(worst, std::llabs(results[i].offset));
    return worst;
}

// Sets three fields and leaves the others at their defaults. The fixed default seed makes noisy
// runs repeat exactly.
SourceSettings source(int64_t offset, double noise, uint64_t seed = 7)
{
    SourceSettings settings;
    settings.offsetNanos = offset;
    settings.noiseNanos = noise;
    settings.seed = seed;
    return settings;
}

TEST(PiServo, ConvergesOnTheSoftwareClock)
{
    // The expected steps follow from the starting offset: 300000 ns is slewed, while 5000000 ns
    // and more take one step. The noisy source gets a wider bound because its offset never settles
    // to a few nanoseconds.
    struct Case {
        const char* what;
        int64_t initialOffset;
        int64_t drift;
        double noise;
        uint64_t intervalNanos;
        int steps;     // expected steps
        int64_t bound; // of the offset over the last 20 samples
    } cases[] = {
        {"large offset, fast clock", 250000000, 25000, 0, 250000000, 1, 20},
        {"large negative offset", -3000000000LL, -7000, 0, 1000000000, 1, 20},
        {"small offset slewed", 300000, -40000, 0, 250000000, 0, 20},
        {"noisy source", 250000000, 25000, 200, 250000000, 1, 1500},
        {"fast samples", 5000000, 100000, 0, 10000000, 1, 20},
    };
    for (const Case& c : cases) {
        SimClock clock(c.initialOffset, c.drift);
        PiServo servo(clock, PiSettings());
        Simulation simulation{clock, servo, c.intervalNanos};
        SimulatedSource reference(source(0, c.noise));
        // 200 samples are 50 seconds at the 250 ms interval but only 2 seconds at 10 ms, so the
        // fast case has to settle in much less simulated time.
        const auto results = simulation.run(reference, 200);
        EXPECT_EQ(clock.steps, c.steps) << c.what;
        EXPECT_LE(worstOffset(results, 20), c.bound) << c.what;
        // The frequency check below allows 50 ns per second plus four times the noise: 50 for a
        // quiet source, 850 for the one with noise 200.
        EXPECT_TRUE(servo.locked()) << c.what;
        // The frequency found cancels the clock's own rate error.
        EXPECT_NEAR(static_cast<double>(servo.correction()), static_cast<double>(-c.drift), 50 + c.noise * 4)
            << c.what;
    }
}

TEST(PiServo, StepsOnlyOffsetsAboveTheThreshold)
{
    SimClock clock(0, 0);
    PiServo servo(clock, PiSettings());
    Simulation simulation{clock, servo, 500000000};
    SimulatedSource reference(source(0, 0));
    simulation.run(reference, 20);
    ASSERT_EQ(clock.steps, 0);
    // The reference jumps by 5 ms: one step, then locked again.
    SimulatedSource jumped(source(5000000, 0));
    const auto results = simulation.run(jumped, 40);
    EXPECT_EQ(results.front().action, PiServo::Action::Stepped);
    // The offset is keeper minus reference, so a reference that jumps 5 ms ahead gives a negative
    // value.
    EXPECT_EQ(results.front().offset, -5000000);
    EXPECT_EQ(clock.steps, 1);
    EXPECT_LE(worstOffset(results, 10), 20);
    // 900 us is slewed, not stepped.
    SimulatedSource near(source(5900000, 0));
    // Source offsets are relative to true time, not to the previous source. The clock already
    // follows 5000000, so 5900000 leaves 900000 ns to remove.
    const auto slewed = simulation.run(near, 60);
    EXPECT_EQ(clock.steps, 1);
    EXPECT_EQ(slewed.front().action, PiServo::Action::Slewed);
    EXPECT_LE(worstOffset(slewed, 10), 20);
}

TEST(PiServo, FrequencyStaysWithinTheKeepersRange)
{
    // 800 ppm of rate error cannot be corrected with 500 ppm: the servo holds
    // the limit and the integral does not wind up beyond it.
    SimClock clock(0, 800000);
    PiServo servo(clock, PiSettings());
    Simulation simulation{clock, servo, 100000000};
    SimulatedSource reference(source(0, 0));
    // At the limit of -500000 a rate error of 300000 ns per second remains, so the offset still
    // grows by 30000 ns in each 100 ms interval. This is the condition in which an unbounded
    // integral would run away.
    const auto results = simulation.run(reference, 50);
    EXPECT_EQ(servo.correction(), -500000);
    EXPECT_GE(servo.drift(), -500000.0);
    EXPECT_LE(servo.drift(), 500000.0);
    for (const auto& result : results) {
        EXPECT_LE(result.correction, 500000);
        EXPECT_GE(result.correction, -500000);
    }
    // Narrower limits of another keeper are kept as well.
    SimClock narrow(200000, 30000);
    PiSettings settings;
    // The two limits differ in size on purpose of the check: a servo that used one of them for
    // both signs would go out of range. The clock would need -30000, so the correction ends at the
    // lower limit, -20000.
    settings.maxCorrection = 10000;
    settings.minCorrection = -20000;
    PiServo limited(narrow, settings);
    Simulation second{narrow, limited, 250000000};
    for (const auto& result : second.run(reference, 40)) {
        EXPECT_LE(result.correction, 10000);
        EXPECT_GE(result.correction, -20000);
    }
    EXPECT_EQ(limited.correction(), -20000);
}

TEST(PiServo, ClearedHistoryFollowsTheNewReferenceWithoutAJolt)
{
    SimClock clock(250000000, 25000);
    PiServo servo(clock, PiSettings());
    Simulation simulation{clock, servo, 250000000};
    SimulatedSource primary(source(0, 0));
    simulation.run(primary, 100);
    // Taken after 25 simulated seconds, when the correction already cancels the clock's drift. It
    // is the value that must survive clearHistory().
    const int64_t lockedCorrection = servo.correction();
    // Failover to a reference 40 us away: the history goes, the frequency stays.
    servo.clearHistory();
    EXPECT_FALSE(servo.locked());
    SimulatedSource backup(source(40000, 0));
    const auto results = simulation.run(backup, 80);
    // With the history gone, the first sample is merely stored and the frequency is left alone.
    // Steering starts again with a later sample.
    EXPECT_EQ(results.front().action, PiServo::Action::Stored);
    EXPECT_EQ(results.front().correction, lockedCorrection);
    EXPECT_EQ(clock.steps, 1); // only the initial one
    EXPECT_LE(worstOffset(results, 20), 20);
    // The new reference starts 40000 ns away, so the bound of 45000 leaves little room: the clock
    // must approach it without first drifting off or overshooting far to the other side.
    for (const auto& result : results)
        EXPECT_LE(std::llabs(result.offset), 45000);
}

TEST(PiServo, SlewsAtFullSpeedWhenTheClockCannotStep)
{
    SimClock clock(2000000, 0);
    // Set before the first sample, because an offset of 2 ms makes the servo ask for a step
    // straight away.
    clock.canStep = false;
    PiServo servo(clock, PiSettings());
    Simulation simulation{clock, servo, 1000000000};
    SimulatedSource reference(source(0, 0));
    const auto results = simulation.run(reference, 3);
    EXPECT_EQ(results[0].action, PiServo::Action::StepRefused);
    // The keeper is ahead, so the fallback is the most negative correction allowed. At one sample
    // per second it removes 500000 ns each time: 2000000, 1500000, 1000000.
    EXPECT_EQ(results[0].correction, -500000);
    EXPECT_EQ(results[1].offset, 1500000); // 500 us removed in one second
    EXPECT_EQ(results[2].offset, 1000000);
    const auto rest = simulation.run(reference, 60);
    EXPECT_LE(worstOffset(rest, 10), 20);
}

TEST(PiServo, TimeGoingBackRestartsTheHistory)
{
    SimClock clock(0, 0);
    PiServo servo(clock, PiSettings());
    // The offset is 100 in all three samples, so it cannot be what causes the different actions. A
    // first sample has nothing before it and is stored, the second is slewed, and the third lies
    // before the second and starts a new history.
    EXPECT_EQ(servo.sample(1000, 1100).action, PiServo::Action::Stored);
    EXPECT_EQ(servo.sample(2000, 2100).action, PiServo::Action::Slewed);
    EXPECT_EQ(servo.sample(500, 600).action, PiServo::Action::Stored);
}

TEST(PiServo, OffsetSaturates)
{
    // The arguments are reference, then keeper, and the result is keeper minus reference.
    // Differences that do not fit into 64 signed bits end at the nearest limit instead of wrapping
    // to the other sign.
    EXPECT_EQ(zudemo::offsetOf(0, UINT64_MAX), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(zudemo::offsetOf(UINT64_MAX, 0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(zudemo::offsetOf(7, 5), -2);
    EXPECT_EQ(zudemo::offsetOf(5, 7), 2);
}

// An offset at a limit of the 64-bit range (saturated by offsetOf, or -2^63)
// cannot be stepped or slewed away: the sample is refused and leaves clock
// and history as they were. One nanosecond inside the range is stepped.
TEST(PiServo, OffsetsAtTheLimitsOfTheRangeAreRefused)
{
    constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t kHalf = uint64_t(1) << 63;
    // The first two rows saturate. The last two reach the limits exactly, as -2^63 and 2^63 - 1,
    // which cannot be told from saturated values and are therefore refused as well.
    const struct {
        const char* what;
        uint64_t tr, tk;
    } refused[] = {
        {"reference at the top, keeper at 0", kTop, 0},
        {"reference at 0, keeper at the top", 0, kTop},
        {"reference exactly 2^63 ahead", kHalf, 0},
        {"keeper exactly 2^63 - 1 ahead", 0, kHalf - 1},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        SimClock clock(0, 0);
        PiServo servo(clock, PiSettings());
        Simulation simulation{clock, servo, 250000000};
        SimulatedSource reference(source(0, 0));
        // The servo is locked first, so that there is a history and a correction a refused sample
        // could damage.
        simulation.run(reference, 20);
        ASSERT_TRUE(servo.locked());
        const int steps = clock.steps;
        const int64_t correction = servo.correction();
        const uint64_t before = clock.clock.now(clock.mono);
        // Repeated to show that refusals do not add up to a change. The simulation's time stands
        // still meanwhile, so the clock reading taken before the loop stays comparable.
        for (int i = 0; i < 50; ++i) {
            const PiServo::Result result = servo.sample(row.tr, row.tk);
            EXPECT_EQ(result.action, PiServo::Action::OutOfRange);
            EXPECT_EQ(result.correction, correction);
        }
        EXPECT_EQ(clock.steps, steps);
        EXPECT_EQ(servo.correction(), correction);
        EXPECT_EQ(clock.clock.now(clock.mono), before);
        // The history is kept: the next sample of the reference is slewed.
        EXPECT_TRUE(servo.locked());
        // Had a refused sample with the reference at the top been stored, this one would look like
        // time going back and come out as Stored.
        EXPECT_EQ(simulation.run(reference, 1).front().action, PiServo::Action::Slewed);
    }

    // 2^63 - 1 apart is still a step, by the whole distance.
    SimClock clock(0, 0);
    PiServo servo(clock, PiSettings());
    const uint64_t tk = clock.clock.now(clock.mono);
    // The offset is -(2^63 - 1), the lowest value whose negation still fits into int64_t, and that
    // negation is the step. The sum does not wrap either, since tk is about 1.7e18 and the result
    // stays below 2^64.
    const PiServo::Result result = servo.sample(tk + (kHalf - 1), tk);
    EXPECT_EQ(result.action, PiServo::Action::Stepped);
    EXPECT_EQ(result.offset, std::numeric_limits<int64_t>::min() + 1);
    EXPECT_EQ(clock.clock.now(clock.mono), tk + (kHalf - 1));
}

TEST(SimulatedSource, ParsesItsProtocolConfiguration)
{
    SourceSettings settings;
    std::string reason;
    // No configuration at all is accepted and leaves the default interval of 500 ms.
    ASSERT_TRUE(zudemo::parseSourceSettings(nullptr, &settings, &reason));
    EXPECT_EQ(settings.intervalMs, 500);
    ASSERT_TRUE(zudemo::parseSourceSettings(
        R"({"offsetNanos":"-9000000000000","driftPpb":50,"noiseNanos":2.5,"intervalMs":250,)"
        R"("quality":[1,2,3],"unusableAfterSeconds":30,"recoverAfterSeconds":40,"seed":9,"other":1})",
        &settings, &reason))
        << reason;
    // The offset is given as a JSON string, while drift and noise are JSON numbers. The third
    // element of quality ends up in sourceStability, and the member "other" is ignored.
    EXPECT_EQ(settings.offsetNanos, -9000000000000LL);
    EXPECT_EQ(settings.driftPpb, 50);
    EXPECT_EQ(settings.noiseNanos, 2.5);
    EXPECT_EQ(settings.quality.sourceStability, 3);
    EXPECT_EQ(settings.seed, 9u);

    const char* refused[] = {
        "[1]",
        "{",
        R"({"intervalMs":0})",
        R"({"intervalMs":1.5})",
        R"({"noiseNanos":-1})",
        R"({"quality":[1,2]})",
        R"({"quality":[1,"a",3]})",
        R"({"offsetNanos":"12x"})",
        R"({"unusableAfterSeconds":30,"recoverAfterSeconds":20})",
        R"({"driftPpb":1e12})",
    };
    for (const char* text : refused) {
        // Cleared for each row, since a reason left by the row before would otherwise satisfy the
        // check that one was given.
        reason.clear();
        EXPECT_FALSE(zudemo::parseSourceSettings(text, &settings, &reason)) << text;
        EXPECT_FALSE(reason.empty()) << text;
    }
}

TEST(SimulatedSource, ModelsOffsetDriftNoiseAndLoss)
{
    SourceSettings settings = source(1000, 0);
    settings.driftPpb = 50;
    settings.unusableAfterSeconds = 30;
    settings.recoverAfterSeconds = 40;
    SimulatedSource model(settings);
    EXPECT_EQ(model.referenceTime(kTrueStart, 0), kTrueStart + 1000);
    // Ten seconds at 50 ns per second add 500 to the offset of 1000.
    EXPECT_EQ(model.referenceTime(kTrueStart, 10), kTrueStart + 1500);
    EXPECT_TRUE(model.usableAt(29.9));
    // The outage includes its start and excludes its end: unusable from 30 up to, but not
    // including, 40.
    EXPECT_FALSE(model.usableAt(30));
    EXPECT_FALSE(model.usableAt(39.9));
    EXPECT_TRUE(model.usableAt(40));
    // Zero stands for no recovery, so the source is still unusable after a million seconds.
    settings.recoverAfterSeconds = 0;
    EXPECT_FALSE(SimulatedSource(settings).usableAt(1e6));

    // Noise is reproducible from its seed and of the configured size.
    SimulatedSource a(source(0, 100, 3));
    SimulatedSource b(source(0, 100, 3));
    double sumSquares = 0;
    // Both sources are asked in step, because each call moves the noise sequence on. Elapsed time
    // stays 0, so noise is the only difference from kTrueStart.
    for (int i = 0; i < 2000; ++i) {
        const uint64_t va = a.referenceTime(kTrueStart, 0);
        ASSERT_EQ(va, b.referenceTime(kTrueStart, 0));
        // The cast to signed turns a wrapped difference back into a small negative number when the
        // noise puts the source behind true time.
        const double e = static_cast<double>(static_cast<int64_t>(va - kTrueStart));
        sumSquares += e * e;
    }
    EXPECT_NEAR(std::sqrt(sumSquares / 2000), 100, 10);

    // The offset is written as a string, the same form the configuration uses for it, while the
    // sample count and the usable flag come from the arguments.
    EXPECT_EQ(zudemo::sourceMetadata(settings, 12, false),
              R"({"model":"simulated","offsetNanos":"1000","driftPpb":50,"noiseNanos":0,"intervalMs":500,)"
              R"("samples":12,"usable":false})");
}

} // namespace
