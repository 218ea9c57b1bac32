// Arbitrary bytes through the text layer beneath the system-configuration
// access code: the texts the closed library hands back are outside input.
//
//  1. The bytes as UTF-8: length count, conversion into exactly sized and into
//     too small buffers, the string helper. Valid input must come back
//     byte for byte when converted back (the encoder writes the shortest form,
//     so an accepted longer-than-necessary form shows up here).
//  2. The bytes as 32-bit wide units: bounded and unbounded length, conversion
//     into exactly sized and too small buffers, the string helper. Values
//     without bit 31 must decode back unchanged, the others come back as "?".
//  3. The wide units through the length-prefixed strings and the wide buffer,
//     including assignments from the buffer's own storage.
//
// Every buffer handed to a conversion is a heap block of exactly the size the
// conversion is told, so a write past the end is caught by the address
// sanitizer. The documented exceptions are caught where they may occur; any
// other exception leaves the harness and is reported as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zu/vlt/bstr.h"
#include "zu/vlt/exception.h"
#include "zu/vlt/utf8.h"
#include "zu/vlt/wide_buffer.h"

namespace vlt = zu::vlt;
namespace vex = zu::vlt::exception;

namespace {

[[noreturn]] void fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_utf8: check failed at line %d: %s\n", line, what);
    std::abort();
}

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fail(#cond, __LINE__);                                                                           \
    } while (0)

constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// The line an InvalidSequence must carry for a sequence led by this byte.
int32_t lineForLead(unsigned char lead)
{
    if (lead < 0xE0)
        return 62; // stray continuation bytes, C0/C1 and the two-byte class
    if (lead < 0xF0)
        return 76;
    if (lead < 0xF8)
        return 95;
    if (lead < 0xFE)
        return 137;
    return 151;
}

void checkInvalidSequence(const vex::InvalidSequence& e, int32_t expectedLine)
{
    CHECK(e.line == expectedLine);
    CHECK(std::strcmp(e.file, "Utf8ToWide") == 0);
    CHECK(e.code() == vex::kInvalidSequenceCode);
}

void checkOverflow(const vex::BufferOverflow& e, const char* file, int32_t line)
{
    CHECK(e.line == line);
    CHECK(std::strcmp(e.file, file) == 0);
    CHECK(e.code() == vex::kBufferOverflowCode);
}

// A heap block of exactly n elements (non-null also for n == 0), filled with
// a marker so that untouched elements can be told from written ones.
template <typename T>
std::unique_ptr<T[]> exactBlock(size_t n, T marker)
{
    std::unique_ptr<T[]> block(new T[n]);
    for (size_t i = 0; i < n; ++i)
        block[i] = marker;
    return block;
}

// The input decoded one sequence at a time with the single-sequence decoder:
// the values of the leading valid sequences and, when a sequence is bad, the
// offset of its lead byte.
struct StepDecode {
    std::wstring values;
    bool valid = true;
    size_t badOffset = 0;
};

StepDecode decodeStepwise(const char* first, const char* last)
{
    StepDecode result;
    const char* p = first;
    while (p != last) {
        wchar_t value = 0;
        try {
            const char* next = vlt::decodeUtf8Sequence(p, last, &value);
            CHECK(next > p && next <= last);
            CHECK(next - p <= 6);
            // Counting only must advance exactly as far.
            CHECK(vlt::decodeUtf8Sequence(p, last, nullptr) == next);
            p = next;
        } catch (const vex::InvalidSequence& e) {
            checkInvalidSequence(e, lineForLead(static_cast<unsigned char>(*p)));
            result.valid = false;
            result.badOffset = size_t(p - first);
            return result;
        }
        CHECK(uint32_t(value) <= 0x7FFFFFFFu);
        result.values.push_back(value);
    }
    return result;
}

// Utf8ToWide into `room` characters: on success the whole decoding, otherwise
// BufferOverflow after the room is filled or InvalidSequence at the bad
// sequence, and what was written is the decoding's start.
void utf8IntoRoom(const char* first, const char* last, const StepDecode& ref, size_t room)
{
    auto out = exactBlock<wchar_t>(room, L'#');
    const size_t decodable = ref.values.size();
    try {
        const size_t written = vlt::Utf8ToWide(first, last, out.get(), out.get() + room);
        CHECK(ref.valid);
        CHECK(room >= decodable);
        CHECK(written == decodable);
    } catch (const vex::BufferOverflow& e) {
        checkOverflow(e, "Utf8ToWide", 303);
        // The room ran out before the input, before any bad sequence was reached.
        CHECK(room < decodable || (!ref.valid && room == decodable));
        CHECK(std::wmemcmp(out.get(), ref.values.data(), room) == 0);
        return;
    } catch (const vex::InvalidSequence& e) {
        CHECK(!ref.valid);
        CHECK(room > decodable);
        checkInvalidSequence(e, lineForLead(static_cast<unsigned char>(first[ref.badOffset])));
        CHECK(std::wmemcmp(out.get(), ref.values.data(), decodable) == 0);
        return;
    }
    CHECK(std::wmemcmp(out.get(), ref.values.data(), decodable) == 0);
    for (size_t i = decodable; i < room; ++i)
        CHECK(out[i] == L'#'); // no terminator, nothing past the text
}

// Encodes [first, last) into exactly `total` bytes (the unbounded length).
std::string encodeExact(const wchar_t* first, const wchar_t* last, size_t total)
{
    auto out = exactBlock<char>(total, '#');
    const size_t written = vlt::WideToUtf8(first, last, out.get(), out.get() + total);
    CHECK(written == total);
    return std::string(out.get(), total);
}

void fuzzUtf8(const char* first, const char* last, uint8_t knob)
{
    const size_t size = size_t(last - first);
    const StepDecode ref = decodeStepwise(first, last);

    size_t length = 0;
    try {
        length = vlt::Utf8ToWideLength(first, last);
        CHECK(ref.valid);
        CHECK(length == ref.values.size());
    } catch (const vex::InvalidSequence& e) {
        CHECK(!ref.valid);
        checkInvalidSequence(e, lineForLead(static_cast<unsigned char>(first[ref.badOffset])));
    }
    CHECK(ref.values.size() <= size);

    // Room for every byte, room for exactly the decoding, and a few short rooms.
    utf8IntoRoom(first, last, ref, size);
    utf8IntoRoom(first, last, ref, ref.values.size());
    if (!ref.values.empty()) {
        utf8IntoRoom(first, last, ref, ref.values.size() - 1);
        utf8IntoRoom(first, last, ref, size_t(knob) % ref.values.size());
    }
    utf8IntoRoom(first, last, ref, 0);

    try {
        const std::wstring wide = vlt::utf8ToWideString(first, size);
        CHECK(ref.valid);
        CHECK(wide == ref.values);
    } catch (const vex::InvalidSequence& e) {
        CHECK(!ref.valid);
        checkInvalidSequence(e, lineForLead(static_cast<unsigned char>(first[ref.badOffset])));
    }

    if (!ref.valid)
        return;
    // Round trip: the text comes back unchanged, 0 characters included.
    const wchar_t* wfirst = ref.values.data();
    const wchar_t* wlast = wfirst + ref.values.size();
    const size_t back = vlt::WideToUtf8LengthBounded(wfirst, wlast, &kUnlimited);
    CHECK(back == size);
    CHECK(encodeExact(wfirst, wlast, back) == std::string(first, size));
    // The NUL-terminated helper stops at the first 0 character.
    const std::string viaHelper = vlt::wideToUtf8String(ref.values.c_str());
    const size_t nul = std::string(first, size).find('\0');
    CHECK(viaHelper == std::string(first, nul == std::string::npos ? size : nul));
}

// WideToUtf8 into `room` bytes, `full` being the whole conversion.
void wideIntoRoom(const wchar_t* first, const wchar_t* last, const std::string& full, size_t room)
{
    auto out = exactBlock<char>(room, '#');
    const size_t fits = vlt::WideToUtf8LengthBounded(first, last, &room);
    CHECK(fits <= room && fits <= full.size());
    try {
        const size_t written = vlt::WideToUtf8(first, last, out.get(), out.get() + room);
        CHECK(written == full.size());
        CHECK(fits == full.size());
        CHECK(std::memcmp(out.get(), full.data(), written) == 0);
    } catch (const vex::BufferOverflow& e) {
        checkOverflow(e, "WideToUtf8", 267);
        CHECK(fits < full.size());
        // Whole characters only: what fits is written, a cut sequence is not.
        CHECK(std::memcmp(out.get(), full.data(), fits) == 0);
        for (size_t i = fits; i < room; ++i)
            CHECK(out[i] == '#');
    }
}

void fuzzWide(const std::vector<wchar_t>& units, uint8_t knob)
{
    const wchar_t* first = units.data();
    const wchar_t* last = first + units.size();

    const size_t total = vlt::WideToUtf8LengthBounded(first, last, &kUnlimited);
    CHECK(total >= units.size() && total <= 6 * units.size());
    const std::string full = encodeExact(first, last, total);

    wideIntoRoom(first, last, full, 0);
    if (total > 0) {
        wideIntoRoom(first, last, full, total - 1);
        wideIntoRoom(first, last, full, size_t(knob) % total);
    }
    wideIntoRoom(first, last, full, total + 1);

    // Every value comes back; one with bit 31 set comes back as "?".
    std::wstring expected(first, last);
    for (wchar_t& c : expected) {
        if (uint32_t(c) > 0x7FFFFFFFu)
            c = L'?';
    }
    const std::wstring back = vlt::utf8ToWideString(full.data(), full.size());
    CHECK(back == expected);

    // The NUL-terminated forms measure up to the first 0 character.
    const std::wstring terminated(first, last);
    const wchar_t* text = terminated.c_str();
    const size_t textLength = std::wcslen(text);
    const size_t measured = vlt::WideToUtf8Length(text);
    CHECK(measured == vlt::WideToUtf8LengthBounded(text, text + textLength, &kUnlimited));
    const std::string viaHelper = vlt::wideToUtf8String(text);
    CHECK(viaHelper.size() == measured);
    CHECK(viaHelper == full.substr(0, measured));
}

std::wstring bufferText(const vlt::WideBuffer& b)
{
    CHECK(b.data() != nullptr);
    CHECK(b.size() <= b.capacity());
    CHECK(b.data()[b.size()] == 0);
    return std::wstring(b.data(), b.size());
}

void fuzzStrings(const std::vector<wchar_t>& units, uint8_t knob)
{
    const uint32_t n = uint32_t(units.size());
    // A null source would leave the terminator unwritten.
    const wchar_t* source = units.empty() ? L"" : units.data();
    wchar_t* raw = zuBStrAllocLen(source, n);
    CHECK(raw != nullptr);
    CHECK(zuBStrLength(raw) == n);
    CHECK(std::wmemcmp(raw, source, n) == 0);
    CHECK(raw[n] == 0);
    CzuBStr held(raw, true);

    // Copies end at the first 0 character, whatever the prefix says.
    const std::wstring text(source, std::wcslen(raw));
    CzuBStr copy(held);
    CHECK(copy.Length() == text.size());
    CHECK(std::wstring(copy) == text);
    CzuBStr assigned(zuBStrAlloc(L"previous"), true);
    assigned = held;
    CHECK(assigned.Length() == text.size());

    vlt::WideBuffer buffer(held);
    CHECK(bufferText(buffer) == text);

    // Assigning the own text changes nothing; a piece of the own storage is
    // copied out before the storage is resized under it.
    buffer.assign(buffer.data());
    CHECK(bufferText(buffer) == text);
    if (!text.empty()) {
        const size_t from = 1 + size_t(knob) % text.size();
        const size_t count = (text.size() - from) >> (knob >> 6);
        buffer.assign(buffer.data() + from, uint32_t(count));
        CHECK(bufferText(buffer) == text.substr(from, count));
        CHECK(buffer.capacity() >= count && buffer.capacity() <= 2 * count);
    }
    // Growing and shrinking keep what fits (a capacity within twice the
    // request is left as it is, text included).
    const std::wstring before = bufferText(buffer);
    const size_t capacityBefore = buffer.capacity();
    const uint32_t want = uint32_t(knob) % 64;
    buffer.reserve(want);
    if (capacityBefore >= want && capacityBefore <= 2 * size_t(want))
        CHECK(buffer.capacity() == capacityBefore);
    else
        CHECK(buffer.capacity() == want);
    CHECK(bufferText(buffer) == before.substr(0, buffer.capacity()));

    buffer.assign(source, n);
    CHECK(bufferText(buffer) == std::wstring(source, n));
    buffer.assign(nullptr);
    CHECK(bufferText(buffer).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so reads past its end are caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size != 0)
        std::memcpy(bytes.get(), data, size);
    const uint8_t knob = size != 0 ? data[0] : 0;

    fuzzUtf8(bytes.get(), bytes.get() + size, knob);

    std::vector<wchar_t> units(size / sizeof(wchar_t));
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * sizeof(wchar_t));
    fuzzWide(units, knob);
    fuzzStrings(units, knob);
    return 0;
}
