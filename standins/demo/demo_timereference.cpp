// Demo time reference, type "demoSimulated": one thread per started instance
// measures a modelled outside source (simulated_source.h) against the time
// keeper and reports the pairs, its quality and its metadata to the engine.
// Protocol configuration (all optional): "offsetNanos", "driftPpb",
// "noiseNanos", "intervalMs", "quality": [instance, source accuracy, source
// stability], "unusableAfterSeconds", "recoverAfterSeconds",
// "metadataEverySeconds", "seed". While the source is lost the instance reports
// the unusable quality -2 and no measurements, so the engine fails over.
#include <syslog.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "demo_status.h"
#include "simulated_source.h"

// Runs a simulated time source as a reference plug-in. zukrontr_initialize parses the
// configuration into a SimInstance kept in pluginData, and zukrontr_start launches a worker thread
// in run, which alternates measuring with a timed wait. In a measurement the worker asks the
// engine for the keeper's time, derives the source's time for the same moment and hands both back
// through zukron_adjustTime. Restart, stop, finalise and re-initialise go through stopThread, so
// the instance is not deleted or restarted under a live worker.
#define DEMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

uint64_t clockNanos(clockid_t id)
{
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// mutex guards stopRequested and nothing else: name and settings are written before the worker
// exists and just read afterwards.
struct SimInstance {
    std::string name;
    zudemo::SourceSettings settings;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
};

SimInstance* stateOf(TRInstanceStruct* instance)
{
    return instance ? static_cast<SimInstance*>(instance->pluginData) : nullptr;
}

void reportQuality(TRInstanceStruct* instance, const TRQuality& quality, const char* reason)
{
    // The resulting status is dropped: a refused report does not stop the measuring.
    zuerr_Status status = zudemo::localStatus();
    zukron_setTRQuality(instance, &quality, reason, &status);
}

void reportMetadata(TRInstanceStruct* instance, const zudemo::SourceSettings& settings, uint64_t samples,
                    bool usable)
{
    zuerr_Status status = zudemo::localStatus();
    zukron_updateMetaData(instance, zudemo::sourceMetadata(settings, samples, usable).c_str(), &status);
}

void run(TRInstanceStruct* instance, SimInstance* sim)
{
    zudemo::SimulatedSource source(sim->settings);
    const auto interval = std::chrono::milliseconds(sim->settings.intervalMs);
    const uint64_t startMono = clockNanos(CLOCK_MONOTONIC);
    bool usable = source.usableAt(0);
    uint64_t samples = 0;
    double lastMetadata = 0;
    reportQuality(instance, usable ? sim->settings.quality : TRQuality{-2, -2, -2},
                  "simulated source started");
    reportMetadata(instance, sim->settings, samples, usable);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // One reading per round decides usability, source time and whether metadata is due, so the
        // three agree.
        const double elapsed = static_cast<double>(clockNanos(CLOCK_MONOTONIC) - startMono) / 1e9;
        const bool nowUsable = source.usableAt(elapsed);
        if (nowUsable != usable) {
            usable = nowUsable;
            syslog(LOG_NOTICE, "demo reference %s: source %s", sim->name.c_str(),
                   usable ? "recovered" : "lost");
            reportQuality(instance, usable ? sim->settings.quality : TRQuality{-2, -2, -2},
                          usable ? "simulated source recovered" : "simulated source lost");
            reportMetadata(instance, sim->settings, samples, usable);
            // The change has just sent metadata, so the periodic timer starts again from here.
            lastMetadata = elapsed;
        }
        if (usable) {
            // The source's reading is taken at the middle of the keeper's.
            zuerr_Status status = zudemo::localStatus();
            uint64_t tk = 0;
            // Bracketing the engine call bounds the moment the keeper was read: before 1000 and
            // after 1200 give a midpoint of 1100.
            const uint64_t before = clockNanos(CLOCK_REALTIME);
            zukron_getTime(instance, &tk, &status);
            const uint64_t after = clockNanos(CLOCK_REALTIME);
            if (status.code >= 0) {
                const uint64_t tr = source.referenceTime(before + (after - before) / 2, elapsed);
                zukron_adjustTime(instance, tr, tk, &status);
                ++samples;
            }
        }
        const double every = sim->settings.metadataEverySeconds;
        if (every > 0 && elapsed - lastMetadata >= every) {
            reportMetadata(instance, sim->settings, samples, usable);
            lastMetadata = elapsed;
        }
        // Advancing the deadline, not the current time, keeps the work from stretching the pace:
        // with a 100 ms interval and 30 ms of work the wait is 70 ms. After a late round the next
        // ones follow at once until the schedule is met.
        next += interval;
        std::unique_lock<std::mutex> lock(sim->mutex);
        // The flag is also tested before sleeping, under the lock, so a stop raised during the
        // measurement is not missed.
        if (sim->wake.wait_until(lock, next, [sim] { return sim->stopRequested; }))
            return;
    }
}

// Returns after the worker has ended, which can take until its current engine call returns. The
// worker must not call this, as it would join itself. A thread not started or already joined is
// skipped; the flag stays set.
void stopThread(SimInstance* sim)
{
    {
        std::lock_guard<std::mutex> lock(sim->mutex);
        sim->stopRequested = true;
    }
    sim->wake.notify_all();
    if (sim->worker.joinable())
        sim->worker.join();
}

} // namespace

DEMO_EXPORT int32_t zukrontr_getAPIVersion(void) { return 2; }

DEMO_EXPORT void zukrontr_getName(char* typeName)
{
    if (typeName)
        std::snprintf(typeName, 256, "%s", "demoSimulated");
}

DEMO_EXPORT void zukrontr_initialize(TRInstanceStruct* instance, const char* protocolConfigJson,
                                     zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    if (!instance) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    std::string name;
    zudemo::SourceSettings settings;
    bool parsed = false;
    zudemo::guarded(status, [&] {
        // Bounded by the array size, so a name may fill the array without a terminator.
        name.assign(instance->name, strnlen(instance->name, sizeof instance->name));
        std::string reason;
        parsed = zudemo::parseSourceSettings(protocolConfigJson, &settings, &reason);
        if (!parsed)
            syslog(LOG_ERR, "demo reference %s: %s", name.c_str(), reason.c_str());
    });
    if (zudemo::hasError(status))
        return;
    // parsed also stays false after an exception, which matters with a null status, where hasError
    // cannot show it.
    if (!parsed) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    // Reached with a valid configuration alone, so a bad one leaves a running instance untouched.
    if (SimInstance* old = stateOf(instance)) {
        stopThread(old);
        delete old;
        instance->pluginData = nullptr;
    }
    zudemo::guarded(status, [&] {
        auto sim = std::make_unique<SimInstance>();
        sim->name = name;
        sim->settings = settings;
        instance->pluginData = sim.release();
    });
}

DEMO_EXPORT void zukrontr_start(TRInstanceStruct* instance, zuerr_Status* status)
{
    if (zudemo::hasError(status))
        return;
    SimInstance* sim = stateOf(instance);
    if (!sim) {
        zudemo::setError(status, zudemo::kInvalidParameter);
        return;
    }
    stopThread(sim); // a second start replaces the running thread
    // Left set, the flag would end the new worker after its first round. No lock is needed, as the
    // old thread has been joined.
    sim->stopRequested = false;
    zudemo::guarded(status, [&] { sim->worker = std::thread(run, instance, sim); });
}

DEMO_EXPORT void zukrontr_stop(TRInstanceStruct* instance)
{
    // The instance itself is kept, so zukrontr_start can run it again.
    if (SimInstance* sim = stateOf(instance))
        stopThread(sim);
}

DEMO_EXPORT void zukrontr_finalize(TRInstanceStruct* instance)
{
    SimInstance* sim = stateOf(instance);
    if (!sim)
        return;
    // Must come before the delete: the worker uses sim until it is joined, and destroying a
    // joinable std::thread terminates the process.
    stopThread(sim);
    delete sim;
    instance->pluginData = nullptr;
}
