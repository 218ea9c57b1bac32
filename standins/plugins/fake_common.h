// Shared internals of the fake plug-ins: the call recorder, status helpers and
// small readers over cJSON. Compiled into every fake with hidden visibility, so
// each fake library has its own copy of the state.
#pragma once

#include <cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zukron/zukron_plugin.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake {

// Every call in order as a text line, plus a count per call name. The counts
// are always kept; the lines only while recording is on (benchmarks switch it
// off so a million measurements do not pile up text).
//
// For tests that cannot reach the control exports (a fake loaded by another
// process, e.g. the service under test), every recorded line is also appended
// to the file named by the environment variable ZUKRON_FAKE_LOG, as
// "<library> <line>", one write per line.
//
// A test may wait for a count (waitCount) and may run a hook of its own on
// the calling thread at every recorded call (onCall), e.g. to act at the very
// moment the engine makes a call.
class Recorder {
public:
    using Hook = void (*)(const char* line, void* context);

    explicit Recorder(const char* library) : library_(library) {}
    // Records line and counts it under call (and under alsoCount when given).
    void add(const std::string& call, const std::string& line, const std::string& alsoCount = std::string());
    void add(const std::string& call) { add(call, call); }
    char* text() const; // malloc'd copy, one line per call, each ending in '\n'
    int32_t count(const char* call) const;
    // Waits until call was counted at least atLeast times; false after
    // timeoutMs, which only bounds a wait for a call that never comes.
    bool waitCount(const char* call, int32_t atLeast, int32_t timeoutMs) const;
    std::vector<std::string> lines() const;
    bool recording() const;
    void setRecording(bool on);
    // hook(line, context) runs after each recorded call, outside the
    // recorder's lock, with the line also while recording is off; null removes it.
    void onCall(Hook hook, void* context);
    void reset();

private:
    const char* library_;
    mutable std::mutex mutex_;
    mutable std::condition_variable counted_;
    std::vector<std::string> lines_;
    std::map<std::string, int32_t> counts_;
    bool recording_ = true;
    Hook hook_ = nullptr;
    void* hookContext_ = nullptr;
};

// malloc'd copy of text; null for null.
char* copyText(const char* text);
char* copyText(const std::string& text);

// Status record helpers. The record layout is the engine's: a details buffer
// holds the JSON text, a NUL, zeros and 'J' in its last byte.
inline bool hasError(const zuerr_Status* status) { return status && status->code < 0; }
// Reports code (when non-zero) as the plug-in's failure, with the given details
// JSON when the record can hold them. An error already present stays.
void fail(zuerr_Status* status, int32_t code, const std::string& details = std::string());
// The same with the code alone, the details left as they are (a plug-in that
// writes no details).
void failCodeOnly(zuerr_Status* status, int32_t code);
// A fresh status of the fakes' own for calls into the engine, with a buffer
// manager so the engine can write details into it.
zuerr_Status freshStatus();
void releaseStatus(zuerr_Status* status);

// Owning holder of a parsed cJSON tree (null when the text is no JSON).
class Json {
public:
    explicit Json(const char* text) : root_(text ? cJSON_Parse(text) : nullptr) {}
    ~Json() { cJSON_Delete(root_); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    const cJSON* root() const { return root_; }
    const cJSON* member(const char* key) const;

private:
    cJSON* root_;
};

// Readers that keep the fallback when the item is absent or of another type.
int32_t readInt(const cJSON* item, int32_t fallback);
// A number, or a decimal string for values beyond a double's 53 bits.
uint64_t readU64(const cJSON* item, uint64_t fallback);
int64_t readI64(const cJSON* item, int64_t fallback);
double readDouble(const cJSON* item, double fallback);
// The item printed unformatted, or fallback.
std::string printed(const cJSON* item, const std::string& fallback = std::string());
// Three numbers [instanceAccuracy, sourceAccuracy, sourceStability].
bool readQuality(const cJSON* item, TRQuality* out);
// A JSON string literal of text, quotes included.
std::string quoted(const std::string& text);

} // namespace fake
