// Arbitrary bytes through the JSON reader: document check (lenient and strict),
// value scan, member lookup and walk, unescaping and number conversion; the
// scan results are compared with the literal reference rules, and writer
// output must be valid UTF-8 and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reference_scanner.h"
#include "zuerr/json_reader.h"
#include "zuerr/json_writer.h"
#include "zuerr/status.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void sameScan(const char* text)
{
    JsonToken got{}, want{};
    const char* g = jsonParseValue(text, &got);
    const char* w = reference::parse(text, &want);
    check(g == w);
    check(got.kind == want.kind);
    if (got.kind != kJsonBool)
        check(got.text == want.text);
    if (got.kind == kJsonError || got.kind == kJsonString || got.kind == kJsonNumber)
        check(got.length == want.length);
    if (got.kind == kJsonNumber)
        check(got.isFloat == want.isFloat);
}

// Decodes a raw string; the decoded text never outgrows the raw one.
void unescapeRaw(const char* raw, size_t length)
{
    std::vector<char> dst(length + 1);
    char* end = jsonUnescape(raw, length, dst.data());
    if (end)
        check(end >= dst.data() && end <= dst.data() + length && *end == '\0');
}

void readValue(const char* at)
{
    JsonToken t{};
    const char* end = jsonParseValue(at, &t);
    if (!end)
        return;
    if (t.kind == kJsonString) {
        unescapeRaw(t.text, t.length);
    } else if (t.kind == kJsonNumber) {
        int32_t i = 0;
        int64_t l = 0;
        jsonNumberToInt(t.text, t.length, t.isFloat, &i);
        jsonNumberToInt64(t.text, t.length, t.isFloat, &l);
    }
    jsonReadInt(at, 0, nullptr);
    jsonReadBool(at, false, nullptr);
    size_t n = 0;
    jsonReadString(at, "", &n, nullptr);
}

void walkMembers(const char* text)
{
    JsonName name{};
    int guard = 0;
    for (const char* v = jsonFirstMember(text, &name); v && guard < 10000; ++guard) {
        unescapeRaw(name.text, name.length);
        std::vector<char> key(name.length + 1);
        if (jsonUnescape(name.text, name.length, key.data())) {
            check(jsonKeyEquals(key.data(), name.text, name.length));
            // The first member of that name is found at this value or before it.
            const char* found = jsonFindMember(text, key.data());
            check(found != nullptr && found <= v);
        }
        readValue(v);
        const char* end = jsonParseValue(v, nullptr);
        if (!end)
            break;
        v = jsonFollowingMember(end, &name);
    }
}

// Whether the bytes p[0..k) (none of them NUL, k at most 3) begin some
// well-formed UTF-8 sequence: the literal table decides, for every byte that
// could follow them.
bool beginsSequence(const unsigned char* p, int k)
{
    for (int next = 0x80; next <= 0xBF; ++next) {
        unsigned char q[5] = {0x80, 0x80, 0x80, 0x80, 0};
        std::memcpy(q, p, static_cast<size_t>(k));
        q[k] = static_cast<unsigned char>(next);
        int n = 0;
        if (reference::strict::utf8(q, &n) >= 0 && n > k)
            return true;
    }
    return false;
}

// The text with each maximal start of a sequence that is not well-formed
// replaced (the writer's promise), the rest as it is.
std::string replacedReference(const char* text, const std::string& replacement)
{
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int n = 0;
        if (reference::strict::utf8(p, &n) >= 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
            continue;
        }
        int k = 1;
        while (k < 3 && p[k] != 0 && beginsSequence(p, k + 1))
            ++k;
        out += replacement;
        p += k;
    }
    return out;
}

// Well-formed UTF-8 throughout, by the literal table.
bool isUtf8(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int n = 0;
        if (reference::strict::utf8(p, &n) < 0)
            return false;
        p += n;
    }
    return true;
}

// Text written by the writer is a strict document, valid UTF-8 whatever the
// value held, and reads back with the same value, where the value's bytes
// that are not UTF-8 read as U+FFFD.
void roundTrip(const char* value)
{
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    JsonGrowHandler h{growJsonCallback, &s};
    char* c = jsonPutString(reserveJson(&s, 2), "k", value, &h);
    c = jsonPutObject(c, value, &h);
    c = jsonLeaveObject(jsonPutInt(c, "n", -5, &h));
    check(c != nullptr);
    check(jsonCheckDocument(s.json, nullptr));
    check(isUtf8(s.json));
    reference::strict::Error strictError;
    check(reference::strict::document(s.json, &strictError));
    check(jsonCheckStrictDocument(s.json, nullptr));
    const std::string shown = replacedReference(value, "\xef\xbf\xbd");
    size_t length = 0;
    const char* raw = jsonReadString(jsonFindMember(s.json, "k"), nullptr, &length, nullptr);
    check(raw != nullptr);
    std::vector<char> back(length + 1);
    check(jsonUnescape(raw, length, back.data()) != nullptr);
    check(back.data() == shown);
    if (shown != "k") {
        const char* inner = jsonFindMember(s.json, shown.c_str());
        check(inner != nullptr && jsonReadInt(jsonFindMember(inner, "n"), 0, nullptr) == -5);
    }
    s.resize(&s, 0);
}

// A text copied as it stands (metadata into the status text and the answers)
// is valid UTF-8 and keeps every byte but those of sequences that are not
// UTF-8; a document stays one (such bytes stand only inside its strings).
void copyAsItStands(const char* text, bool document)
{
    const size_t length = jsonCopiedLength(text);
    std::vector<char> out(length + 1);
    char* end = jsonCopyText(out.data(), text);
    check(end == out.data() + length);
    *end = '\0';
    check(isUtf8(out.data()));
    check(out.data() == replacedReference(text, "\\ufffd"));
    if (document)
        check(jsonCheckDocument(out.data(), nullptr));
}

// The strict check against the literal grammar: same verdict, same error.
// Strict text is lenient text too.
void sameStrictCheck(const char* text)
{
    JsonScanError got{};
    reference::strict::Error want;
    const bool ok = jsonCheckStrictDocument(text, &got);
    check(ok == reference::strict::document(text, &want));
    if (!ok)
        check(got.position == want.at && got.kind == want.kind);
    if (ok)
        check(jsonCheckDocument(text, nullptr));
}

size_t openings(const char* text)
{
    size_t n = 0;
    for (const char* p = text; *p; ++p)
        n += (*p == '{' || *p == '[');
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> copy(data, data + size);
    copy.push_back('\0');
    const char* text = copy.data();

    JsonScanError e{};
    const bool document = jsonCheckDocument(text, &e);
    JsonToken t{};
    const char* end = jsonParseValue(text, &t);
    if (document)
        check(end != nullptr);
    else if (end)
        check(e.kind == kJsonErrTrailingText && e.position >= end);
    jsonPeekValue(text, &t);
    const char* close = jsonContainerEnd(text);
    if (close)
        check(*close == '}' || *close == ']');

    // The reference recurses per level: keep it to depths its stack can take.
    if (openings(text) < 3000) {
        sameScan(text);
        sameStrictCheck(text);
    } else {
        jsonCheckStrictDocument(text, &e);
    }

    jsonFindMember(text, "a");
    jsonFindMember(text, "");
    jsonFindMember(text, "selectedTrOffsetNanos");
    walkMembers(text);
    readValue(text);
    unescapeRaw(text, size);
    roundTrip(text);
    copyAsItStands(text, document);
    return 0;
}
