// Loading shared libraries by path and looking symbols up in them, with the
// dynamic linker's own message in the status details when that fails.
//
// Every operation reads the linker's error text right after the failing call
// and clears it afterwards (the text is per thread), so a later failure never
// reports a stale message.
#pragma once

#include "zuerr/status_record.h"

// dlopen(path, flags). Null when the status already holds an error, or on
// failure: -52005 with "zudynlib_debug" {"debug", "path"} and
// "internal_error" {"api": "dlerror", "string"}.
void* zudynlib_load(const char* path, int flags, zuerr_Status* status);

// dlsym(handle, name). Null when the status already holds an error, or when the
// symbol is missing: -52005 with "zudynlib_debug" {"debug", "zudynlib_symbol"}
// and "internal_error". A symbol whose address is null reads as missing.
void* zudynlib_getSymbol(void* handle, const char* name, zuerr_Status* status);

// dlclose(handle); the linker's result.
int zudynlib_close(void* handle);
