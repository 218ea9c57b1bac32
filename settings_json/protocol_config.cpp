// The protocol configuration of a time-reference entry, as its plug-in receives
// it and as a re-read compares it.
//
// cJSON finds the member and judges the entry, as it always has, but its tree
// holds numbers as doubles and strings as C strings: printing it back would
// round long integers, turn 1e400 into null and cut a string at \u0000, and
// comparing two trees would miss such changes. So the text handed on is the
// member's own text, and two texts are compared value by value on the text.
#include "settings_internal.h"

#include <cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuerr/json_reader.h"
#include "zujsonlh/cJSONUtils.h"

namespace zukronjson {

bool decodeWhole(const char* raw, size_t length, std::string* out)
{
    out->clear();
    JsonUnescapeState state;
    jsonUnescapeInit(&state, raw, length);
    for (;;) {
        const char* before = state.cursor;
        const size_t pendingBefore = state.pending;
        const unsigned char c = jsonUnescapeNext(&state);
        if (c != 0) {
            *out += char(c);
            continue;
        }
        if (state.cursor == nullptr)
            return true;
        // 0 with the decoder moved on is an escaped NUL; else a bad escape.
        if (pendingBefore != 0 || state.cursor == before)
            return false;
        *out += '\0';
    }
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number token as written: [-] int [. frac] [e|E [sign] exp].
struct NumberText {
    bool negative = false;
    std::string integer, fraction; // digits as written
    char exponentLetter = 0;       // 0 when there is no exponent with digits
    char exponentSign = 0;         // 0, '+' or '-'
    std::string exponent;          // digits as written
};

NumberText splitNumber(const char* p, size_t length)
{
    const char* end = p + length;
    NumberText n;
    if (p < end && *p == '-') {
        n.negative = true;
        ++p;
    }
    while (p < end && isDigit(*p))
        n.integer += *p++;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && isDigit(*p))
            n.fraction += *p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char letter = *p++;
        char sign = 0;
        if (p < end && (*p == '+' || *p == '-'))
            sign = *p++;
        while (p < end && isDigit(*p))
            n.exponent += *p++;
        if (!n.exponent.empty()) {
            n.exponentLetter = letter;
            n.exponentSign = sign;
        }
    }
    return n;
}

// The number as strict JSON writes it, with the same value: the reader takes
// lenient spellings (007, 1., -.5) that a plug-in's strict reader would not.
void appendStrictSpelling(const NumberText& n, std::string* out)
{
    if (n.negative)
        *out += '-';
    const size_t firstDigit = n.integer.find_first_not_of('0');
    *out += firstDigit == std::string::npos ? std::string("0") : n.integer.substr(firstDigit);
    if (!n.fraction.empty())
        *out += '.' + n.fraction;
    if (n.exponentLetter != 0) {
        *out += n.exponentLetter;
        if (n.exponentSign != 0)
            *out += n.exponentSign;
        *out += n.exponent;
    }
}

// A signed decimal integer of any length: magnitude digits without leading
// zeros ("" for zero).
struct BigInteger {
    bool negative = false;
    std::string digits;
};

int compareMagnitudes(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string addMagnitudes(const std::string& a, const std::string& b)
{
    std::string sum;
    int carry = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
        int d = carry;
        if (i < a.size())
            d += a[a.size() - 1 - i] - '0';
        if (i < b.size())
            d += b[b.size() - 1 - i] - '0';
        sum += char('0' + d % 10);
        carry = d / 10;
    }
    std::reverse(sum.begin(), sum.end());
    return sum;
}

// a - b for a >= b, without leading zeros.
std::string subtractMagnitudes(const std::string& a, const std::string& b)
{
    std::string difference;
    int borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        difference += char('0' + (d + 10) % 10);
    }
    while (!difference.empty() && difference.back() == '0')
        difference.pop_back();
    std::reverse(difference.begin(), difference.end());
    return difference;
}

BigInteger add(const BigInteger& a, const BigInteger& b)
{
    if (a.negative == b.negative)
        return {a.negative, addMagnitudes(a.digits, b.digits)};
    const int order = compareMagnitudes(a.digits, b.digits);
    if (order == 0)
        return {};
    return order > 0 ? BigInteger{a.negative, subtractMagnitudes(a.digits, b.digits)}
                     : BigInteger{b.negative, subtractMagnitudes(b.digits, a.digits)};
}

BigInteger fromDigits(bool negative, const std::string& digits)
{
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return {};
    return {negative, digits.substr(first)};
}

BigInteger fromCount(long long count)
{
    const unsigned long long magnitude =
        count < 0 ? 0ULL - (unsigned long long)count : (unsigned long long)count;
    return fromDigits(count < 0, std::to_string(magnitude));
}

// A number's exact value as sign x significand x 10^scale, the significand's
// digits without leading or trailing zeros, so that equal values written
// differently (1, 1.0, 10e-1, 0.1E1) give equal forms. Zero has one form,
// whatever its sign.
struct ExactNumber {
    bool negative = false;
    std::string significand;
    BigInteger scale;
    bool operator==(const ExactNumber& o) const
    {
        return negative == o.negative && significand == o.significand && scale.negative == o.scale.negative &&
               scale.digits == o.scale.digits;
    }
};

ExactNumber exactValue(const char* p, size_t length)
{
    const NumberText n = splitNumber(p, length);
    std::string digits = n.integer + n.fraction;
    long long shift = -static_cast<long long>(n.fraction.size());
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return {};
    digits.erase(0, first);
    const size_t last = digits.find_last_not_of('0');
    shift += static_cast<long long>(digits.size() - 1 - last);
    digits.erase(last + 1);
    ExactNumber e;
    e.negative = n.negative;
    e.significand = digits;
    e.scale = add(fromDigits(n.exponentSign == '-', n.exponent), fromCount(shift));
    return e;
}

// Deep enough for any configuration cJSON accepts (it stops at 1000 levels);
// deeper texts are never taken as equal.
constexpr int kMaxDepth = 1000;

bool valuesEqual(const char* a, const char* b, int depth, const char** endA, const char** endB);

// The members of an object: decoded names with their value positions, sorted
// by name with document order kept among equal names.
struct Member {
    std::string name;
    const char* value;
};

bool membersOf(const char* object, std::vector<Member>* members)
{
    JsonName name{};
    for (const char* v = jsonFirstMember(object, &name); v != nullptr;) {
        Member m{std::string(), v};
        const char* end = jsonParseValue(v, nullptr);
        if (end == nullptr || !decodeWhole(name.text, name.length, &m.name))
            return false;
        members->push_back(m);
        v = jsonFollowingMember(end, &name);
    }
    std::stable_sort(members->begin(), members->end(),
                     [](const Member& x, const Member& y) { return x.name < y.name; });
    return true;
}

// Member order is free, so the members are compared in the order of their
// names; members of the same name keep their order in the text, so a repeated
// name is compared with its own repetition (every reader sees the same values).
bool objectsEqual(const char* a, const char* b, int depth)
{
    std::vector<Member> x, y;
    if (!membersOf(a, &x) || !membersOf(b, &y) || x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const char* ignored;
        if (x[i].name != y[i].name || !valuesEqual(x[i].value, y[i].value, depth, &ignored, &ignored))
            return false;
    }
    return true;
}

// After a value inside an array: the next element, or null at the closing bracket.
const char* nextElement(const char* afterValue)
{
    const char* p = afterValue;
    while (isJsonSpace(*p))
        ++p;
    if (*p != ',')
        return nullptr;
    ++p;
    while (isJsonSpace(*p))
        ++p;
    return p;
}

bool arraysEqual(const char* a, const char* b, int depth)
{
    const char* x = a + 1;
    const char* y = b + 1;
    while (isJsonSpace(*x))
        ++x;
    while (isJsonSpace(*y))
        ++y;
    if (*x == ']' || *y == ']')
        return *x == *y;
    for (;;) {
        const char* endX;
        const char* endY;
        if (!valuesEqual(x, y, depth, &endX, &endY))
            return false;
        x = nextElement(endX);
        y = nextElement(endY);
        if (x == nullptr || y == nullptr)
            return x == y;
    }
}

// Deep equality of two checked values; *endA and *endB receive the positions
// after them.
bool valuesEqual(const char* a, const char* b, int depth, const char** endA, const char** endB)
{
    JsonToken x, y;
    *endA = jsonParseValue(a, &x);
    *endB = jsonParseValue(b, &y);
    if (*endA == nullptr || *endB == nullptr || x.kind != y.kind || depth > kMaxDepth)
        return false;
    switch (x.kind) {
    case kJsonNull:
        return true;
    case kJsonBool:
        return std::memcmp(&x.text, &y.text, 1) == 0;
    case kJsonNumber:
        return exactValue(x.text, x.length) == exactValue(y.text, y.length);
    case kJsonString: {
        std::string s, t;
        return decodeWhole(x.text, x.length, &s) && decodeWhole(y.text, y.length, &t) && s == t;
    }
    case kJsonArray:
        return arraysEqual(x.text, y.text, depth + 1);
    case kJsonObject:
        return objectsEqual(x.text, y.text, depth + 1);
    default:
        return false;
    }
}

// The value at text without the blanks between its tokens, its numbers in
// strict spelling; strings exactly as written. A new heap text, or null when
// no memory is left.
char* compactValue(const char* value)
{
    const char* end = jsonParseValue(value, nullptr);
    if (end == nullptr)
        return nullptr;
    std::string out;
    for (const char* p = value; p < end; ++p) {
        const char c = *p;
        if (c == '"') {
            JsonToken token;
            const char* after = jsonParseValue(p, &token);
            out.append(p, size_t(after - p));
            p = after - 1;
        } else if (c == '-' || isDigit(c)) {
            JsonToken token;
            jsonParseValue(p, &token);
            appendStrictSpelling(splitNumber(token.text, token.length), &out);
            p += token.length - 1;
        } else if (!isJsonSpace(c)) {
            out += c;
        }
    }
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text != nullptr)
        std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

// The position of the value of the index-th member of an object text.
const char* memberValueAt(const char* object, size_t index)
{
    const char* v = jsonFirstMember(object, nullptr);
    for (size_t i = 0; v != nullptr && i < index; ++i) {
        const char* end = jsonParseValue(v, nullptr);
        v = end != nullptr ? jsonFollowingMember(end, nullptr) : nullptr;
    }
    return v;
}

} // namespace

bool readProtocolConfig(const char* entry, char** protocolConfig, const char* name, char** message)
{
    const cJSONUtils::Tree root(cJSON_Parse(entry));
    if (root == nullptr) {
        setMessage(message,
                   std::string("Problem parsing the KRON's json: could not decode string or out of memory") +
                       name);
        return false;
    }
    const cJSON* config = cJSON_GetObjectItem(root.get(), "protocolConfig");
    if (config == nullptr)
        return true;
    // cJSON keeps the members in document order: the one it found is the
    // member at the same place in the text.
    size_t index = 0;
    for (const cJSON* m = root->child; m != config; m = m->next)
        ++index;
    const char* value = memberValueAt(entry, index);
    char* printed = value != nullptr ? compactValue(value) : nullptr;
    if (printed == nullptr) {
        setMessage(message, std::string("Problem formating TR protocol config: Likely out of memory") + name);
        return false;
    }
    char* copy = strdup(printed);
    std::free(printed);
    if (copy == nullptr) {
        setMessage(message,
                   std::string("Problem duplicating TR protocol config: Likely out of memory") + name);
        return false;
    }
    std::free(*protocolConfig);
    *protocolConfig = copy;
    return true;
}

bool sameProtocolConfig(const char* current, const char* next)
{
    // A text that is missing, or that no reader can take, is no configuration.
    const bool hasCurrent = current != nullptr && jsonParseValue(current, nullptr) != nullptr;
    const bool hasNext = next != nullptr && jsonParseValue(next, nullptr) != nullptr;
    if (!hasCurrent || !hasNext)
        return hasCurrent == hasNext;
    const char* ignored;
    return valuesEqual(current, next, 0, &ignored, &ignored);
}

} // namespace zukronjson
