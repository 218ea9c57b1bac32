// Time adjustment and the other plug-in callbacks (the saturating arithmetic
// of correction and offset is in kron_time_arithmetic.h).
#include <syslog.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kron_internal.h"
#include "zuapal/RateLimitedLog.h"
#include "zuerr/details.h"
#include "zuerr/export.h"
#include "zuerr/json_reader.h"

namespace kron {

// Walks the list and reads enabled without an atomic load, so the caller needs the session lock,
// under which both are written; hasBestPriority runs inside inRunningSession and so has it.
uint32_t countEnabledTRs(const KRONSessionStruct* session)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        if (session->trInstances[i]->enabled) {
            ++count;
        }
    }
    return count;
}

namespace {

// "%ld" of the offset into a fixed stack buffer (21 bytes hold INT64_MIN).
struct OffsetText {
    char text[21];
    explicit OffsetText(int64_t offset)
    {
        // The last byte is kept out of to_chars' range for the terminator: INT64_MIN takes 20
        // characters, sign included, and the NUL fills the 21st.
        auto result = std::to_chars(text, text + sizeof(text) - 1, offset);
        *result.ptr = '\0';
    }
};

// Judges by priority alone, lower being better; reported qualities play no part, so the answer can
// differ from the actual selection. The session lock must be held for the walk over the list.
bool hasBestPriority(const KRONSessionStruct* session, const TRInstanceStruct* instance)
{
    if (!instance->enabled) {
        return false;
    }
    const int32_t priority = loadPriority(instance);
    // A sole enabled instance has no rival, so -1 is good enough here, while -2 and below still
    // fail. With a second enabled instance, that same -1 is turned down by the next test.
    if (countEnabledTRs(session) == 1) {
        return priority > -2;
    }
    if (priority < 0) {
        return false;
    }
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        const TRInstanceStruct* other = session->trInstances[i];
        if (other == instance || !other->enabled) {
            continue;
        }
        const int32_t otherPriority = loadPriority(other);
        // Negative rivals do not compete, and a tie counts against both. With priorities 1, 2 and
        // -1 the first instance is best; with 1 and 1 neither is.
        if (otherPriority >= 0 && otherPriority <= priority) {
            return false;
        }
    }
    return true;
}

// The refusal reaches the plug-in only as its status, which plug-ins often
// drop: the log says which instance reported what, and why it was refused.
// Plug-ins report at their own pace, so the line is rate-limited.
void logRefusedMetadata(const TRInstanceStruct* instance, const char* metadata, const JsonScanError& refusal)
{
    // Never destroyed: a plug-in's thread may report while the process exits.
    static auto* log = new zuapal::RateLimitedLog(LOG_ERR);
    log->report("TR Inst: %s (%lx) | Refused metadata that is not strict JSON: error %d at byte %ld.",
                instance->name, reinterpret_cast<unsigned long>(instance), static_cast<int>(refusal.kind),
                static_cast<long>(refusal.position - metadata));
}

} // namespace
} // namespace kron

using namespace kron;

// Returns true only when the instance is the selected one and its time went to the servo. An error
// from the servo or the JSON rebuild still leaves the result true, so callers must look at the
// status as well. Measurements of other instances are recorded and wake waiting queries, but
// return false.
ZU_EXPORT_C bool zukron_adjustTime(TRInstanceStruct* instance, uint64_t trTimeNanos, uint64_t tkTimeNanos,
                                   zuerr_Status* status)
{
    if (!acceptsCall(status, instance)) {
        return false;
    }
    KRONSessionStruct* session = instance->session;
    bool result = false;
    inRunningSession(session, status, [&] {
        uint64_t trTime = trTimeNanos;
        if (instance == session->selectedTr) {
            // Only the reference time is corrected; the servo and the offset below must use the
            // same corrected value, or the status would show a different offset from the one being
            // steered.
            trTime = applyCorrection(trTimeNanos, loadCorrection(instance));
            session->servo->adjustTime(session->servo, trTime, tkTimeNanos, status);
            int64_t offset = 0;
            computeOffset(tkTimeNanos, trTime, &offset); // a saturated value is shown as it is
            OffsetText text(offset);
            buildStatusJsonLocked(session, text.text, status);
            result = true;
        }
        // Holds the corrected time for the selected instance and the raw time for any other.
        instance->lastTrTimeNanos = trTime;
        instance->reported = true;
        instance->lastTkTimeNanos = tkTimeNanos;
        notifyMeasurementLocked();
    });
    return result;
}

// Feeds the servo directly, with no instance involved: no correction is applied, no selection is
// checked and no instance's last times change. The lock and stopping test are written out here,
// not left to inRunningSession, because this refusal carries details with a location and message.
ZU_EXPORT_C int32_t zukron_clientAdjustTime(KRONSessionStruct* session, uint64_t trTimeNanos,
                                            uint64_t tkTimeNanos, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return status->code;
    }
    try {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        if (isStopping(session)) {
            zuerr::Details::code(status, ZUKRON_ERR_SESSION_STOPPING)
                .location(engineLocation(kLineClientAdjustStopping))
                .object("zukron_engine_debug")
                .str("message", "The KRON session is stopping and this zukron_clientAdjustTime() call cannot "
                                "complete.")
                .leave();
            return status->code;
        }
        session->servo->adjustTime(session->servo, trTimeNanos, tkTimeNanos, status);
        int64_t offset = 0;
        computeOffset(tkTimeNanos, trTimeNanos, &offset);
        OffsetText text(offset);
        buildStatusJsonLocked(session, text.text, status);
        notifyMeasurementLocked();
    } catch (...) {
        statusFromCurrentException(status);
        return status->code;
    }
    // Errors of the servo or the rebuild stay in the status; the measurement
    // itself was accepted.
    return 0;
}

ZU_EXPORT_C void zukron_getTime(TRInstanceStruct* instance, uint64_t* nanos, zuerr_Status* status)
{
    if (failed(status)) {
        return;
    }
    // A null pointer gives a different code here from the one acceptsCall sets in the other
    // exports, hence the separate test.
    if (instance == nullptr || nanos == nullptr) {
        setCode(status, ZUKRON_ERR_NULL_ARGUMENT);
        return;
    }
    KRONSessionStruct* session = instance->session;
    inRunningSession(session, status, [&] { session->servo->getTime(session->servo, nanos, status); });
}

ZU_EXPORT_C void zukron_updateMetaData(TRInstanceStruct* instance, const char* metadataJson,
                                       zuerr_Status* status)
{
    if (!acceptsCall(status, instance)) {
        return;
    }
    // The metadata is inserted raw into the status JSON and answers, which
    // monitoring tools read with strict JSON readers: text that is not exactly
    // one strict JSON value would break or inject into them.
    JsonScanError refusal{};
    // The scan runs before the session lock is taken, so a long text does not hold up other
    // threads, and a refused text leaves the stored metadata as it was. Null skips the scan
    // because it means clearing the metadata.
    if (metadataJson != nullptr && !jsonCheckStrictDocument(metadataJson, &refusal)) {
        logRefusedMetadata(instance, metadataJson, refusal);
        setCode(status, zuerr::kInvalidParameter);
        return;
    }
    KRONSessionStruct* session = instance->session;
    inRunningSession(session, status, [&] {
        free(instance->metadata);
        // Cleared at once, so neither the early return for null nor a failed strdup leaves a
        // dangling pointer behind.
        instance->metadata = nullptr;
        statusInstancesChangedLocked(session);
        if (metadataJson == nullptr) {
            return;
        }
        instance->metadata = strdup(metadataJson);
        if (instance->metadata == nullptr) {
            setCode(status, zuerr::kMemoryFull);
            return;
        }
        // With a null offset text the rebuild also reaches the status file, unlike the rebuilds
        // after a measurement.
        buildStatusJsonLocked(session, nullptr, status);
    });
}

ZU_EXPORT_C void zukron_getSelectedTRMetaData(TRInstanceStruct* instance, ReallocFn reallocFn, char** buffer,
                                              zuerr_Status* status)
{
    if (!acceptsCall(status, instance, reallocFn, buffer)) {
        return;
    }
    KRONSessionStruct* session = instance->session;
    inRunningSession(session, status, [&] {
        const TRInstanceStruct* selected = session->selectedTr;
        // Having nothing to hand over is no error: the status and the caller's buffer stay
        // untouched.
        if (selected == nullptr || selected->metadata == nullptr) {
            return;
        }
        // The copy is made under the session lock because zukron_updateMetaData frees this text
        // under it. The caller's reallocator therefore runs with the lock held and must not call
        // an export that takes it.
        if (!handOverText(selected->metadata, strlen(selected->metadata), reallocFn, buffer, status)) {
            syslog(LOG_ERR, "Failed to allocate selected tr meta data buffer.\n");
        }
    });
}

ZU_EXPORT_C void zukron_getTRSelectionData(TRInstanceStruct* instance, TRSelectionData* out,
                                           zuerr_Status* status)
{
    if (!acceptsCall(status, instance, out)) {
        return;
    }
    KRONSessionStruct* session = instance->session;
    // When the session is stopping, the body does not run and out keeps its previous contents.
    inRunningSession(session, status, [&] {
        out->hasBestPriority = hasBestPriority(session, instance);
        out->isSelected = instance == session->selectedTr;
    });
}

// False also stands for a refused call, such as one during stopping; only the status tells the two
// apart.
ZU_EXPORT_C bool zukron_isProtocolGatewayEnabled(TRInstanceStruct* instance, zuerr_Status* status)
{
    if (!acceptsCall(status, instance)) {
        return false;
    }
    KRONSessionStruct* session = instance->session;
    bool enabled = false;
    inRunningSession(session, status,
                     [&] { enabled = __atomic_load_n(&session->protocolGatewayEnabled, __ATOMIC_RELAXED); });
    return enabled;
}
