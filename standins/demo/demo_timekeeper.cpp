// Demo time keeper: keeps a software clock instead of touching the machine's.
// Plug-in configuration (all optional):
//   "initialOffsetNanos"     where the clock starts against the realtime clock
//                            (number or decimal string), default 0
//   "driftPpb"               the clock's own rate error, default 0
//   "maxCorrectionPerSecond" the servo's range, default 500000 (500 ppm);
//   "minCorrectionPerSecond" default -max
// Besides the time-keeper entry points it exports zudemotk_stepTime, which the
// demo servo looks up in the keeper it is given to step large offsets away.
#include <cJSON.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "demo_status.h"
#include "software_clock.h"

// Implements a time keeper whose clock is a software object fed with monotonic readings. Both
// initialisers end in start, which stores the settings and creates the clock; the other entry
// points then read, re-rate or step that one clock. Clock and settings are process-wide and
// guarded by g_mutex, and the clock's existence doubles as the initialised flag: before start and
// after zukrontk_finalize, calls that read or change the clock answer kInvalidParameter. An error
// already held in the caller's status makes an entry point return without acting.
#define DEMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct KeeperSettings {
    int64_t initialOffset = 0;
    int64_t drift = 0;
    int64_t maxCorrection = 500000;
    int64_t minCorrection = -500000;
};

std::mutex g_mutex;
std::optional<zudemo::SoftwareClock> g_clock;
// Outlives the clock: zukrontk_finalize leaves it alone, and before a start it holds the defaults,
// so the range queries work without a clock.
KeeperSettings g_settings;

uint64_t clockNanos(clockid_t id)
{
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Leaves *out alone when the item is absent, so the default there survives, and fails for what is
// not a whole number: 1.5, "12x", true and null are refused.
bool readInteger(const cJSON* item, int64_t* out)
{
    if (!item)
        return true;
    // A JSON number arrives as a double, which is exact for integers up to 2^53; a larger value
    // must be given as a string.
    if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
        std::fabs(item->valuedouble) <= 9007199254740992.0 &&
        item->valuedouble == std::floor(item->valuedouble)) {
        *out = static_cast<int64_t>(item->valuedouble);
        return true;
    }
    if (cJSON_IsString(item) && item->valuestring && *item->valuestring) {
        // strtoll reports overflow through errno and does not clear it on success, so a leftover
        // value would be taken for a failure.
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(item->valuestring, &end, 10);
        if (errno || *end)
            return false;
        *out = value;
        return true;
    }
    return false;
}

bool parseSettings(const char* json, KeeperSettings* out, std::string* reason)
{
    KeeperSettings settings;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json), &cJSON_Delete);
    if (!cJSON_IsObject(root.get())) {
        *reason = "the plug-in configuration is not a JSON object";
        return false;
    }
    const auto member = [&root](const char* key) {
        return cJSON_GetObjectItemCaseSensitive(root.get(), key);
    };
    // Asked separately because, once read, a default minimum looks the same as a configured one.
    // With a maximum of 200000 and no minimum the range becomes -200000 to 200000.
    bool minGiven = member("minCorrectionPerSecond") != nullptr;
    if (!readInteger(member("initialOffsetNanos"), &settings.initialOffset) ||
        !readInteger(member("driftPpb"), &settings.drift) ||
        !readInteger(member("maxCorrectionPerSecond"), &settings.maxCorrection) ||
        !readInteger(member("minCorrectionPerSecond"), &settings.minCorrection)) {
        *reason = "a value is not an integer";
        return false;
    }
    if (!minGiven)
        settings.minCorrection = -settings.maxCorrection;
    // Neither end may be 0 itself, so an accepted range leaves room to correct in both directions.
    if (settings.maxCorrection <= 0 || settings.maxCorrection > 100000000 || settings.minCorrection >= 0 ||
        settings.minCorrection < -100000000) {
        *reason = "the correction range must include 0 and stay within 100000000 ns/s";
        return false;
    }
    if (settings.drift < -100000000 || settings.drift > 100000000) {
        *reason = "\"driftPpb\" must stay within 100000000";
        return false;
    }
    *out = settings;
    return true;
}

// Replaces a clock that is already running, so the correction and steps it had received are gone.
void start(const KeeperSettings& settings)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = settings;
    // A negative offset works through unsigned wrap-around: -5 becomes 2^64 - 5, and adding that
    // subtracts 5.
    const uint64_t start = clockNanos(CLOCK_REALTIME) + static_cast<uint64_t>(settings.initialOffset);
    g_clock.emplace(start, clockNanos(CLOCK_MONOTONIC), settings.drift);
}

} // namespace

DEMO_EXPORT void zukrontk_getName(char* name)
{
    if (name)
        std::snprintf(name, 256, "%s", "demoSoftwareClock");
}

DEMO_EXPORT void zukrontk_initialize(zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    start(KeeperSettings());
}

DEMO_EXPORT void zukrontk_initializeWithPluginConfig(const char* configJson, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    zudemo::guarded(status, [configJson, status] {
        KeeperSettings settings;
        std::string reason;
        // On a bad configuration start is not reached, so a clock already running goes on with its
        // old settings.
        if (!parseSettings(configJson ? configJson : "", &settings, &reason)) {
            syslog(LOG_ERR, "demo time keeper: %s", reason.c_str());
            zudemo::setError(status, zudemo::kInvalidParameter);
            return;
        }
        start(settings);
    });
}

DEMO_EXPORT void zukrontk_getTime(uint64_t* nanos, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!nanos || !g_clock) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    *nanos = g_clock->now(clockNanos(CLOCK_MONOTONIC));
}

DEMO_EXPORT void zukrontk_snapTime(uint64_t* tkNanos, uint64_t* systemNanos, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    // One lock covers both readings, so no step or correction change falls between them.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!tkNanos || !systemNanos || !g_clock) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    *tkNanos = g_clock->now(clockNanos(CLOCK_MONOTONIC));
    *systemNanos = clockNanos(CLOCK_REALTIME);
}

DEMO_EXPORT void zukrontk_getCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!nanosPerSecond || !g_clock) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    *nanosPerSecond = g_clock->correction();
}

DEMO_EXPORT void zukrontk_setCorrectionPerSecond(int64_t nanosPerSecond, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Out-of-range corrections are refused, not clamped, and the clock keeps its former rate: with
    // the default range, 500001 gives kInvalidParameter. A caller should therefore read the limits
    // first, as the demo servo does.
    if (!g_clock || nanosPerSecond > g_settings.maxCorrection || nanosPerSecond < g_settings.minCorrection) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    g_clock->setCorrection(nanosPerSecond, clockNanos(CLOCK_MONOTONIC));
}

DEMO_EXPORT void zukrontk_getMaxCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    if (zudemo::hasError(status) || !nanosPerSecond)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    *nanosPerSecond = g_settings.maxCorrection;
}

DEMO_EXPORT void zukrontk_getMinCorrectionPerSecond(int64_t* nanosPerSecond, zuerr_Status* status)
{
    if (zudemo::hasError(status) || !nanosPerSecond)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    *nanosPerSecond = g_settings.minCorrection;
}

DEMO_EXPORT bool zukrontk_isSeeded(zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Seeded as soon as a clock exists: start gives it its time, so there is nothing further to
    // wait for.
    return g_clock.has_value();
}

DEMO_EXPORT void zukrontk_finalize(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock.reset();
}

// The demo keeper's own extension: move the clock by delta nanoseconds.
DEMO_EXPORT void zudemotk_stepTime(int64_t deltaNanos, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_clock) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    // The delta is signed and its size is not limited here: for a keeper 2 ms ahead the demo servo
    // passes -2000000.
    g_clock->step(deltaNanos, clockNanos(CLOCK_MONOTONIC));
}
