#include "zuapal/zuapal.h"

#include <dlfcn.h>

#include "zuerr/status.h"

namespace {

// The "line" of each failure: fixed values that callers see in the record,
// whatever the layout of this file.
constexpr uint64_t kLineOpenFailed = 147;
constexpr uint64_t kLineNotLoaded = 243;
constexpr uint64_t kLineSymbolMissing = 276;

} // namespace

void zuapal_loadLibrary(zuapal_Library* library, const char* path, zuapal_Status* status)
{
    library->handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!library->handle) {
        dlerror(); // the record has no room for the text; do not leave it for a later caller
        zuapal_setStatus(status, zuerr::kInvalidParameter, ZU_COMPONENT, __FILE__, kLineOpenFailed);
    }
    library->loaded = status->code >= 0;
}

void* zuapal_getLibrarySymbol(const zuapal_Library* library, const char* name, zuapal_Status* status)
{
    if (status->code < 0)
        return nullptr;
    if (!library->loaded) {
        zuapal_setStatus(status, zuerr::kInvalidParameter, ZU_COMPONENT, __FILE__, kLineNotLoaded);
        return nullptr;
    }
    void* address = dlsym(library->handle, name);
    if (!address) {
        dlerror();
        zuapal_setStatus(status, zuerr::kInvalidParameter, ZU_COMPONENT, __FILE__, kLineSymbolMissing);
    }
    return address;
}
