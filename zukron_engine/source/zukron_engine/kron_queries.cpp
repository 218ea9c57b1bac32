// Attribute and metadata queries: JSON answers for the RPC service.
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kron_internal.h"
#include "zuapal/RateLimitedLog.h"
#include "zuapal/sleep.h"
#include "zuerr/details.h"
#include "zuerr/export.h"
#include "zuerr/json_reader.h"
#include "zuerr/json_writer.h"

namespace kron {

namespace {

using SessionLock = std::unique_lock<SessionMutex>;

// The two locks an outside query holds. Its waits (for metadata, for a first
// measurement) release both: any local user may start such a query over RPC,
// and root's calls need the API lock meanwhile. Instance records stay where
// they are while a session runs, so a record found before a wait is still
// valid after it; what it shows may have changed.
struct QueryLocks {
    std::unique_lock<std::mutex> api{g_apiLock};
    SessionLock session{g_sessionLock};

    // The API lock is gone first; the session lock is left for the caller's wait.
    void releaseApi() { api.unlock(); }
    // Both again, in their order, after a wait that holds the session lock again.
    void retake()
    {
        if (session.owns_lock()) {
            session.unlock();
        }
        api.lock();
        session.lock();
    }
};

constexpr auto kOffsetWait = std::chrono::seconds(5);
constexpr int kReadinessPolls = 1000;
constexpr int64_t kReadinessPollNanos = 5000000; // 5 ms between two looks

std::string quoted(const char* text)
{
    std::string out;
    out.reserve(strlen(text) + 2);
    out += '"';
    out += escapeJson(text);
    out += '"';
    return out;
}

std::string member(const char* name, const std::string& value)
{
    std::string out = quoted(name);
    out += ':';
    out += value;
    return out;
}

template <class Int>
std::string decimal(Int value)
{
    char text[24];
    auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

// Runs body for an outside query: the API lock, then the session lock, held
// around it (through guarded); body may release them to wait.
template <class Body>
void answerQuery(zuerr_Status* status, Body&& body)
{
    guarded(status, [&] {
        QueryLocks locks;
        body(locks);
    });
}

// Every answer leaves as valid UTF-8 (zuerr/json_writer.h). Names and type
// names are escaped on their way in; metadata is inserted as it stands, and a
// disabled instance's metadata is its settings as written, whose strings may
// hold any bytes.
void handOver(const char* answer, size_t length, ReallocFn reallocFn, char** buffer, zuerr_Status* status)
{
    // Each replacement is longer than what it replaces: the same length means
    // the same bytes.
    const size_t validLength = jsonCopiedLength(answer);
    if (validLength == length) {
        handOverText(answer, length, reallocFn, buffer, status);
        return;
    }
    std::string valid(validLength, '\0');
    jsonCopyText(&valid[0], answer);
    handOverText(valid.data(), valid.size(), reallocFn, buffer, status);
}

void handOver(const std::string& answer, ReallocFn reallocFn, char** buffer, zuerr_Status* status)
{
    handOver(answer.c_str(), answer.size(), reallocFn, buffer, status);
}

// {"name":value}, the name escaped (it may come from any RPC client).
void answerMember(const char* name, const std::string& value, ReallocFn reallocFn, char** buffer,
                  zuerr_Status* status)
{
    handOver("{" + member(name, value) + "}", reallocFn, buffer, status);
}

bool trHasMetadata(const TRInstanceStruct* instance)
{
    return instance->metadata != nullptr && strcmp(instance->metadata, "{}") != 0;
}

// Metadata can only arrive through zukron_updateMetaData, which needs the
// session lock: both locks are released during every sleep.
void waitForMetadata(const TRInstanceStruct* instance, QueryLocks& locks)
{
    for (int i = 0; i < kReadinessPolls && !trHasMetadata(instance); ++i) {
        locks.session.unlock();
        locks.releaseApi();
        zuapal_sleepNanos(kReadinessPollNanos);
        locks.retake();
    }
}

// Every query that finds the selected instance without a measurement waits
// once and logs this line after its wait. Any local user may ask over RPC, on
// as many connections as he is given, and every measurement of another
// instance wakes all the waits: the line is rate-limited
// (zuapal/RateLimitedLog.h), the first of a quiet spell as it always was.
void logOffsetWait(const std::string& waitedFor)
{
    // Never destroyed: a query may still run while the process exits.
    static auto* log = new zuapal::RateLimitedLog(LOG_INFO);
    log->report("Timed out waiting for selected time  reference to call adjustTime. TR Inst: %s.",
                waitedFor.c_str());
}

std::string selectedTrOffsetFragment(KRONSessionStruct* session, QueryLocks& locks, zuerr_Status* status)
{
    const std::string name = "\"selectedTrOffsetNanos\":";
    const TRInstanceStruct* selected = session->selectedTr;
    if (selected == nullptr) {
        return name + "null";
    }
    if (!selected->reported) {
        const std::string waitedFor = selected->name;
        {
            // The count changes under the session lock, which the wait holds
            // again when it returns (also by an exception). The API lock is
            // not held during the wait, and taken again before the session
            // lock after it.
            struct Waiting {
                Waiting() { ++g_measurementWaiters; }
                ~Waiting() { --g_measurementWaiters; }
            } waiting;
            locks.releaseApi();
            g_measurementSignal.wait_until(locks.session, std::chrono::steady_clock::now() + kOffsetWait);
        }
        locks.retake();
        logOffsetWait(waitedFor);
        selected = session->selectedTr;
        if (selected == nullptr || !selected->reported) {
            return name + "null";
        }
    }
    int64_t offset = 0;
    if (!computeOffset(selected->lastTkTimeNanos, selected->lastTrTimeNanos, &offset)) {
        zuerr::Details::code(status, ZUKRON_ERR_OFFSET_OUT_OF_RANGE)
            .location(engineLocation(kLineOffsetOutOfRange))
            .object("zukron_engine_debug")
            .str("message",
                 "Overflow/underflow occured while calculating the selected TR's offset. This is a "
                 "limitation of the datatypes currently being used to store the offset and the TR and "
                 "TK timestamps.")
            .leave();
        return std::string();
    }
    return name + "\"" + decimal(offset) + "\"";
}

std::string selectedTrIdFragment(const KRONSessionStruct* session)
{
    const TRInstanceStruct* selected = session->selectedTr;
    return member("selectedTrId", selected != nullptr ? quoted(selected->name) : std::string("null"));
}

std::string timeReferencesFragment(const KRONSessionStruct* session, bool all)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        const TRInstanceStruct* instance = session->trInstances[i];
        if (all || instance->enabled) {
            names.emplace_back(instance->name);
        }
    }
    // std::string compares as unsigned bytes: ascending byte order.
    std::sort(names.begin(), names.end());
    std::string list = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            list += ',';
        }
        list += quoted(names[i].c_str());
    }
    list += ']';
    return member(all ? "allTimeReferences" : "timeReferences", list);
}

std::string epochOffsetFragment(const KRONSessionStruct* session, zuerr_Status* status)
{
    uint64_t value = 0;
    session->tkGetTime(&value, status);
    return member("epochOffsetInNsec", "\"" + decimal(value) + "\"");
}

std::string hostClockSyncFragment(const KRONSessionStruct* session)
{
    bool synchronized = true;
    if (session->tkPluginConfig != nullptr) {
        const char* value = jsonFindMember(session->tkPluginConfig, "phc2sysEnable");
        if (value != nullptr) {
            synchronized = jsonReadBool(value, true, nullptr);
        }
    }
    return member("isHostTimeSynchronized", synchronized ? "true" : "false");
}

// A member of the metadata reproduced by the kind of its value; empty when it
// is missing or unreadable.
bool metadataMemberValue(const char* metadata, const char* name, std::string* value)
{
    const char* position = jsonFindMember(metadata, name);
    if (position == nullptr) {
        return false;
    }
    JsonToken token{};
    const char* end = jsonParseValue(position, &token);
    if (end == nullptr) {
        return false;
    }
    switch (token.kind) {
    case kJsonNull:
        *value = "null";
        return true;
    case kJsonBool:
        *value = jsonReadBool(position, false, nullptr) ? "true" : "false";
        return true;
    case kJsonNumber:
        value->assign(token.text, token.length);
        return true;
    case kJsonString:
        // The raw text between the quotes, escapes kept as written.
        *value = "\"" + std::string(token.text, token.length) + "\"";
        return true;
    case kJsonArray:
    case kJsonObject:
        value->assign(token.text, static_cast<size_t>(end - token.text));
        return true;
    default:
        return false;
    }
}

} // namespace
} // namespace kron

using namespace kron;

ZU_EXPORT_C void zukron_getKronAttrJson(KRONSessionStruct* session, const char* kronAttrName,
                                        ReallocFn reallocFn, char** buffer, zuerr_Status* status)
{
    if (!acceptsCall(status, session, kronAttrName, reallocFn, buffer)) {
        return;
    }
    answerQuery(status, [&](QueryLocks& locks) {
        std::string fragment;
        if (strcmp(kronAttrName, "selectedTrOffsetNanos") == 0) {
            fragment = selectedTrOffsetFragment(session, locks, status);
        } else if (strcmp(kronAttrName, "selectedTrId") == 0) {
            fragment = selectedTrIdFragment(session);
        } else if (strcmp(kronAttrName, "timeReferences") == 0) {
            fragment = timeReferencesFragment(session, false);
        } else if (strcmp(kronAttrName, "allTimeReferences") == 0) {
            fragment = timeReferencesFragment(session, true);
        } else if (strcmp(kronAttrName, "epochOffsetInNsec") == 0) {
            fragment = epochOffsetFragment(session, status);
        } else if (strcmp(kronAttrName, "isHostTimeSynchronized") == 0) {
            fragment = hostClockSyncFragment(session);
        } else {
            setCode(status, ZUKRON_ERR_NOT_FOUND);
        }
        if (failed(status)) {
            return;
        }
        handOver("{" + fragment + "}", reallocFn, buffer, status);
    });
}

ZU_EXPORT_C void zukron_getKronMetadataJson(KRONSessionStruct* session, ReallocFn reallocFn, char** buffer,
                                            zuerr_Status* status)
{
    if (!acceptsCall(status, session, reallocFn, buffer)) {
        return;
    }
    answerQuery(status, [&](QueryLocks& locks) {
        // Computed last to first, so the selected name is read before the
        // offset's wait.
        const std::string host = hostClockSyncFragment(session);
        const std::string epoch = epochOffsetFragment(session, status);
        const std::string all = timeReferencesFragment(session, true);
        const std::string selectedId = selectedTrIdFragment(session);
        // Built even after a failed fragment: its wait and log line belong to
        // every manager metadata query, whatever the answer.
        const std::string offset = selectedTrOffsetFragment(session, locks, status);
        if (failed(status)) {
            return;
        }
        handOver("{" + offset + "," + selectedId + "," + all + "," + epoch + "," + host + "}", reallocFn,
                 buffer, status);
    });
}

ZU_EXPORT_C void zukron_getTrAttrJson(KRONSessionStruct* session, const char* trId, const char* trAttrName,
                                      ReallocFn reallocFn, char** buffer, zuerr_Status* status)
{
    if (!acceptsCall(status, session, trId, trAttrName, reallocFn, buffer)) {
        return;
    }
    answerQuery(status, [&](QueryLocks& locks) {
        const TRInstanceStruct* instance = findInstance(session, trId);
        if (instance == nullptr) {
            setCode(status, ZUKRON_ERR_NO_SUCH_INSTANCE);
            return;
        }
        if (strcmp(trAttrName, "type") == 0) {
            answerMember(trAttrName, quoted(instance->plugin->typeName), reallocFn, buffer, status);
            return;
        }
        if (strcmp(trAttrName, "isEnabled") == 0) {
            answerMember(trAttrName, instance->enabled ? "true" : "false", reallocFn, buffer, status);
            return;
        }
        if (strcmp(trAttrName, "instID") == 0) {
            const std::string id(instance->instID, strnlen(instance->instID, sizeof(instance->instID)));
            answerMember(trAttrName, "\"" + id + "\"", reallocFn, buffer, status);
            return;
        }
        if (strcmp(trAttrName, "priority") == 0) {
            answerMember(trAttrName, decimal(loadPriority(instance)), reallocFn, buffer, status);
            return;
        }
        if (strcmp(trAttrName, "correctionNanos") == 0) {
            answerMember(trAttrName, "\"" + decimal(loadCorrection(instance)) + "\"", reallocFn, buffer,
                         status);
            return;
        }
        waitForMetadata(instance, locks);
        std::string value;
        if (instance->metadata == nullptr || !metadataMemberValue(instance->metadata, trAttrName, &value)) {
            setCode(status, ZUKRON_ERR_NOT_FOUND);
            return;
        }
        answerMember(trAttrName, value, reallocFn, buffer, status);
    });
}

ZU_EXPORT_C void zukron_getTrMetadataJson(KRONSessionStruct* session, const char* trId, ReallocFn reallocFn,
                                          char** buffer, zuerr_Status* status)
{
    if (!acceptsCall(status, session, reallocFn, buffer)) {
        return;
    }
    answerQuery(status, [&](QueryLocks& locks) {
        const TRInstanceStruct* instance = findInstance(session, trId);
        if (instance == nullptr) {
            zuerr::Details::code(status, ZUKRON_ERR_NO_SUCH_INSTANCE)
                .location(engineLocation(kLineNoSuchInstance))
                .object("zukron_engine_debug")
                .str("message", "The requested time reference instance was not found")
                .leave();
            return;
        }
        waitForMetadata(instance, locks);
        if (instance->metadata == nullptr) {
            zuerr::Details::code(status, ZUKRON_ERR_NOT_FOUND)
                .location(engineLocation(kLineNoMetadata))
                .object("zukron_engine_debug")
                .str("message", "The requested metadata was not found")
                .leave();
            return;
        }
        handOver(instance->metadata, strlen(instance->metadata), reallocFn, buffer, status);
    });
}

ZU_EXPORT_C bool zukron_isTrReady(KRONSessionStruct* session, const char* trId, zuerr_Status* status)
{
    if (!acceptsCall(status, session)) {
        return false;
    }
    bool ready = false;
    guarded(status, [&] {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        const TRInstanceStruct* instance = findInstance(session, trId);
        if (instance == nullptr) {
            setCode(status, ZUKRON_ERR_NO_SUCH_INSTANCE);
            return;
        }
        ready = trHasMetadata(instance);
    });
    return ready;
}
