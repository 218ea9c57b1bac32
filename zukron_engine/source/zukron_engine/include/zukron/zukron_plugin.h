/* The binary interface between the zukron engine and its plug-ins.
 *
 * A time keeper owns the clock that is steered, a servo steers it through the
 * time keeper's entry points (copied into the servo's record), and
 * time-reference plug-ins measure outside sources against the time keeper and
 * report through the callbacks declared at the end of this header.
 *
 * The four records are shared with plug-ins that are built elsewhere, so the
 * field order and widths below never change; the static assertions pin the
 * x86-64 Linux C layout. This header stands alone (C11 or C++), so a plug-in
 * needs nothing else from the project to be built.
 *
 * Threading: plug-ins may call the callbacks from any thread. While the engine
 * calls a servo or time-keeper entry point from inside a callback it holds its
 * session lock, so those entry points must never call back into the engine,
 * except for trs_getBestTR, zukron_getTRInstanceIds and the engine's
 * zukron_setSelectedTrAndSendUpdate (zukron_engine.h).
 * Every entry point reports failure only through the status record it is given
 * and does nothing when that record already holds an error (negative code). */
#ifndef ZUKRON_PLUGIN_H
#define ZUKRON_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * The status record that crosses every C boundary (same guard as the
 * project's own definition, so either may come first). */
#ifndef ZUERR_STATUS_RECORD_DEFINED
#define ZUERR_STATUS_RECORD_DEFINED

typedef struct zuerr_Status zuerr_Status;

/* The record's buffer manager: size 0 frees the details, a larger size grows
 * them; false on failure. */
typedef bool (*zuerr_ResizeFn)(zuerr_Status* status, int32_t newSize);

struct zuerr_Status {
    int32_t code;          /* 0 success, negative error, positive warning */
    uint32_t capacity;     /* bytes in the details buffer, 0 when none */
    zuerr_ResizeFn resize; /* the buffer manager of this record */
    char* json;            /* details: one JSON object, NUL, zeros, 'J' in the last byte */
};

#endif /* ZUERR_STATUS_RECORD_DEFINED */

/* ---------------------------------------------------------------------------
 * A dynamically opened library: the first fields of every plug-in record. */
#ifndef ZUAPAL_LIBRARY_DEFINED
#define ZUAPAL_LIBRARY_DEFINED
typedef struct zuapal_Library {
    bool loaded;  /* opened without error */
    void* handle; /* the dynamic linker's handle */
} zuapal_Library;
#endif /* ZUAPAL_LIBRARY_DEFINED */

/* ---------------------------------------------------------------------------
 * Text reallocator with realloc semantics: (old block, new size); size 0 frees
 * the block and returns null. Text answers are handed over through it: the
 * engine asks for length + 1 bytes and copies the text with its terminator. */
#ifndef ZUKRON_REALLOCFN_DEFINED
#define ZUKRON_REALLOCFN_DEFINED
typedef void* (*ReallocFn)(void* block, size_t size);
#endif

/* Mark entry points of a plug-in (and the engine's callbacks) as visible. */
#define ZUKRON_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef struct KRONSessionStruct KRONSessionStruct;
typedef struct ServoPluginStruct ServoPluginStruct;
typedef struct TRPluginStruct TRPluginStruct;
typedef struct TRInstanceStruct TRInstanceStruct;

/* Life-cycle state of a session (int32 in the record). The engine writes it
 * atomically; readers outside the engine should load it atomically too. */
typedef enum KRONSessionState {
    KRONSessionStarting = 0, /* inside zukron_start */
    KRONSessionRunning = 1,
    KRONSessionStopping = 2, /* inside zukron_stop: callbacks refuse with -52009 */
    KRONSessionStopped = 3   /* created and not started, or stopped */
} KRONSessionState;

/* Quality of an instance. -1 means unknown, -2 (and below, or NaN) unusable;
 * any other value is a measure in which smaller is better. */
typedef struct TRQuality {
    double instanceAccuracy;
    double sourceAccuracy;
    double sourceStability;
} TRQuality;

/* Standing of an instance in the selection (zukron_getTRSelectionData). */
typedef struct TRSelectionData {
    bool isSelected;      /* the asking instance is the selected one */
    bool hasBestPriority; /* its priority beats every other enabled instance's */
} TRSelectionData;

/* ---------------------------------------------------------------------------
 * Time-keeper entry points (symbols zukrontk_*). The forms of the ones the
 * engine never calls are the contract between time keeper and servo. */
typedef void (*zukrontk_GetNameFn)(char* name /* 256 bytes */);
typedef void (*zukrontk_InitializeFn)(zuerr_Status* status);
typedef void (*zukrontk_InitializeWithPluginConfigFn)(const char* configJson, zuerr_Status* status);
typedef void (*zukrontk_GetTimeFn)(uint64_t* nanos, zuerr_Status* status);
typedef void (*zukrontk_SnapTimeFn)(uint64_t* tkNanos, uint64_t* systemNanos, zuerr_Status* status);
typedef void (*zukrontk_GetCorrectionPerSecondFn)(int64_t* nanosPerSecond, zuerr_Status* status);
typedef void (*zukrontk_SetCorrectionPerSecondFn)(int64_t nanosPerSecond, zuerr_Status* status);
typedef void (*zukrontk_GetMaxCorrectionPerSecondFn)(int64_t* nanosPerSecond, zuerr_Status* status);
typedef void (*zukrontk_GetMinCorrectionPerSecondFn)(int64_t* nanosPerSecond, zuerr_Status* status);
typedef bool (*zukrontk_IsSeededFn)(zuerr_Status* status);
typedef void (*zukrontk_ApplyMetaDataFn)(const char* statusJson, zuerr_Status* status);
/* zukrontk_finalize and zukronservo_finalize are called by
 * zukron_finalizeSession and again when the records are released, so twice on
 * a normal shutdown, and also after a creation that failed before (or in) their
 * initialise: they must accept both. */
typedef void (*zukrontk_FinalizeFn)(void);

/* The time keeper's entry points as the servo receives them. */
typedef struct TKFunctionTable {
    zukrontk_GetNameFn getName;
    zukrontk_InitializeFn initialize;
    zukrontk_GetTimeFn getTime;
    zukrontk_SnapTimeFn snapTime;
    zukrontk_GetCorrectionPerSecondFn getCorrectionPerSecond;
    zukrontk_SetCorrectionPerSecondFn setCorrectionPerSecond;
    zukrontk_GetMaxCorrectionPerSecondFn getMaxCorrectionPerSecond;
    zukrontk_GetMinCorrectionPerSecondFn getMinCorrectionPerSecond;
    zukrontk_IsSeededFn isSeeded;
    zukrontk_FinalizeFn finalize;
    zukrontk_InitializeWithPluginConfigFn initializeWithPluginConfig; /* null when absent */
} TKFunctionTable;

/* Servo entry points (symbols zukronservo_*); the servo always gets its own record. */
typedef void (*zukronservo_InitializeFn)(ServoPluginStruct* servo, zuerr_Status* status);
typedef void (*zukronservo_GetTimeFn)(ServoPluginStruct* servo, uint64_t* nanos, zuerr_Status* status);
typedef void (*zukronservo_AdjustTimeFn)(ServoPluginStruct* servo, uint64_t trTimeNanos, uint64_t tkTimeNanos,
                                         zuerr_Status* status);
typedef bool (*zukronservo_IsSeededFn)(ServoPluginStruct* servo, zuerr_Status* status);
typedef void (*zukronservo_FinalizeFn)(ServoPluginStruct* servo);
typedef void (*zukronservo_ClearHistoryFn)(ServoPluginStruct* servo, zuerr_Status* status);
typedef void (*zukronservo_ApplyMetaDataFn)(ServoPluginStruct* servo, const char* statusJson,
                                            zuerr_Status* status);

/* Time-reference entry points (symbols zukrontr_*). zukrontr_initialize has
 * two forms: a plug-in whose zukrontr_getAPIVersion answers 1 is called with
 * (instance, status), every other with (instance, protocolConfigJson, status). */
typedef int32_t (*zukrontr_GetAPIVersionFn)(void);
typedef void (*zukrontr_InitializeFn)(TRInstanceStruct* instance, const char* protocolConfigJson,
                                      zuerr_Status* status);
typedef void (*zukrontr_InitializeV1Fn)(TRInstanceStruct* instance, zuerr_Status* status);
typedef void (*zukrontr_StartFn)(TRInstanceStruct* instance, zuerr_Status* status);
typedef void (*zukrontr_StopFn)(TRInstanceStruct* instance);
typedef void (*zukrontr_FinalizeFn)(TRInstanceStruct* instance);
/* Writes the plug-in's type name, at most 255 characters and a NUL. */
typedef void (*zukrontr_GetNameFn)(char* typeName /* 256 bytes */);

/* ---------------------------------------------------------------------------
 * The records. All are allocated zero-filled with malloc by the engine and
 * released by it; text fields are heap copies owned by the record. */

/* The engine session, which also holds the time keeper. */
struct KRONSessionStruct {
    zuapal_Library tkLibrary;
    char* tkLibraryPath;
    char* tkPluginConfig; /* set only when the time keeper was initialised with it */
    zukrontk_GetNameFn tkGetName;
    zukrontk_InitializeFn tkInitialize;
    zukrontk_InitializeWithPluginConfigFn tkInitializeWithPluginConfig; /* optional */
    zukrontk_GetTimeFn tkGetTime;
    zukrontk_SnapTimeFn tkSnapTime;
    zukrontk_GetCorrectionPerSecondFn tkGetCorrectionPerSecond;
    zukrontk_SetCorrectionPerSecondFn tkSetCorrectionPerSecond;
    zukrontk_GetMaxCorrectionPerSecondFn tkGetMaxCorrectionPerSecond;
    zukrontk_GetMinCorrectionPerSecondFn tkGetMinCorrectionPerSecond;
    zukrontk_IsSeededFn tkIsSeeded;
    zukrontk_ApplyMetaDataFn tkApplyMetaData; /* optional */
    zukrontk_FinalizeFn tkFinalize;
    ServoPluginStruct* servo;
    bool protocolGatewayEnabled;
    TRPluginStruct** trPlugins; /* load order */
    uint32_t trPluginCount;
    TRInstanceStruct** trInstances; /* creation order; never shrinks while the session lives */
    uint32_t trInstanceCount;
    TRInstanceStruct* selectedTr; /* null or one of trInstances */
    int32_t state;                /* KRONSessionState, written atomically */
    char* statusJson;
    uint32_t statusJsonLength;
    uint32_t statusJsonCapacity;
};

/* The servo, ending in a copy of the time keeper's entry points. */
struct ServoPluginStruct {
    void* pluginData; /* the servo's own; the engine never reads it */
    zuapal_Library library;
    char* libraryPath;
    zukronservo_InitializeFn initialize;
    zukronservo_GetTimeFn getTime;
    zukronservo_AdjustTimeFn adjustTime;
    zukronservo_IsSeededFn isSeeded;
    zukronservo_FinalizeFn finalize;
    zukronservo_ClearHistoryFn clearHistory;
    zukronservo_ApplyMetaDataFn applyMetaData;
    TKFunctionTable tk;
};

/* One loaded time-reference plug-in library. */
struct TRPluginStruct {
    zuapal_Library library;
    char* libraryPath;
    char* defaultsPath; /* or null */
    zukrontr_GetAPIVersionFn getAPIVersion;
    zukrontr_InitializeFn initialize;
    zukrontr_StartFn start;
    zukrontr_StopFn stop;
    zukrontr_FinalizeFn finalize;
    zukrontr_InitializeV1Fn initializeV1; /* the same symbol, called in the version-1 form */
    char typeName[256];                   /* the key by which instances name their type */
};

/* One time-reference instance. Its address never changes while the session
 * lives (plug-ins keep it); it is also the instance's identifier, printed in
 * lower-case hexadecimal. */
struct TRInstanceStruct {
    void* pluginData; /* the plug-in's own; the engine only clears it at release */
    TRPluginStruct* plugin;
    char name[256];  /* unique within the session */
    char instID[16]; /* "%lx" of the record's address while started, else all zero */
    char* protocolConfig;
    double instanceAccuracy; /* -1.0 at creation */
    double sourceAccuracy;   /* -1.0 at creation */
    double sourceStability;  /* -1.0 at creation */
    int32_t priority;        /* >= 0 rank (lower is better), -1 unknown, <= -2 unusable; atomic */
    bool enabled;
    char* defaultsPath;
    KRONSessionStruct* session;
    uint64_t lastTrTimeNanos;
    uint64_t lastTkTimeNanos;
    int64_t correctionNanos; /* added to the reference times; atomic */
    bool reported;           /* has called zukron_adjustTime at least once */
    char* metadata;          /* latest metadata JSON, or null */
};

/* ---------------------------------------------------------------------------
 * Layout checks: a plug-in built elsewhere from the same tables must agree. */
#ifdef __cplusplus
#define ZUKRON_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZUKRON_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ZUKRON_LAYOUT_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8 && sizeof(bool) == 1,
                     "the plug-in interface is defined for x86-64 Linux (LP64)");

ZUKRON_LAYOUT_ASSERT(sizeof(zuerr_Status) == 24, "zuerr_Status size");
ZUKRON_LAYOUT_ASSERT(offsetof(zuerr_Status, capacity) == 4, "zuerr_Status.capacity");
ZUKRON_LAYOUT_ASSERT(offsetof(zuerr_Status, resize) == 8, "zuerr_Status.resize");
ZUKRON_LAYOUT_ASSERT(offsetof(zuerr_Status, json) == 16, "zuerr_Status.json");

ZUKRON_LAYOUT_ASSERT(sizeof(zuapal_Library) == 16, "zuapal_Library size");
ZUKRON_LAYOUT_ASSERT(offsetof(zuapal_Library, handle) == 8, "zuapal_Library.handle");

ZUKRON_LAYOUT_ASSERT(sizeof(TRQuality) == 24, "TRQuality size");
ZUKRON_LAYOUT_ASSERT(offsetof(TRQuality, sourceAccuracy) == 8, "TRQuality.sourceAccuracy");
ZUKRON_LAYOUT_ASSERT(offsetof(TRQuality, sourceStability) == 16, "TRQuality.sourceStability");
ZUKRON_LAYOUT_ASSERT(sizeof(TRSelectionData) == 2, "TRSelectionData size");
ZUKRON_LAYOUT_ASSERT(offsetof(TRSelectionData, hasBestPriority) == 1, "TRSelectionData.hasBestPriority");
ZUKRON_LAYOUT_ASSERT(sizeof(KRONSessionState) == 4, "KRONSessionState is int32");

ZUKRON_LAYOUT_ASSERT(sizeof(TKFunctionTable) == 88, "TKFunctionTable size");
ZUKRON_LAYOUT_ASSERT(offsetof(TKFunctionTable, finalize) == 72, "TKFunctionTable.finalize");
ZUKRON_LAYOUT_ASSERT(offsetof(TKFunctionTable, initializeWithPluginConfig) == 80,
                     "TKFunctionTable.initializeWithPluginConfig");

ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkLibraryPath) == 16, "KRONSessionStruct.tkLibraryPath");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkPluginConfig) == 24, "KRONSessionStruct.tkPluginConfig");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkGetName) == 32, "KRONSessionStruct.tkGetName");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkInitializeWithPluginConfig) == 48,
                     "KRONSessionStruct.tkInitializeWithPluginConfig");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkApplyMetaData) == 112,
                     "KRONSessionStruct.tkApplyMetaData");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, tkFinalize) == 120, "KRONSessionStruct.tkFinalize");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, servo) == 128, "KRONSessionStruct.servo");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, protocolGatewayEnabled) == 136,
                     "KRONSessionStruct.protocolGatewayEnabled");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, trPlugins) == 144, "KRONSessionStruct.trPlugins");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, trPluginCount) == 152, "KRONSessionStruct.trPluginCount");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, trInstances) == 160, "KRONSessionStruct.trInstances");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, trInstanceCount) == 168,
                     "KRONSessionStruct.trInstanceCount");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, selectedTr) == 176, "KRONSessionStruct.selectedTr");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, state) == 184, "KRONSessionStruct.state");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, statusJson) == 192, "KRONSessionStruct.statusJson");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, statusJsonLength) == 200,
                     "KRONSessionStruct.statusJsonLength");
ZUKRON_LAYOUT_ASSERT(offsetof(KRONSessionStruct, statusJsonCapacity) == 204,
                     "KRONSessionStruct.statusJsonCapacity");
ZUKRON_LAYOUT_ASSERT(sizeof(KRONSessionStruct) == 208, "KRONSessionStruct size");

ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, library) == 8, "ServoPluginStruct.library");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, libraryPath) == 24, "ServoPluginStruct.libraryPath");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, initialize) == 32, "ServoPluginStruct.initialize");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, adjustTime) == 48, "ServoPluginStruct.adjustTime");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, clearHistory) == 72, "ServoPluginStruct.clearHistory");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, applyMetaData) == 80, "ServoPluginStruct.applyMetaData");
ZUKRON_LAYOUT_ASSERT(offsetof(ServoPluginStruct, tk) == 88, "ServoPluginStruct.tk");
ZUKRON_LAYOUT_ASSERT(sizeof(ServoPluginStruct) == 176, "ServoPluginStruct size");

ZUKRON_LAYOUT_ASSERT(offsetof(TRPluginStruct, libraryPath) == 16, "TRPluginStruct.libraryPath");
ZUKRON_LAYOUT_ASSERT(offsetof(TRPluginStruct, defaultsPath) == 24, "TRPluginStruct.defaultsPath");
ZUKRON_LAYOUT_ASSERT(offsetof(TRPluginStruct, getAPIVersion) == 32, "TRPluginStruct.getAPIVersion");
ZUKRON_LAYOUT_ASSERT(offsetof(TRPluginStruct, initializeV1) == 72, "TRPluginStruct.initializeV1");
ZUKRON_LAYOUT_ASSERT(offsetof(TRPluginStruct, typeName) == 80, "TRPluginStruct.typeName");
ZUKRON_LAYOUT_ASSERT(sizeof(TRPluginStruct) == 336, "TRPluginStruct size");

ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, plugin) == 8, "TRInstanceStruct.plugin");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, name) == 16, "TRInstanceStruct.name");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, instID) == 272, "TRInstanceStruct.instID");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, protocolConfig) == 288, "TRInstanceStruct.protocolConfig");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, instanceAccuracy) == 296,
                     "TRInstanceStruct.instanceAccuracy");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, sourceAccuracy) == 304, "TRInstanceStruct.sourceAccuracy");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, sourceStability) == 312, "TRInstanceStruct.sourceStability");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, priority) == 320, "TRInstanceStruct.priority");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, enabled) == 324, "TRInstanceStruct.enabled");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, defaultsPath) == 328, "TRInstanceStruct.defaultsPath");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, session) == 336, "TRInstanceStruct.session");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, lastTrTimeNanos) == 344, "TRInstanceStruct.lastTrTimeNanos");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, lastTkTimeNanos) == 352, "TRInstanceStruct.lastTkTimeNanos");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, correctionNanos) == 360, "TRInstanceStruct.correctionNanos");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, reported) == 368, "TRInstanceStruct.reported");
ZUKRON_LAYOUT_ASSERT(offsetof(TRInstanceStruct, metadata) == 376, "TRInstanceStruct.metadata");
ZUKRON_LAYOUT_ASSERT(sizeof(TRInstanceStruct) == 384, "TRInstanceStruct size");

#undef ZUKRON_LAYOUT_ASSERT

/* ---------------------------------------------------------------------------
 * Callbacks of the engine that plug-ins may call from any thread, with their
 * instance record (never from inside a servo or time-keeper entry point).
 * Each does nothing when the status already holds an error on entry; while
 * the session is stopping the locking ones refuse with -52009. */

/* A measurement: reference time and time-keeper time, in nanoseconds. Only the
 * selected instance's, with its correction applied, reaches the servo; true
 * when it did. Every instance's latest pair is kept for the offset queries. */
ZUKRON_PLUGIN_EXPORT bool zukron_adjustTime(TRInstanceStruct* instance, uint64_t trTimeNanos,
                                            uint64_t tkTimeNanos, zuerr_Status* status);
/* The servo's time; -52010 for a null instance or output. */
ZUKRON_PLUGIN_EXPORT void zukron_getTime(TRInstanceStruct* instance, uint64_t* nanos, zuerr_Status* status);
/* New metadata for the instance: one valid JSON value (else -52005 and the
 * previous metadata stays), or null to clear it. A text rewrites the status file. */
ZUKRON_PLUGIN_EXPORT void zukron_updateMetaData(TRInstanceStruct* instance, const char* metadataJson,
                                                zuerr_Status* status);
/* The selected instance's metadata through the caller's reallocator; nothing
 * is written when none is selected or it has none. */
ZUKRON_PLUGIN_EXPORT void zukron_getSelectedTRMetaData(TRInstanceStruct* instance, ReallocFn reallocFn,
                                                       char** buffer, zuerr_Status* status);
ZUKRON_PLUGIN_EXPORT void zukron_getTRSelectionData(TRInstanceStruct* instance, TRSelectionData* out,
                                                    zuerr_Status* status);
ZUKRON_PLUGIN_EXPORT bool zukron_isProtocolGatewayEnabled(TRInstanceStruct* instance, zuerr_Status* status);
/* A quality report; a change is logged with the reason and re-runs the selection. */
ZUKRON_PLUGIN_EXPORT void zukron_setTRQuality(TRInstanceStruct* instance, const TRQuality* quality,
                                              const char* reason, zuerr_Status* status);
/* Store the three values without re-selecting; true when any changed (NaN
 * always counts as a change). */
ZUKRON_PLUGIN_EXPORT bool trs_setQuality(TRInstanceStruct* instance, const TRQuality* quality);
/* Exchange the priority without re-selecting; true when it changed. */
ZUKRON_PLUGIN_EXPORT bool trs_setPriority(TRInstanceStruct* instance, int32_t priority);
/* The best usable instance, or null; -52009 while stopping. Does not test the
 * status on entry. Safe from any thread at any time, also from inside the
 * servo's and time keeper's entry points. */
ZUKRON_PLUGIN_EXPORT TRInstanceStruct* trs_getBestTR(KRONSessionStruct* session, zuerr_Status* status);
/* The names of all instances as a JSON array laid out in the caller's buffer
 * (the in-place writer's layout, so dstSize >= 4); -52019 when it is too small.
 * Safe from any thread at any time, also from inside the servo's and time
 * keeper's entry points. */
ZUKRON_PLUGIN_EXPORT void zukron_getTRInstanceIds(KRONSessionStruct* session, char* dst, size_t dstSize,
                                                  zuerr_Status* status);

#ifdef __cplusplus
}
#endif

#endif /* ZUKRON_PLUGIN_H */
