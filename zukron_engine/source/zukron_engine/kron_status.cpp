// The session status JSON, rebuilt in one long-lived buffer, and the status
// file that outside programs read.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kron_internal.h"
#include "zuapal/CallersBlock.h"
#include "zuapal/RateLimitedLog.h"
#include "zuapal/ReplacementFile.h"
#include "zuerr/json_writer.h"

namespace kron {

namespace {

// Grows the buffer by the rule (capacity + new length) x 2 when newLength
// characters and the terminator do not fit; false with -52000 when that
// fails, the old buffer and text kept.
bool growStatusText(KRONSessionStruct* session, uint64_t newLength, zuerr_Status* status)
{
    if (newLength + 1 <= session->statusJsonCapacity) {
        return true;
    }
    const uint64_t newCapacity = (uint64_t(session->statusJsonCapacity) + newLength) * 2;
    if (newCapacity > UINT32_MAX) {
        setCode(status, zuerr::kMemoryFull);
        return false;
    }
    auto* grown = static_cast<char*>(realloc(session->statusJson, newCapacity));
    if (grown == nullptr) {
        setCode(status, zuerr::kMemoryFull);
        return false;
    }
    session->statusJson = grown;
    session->statusJsonCapacity = static_cast<uint32_t>(newCapacity);
    return true;
}

// Makes room for extra more characters (and the terminator); null when the
// status holds an error or the buffer cannot grow.
char* reserveStatusText(KRONSessionStruct* session, size_t extra, zuerr_Status* status)
{
    if (failed(status) || !growStatusText(session, uint64_t(session->statusJsonLength) + extra, status)) {
        return nullptr;
    }
    return session->statusJson + session->statusJsonLength;
}

// Room for a quote, inner characters and a quote, grown step by step as the
// three appends of a quoted piece would grow it (quote, piece, quote).
char* reserveQuotedText(KRONSessionStruct* session, size_t inner, zuerr_Status* status)
{
    if (failed(status)) {
        return nullptr;
    }
    const uint64_t start = session->statusJsonLength;
    if (start + inner + 3 <= session->statusJsonCapacity) {
        return session->statusJson + start; // fits whole: no step grows
    }
    if (!growStatusText(session, start + 1, status) || !growStatusText(session, start + 1 + inner, status) ||
        !growStatusText(session, start + 2 + inner, status)) {
        return nullptr;
    }
    return session->statusJson + start;
}

void commitStatusText(KRONSessionStruct* session, const char* end)
{
    session->statusJsonLength = static_cast<uint32_t>(end - session->statusJson);
    session->statusJson[session->statusJsonLength] = '\0';
}

void appendQuotedHex(KRONSessionStruct* session, const TRInstanceStruct* instance, zuerr_Status* status)
{
    char id[21];
    const size_t length = formatInstanceId(instance, id);
    char* out = reserveQuotedText(session, length, status);
    if (out == nullptr) {
        return;
    }
    *out++ = '"';
    memcpy(out, id, length);
    out += length;
    *out++ = '"';
    commitStatusText(session, out);
}

// The file is rewritten on every metadata report, at the plug-ins' pace, and
// each line carries the whole text: while the file stays unwritable, one line
// per period is logged (zuapal/RateLimitedLog.h).
void logUnwritableStatusFile(const char* text)
{
    // Never destroyed: a plug-in's thread may report while the process exits.
    static auto* limiter = new zuapal::LogLimiter;
    unsigned long long leftOut = 0;
    if (!limiter->admit(leftOut))
        return;
    if (leftOut == 0)
        syslog(LOG_WARNING, "Could not open status file: %s to write status: %s", kStatusFilePath, text);
    else
        syslog(LOG_WARNING,
               "Could not open status file: %s to write status: %s (%llu such warnings left out before this "
               "one)",
               kStatusFilePath, text, leftOut);
}

} // namespace

void appendStatusText(KRONSessionStruct* session, const char* piece, zuerr_Status* status)
{
    const size_t length = strlen(piece);
    char* out = reserveStatusText(session, length, status);
    if (out == nullptr) {
        return;
    }
    memcpy(out, piece, length);
    commitStatusText(session, out + length);
}

void appendQuotedStatusText(KRONSessionStruct* session, const char* piece, zuerr_Status* status)
{
    char* out = reserveQuotedText(session, jsonEscapedLength(piece), status);
    if (out == nullptr) {
        return;
    }
    *out++ = '"';
    out = jsonEscape(out, piece);
    *out++ = '"';
    commitStatusText(session, out);
}

std::string escapeJson(const char* s)
{
    std::string escaped(jsonEscapedLength(s), '\0');
    jsonEscape(&escaped[0], s);
    return escaped;
}

void writeStatusFile(const char* text)
{
    // A fresh file renamed over the old one: rename replaces a planted
    // symbolic link instead of following it, and readers never see half a
    // file. The engine runs as root in the service, so a folder that another
    // user put at the name is moved aside rather than left to block the file.
    zuapal::ReplacementFile::Options options;
    options.clearForeignFolder = true;
    zuapal::ReplacementFile file(kStatusFilePath, options);
    if (!file.write(text, strlen(text)) || !file.write("\n", 1) || !file.commit(0644, zuapal::Sync::none))
        logUnwritableStatusFile(text);
}

namespace {

// A JSON text (an instance's metadata) appended as it stands, with what is
// not UTF-8 replaced (zuerr/json_writer.h), growing the buffer as one append.
void appendStatusJsonText(KRONSessionStruct* session, const char* json, zuerr_Status* status)
{
    char* out = reserveStatusText(session, jsonCopiedLength(json), status);
    if (out == nullptr) {
        return;
    }
    commitStatusText(session, jsonCopyText(out, json));
}

// The layout of the status text, written once for both builders below. Out
// appends the pieces: text() a piece as it stands, quotedId() an instance's
// identifier in quotes, quoted() a string escaped and in quotes, jsonText() a
// JSON text; ok() turns false once an append failed. The piecewise builder
// grows the buffer at each piece, so the pieces are the ones its growth rule
// counts, in their order.

// {"selectedTRInstID":<the selected identifier or "0">,"selectedTROffset":
template <class Out>
void writeHead(Out& out, const TRInstanceStruct* selected)
{
    out.text("{\"selectedTRInstID\":");
    if (selected != nullptr) {
        out.quotedId(selected);
    } else {
        out.text("\"0\"");
    }
    out.text(",\"selectedTROffset\":");
}

// The offset in quotes when the rebuild carries one; else null while an
// instance is selected, and "0" when none is.
template <class Out>
void writeOffset(Out& out, const char* offsetText, const TRInstanceStruct* selected)
{
    if (offsetText != nullptr) {
        out.text("\"");
        out.text(offsetText);
        out.text("\"");
    } else {
        out.text(selected != nullptr ? "null" : "\"0\"");
    }
}

constexpr char kInstancesOpen[] = ",\"TRs\":{";

// The members of "TRs", in creation order (the count read again after each).
template <class Out>
void writeInstances(Out& out, const KRONSessionStruct* session)
{
    for (uint32_t i = 0; i < session->trInstanceCount && out.ok(); ++i) {
        const TRInstanceStruct* instance = session->trInstances[i];
        if (i > 0) {
            out.text(",");
        }
        out.quotedId(instance);
        out.text(":{\"name\":");
        out.quoted(instance->name);
        out.text(",\"type\":");
        out.quoted(instance->plugin->typeName);
        out.text(",\"protocolData\":");
        out.jsonText(instance->metadata != nullptr ? instance->metadata : "{}");
        out.text("}");
    }
}

constexpr char kClose[] = "}}";

// Pieces appended to the session's text, each growing the buffer by the rule
// of appendStatusText.
struct PiecewiseText {
    KRONSessionStruct* session;
    zuerr_Status* status;
    bool ok() const { return !failed(status); }
    void text(const char* piece) { appendStatusText(session, piece, status); }
    void quotedId(const TRInstanceStruct* instance) { appendQuotedHex(session, instance, status); }
    void quoted(const char* piece) { appendQuotedStatusText(session, piece, status); }
    void jsonText(const char* json) { appendStatusJsonText(session, json, status); }
};

// The text rebuilt append by append. Used whenever a rebuild may have to grow
// the buffer or cannot complete (stopping session), so that growth and
// partial texts stay exactly those of the piece-by-piece build.
void rebuildPieceByPiece(KRONSessionStruct* session, const char* offsetText, zuerr_Status* status)
{
    session->statusJsonLength = 0;
    PiecewiseText out{session, status};
    const TRInstanceStruct* selected = session->selectedTr;
    writeHead(out, selected);
    writeOffset(out, offsetText, selected);
    out.text(kInstancesOpen);
    if (isStopping(session)) {
        setCode(status, ZUKRON_ERR_SESSION_STOPPING);
    } else {
        writeInstances(out, session);
    }
    out.text(kClose);
}

// What a rebuild copies instead of recomputing, for the one session that
// rebuilt last (guarded by the session lock, like the text itself):
// - head: the text up to the offset's value, which names the selected
//   instance; kept for the selected record it was made for;
// - instances: the members of "TRs" (identifiers, escaped names and type
//   names, metadata), which change only when an instance joins or leaves the
//   list or reports metadata; whoever changes those drops them
//   (statusInstancesChangedLocked), and releasing the session forgets all.
struct StatusTextParts {
    const KRONSessionStruct* session = nullptr;
    bool headKept = false;
    const TRInstanceStruct* headSelected = nullptr;
    std::string head;
    bool instancesKept = false;
    std::string instances;
};

StatusTextParts& keptParts()
{
    // Built on first use, not at load time.
    static StatusTextParts parts;
    return parts;
}

// Pieces appended to a kept part.
struct KeptText {
    std::string* out;
    bool ok() const { return true; }
    void text(const char* piece) { out->append(piece); }
    void quotedId(const TRInstanceStruct* instance)
    {
        char id[21];
        const size_t length = formatInstanceId(instance, id);
        out->push_back('"');
        out->append(id, length);
        out->push_back('"');
    }
    void quoted(const char* piece)
    {
        out->push_back('"');
        append(jsonEscapedLength(piece), [piece](char* at) { return jsonEscape(at, piece); });
        out->push_back('"');
    }
    void jsonText(const char* json)
    {
        append(jsonCopiedLength(json), [json](char* at) { return jsonCopyText(at, json); });
    }
    template <class Write>
    void append(size_t length, Write write)
    {
        const size_t start = out->size();
        out->resize(start + length);
        write(&(*out)[start]);
    }
};

// The offset's value, which a fixed buffer holds (a "%ld" text in quotes).
struct OffsetValue {
    char bytes[32];
    size_t length = 0;
    bool fits = true;
    void text(const char* piece)
    {
        const size_t n = strlen(piece);
        if (length + n > sizeof(bytes)) {
            fits = false;
            return;
        }
        memcpy(bytes + length, piece, n);
        length += n;
    }
};

// Brings the kept parts up to date for this session's current state.
StatusTextParts& currentParts(const KRONSessionStruct* session)
{
    StatusTextParts& parts = keptParts();
    if (parts.session != session) {
        parts.session = session;
        parts.headKept = false;
        parts.instancesKept = false;
    }
    const TRInstanceStruct* selected = session->selectedTr;
    if (!parts.headKept || parts.headSelected != selected) {
        parts.head.clear();
        KeptText out{&parts.head};
        writeHead(out, selected);
        parts.headSelected = selected;
        parts.headKept = true;
    }
    if (!parts.instancesKept) {
        parts.instances.clear();
        KeptText out{&parts.instances};
        writeInstances(out, session);
        parts.instancesKept = true;
    }
    return parts;
}

char* copyPiece(char* out, const char* piece, size_t length)
{
    memcpy(out, piece, length);
    return out + length;
}

// The whole text from the kept parts in one pass, when it fits the buffer as
// it is (then no append of the piece-by-piece build would have grown it, and
// the bytes are the same). False, with nothing written, when it does not fit.
bool rebuildFromKeptParts(KRONSessionStruct* session, const char* offsetText)
{
    StatusTextParts& parts = currentParts(session);
    OffsetValue offset;
    writeOffset(offset, offsetText, session->selectedTr);
    if (!offset.fits) {
        return false;
    }
    const uint64_t total = uint64_t(parts.head.size()) + offset.length + (sizeof(kInstancesOpen) - 1) +
                           parts.instances.size() + (sizeof(kClose) - 1);
    if (total + 1 > session->statusJsonCapacity) {
        return false;
    }
    char* out = copyPiece(session->statusJson, parts.head.data(), parts.head.size());
    out = copyPiece(out, offset.bytes, offset.length);
    out = copyPiece(out, kInstancesOpen, sizeof(kInstancesOpen) - 1);
    out = copyPiece(out, parts.instances.data(), parts.instances.size());
    out = copyPiece(out, kClose, sizeof(kClose) - 1);
    commitStatusText(session, out);
    return true;
}

} // namespace

void statusInstancesChangedLocked(const KRONSessionStruct* session)
{
    StatusTextParts& parts = keptParts();
    if (parts.session == session) {
        parts.instancesKept = false;
    }
}

void forgetStatusText(const KRONSessionStruct* session)
{
    auto forget = [session] {
        StatusTextParts& parts = keptParts();
        if (parts.session == session) {
            parts = StatusTextParts();
        }
    };
    try {
        std::lock_guard<SessionMutex> lock(g_sessionLock);
        forget();
    } catch (...) {
        // A mutex that cannot be taken: the session is being released, so
        // none of its rebuilds can run any more, and a later session at the
        // same address must not find these parts.
        forget();
    }
}

void buildStatusJsonLocked(KRONSessionStruct* session, const char* offsetText, zuerr_Status* status)
{
    if (failed(status)) {
        return;
    }
    if (isStopping(session) || !rebuildFromKeptParts(session, offsetText)) {
        rebuildPieceByPiece(session, offsetText, status);
    }
    const bool built = !failed(status);

    ServoPluginStruct* servo = session->servo;
    servo->applyMetaData(servo, session->statusJson, status);
    if (session->tkApplyMetaData != nullptr) {
        session->tkApplyMetaData(session->statusJson, status);
    }
    // An incomplete text would leave readers of the file with a broken object.
    if (offsetText == nullptr && built) {
        writeStatusFile(session->statusJson);
    }
}

bool handOverText(const char* text, size_t length, ReallocFn reallocFn, char** buffer, zuerr_Status* status)
{
    if (zuapal::handTextOver(text, length, reallocFn, buffer))
        return true;
    setCode(status, zuerr::kMemoryFull);
    return false;
}

} // namespace kron
