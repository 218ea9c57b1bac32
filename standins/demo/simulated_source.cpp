/*
 * Turns a JSON configuration into checked settings and computes from them the readings of a time
 * reference that is off by an offset, a drift and noise. parseSourceSettings fills a local copy
 * and hands it over only when every check has passed; a SimulatedSource then keeps its own copy.
 * With noise on, each referenceTime call draws from the random generator, so a reading depends on
 * the seed and on the calls before it, while usableAt draws nothing. sourceMetadata reports
 * settings and state back as JSON text.
 */
#include "simulated_source.h"

#include <cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace zudemo {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A number, or a decimal string for values beyond a double's 53 bits.
bool readInteger(const cJSON* item, int64_t* out)
{
    if (cJSON_IsNumber(item)) {
        const double value = item->valuedouble;
        // A double holds every whole number only up to 2^53 (9007199254740992), so a larger one
        // may already be rounded and is refused, as are fractions such as 1.5. This also keeps the
        // cast below in range.
        if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 9007199254740992.0)
            return false;
        *out = static_cast<int64_t>(value);
        return true;
    }
    if (cJSON_IsString(item) && item->valuestring && *item->valuestring) {
        // strtoll does not clear errno on success, so an old error would reject a good value. The
        // end test refuses trailing text: "12x" stops at the x.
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

bool readNumber(const cJSON* item, double* out)
{
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
        return false;
    *out = item->valuedouble;
    return true;
}

} // namespace

bool parseSourceSettings(const char* json, SourceSettings* out, std::string* reason)
{
    SourceSettings settings;
    if (json && *json) {
        JsonPtr root(cJSON_Parse(json), &cJSON_Delete);
        if (!cJSON_IsObject(root.get())) {
            *reason = "the protocol configuration is not a JSON object";
            return false;
        }
        const auto member = [&root](const char* key) {
            return cJSON_GetObjectItemCaseSensitive(root.get(), key);
        };
        // The targets point into the local settings, so a failure at a later field leaves *out
        // untouched. The offset limits are plus and minus 2^62, half the int64 range, which leaves
        // referenceTime room to add drift and noise.
        struct IntegerField {
            const char* key;
            int64_t* target;
            int64_t min;
            int64_t max;
        } integers[] = {
            {"offsetNanos", &settings.offsetNanos, -4611686018427387904LL, 4611686018427387904LL},
            {"driftPpb", &settings.driftPpb, -100000000, 100000000},
            {"intervalMs", &settings.intervalMs, 1, 60000},
        };
        for (const IntegerField& field : integers) {
            const cJSON* item = member(field.key);
            // An absent member keeps its default; one present as JSON null is not a number and
            // fails.
            if (!item)
                continue;
            int64_t value = 0;
            if (!readInteger(item, &value) || value < field.min || value > field.max) {
                *reason = std::string("bad \"") + field.key + "\"";
                return false;
            }
            *field.target = value;
        }
        struct NumberField {
            const char* key;
            double* target;
        } numbers[] = {
            {"noiseNanos", &settings.noiseNanos},
            {"unusableAfterSeconds", &settings.unusableAfterSeconds},
            {"recoverAfterSeconds", &settings.recoverAfterSeconds},
            {"metadataEverySeconds", &settings.metadataEverySeconds},
        };
        for (const NumberField& field : numbers) {
            const cJSON* item = member(field.key);
            if (!item)
                continue;
            if (!readNumber(item, field.target) || *field.target < 0 || *field.target > 1e12) {
                *reason = std::string("bad \"") + field.key + "\"";
                return false;
            }
        }
        if (const cJSON* seed = member("seed")) {
            int64_t value = 0;
            if (!readInteger(seed, &value)) {
                *reason = "bad \"seed\"";
                return false;
            }
            // A negative seed wraps modulo 2^64: -1 becomes 18446744073709551615.
            settings.seed = static_cast<uint64_t>(value);
        }
        if (const cJSON* quality = member("quality")) {
            double values[3];
            const bool ok = cJSON_IsArray(quality) && cJSON_GetArraySize(quality) == 3 &&
                            readNumber(cJSON_GetArrayItem(quality, 0), &values[0]) &&
                            readNumber(cJSON_GetArrayItem(quality, 1), &values[1]) &&
                            readNumber(cJSON_GetArrayItem(quality, 2), &values[2]);
            if (!ok) {
                *reason = "bad \"quality\" (three numbers expected)";
                return false;
            }
            settings.quality = TRQuality{values[0], values[1], values[2]};
        }
    }
    // Zero means no recovery and passes. With a loss at 10 s, a recovery at 10 s is refused and
    // one at 10.5 s accepted.
    if (settings.recoverAfterSeconds > 0 && settings.recoverAfterSeconds <= settings.unusableAfterSeconds) {
        *reason = "\"recoverAfterSeconds\" must come after \"unusableAfterSeconds\"";
        return false;
    }
    *out = settings;
    return true;
}

// normal_distribution requires a deviation above zero, so 1.0 is passed when noise is off;
// referenceTime then never draws from it.
SimulatedSource::SimulatedSource(const SourceSettings& settings)
    : settings_(settings), random_(settings.seed),
      noise_(0.0, settings.noiseNanos > 0 ? settings.noiseNanos : 1.0)
{}

uint64_t SimulatedSource::referenceTime(uint64_t trueNanos, double elapsedSeconds)
{
    const double noise = settings_.noiseNanos > 0 ? noise_(random_) : 0.0;
    // ppb times seconds gives nanoseconds: 50 ppb after 10 s is 500 ns.
    const double drift = static_cast<double>(settings_.driftPpb) * elapsedSeconds;
    const int64_t error = settings_.offsetNanos + static_cast<int64_t>(std::llround(drift + noise));
    // Unsigned addition wraps, so a negative error moves the time back: -300 becomes 2^64 - 300,
    // and adding that subtracts 300.
    return trueNanos + static_cast<uint64_t>(error);
}

bool SimulatedSource::usableAt(double elapsedSeconds) const
{
    // The lost window includes its start and excludes its end: with 10 and 30 the source is lost
    // at 10 and at 29.9 and usable again at 30. A start of 0 turns the window off, whatever the
    // recovery time.
    if (settings_.unusableAfterSeconds <= 0 || elapsedSeconds < settings_.unusableAfterSeconds)
        return true;
    return settings_.recoverAfterSeconds > 0 && elapsedSeconds >= settings_.recoverAfterSeconds;
}

std::string sourceMetadata(const SourceSettings& settings, uint64_t samples, bool usable)
{
    JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
    if (!root)
        return "{}";
    cJSON_AddStringToObject(root.get(), "model", "simulated");
    // Written as text because a JSON number passes through a double, which can round offsets
    // beyond 2^53.
    cJSON_AddStringToObject(root.get(), "offsetNanos", std::to_string(settings.offsetNanos).c_str());
    cJSON_AddNumberToObject(root.get(), "driftPpb", static_cast<double>(settings.driftPpb));
    cJSON_AddNumberToObject(root.get(), "noiseNanos", settings.noiseNanos);
    cJSON_AddNumberToObject(root.get(), "intervalMs", static_cast<double>(settings.intervalMs));
    cJSON_AddNumberToObject(root.get(), "samples", static_cast<double>(samples));
    cJSON_AddBoolToObject(root.get(), "usable", usable);
    char* text = cJSON_PrintUnformatted(root.get());
    if (!text)
        return "{}";
    std::string result(text);
    cJSON_free(text);
    return result;
}

} // namespace zudemo
