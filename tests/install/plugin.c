/* A plug-in in C built against the installed plug-in header alone: one
 * library that serves as time keeper, servo and time reference (type
 * "installed"). The time reference reports one measurement from its start;
 * the servo counts what reaches it. */
#include <stdio.h>
#include <string.h>

#include <zukron/zukron_plugin.h>

#define EXPORT __attribute__((visibility("default")))

/* One set of counters serves the whole library, not one per servo instance. The pair belongs to
   the latest adjustment that was counted, so it must be read together with the count. */
static int g_adjustments;
static uint64_t g_lastTr;
static uint64_t g_lastTk;

/* Both pointers are written without a check, so the caller must pass valid ones. Before the first
   adjustment the answer is 0 with the pair (0, 0). */
EXPORT int zuinstall_adjustments(uint64_t* tr, uint64_t* tk)
{
    *tr = g_lastTr;
    *tk = g_lastTk;
    return g_adjustments;
}

/* Time keeper. */
EXPORT void zukrontk_getName(char* name) { snprintf(name, 256, "installed-tk"); }
EXPORT void zukrontk_initialize(zuerr_Status* status) { (void)status; }
EXPORT void zukrontk_getTime(uint64_t* nanos, zuerr_Status* status)
{
    (void)status;
    *nanos = 42;
}
/* Both readings are the same constant that zukrontk_getTime gives, so this clock stands still and
   shows no difference to the system time. */
EXPORT void zukrontk_snapTime(uint64_t* tk, uint64_t* system, zuerr_Status* status)
{
    (void)status;
    *tk = 42;
    *system = 42;
}
EXPORT void zukrontk_getCorrectionPerSecond(int64_t* value, zuerr_Status* status)
{
    (void)status;
    *value = 0;
}
/* The value is dropped, so zukrontk_getCorrectionPerSecond goes on reporting 0, which lies inside
   the limits of -1000 and 1000 below. */
EXPORT void zukrontk_setCorrectionPerSecond(int64_t value, zuerr_Status* status)
{
    (void)value;
    (void)status;
}
EXPORT void zukrontk_getMaxCorrectionPerSecond(int64_t* value, zuerr_Status* status)
{
    (void)status;
    *value = 1000;
}
EXPORT void zukrontk_getMinCorrectionPerSecond(int64_t* value, zuerr_Status* status)
{
    (void)status;
    *value = -1000;
}
EXPORT bool zukrontk_isSeeded(zuerr_Status* status)
{
    (void)status;
    return true;
}
EXPORT void zukrontk_finalize(void) {}

/* Servo. */
EXPORT void zukronservo_initialize(ServoPluginStruct* servo, zuerr_Status* status)
{
    (void)servo;
    (void)status;
}
EXPORT void zukronservo_getTime(ServoPluginStruct* servo, uint64_t* nanos, zuerr_Status* status)
{
    /* The servo keeps no clock of its own: it forwards to the function pointer in servo->tk, which
       must be set before this call. */
    servo->tk.getTime(nanos, status);
}
EXPORT void zukronservo_adjustTime(ServoPluginStruct* servo, uint64_t tr, uint64_t tk, zuerr_Status* status)
{
    (void)servo;
    /* Only negative codes count as errors here. With a warning (a positive code) the measurement
       is still recorded; with an error, count and pair stay as they were. */
    if (status->code < 0)
        return;
    ++g_adjustments;
    g_lastTr = tr;
    g_lastTk = tk;
}
EXPORT bool zukronservo_isSeeded(ServoPluginStruct* servo, zuerr_Status* status)
{
    (void)servo;
    (void)status;
    return true;
}
EXPORT void zukronservo_finalize(ServoPluginStruct* servo) { (void)servo; }
EXPORT void zukronservo_clearHistory(ServoPluginStruct* servo, zuerr_Status* status)
{
    (void)servo;
    (void)status;
}
EXPORT void zukronservo_applyMetaData(ServoPluginStruct* servo, const char* json, zuerr_Status* status)
{
    (void)servo;
    (void)json;
    (void)status;
}

/* Time reference. */
EXPORT int32_t zukrontr_getAPIVersion(void) { return 2; }
/* The host passes this same text to zukron_createTR as the type, so the two must change together.
   The bound assumes a caller's buffer of at least 256 bytes. */
EXPORT void zukrontr_getName(char* typeName) { snprintf(typeName, 256, "installed"); }
EXPORT void zukrontr_initialize(TRInstanceStruct* instance, const char* config, zuerr_Status* status)
{
    (void)instance;
    (void)config;
    (void)status;
}
EXPORT void zukrontr_start(TRInstanceStruct* instance, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    /* The numbers are tied to the host's check: 1250 - 1000 = 250 is the offset it expects, and
       the pair must reach the servo unchanged. */
    zukron_adjustTime(instance, 1000, 1250, status);
}
EXPORT void zukrontr_stop(TRInstanceStruct* instance) { (void)instance; }
EXPORT void zukrontr_finalize(TRInstanceStruct* instance) { (void)instance; }
