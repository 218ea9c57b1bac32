/*
 * Keeps a status record whose JSON details live in a buffer managed through the record's own
 * resize callback. Except in copyStatus, setCode decides whether a new code may replace the old
 * one; the text then goes in through setJson, and location members follow at a moving cursor. When
 * the text outgrows the buffer, growJson reaches the callback through reserveJson. An accepted
 * code stays even when its details could not be stored.
 */
#include "zuerr/status.h"

#include <cstdlib>
#include <cstring>

#include "zuerr/json_reader.h"
#include "zuerr/json_writer.h"

namespace {

// Largest text a request may describe: its size plus the NUL and the sentinel
// must still fit a positive int32.
constexpr uint32_t kMaxExtra = 0x7FFFFFFD;

// A resize to 0 is the request to free; without a callback the buffer is left alone.
inline void releaseDetails(zuerr_Status* status)
{
    if (status->json && status->resize)
        status->resize(status, 0);
}

} // namespace

bool defaultJsonResize(zuerr_Status* status, int32_t newSize)
{
    if (!status)
        return false;
    if (newSize == 0) {
        if (status->json) {
            std::free(status->json);
            status->json = nullptr;
            status->capacity = 0;
        }
        return true;
    }
    if (static_cast<uint32_t>(newSize) <= status->capacity)
        return true;
    if (newSize < 0)
        return false;
    // Doubling from 512, a request for 1300 gives 2048. The largest int32 stops at 2^31, which
    // still fits uint32_t, so the shift cannot wrap to 0.
    uint32_t size = 512;
    while (size < static_cast<uint32_t>(newSize))
        size <<= 1;
    char* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer)
        return false;
    // The old text is the source here, so its buffer may be freed only afterwards.
    jsonFillBuffer(buffer, size, status->json ? status->json : "{}");
    std::free(status->json);
    status->capacity = size;
    status->json = buffer;
    return true;
}

// An error replaces 0 or a positive code, a positive code replaces only 0, and an error stays: 5
// gives way to -52000, but not the reverse.
bool setCode(zuerr_Status* status, int32_t code)
{
    if (!status || code == 0 || status->code < 0)
        return false;
    if (status->code > 0 && code > 0)
        return false;
    status->code = code;
    if (status->json)
        setJson(status, nullptr);
    return true;
}

char* setJson(zuerr_Status* status, const char* text)
{
    if (!status)
        return nullptr;
    const size_t length = text ? std::strlen(text) : 2;
    if (length > kMaxExtra)
        return nullptr;
    // Adds the NUL and the sentinel: the default "{}" needs 4 bytes.
    const uint32_t needed = static_cast<uint32_t>(length) + 2;
    if (status->capacity < needed || !status->json) {
        if (!status->resize || !status->resize(status, static_cast<int32_t>(needed)) || !status->json)
            return nullptr;
    }
    return jsonFillBuffer(status->json, status->capacity, text ? text : "{}");
}

char* reserveJson(zuerr_Status* status, uint32_t extra)
{
    if (!status || extra > kMaxExtra)
        return nullptr;
    if (extra + 2 > status->capacity || !status->json) {
        if (!status->resize || !status->resize(status, static_cast<int32_t>(extra + 2)))
            return nullptr;
    }
    if (!status->json)
        return nullptr;
    return const_cast<char*>(jsonContainerEnd(status->json));
}

char* growJson(zuerr_Status* status, const char* cursor)
{
    if (!status || !cursor || !status->json)
        return nullptr;
    // Kept as an offset because the resize may free the block that cursor points into.
    const size_t offset = static_cast<size_t>(cursor - status->json);
    // 2 x (capacity - 2) on 32 bits: twice the capacity once the NUL and the
    // sentinel are added back; without a buffer the request wraps and fails.
    const uint32_t extra = 2u * (status->capacity - 2u);
    // With a capacity of 512, extra is 1020 and the request 1022 bytes, which defaultJsonResize
    // rounds up to 1024.
    if (!reserveJson(status, extra))
        return nullptr;
    return status->json + offset;
}

char* growJsonCallback(const char* cursor, zuerr_Status* status) { return growJson(status, cursor); }

char* statusAddString(zuerr_Status* status, char* cursor, const char* key, const char* value)
{
    JsonGrowHandler handler{growJsonCallback, status};
    return jsonPutString(cursor, key, value, &handler);
}

char* writeLocationMembers(zuerr_Status* status, char* cursor, const zuerr_Location* location)
{
    if (!location)
        return nullptr;
    JsonGrowHandler handler{growJsonCallback, status};
    cursor = jsonPutString(cursor, "file", location->file, &handler);
    cursor = jsonPutInt(cursor, "line", static_cast<int32_t>(location->line), &handler);
    if (location->component)
        cursor = statusAddString(status, cursor, "component", location->component);
    return cursor;
}

bool setCodeWithLocation(zuerr_Status* status, int32_t code, const zuerr_Location* location, bool* detailsOk)
{
    if (detailsOk)
        *detailsOk = true;
    if (!setCode(status, code))
        return false;
    // setCode resets only an existing buffer; this call also creates one.
    char* cursor = setJson(status, nullptr);
    if (location) {
        cursor = statusAddString(status, cursor, "error_constant", location->errorConstant);
        cursor = writeLocationMembers(status, cursor, location);
    }
    if (!cursor && detailsOk)
        *detailsOk = false;
    return true;
}

bool copyStatus(zuerr_Status* dst, const zuerr_Status* src)
{
    if (!dst || !src)
        return false;
    if (dst == src)
        return true;
    if (src->capacity == 0 || !src->json) {
        releaseDetails(dst);
    } else if (!setJson(dst, src->json)) {
        return false;
    }
    // Set last, so that a failed copy of the details leaves the old code.
    dst->code = src->code;
    return true;
}

bool mergeStatus(zuerr_Status* dst, const zuerr_Status* src, bool* detailsOk)
{
    if (detailsOk)
        *detailsOk = true;
    if (!dst || !src || dst == src)
        return false;
    // A src code of 0 is refused here, so merging a success changes nothing in dst.
    if (!setCode(dst, src->code))
        return false;
    if (src->json && !setJson(dst, src->json) && detailsOk)
        *detailsOk = false;
    return true;
}

bool moveMergeStatus(zuerr_Status* dst, zuerr_Status* src, bool* detailsOk)
{
    if (detailsOk)
        *detailsOk = true;
    if (!dst || !src || dst == src)
        return false;
    if (!setCode(dst, src->code))
        return false;
    // The buffer can change hands only when both records share the callback that will later free
    // it. dst's own buffer is released first or it would leak, and src gives up its pointer so
    // that the block is not freed twice.
    if (dst->resize == src->resize) {
        releaseDetails(dst);
        dst->capacity = src->capacity;
        dst->json = src->json;
        src->capacity = 0;
        src->json = nullptr;
        return true;
    }
    if (!setJson(dst, src->json) && detailsOk)
        *detailsOk = false;
    return true;
}

void freeStaticStatus(zuerr_Status* status)
{
    if (status)
        releaseDetails(status);
}
