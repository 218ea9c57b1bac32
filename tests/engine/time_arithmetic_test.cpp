// The correction and offset arithmetic of a measurement on its own, with no
// session: each end of the ranges where a sum or a difference would wrap
// round. measurement_test.cpp shows the results reaching the servo and the
// status JSON.
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kron_time_arithmetic.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

struct CorrectionCase {
    int64_t correction;
    uint64_t trTime;
    uint64_t tkTime;
    uint64_t expectedTr;        // the corrected reference time
    const char* expectedOffset; // of the time keeper from it
};

void PrintTo(const CorrectionCase& c, std::ostream* os)
{
    *os << "correction " << c.correction << " tr " << c.trTime << " tk " << c.tkTime;
}

class MeasurementArithmetic : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(MeasurementArithmetic, CorrectedTimeAndOffsetAreHeldWithinTheirRange)
{
    const CorrectionCase& c = GetParam();
    const uint64_t corrected = kron::applyCorrection(c.trTime, c.correction);
    EXPECT_EQ(corrected, c.expectedTr);
    int64_t offset = 0;
    kron::computeOffset(c.tkTime, corrected, &offset);
    EXPECT_EQ(std::to_string(offset), c.expectedOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeasurementArithmetic,
    ::testing::Values(CorrectionCase{100, 1000, 2000, 1100, "900"}, CorrectionCase{0, 7, 5, 7, "-2"},
                      CorrectionCase{-200, 100, 0, 0, "0"}, CorrectionCase{-200, 1000, 1000, 800, "200"},
                      CorrectionCase{1, kMax, kMax, kMax, "0"},
                      CorrectionCase{kMin64, uint64_t(1) << 63, 5, 0, "5"},
                      CorrectionCase{kMin64, kMax, kMax, (uint64_t(1) << 63) - 1, "9223372036854775807"},
                      CorrectionCase{0, 0, kMax, 0, "9223372036854775807"},
                      CorrectionCase{0, kMax, 0, kMax, "-9223372036854775808"}));

} // namespace
