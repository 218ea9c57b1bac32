#include "pi_servo.h"

#include <cmath>
#include <limits>

namespace zudemo {

namespace {

constexpr double kMinInterval = 0.001; // s: gains stay bounded for bursts of samples
constexpr double kMaxInterval = 16.0;  // s

// Offsets at the limits never get this far (sample refuses them).
int64_t magnitude(int64_t value) { return value < 0 ? -value : value; }

bool atRangeLimit(int64_t offset)
{
    return offset == std::numeric_limits<int64_t>::min() || offset == std::numeric_limits<int64_t>::max();
}

} // namespace

int64_t offsetOf(uint64_t trTime, uint64_t tkTime)
{
    if (tkTime >= trTime) {
        const uint64_t d = tkTime - trTime;
        return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(d);
    }
    const uint64_t d = trTime - tkTime;
    return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(d);
}

PiServo::PiServo(SteeredClock& clock, const PiSettings& settings) : clock_(clock), settings_(settings)
{
    if (settings_.minCorrection > settings_.maxCorrection)
        settings_.minCorrection = settings_.maxCorrection;
}

int64_t PiServo::clampCorrection(double value) const
{
    if (!(value < static_cast<double>(settings_.maxCorrection)))
        return settings_.maxCorrection;
    if (!(value > static_cast<double>(settings_.minCorrection)))
        return settings_.minCorrection;
    return static_cast<int64_t>(std::llround(value));
}

bool PiServo::apply(int64_t correction)
{
    if (!clock_.setCorrection(correction))
        return false;
    correction_ = correction;
    return true;
}

PiServo::Result PiServo::stepBy(int64_t offset, uint64_t trTime)
{
    if (!clock_.step(-offset)) {
        // A clock that cannot step is slewed at full speed instead.
        apply(offset > 0 ? settings_.minCorrection : settings_.maxCorrection);
        samples_ = 0;
        return Result{Action::StepRefused, offset, correction_};
    }
    // After the step the clock read the reference time at this sample's moment.
    lastOffset_ = 0;
    lastTk_ = trTime;
    return Result{Action::Stepped, offset, correction_};
}

PiServo::Result PiServo::sample(uint64_t trTime, uint64_t tkTime)
{
    const int64_t offset = offsetOf(trTime, tkTime);
    if (atRangeLimit(offset))
        return Result{Action::OutOfRange, offset, correction_};
    const bool large = magnitude(offset) > settings_.stepThreshold;

    if (samples_ == 0 || tkTime <= lastTk_) {
        samples_ = 1;
        lastOffset_ = offset;
        lastTk_ = tkTime;
        return large ? stepBy(offset, trTime) : Result{Action::Stored, offset, correction_};
    }

    const double interval = static_cast<double>(tkTime - lastTk_) / 1e9;
    if (samples_ == 1) {
        // Two samples give the clock's rate error under the correction in force.
        const double observed = (static_cast<double>(offset) - static_cast<double>(lastOffset_)) / interval;
        // The offset changes at the clock's own rate error plus the correction.
        drift_ = observed - static_cast<double>(correction_);
        // An estimate beyond what the clock can correct is of no use.
        drift_ = std::fmax(-static_cast<double>(settings_.maxCorrection),
                           std::fmin(-static_cast<double>(settings_.minCorrection), drift_));
        samples_ = 2;
    }
    if (large) {
        samples_ = 1;
        apply(clampCorrection(-drift_));
        return stepBy(offset, trTime);
    }

    const double t = std::fmax(kMinInterval, std::fmin(kMaxInterval, interval));
    const double kp = settings_.kp / t;
    const double ki = settings_.ki / t;
    const double integral = ki * static_cast<double>(offset);
    const double wanted = -(kp * static_cast<double>(offset) + drift_ + integral);
    const bool held = !(wanted < static_cast<double>(settings_.maxCorrection)) ||
                      !(wanted > static_cast<double>(settings_.minCorrection));
    const int64_t correction = clampCorrection(wanted);
    if (!held)
        drift_ += integral; // no wind-up while held at a limit
    apply(correction);
    lastOffset_ = offset;
    lastTk_ = tkTime;
    return Result{Action::Slewed, offset, correction_};
}

void PiServo::clearHistory()
{
    samples_ = 0;
    lastOffset_ = 0;
    lastTk_ = 0;
}

} // namespace zudemo
