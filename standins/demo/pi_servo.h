// The demo servo's control loop: a proportional-integral servo over the
// offsets (time-keeper time minus reference time) it is given. A large offset
// is stepped away; smaller ones are slewed through the clock's frequency
// correction, which never leaves the clock's correction range (the integral
// stops growing while the output is held at a limit).
#pragma once

#include <cstdint>

namespace zudemo {

// What the servo steers.
class SteeredClock {
public:
    virtual ~SteeredClock() = default;
    // Moves the clock by delta; false when the clock cannot be stepped.
    virtual bool step(int64_t delta) = 0;
    virtual bool setCorrection(int64_t nanosPerSecond) = 0;
};

struct PiSettings {
    int64_t maxCorrection = 500000;  // ns per second
    int64_t minCorrection = -500000; // ns per second
    int64_t stepThreshold = 1000000; // ns: larger offsets are stepped
    double kp = 0.7;                 // share of the offset removed per sample
    double ki = 0.3;                 // share added to the frequency estimate per sample
};

class PiServo {
public:
    // OutOfRange: the offset is at a limit of the 64-bit range (offsetOf
    // saturated it, or it is -2^63, which has no positive counterpart): the
    // sample is refused, the clock left alone and the history kept. Such a
    // pair is no measurement a clock can follow; stepping by the limit would
    // leave the clock as far off the other way.
    enum class Action { Stored, Stepped, Slewed, StepRefused, OutOfRange };
    struct Result {
        Action action;
        int64_t offset;     // of this sample, ns
        int64_t correction; // in force afterwards, ns per second
    };

    PiServo(SteeredClock& clock, const PiSettings& settings);

    // One measurement: reference time and time-keeper time of the same moment.
    Result sample(uint64_t trTime, uint64_t tkTime);
    // Forgets the samples (a new reference is selected); the frequency in force
    // and the drift estimate stay, so the clock keeps running smoothly.
    void clearHistory();

    int64_t correction() const { return correction_; }
    double drift() const { return drift_; }
    bool locked() const { return samples_ >= 2; }

private:
    int64_t clampCorrection(double value) const;
    bool apply(int64_t correction);
    Result stepBy(int64_t offset, uint64_t trTime);

    SteeredClock& clock_;
    PiSettings settings_;
    int samples_ = 0;
    int64_t lastOffset_ = 0;
    uint64_t lastTk_ = 0; // time-keeper time of the last sample, after any step
    int64_t correction_ = 0;
    double drift_ = 0; // estimated rate error of the clock, ns per second
};

// Offset tk - tr, saturated to the int64 range.
int64_t offsetOf(uint64_t trTime, uint64_t tkTime);

} // namespace zudemo
