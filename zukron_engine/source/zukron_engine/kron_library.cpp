// Opening plug-in libraries through the platform layer. This file alone sees
// the platform layer's status record and library calls; the engine's records
// embed the plug-in header's declaration of the library record, which shares
// its guard with the platform layer's own, and the assertions below keep the
// two in step.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "kron_internal.h"
#include "zuapal/zuapal.h"

namespace kron {

static_assert(sizeof(zuapal_Library) == 16 && offsetof(zuapal_Library, handle) == 8,
              "library record layout shared with the plug-in interface");

PluginLibraryLoader::PluginLibraryLoader(zuapal_Library* library, const char* path)
    : library_(library), failed_(true)
{
    library->loaded = false;
    library->handle = nullptr;
    if (path == nullptr) {
        return;
    }
    zuapal_Status status = zuapal_freshStatus();
    zuapal_loadLibrary(library, path, &status);
    failed_ = status.code < 0;
}

void* PluginLibraryLoader::find(const EntryPoint& entry)
{
    // Each lookup has its own status: an absent optional entry point is no
    // failure, and a required one is not looked up once the load has failed.
    if (!entry.optional && failed_) {
        return nullptr;
    }
    zuapal_Status status = zuapal_freshStatus();
    void* symbol = zuapal_getLibrarySymbol(library_, entry.symbol, &status);
    if (!entry.optional && status.code < 0) {
        failed_ = true;
    }
    return symbol;
}

void closePluginLibrary(zuapal_Library* library)
{
    if (!library->loaded) {
        return;
    }
    if (library->handle != nullptr) {
        dlclose(library->handle);
    }
    library->handle = nullptr;
    library->loaded = false;
}

} // namespace kron
