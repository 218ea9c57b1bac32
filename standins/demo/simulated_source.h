// The model behind the demo's simulated time reference: an outside source whose
// time is the true time plus a fixed offset, a rate error (drift) and Gaussian
// noise, that can be lost for a window of its run time. Pure: the caller hands
// in the true time and the time elapsed since the source started, so tests
// drive it with synthetic times.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "zukron/zukron_plugin.h"

namespace zudemo {

struct SourceSettings {
    int64_t offsetNanos = 0;
    int64_t driftPpb = 0;
    double noiseNanos = 0;
    int64_t intervalMs = 500;
    TRQuality quality{100.0, 100.0, 100.0};
    double unusableAfterSeconds = 0;  // 0: never lost
    double recoverAfterSeconds = 0;   // 0: never back once lost
    double metadataEverySeconds = 10; // 0: only at start and on changes
    uint64_t seed = 1;
};

// Reads the protocol configuration (a JSON object; null or "" gives the
// defaults). False with a reason for a malformed text or an out-of-range value.
bool parseSourceSettings(const char* json, SourceSettings* out, std::string* reason);

class SimulatedSource {
public:
    explicit SimulatedSource(const SourceSettings& settings);

    // The source's reading at true time trueNanos, elapsed seconds into its run.
    uint64_t referenceTime(uint64_t trueNanos, double elapsedSeconds);
    bool usableAt(double elapsedSeconds) const;
    const SourceSettings& settings() const { return settings_; }

private:
    SourceSettings settings_;
    std::mt19937_64 random_;
    std::normal_distribution<double> noise_;
};

// The metadata the demo reference reports: its model and its state.
std::string sourceMetadata(const SourceSettings& settings, uint64_t samples, bool usable);

} // namespace zudemo
