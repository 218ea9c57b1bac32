// Status record operations: the precedence rule of codes, merging and copying,
// and the location records that name a reporting site.
//
// Every deliverable compiles this code with its own component name (ZU_COMPONENT,
// set by the build). Nothing here throws; failures are false / null results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zuerr/status_record.h"

// Component name of the deliverable this code is compiled into.
#ifndef ZU_COMPONENT
#error "ZU_COMPONENT must be defined by the build (cmake/Zukron.cmake)"
#endif

// One constant record per reporting site.
struct zuerr_Location {
    const char* file;          // source path as the build spells it (relative to the tree)
    uint32_t line;             // the reporting line
    const char* component;     // deliverable's component; null writes no "component"
    const char* errorConstant; // status name, written as "error_constant"
};

// A location record of the current source file with a fixed line and status
// name. Most reports carry a fixed "line" that callers and monitoring match
// on, whatever the layout of the file: such a value is a named constant of
// its file (a location record, or a kLine... number), never a bare number at
// the reporting site.
#define ZU_LOCATION(line, name) (zuerr_Location{__FILE__, (line), ZU_COMPONENT, (name)})
// The same for the source line it is written on, for reports whose "line" is
// just where they are made.
#define ZU_HERE(name) ZU_LOCATION(__LINE__, name)

// Status codes with names (the same code may appear under several names).
namespace zuerr {
constexpr int32_t kMemoryFull = -52000;                  // zuapalerr_memoryFull
constexpr int32_t kSoftwareFault = -52003;               // zuapalerr_softwareFaultAPALInternalUseOnly
constexpr int32_t kDynamicCastFailed = -52004;           // zuapalerr_dynamicCastFailed
constexpr int32_t kInvalidParameter = -52005;            // zuapalerr_invalidParameter
constexpr int32_t kResourceNotFound = -52006;            // zuapalerr_resourceNotFound
constexpr int32_t kOperationTimedOut = -52007;           // zuapalerr_operationTimedOut
constexpr int32_t kOsFault = -52008;                     // zuapalerr_osFault
constexpr int32_t kBufferTooSmall = -52019;              // zuapalerr_bufferTooSmall
constexpr int32_t kRpcClientFailureCode = -52024;        // kRpcClientFailureCode
constexpr int32_t kFileIo = int32_t(0xBFFA4006);         // zupulseerr_fileIo
constexpr int32_t kDeviceNotFound = int32_t(0xBFFA4016); // zupulseerr_deviceNotFound
constexpr int32_t kTrAttrNotFound = int32_t(0xBFFA406E); // zupulseerr_trAttrNotFound
} // namespace zuerr

// Default buffer manager: size 0 frees; growth to max(512, next power of two).
bool defaultJsonResize(zuerr_Status* status, int32_t newSize);

// Precedence: 0 is replaced by any code, a warning only by an error, an error
// never. A replacement resets existing details to "{}". Returns whether the code changed.
bool setCode(zuerr_Status* status, int32_t code);

// setCode, then "{}" plus "error_constant", "file", "line", "component".
// *detailsOk (optional) turns false when the code changed but details could not be written.
bool setCodeWithLocation(zuerr_Status* status, int32_t code, const zuerr_Location* location, bool* detailsOk);

// dst becomes a copy of src (code and details), without precedence.
bool copyStatus(zuerr_Status* dst, const zuerr_Status* src);
// Precedence, then a copy of src's details when dst's code changed.
bool mergeStatus(zuerr_Status* dst, const zuerr_Status* src, bool* detailsOk);
// Precedence, then src's details buffer moves to dst (same resize) or is copied.
bool moveMergeStatus(zuerr_Status* dst, zuerr_Status* src, bool* detailsOk);

// Replace the details text (null stands for "{}"); the cursor on its last character.
char* setJson(zuerr_Status* status, const char* text);
// Ensure a buffer of at least extra + 2 bytes; the cursor on the details' closing bracket.
char* reserveJson(zuerr_Status* status, uint32_t extra);
// Double the buffer; the same position in the new buffer, or null.
char* growJson(zuerr_Status* status, const char* cursor);
// Add a text member, growing as often as needed.
char* statusAddString(zuerr_Status* status, char* cursor, const char* key, const char* value);
// Add "file", "line" and (when named) "component".
char* writeLocationMembers(zuerr_Status* status, char* cursor, const zuerr_Location* location);
// growJson in JsonGrowHandler argument order.
char* growJsonCallback(const char* cursor, zuerr_Status* status);
// At-exit release of a function-static record.
void freeStaticStatus(zuerr_Status* status);
