// Arbitrary bytes through the JSON reader: document check (lenient and strict),
// value scan, member lookup and walk, unescaping and number conversion; the
// scan results are compared with the literal reference rules, and writer
// output must read back.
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

// Text written by the writer reads back as a document with the same value.
void roundTrip(const char* value)
{
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    JsonGrowHandler h{growJsonCallback, &s};
    char* c = jsonPutString(reserveJson(&s, 2), "k", value, &h);
    c = jsonPutObject(c, value, &h);
    c = jsonLeaveObject(jsonPutInt(c, "n", -5, &h));
    check(c != nullptr);
    check(jsonCheckDocument(s.json, nullptr));
    size_t length = 0;
    const char* raw = jsonReadString(jsonFindMember(s.json, "k"), nullptr, &length, nullptr);
    check(raw != nullptr);
    std::vector<char> back(length + 1);
    check(jsonUnescape(raw, length, back.data()) != nullptr);
    check(std::strcmp(back.data(), value) == 0);
    if (std::strcmp(value, "k") != 0) {
        const char* inner = jsonFindMember(s.json, value);
        check(inner != nullptr && jsonReadInt(jsonFindMember(inner, "n"), 0, nullptr) == -5);
    }
    s.resize(&s, 0);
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
    return 0;
}
