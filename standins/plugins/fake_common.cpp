/*
 * Records calls for tests, fills error statuses and reads JSON values with fallbacks.
 * Recorder::add is the entry for each call: under one mutex it logs, counts and stores, then wakes
 * the threads in waitCount and runs the hook. The status functions share one buffer layout, a
 * zero-terminated text with a 'J' in the last byte of the capacity, and fail grows that buffer
 * through the resize function that the status carries. The readers leave it to the caller to say
 * what a missing or unsuitable value becomes.
 */
#include "fake_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

void appendToLog(const char* library, const std::string& line)
{
    const char* path = std::getenv("ZUKRON_FAKE_LOG");
    if (!path || !*path)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The line goes out in a single write on an O_APPEND descriptor, so lines from other writers
    // land before or after it, not between its parts.
    const std::string text = std::string(library) + " " + line + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written; // a lost log line only costs the test its evidence
    close(fd);
}

} // namespace

void Recorder::add(const std::string& call, const std::string& line, const std::string& alsoCount)
{
    // The hook is copied under the lock but called after its release; a hook that asks this
    // recorder for counts or lines would otherwise deadlock on mutex_.
    Hook hook = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logging inside the lock gives the log the same order as lines_. With recording off, both
        // stand still while the counters and the hook carry on.
        if (recording_)
            appendToLog(library_, line);
        ++counts_[call];
        if (!alsoCount.empty())
            ++counts_[alsoCount];
        if (recording_)
            lines_.push_back(line);
        hook = hook_;
        context = hookContext_;
    }
    counted_.notify_all();
    if (hook)
        hook(line.c_str(), context);
}

bool Recorder::waitCount(const char* call, int32_t atLeast, int32_t timeoutMs) const
{
    if (!call)
        return false;
    const std::string key(call);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait and after each wake-up, so a count reached
    // earlier returns at once. A call not seen yet counts as 0, and false means the time ran out.
    return counted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto found = counts_.find(key);
        return (found == counts_.end() ? 0 : found->second) >= atLeast;
    });
}

bool Recorder::recording() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_;
}

void Recorder::onCall(Hook hook, void* context)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = hook;
    hookContext_ = context;
}

char* Recorder::text() const
{
    std::string all;
    // lines() locks mutex_ itself, so it must not be held here.
    for (const std::string& line : lines())
        all += line + "\n";
    return copyText(all);
}

std::vector<std::string> Recorder::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int32_t Recorder::count(const char* call) const
{
    if (!call)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(call);
    return found == counts_.end() ? 0 : found->second;
}

void Recorder::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

void Recorder::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    counts_.clear();
    recording_ = true;
    hook_ = nullptr;
    hookContext_ = nullptr;
}

// The copy comes from malloc, so its receiver releases it with free. The result is null for null
// input or a failed allocation.
char* copyText(const char* text)
{
    if (!text)
        return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

char* copyText(const std::string& text) { return copyText(text.c_str()); }

namespace {

// Needs a capacity of at least the text's length plus 2: the text, its terminating zero and the
// 'J' in the last byte.
void fillDetails(zuerr_Status* status, const char* text)
{
    std::memset(status->json, 0, status->capacity);
    std::memcpy(status->json, text, std::strlen(text));
    status->json[status->capacity - 1] = 'J';
}

bool resizeDetails(zuerr_Status* status, int32_t newSize)
{
    if (!status)
        return false;
    if (newSize == 0) {
        std::free(status->json);
        status->json = nullptr;
        status->capacity = 0;
        return true;
    }
    if (newSize < 0)
        return false;
    if (static_cast<uint32_t>(newSize) <= status->capacity && status->json)
        return true;
    // Sizes are powers of two from 512 up: a request for 600 gives 1024. The largest int32 request
    // ends at 2^31, which uint32_t still holds.
    uint32_t size = 512;
    while (size < static_cast<uint32_t>(newSize))
        size <<= 1;
    char* buffer = static_cast<char*>(std::calloc(size, 1));
    if (!buffer)
        return false;
    const char* old = status->json ? status->json : "{}";
    std::memcpy(buffer, old, std::strlen(old));
    buffer[size - 1] = 'J';
    std::free(status->json);
    status->json = buffer;
    status->capacity = size;
    return true;
}

} // namespace

// A negative code already set stays, and a positive one yields only to a negative one: with 5 set,
// 7 is ignored and -3 replaces it. Ignored calls leave the details alone too.
void fail(zuerr_Status* status, int32_t code, const std::string& details)
{
    if (!status || code == 0 || status->code < 0)
        return;
    if (status->code > 0 && code > 0)
        return;
    // The code is stored first, so it stands even when no room for the details can be had.
    status->code = code;
    const char* text = details.empty() ? "{}" : details.c_str();
    const size_t needed = std::strlen(text) + 2;
    if (needed > status->capacity || !status->json) {
        if (!status->resize || needed > 0x7FFFFFFF || !status->resize(status, static_cast<int32_t>(needed)) ||
            !status->json || status->capacity < needed)
            return;
    }
    fillDetails(status, text);
}

// Follows the same precedence as fail, but leaves the details as they are.
void failCodeOnly(zuerr_Status* status, int32_t code)
{
    if (!status || code == 0 || status->code < 0)
        return;
    if (status->code > 0 && code > 0)
        return;
    status->code = code;
}

zuerr_Status freshStatus()
{
    zuerr_Status status{};
    status.resize = &resizeDetails;
    return status;
}

// The code and the resize function remain, so fail can give the status a new buffer later.
void releaseStatus(zuerr_Status* status)
{
    if (status->json && status->resize)
        status->resize(status, 0);
    status->json = nullptr;
    status->capacity = 0;
}

const cJSON* Json::member(const char* key) const
{
    return cJSON_IsObject(root_) ? cJSON_GetObjectItemCaseSensitive(root_, key) : nullptr;
}

int32_t readInt(const cJSON* item, int32_t fallback)
{
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
        return fallback;
    const double value = item->valuedouble;
    // Casting a double outside the int32 range is undefined, so the range is tested first.
    // Fractions are cut toward zero: 2.9 gives 2.
    if (value < -2147483648.0 || value > 2147483647.0)
        return fallback;
    return static_cast<int32_t>(value);
}

uint64_t readU64(const cJSON* item, uint64_t fallback)
{
    if (cJSON_IsString(item) && item->valuestring && *item->valuestring) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(item->valuestring, &end, 10);
        return *end ? fallback : static_cast<uint64_t>(value);
    }
    // The upper literal rounds to 2^64 as a double, so the strict comparison keeps the cast in
    // range.
    if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < 18446744073709551615.0)
        return static_cast<uint64_t>(item->valuedouble);
    return fallback;
}

int64_t readI64(const cJSON* item, int64_t fallback)
{
    if (cJSON_IsString(item) && item->valuestring && *item->valuestring) {
        char* end = nullptr;
        const long long value = std::strtoll(item->valuestring, &end, 10);
        return *end ? fallback : static_cast<int64_t>(value);
    }
    // The upper literal rounds to 2^63, which int64 cannot hold, hence the strict comparison. The
    // lower limit itself, -2^63, is read only from a string.
    if (cJSON_IsNumber(item) && item->valuedouble > -9223372036854775808.0 &&
        item->valuedouble < 9223372036854775807.0)
        return static_cast<int64_t>(item->valuedouble);
    return fallback;
}

double readDouble(const cJSON* item, double fallback)
{
    return cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

std::string printed(const cJSON* item, const std::string& fallback)
{
    if (!item)
        return fallback;
    char* text = cJSON_PrintUnformatted(item);
    if (!text)
        return fallback;
    std::string result(text);
    cJSON_free(text);
    return result;
}

bool readQuality(const cJSON* item, TRQuality* out)
{
    if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) != 3)
        return false;
    // Values are gathered here first, so *out stays unchanged unless all three entries are
    // numbers.
    double values[3];
    for (int i = 0; i < 3; ++i) {
        const cJSON* value = cJSON_GetArrayItem(item, i);
        if (!cJSON_IsNumber(value))
            return false;
        values[i] = value->valuedouble;
    }
    *out = TRQuality{values[0], values[1], values[2]};
    return true;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace fake
