// The platform layer: a fixed-size status record with its setter, allocation
// that reports failure into it, and a library record with a symbol lookup.
//
// Callers that work with a zuerr_Status take over only the code of a
// zuapal_Status (setCode); its component, file and line stay here.
#pragma once

#include <cstddef>
#include <cstdint>

// Declared size of every record this system creates. Text fields are written
// only into records that declare at least this size, so a smaller (older)
// record is never written past its end.
constexpr uint64_t kZuapalStatusSize = 216;

struct zuapal_Status {
    uint64_t size;      // the record's size as its creator declares it
    int64_t code;       // 0 success, negative error, positive warning
    char component[10]; // NUL-terminated, at most 9 characters
    char file[101];     // NUL-terminated, at most 100 characters
    uint64_t line;
    uint64_t reserved; // 0 whenever a code is stored
    unsigned char unused[72];
};
static_assert(sizeof(zuapal_Status) == kZuapalStatusSize, "zuapal_Status is 216 bytes");

// A fresh record: size 216, code 0, empty texts, line 0, reserved 0.
inline zuapal_Status zuapal_freshStatus()
{
    zuapal_Status status{};
    status.size = kZuapalStatusSize;
    return status;
}

// The first two fields of every plug-in record of the engine. The plug-in
// header repeats it under the same guard so that header stands alone.
#ifndef ZUAPAL_LIBRARY_DEFINED
#define ZUAPAL_LIBRARY_DEFINED
typedef struct zuapal_Library {
    bool loaded;  // opened without error
    void* handle; // the dynamic linker's handle
} zuapal_Library;
#endif

// Precedence as setCode, on 64 bits; false when nothing was stored. The file
// is kept whole up to 100 characters, else as its first 49, "..", its last 49.
bool zuapal_setStatus(zuapal_Status* status, int64_t code, const char* component, const char* file,
                      uint64_t line);

// size bytes from new[] (nothrow), to be released with delete[]; null when the
// status already holds an error or on failure (-52000).
char* zuapal_newArray(size_t size, zuapal_Status* status);

// The reallocator of text handed from one library to another (ReallocFn):
// realloc(block, size) for a non-zero size; size 0 frees the block and
// answers null.
void* zuapal_reallocate(void* block, size_t size);

// dlopen(path, RTLD_NOW | RTLD_GLOBAL) into the record; -52005 on failure.
// loaded tells whether the status is not an error afterwards, so the caller
// runs it with a fresh status.
void zuapal_loadLibrary(zuapal_Library* library, const char* path, zuapal_Status* status);

// The symbol's address; null when the status already holds an error, when the
// library is not loaded, or when the symbol is missing (-52005 each).
void* zuapal_getLibrarySymbol(const zuapal_Library* library, const char* name, zuapal_Status* status);
