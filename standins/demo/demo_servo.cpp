// Demo servo: the proportional-integral loop of pi_servo.h steering the time
// keeper it is given. Large offsets are stepped through the demo keeper's
// zudemotk_stepTime when the keeper has it (else slewed at full speed); the
// frequency stays within the keeper's correction range. Once a second it logs
// the latest offset and frequency to syslog (the service has opened the log).
// A measurement whose offset is at a limit of the 64-bit range is refused
// (-52005), with a rate-limited warning: a reference stuck at such a value
// reports at its own pace.
#include <cJSON.h>
#include <dlfcn.h>
#include <syslog.h>
#include <time.h>

#include <cinttypes>
#include <memory>
#include <mutex>
#include <string>

#include "demo_status.h"
#include "pi_servo.h"
#include "zuapal/RateLimitedLog.h"

// Gives the engine a servo plug-in's C entry points. Initialisation wraps the keeper's function
// table in a KeeperClock, builds a PiServo on it and hangs both on the servo struct's pluginData.
// A measurement then goes from zukronservo_adjustTime into PiServo::sample, which calls back into
// KeeperClock to step or slew the keeper; a failure there is fetched with takeError and put into
// the caller's status. The state's mutex covers its use but not its deletion, so initialise and
// finalise must not overlap the calls that use it.
#define DEMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using StepFn = void (*)(int64_t deltaNanos, zuerr_Status* status);

uint64_t monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The step extension of the keeper whose entry points the servo received:
// looked up in that very library (found through one of its entry points), so
// another keeper's symbol in the process is never used.
StepFn findStep(const TKFunctionTable& tk)
{
    void* entry = reinterpret_cast<void*>(tk.getTime ? tk.getTime : nullptr);
    Dl_info info{};
    if (!entry || !dladdr(entry, &info) || !info.dli_fname)
        return nullptr;
    // RTLD_NOLOAD yields a handle just for a library already in the process, so this cannot load a
    // second keeper; it still adds a reference, which the dlclose below gives back.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    StepFn step = reinterpret_cast<StepFn>(dlsym(handle, "zudemotk_stepTime"));
    // The keeper stays loaded for the servo's life; only our extra reference goes.
    dlclose(handle);
    return step;
}

// Adapter between PiServo's clock interface and the keeper's C functions. PiServo sees true or
// false; the code behind a false is kept here until takeError fetches it.
class KeeperClock : public zudemo::SteeredClock {
public:
    KeeperClock(const TKFunctionTable& tk, StepFn step) : tk_(tk), step_(step) {}

    bool step(int64_t delta) override
    {
        // A missing step function is a refusal without an error code: PiServo then slews at a
        // correction limit, and the caller sees no failure for the step.
        if (!step_)
            return false;
        zuerr_Status status = zudemo::localStatus();
        step_(delta, &status);
        return note(status);
    }
    bool setCorrection(int64_t nanosPerSecond) override
    {
        if (!tk_.setCorrectionPerSecond)
            return false;
        zuerr_Status status = zudemo::localStatus();
        tk_.setCorrectionPerSecond(nanosPerSecond, &status);
        return note(status);
    }
    int32_t takeError()
    {
        const int32_t code = error_;
        error_ = 0;
        return code;
    }

private:
    bool note(const zuerr_Status& status)
    {
        // The first error wins: if a step fails with -5 and the fallback slew then fails with -7,
        // takeError returns -5. Zero and positive codes count as success.
        if (status.code < 0 && error_ == 0)
            error_ = status.code;
        return status.code >= 0;
    }

    TKFunctionTable tk_;
    StepFn step_;
    int32_t error_ = 0;
};

struct ServoState {
    std::mutex mutex;
    std::unique_ptr<KeeperClock> clock;
    std::unique_ptr<zudemo::PiServo> pi;
    uint64_t lastLog = 0;
    std::string reference = "none"; // the selected instance's name, from the status JSON
    zuapal::RateLimitedLog refusals{LOG_WARNING};
};

ServoState* stateOf(ServoPluginStruct* servo)
{
    return servo ? static_cast<ServoState*>(servo->pluginData) : nullptr;
}

// Asks the keeper for one end of its range. A missing function or an error gives the fallback, as
// does a call that succeeds without writing a value.
int64_t readLimit(zukrontk_GetMaxCorrectionPerSecondFn fn, int64_t fallback)
{
    if (!fn)
        return fallback;
    int64_t value = fallback;
    zuerr_Status status = zudemo::localStatus();
    fn(&value, &status);
    return status.code < 0 ? fallback : value;
}

// The selected instance's name out of the engine's status JSON, or "none".
std::string selectedName(const char* statusJson)
{
    // The lookups need no null checks: cJSON returns null for a member of a null object, and its
    // type tests are false for null. {"selectedTRInstID":"a","TRs":{"a":{"name":"x"}}} gives x;
    // malformed JSON gives none.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(statusJson), &cJSON_Delete);
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(root.get(), "selectedTRInstID");
    const cJSON* trs = cJSON_GetObjectItemCaseSensitive(root.get(), "TRs");
    if (!cJSON_IsString(id) || !cJSON_IsObject(trs))
        return "none";
    const cJSON* entry = cJSON_GetObjectItemCaseSensitive(trs, id->valuestring);
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(entry, "name");
    return cJSON_IsString(name) ? name->valuestring : "none";
}

} // namespace

DEMO_EXPORT void zukronservo_initialize(ServoPluginStruct* servo, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    if (!servo || !servo->tk.getTime) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    // A repeated initialise starts from nothing. pluginData is cleared before the new state is
    // built, so if that throws, zukronservo_adjustTime finds null and answers kInvalidParameter.
    delete stateOf(servo);
    servo->pluginData = nullptr;
    zudemo::guarded(status, [servo] {
        auto state = std::make_unique<ServoState>();
        zudemo::PiSettings settings;
        settings.maxCorrection = readLimit(servo->tk.getMaxCorrectionPerSecond, settings.maxCorrection);
        settings.minCorrection = readLimit(servo->tk.getMinCorrectionPerSecond, settings.minCorrection);
        const StepFn step = findStep(servo->tk);
        state->clock = std::make_unique<KeeperClock>(servo->tk, step);
        state->pi = std::make_unique<zudemo::PiServo>(*state->clock, settings);
        syslog(LOG_INFO, "demo servo: correction range %" PRId64 " to %" PRId64 " ns/s, %s",
               settings.minCorrection, settings.maxCorrection,
               step ? "steps offsets above 1 ms" : "the keeper cannot step: slewing only");
        servo->pluginData = state.release();
    });
}

DEMO_EXPORT void zukronservo_getTime(ServoPluginStruct* servo, uint64_t* nanos, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    if (!servo || !servo->tk.getTime || !nanos) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    servo->tk.getTime(nanos, status);
}

DEMO_EXPORT void zukronservo_adjustTime(ServoPluginStruct* servo, uint64_t trTimeNanos, uint64_t tkTimeNanos,
                                        zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    ServoState* state = stateOf(servo);
    if (!state) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    const zudemo::PiServo::Result result = state->pi->sample(trTimeNanos, tkTimeNanos);
    if (result.action == zudemo::PiServo::Action::OutOfRange) {
        state->refusals.report("demo servo: refused a measurement whose offset is at the limit of the 64-bit "
                               "range (%" PRId64 " ns, reference %s)",
                               result.offset, state->reference.c_str());
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    if (const int32_t code = state->clock->takeError())
        zudemo::setError(status, code);
    if (result.action == zudemo::PiServo::Action::Stepped)
        syslog(LOG_NOTICE, "demo servo: stepped the clock by %" PRId64 " ns (reference %s)", -result.offset,
               state->reference.c_str());
    const uint64_t now = monotonicNanos();
    if (now - state->lastLog >= 1000000000ull || state->lastLog == 0) {
        state->lastLog = now;
        syslog(LOG_INFO, "demo servo: offset %" PRId64 " ns, frequency %" PRId64 " ppb, reference %s",
               result.offset, result.correction, state->reference.c_str());
    }
}

DEMO_EXPORT bool zukronservo_isSeeded(ServoPluginStruct* servo, zuerr_Status* status)
{
    ServoState* state = stateOf(servo);
    if (zudemo::hasError(status) || !state)
        return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->pi->locked();
}

DEMO_EXPORT void zukronservo_finalize(ServoPluginStruct* servo)
{
    // Runs twice on a normal shutdown: the second call finds nothing left.
    if (!servo)
        return;
    delete stateOf(servo);
    servo->pluginData = nullptr;
}

DEMO_EXPORT void zukronservo_clearHistory(ServoPluginStruct* servo, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    ServoState* state = stateOf(servo);
    if (!state)
        return;
    std::lock_guard<std::mutex> lock(state->mutex);
    // The drift estimate and the correction in force survive this, so the clock keeps its rate;
    // the next sample is treated as a first one.
    state->pi->clearHistory();
    syslog(LOG_INFO, "demo servo: history cleared for a new selection");
}

DEMO_EXPORT void zukronservo_applyMetaData(ServoPluginStruct* servo, const char* statusJson,
                                           zuerr_Status* status)
{
    ServoState* state = stateOf(servo);
    if (zudemo::hasError(status) || !state || !statusJson)
        return;
    zudemo::guarded(status, [state, statusJson] {
        // Parsed before the lock is taken, so a long status JSON does not hold up
        // zukronservo_adjustTime.
        const std::string name = selectedName(statusJson);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reference = name;
    });
}
