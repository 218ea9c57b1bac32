// Best-instance selection: usability, ranking by priority and the three
// quality values, and the quality and priority setters.
#include <syslog.h>

#include <cstdio>

#include "kron_internal.h"
#include "zuerr/export.h"

namespace kron {

// An instance can be selected when it is enabled, its priority is at least -1 and all three
// quality values lie above -2.0. A value of -1 therefore still passes; it only ranks last in
// compareSelectionValue. trs_getBestTR calls this with g_instanceListLock held.
bool isUsableTR(const TRInstanceStruct* instance)
{
    // The start condition applies only while the session state is running; in any other state an
    // instance qualifies by its settings and qualities alone.
    if (loadState(instance->session) == KRONSessionRunning && !isStarted(instance) &&
        !startedBeforeRestartListLocked(instance)) {
        return false;
    }
    // "> -2.0" is false for NaN, so a NaN makes the instance unusable too.
    return loadEnabled(instance) && loadPriority(instance) >= -1 &&
           loadQuality(instance->instanceAccuracy) > -2.0 && loadQuality(instance->sourceAccuracy) > -2.0 &&
           loadQuality(instance->sourceStability) > -2.0;
}

// Returns 1 when the candidate wins, -1 when it loses and 0 on a tie. Smaller is better, except
// that -1 ranks behind everything else: 2 against 5 gives 1, -1 against 5 gives -1, and 5 against
// -1 gives 1.
int compareSelectionValue(double candidate, double best)
{
    if (candidate == best) {
        return 0;
    }
    // Both -1 tests must come before the plain comparison, where -1 would count as the smallest
    // and so the best value. Two -1 values have already tied above.
    if (best == -1.0) {
        return 1;
    }
    if (candidate == -1.0) {
        return -1;
    }
    return candidate < best ? 1 : -1;
}

// Each later criterion is consulted only while all earlier ones tie, so a priority of 1 beats a
// priority of 2 whatever the qualities are. Only the candidate is tested for usability; the caller
// must pass a best that has already passed.
bool isBetterTR(const TRInstanceStruct* candidate, const TRInstanceStruct* best)
{
    if (!isUsableTR(candidate)) {
        return false;
    }
    // A double holds every 32-bit integer exactly, so the conversion cannot make two different
    // priorities tie.
    int result = compareSelectionValue(static_cast<double>(loadPriority(candidate)),
                                       static_cast<double>(loadPriority(best)));
    if (result == 0) {
        result =
            compareSelectionValue(loadQuality(candidate->sourceAccuracy), loadQuality(best->sourceAccuracy));
    }
    if (result == 0) {
        result = compareSelectionValue(loadQuality(candidate->instanceAccuracy),
                                       loadQuality(best->instanceAccuracy));
    }
    if (result == 0) {
        result = compareSelectionValue(loadQuality(candidate->sourceStability),
                                       loadQuality(best->sourceStability));
    }
    // A tie on all four criteria gives false, which leaves the earlier instance in the list as the
    // best.
    return result == 1;
}

void formatQualityValue(char out[64], double value)
{
    if (value == -2.0) {
        snprintf(out, 64, "UNUSABLE");
        return;
    }
    if (value == -1.0) {
        snprintf(out, 64, "UNKNOWN");
        return;
    }
    snprintf(out, 64, "%g", value);
}

namespace {

// Reads the values back from the instance, so it has to run after trs_setQuality has stored them.
void logQualityChange(const TRInstanceStruct* instance, const char* reason)
{
    char sourceAccuracy[64];
    char sourceStability[64];
    char instanceAccuracy[64];
    formatQualityValue(sourceAccuracy, loadQuality(instance->sourceAccuracy));
    formatQualityValue(sourceStability, loadQuality(instance->sourceStability));
    formatQualityValue(instanceAccuracy, loadQuality(instance->instanceAccuracy));
    syslog(LOG_INFO,
           "TR Inst: %s (%lx) | Quality Changed (source accuracy: %s, source stability: %s, "
           "instance accuracy: %s) | Reason: %s",
           instance->name, reinterpret_cast<unsigned long>(instance), sourceAccuracy, sourceStability,
           instanceAccuracy, reason != nullptr ? reason : "");
}

} // namespace

// The caller holds the session lock. An unchanged selection ends here without touching the servo
// or the status text.
void selectAndUpdateLocked(KRONSessionStruct* session, zuerr_Status* status)
{
    if (failed(status)) {
        return;
    }
    TRInstanceStruct* previous = session->selectedTr;
    TRInstanceStruct* best = trs_getBestTR(session, status);
    // A stopping session also yields a null best; testing the status first keeps that from being
    // taken for "no usable instance" and clearing the selection.
    if (failed(status) || best == previous) {
        return;
    }
    // A null best is stored too: when nothing is usable, the session ends up with no selected
    // instance.
    session->selectedTr = best;
    session->servo->clearHistory(session->servo, status);
    if (failed(status)) {
        return;
    }
    if (previous != nullptr) {
        syslog(LOG_INFO, "Time Reference %s was deselected.", previous->name);
    }
    if (best != nullptr) {
        syslog(LOG_INFO, "Time Reference %s was selected.", best->name);
    }
    // Without an offset text, the rebuild shows the offset as null, or "0" when nothing is
    // selected, and also rewrites the status file.
    buildStatusJsonLocked(session, nullptr, status);
}

} // namespace kron

using namespace kron;

// Only stores the values and reports whether any differed; choosing again is left to the caller,
// as zukron_setTRQuality does. The comparison has to precede the stores, which overwrite the old
// values.
ZU_EXPORT_C bool trs_setQuality(TRInstanceStruct* instance, const TRQuality* quality)
{
    if (instance == nullptr || quality == nullptr) {
        return false;
    }
    // "!=" is true when either side is NaN, so NaN always counts as a change.
    const bool changed = quality->instanceAccuracy != loadQuality(instance->instanceAccuracy) ||
                         quality->sourceAccuracy != loadQuality(instance->sourceAccuracy) ||
                         quality->sourceStability != loadQuality(instance->sourceStability);
    storeQuality(instance->instanceAccuracy, quality->instanceAccuracy);
    storeQuality(instance->sourceAccuracy, quality->sourceAccuracy);
    storeQuality(instance->sourceStability, quality->sourceStability);
    return changed;
}

ZU_EXPORT_C bool trs_setPriority(TRInstanceStruct* instance, int32_t priority)
{
    if (instance == nullptr) {
        return false;
    }
    // The exchange returns the old value in the same atomic step, so with concurrent setters each
    // one compares against exactly the value it replaced.
    return __atomic_exchange_n(&instance->priority, priority, __ATOMIC_RELAXED) != priority;
}

// Finds the best instance without changing the session's selection. An empty list or one with no
// usable instance gives null and no error code. With usable instances of priority 10, -1 and 5 in
// list order, 10 is taken first, -1 loses to it, and 5 replaces it.
ZU_EXPORT_C TRInstanceStruct* trs_getBestTR(KRONSessionStruct* session, zuerr_Status* status)
{
    if (session == nullptr) {
        return nullptr;
    }
    if (isStopping(session)) {
        setCode(status, ZUKRON_ERR_SESSION_STOPPING);
        return nullptr;
    }
    TRInstanceStruct* best = nullptr;
    guarded(status, [&] {
        // Plug-in threads call this at any time, also while the host grows
        // the list, and from inside the servo's entry points (session lock held).
        std::lock_guard<std::mutex> list(g_instanceListLock);
        for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
            TRInstanceStruct* candidate = session->trInstances[i];
            // The first best needs its own usability test, because isBetterTR does not check its
            // second argument.
            if (best == nullptr) {
                if (isUsableTR(candidate)) {
                    best = candidate;
                }
                continue;
            }
            if (isBetterTR(candidate, best)) {
                best = candidate;
            }
        }
    });
    return best;
}

ZU_EXPORT_C void zukron_setSelectedTrAndSendUpdate(KRONSessionStruct* session, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return;
    }
    guarded(status, [&] {
        // Called from inside an entry point the engine runs under the session
        // lock (a servo's applyMetaData), the selection runs under that hold.
        std::unique_lock<SessionMutex> lock(g_sessionLock, std::defer_lock);
        // When this thread already holds the lock, the deferred lock object stays unowned, and its
        // destructor leaves the outer hold in place.
        if (!g_sessionLock.heldByThisThread()) {
            lock.lock();
        }
        selectAndUpdateLocked(session, status);
    });
}

ZU_EXPORT_C void zukron_setTRQuality(TRInstanceStruct* instance, const TRQuality* quality, const char* reason,
                                     zuerr_Status* status)
{
    if (!acceptsCall(status, instance, quality)) {
        return;
    }
    KRONSessionStruct* session = instance->session;
    inRunningSession(session, status, [&] {
        // Reporting the same values again causes neither a log line nor a new selection.
        if (trs_setQuality(instance, quality)) {
            logQualityChange(instance, reason);
            selectAndUpdateLocked(session, status);
        }
        if (failed(status)) {
            syslog(LOG_ERR, "TR Inst: %s (%lx) | Failed to set TR quality. Code = %d", instance->name,
                   reinterpret_cast<unsigned long>(instance), status->code);
        }
    });
}
