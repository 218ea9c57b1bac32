// Opening plug-in libraries through the platform layer. This file alone sees
// the platform layer's own declaration of the library record; the engine's
// records embed the plug-in header's declaration of the same two fields, and
// the assertions below keep the two in step.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "zuapal/zuapal.h"

namespace kron {

struct EntryPoint {
    const char* symbol;
    bool optional;
};
int32_t openPluginLibrary(void* libraryRecord, const char* path, const EntryPoint* entries,
                          size_t count, void** found);
void closePluginLibrary(void* libraryRecord);

static_assert(sizeof(zuapal_Library) == 16 && offsetof(zuapal_Library, handle) == 8,
              "library record layout shared with the plug-in interface");

int32_t openPluginLibrary(void* libraryRecord, const char* path, const EntryPoint* entries,
                          size_t count, void** found)
{
    auto* library = static_cast<zuapal_Library*>(libraryRecord);
    zuapal_Status status = zuapal_freshStatus();
    library->loaded = false;
    library->handle = nullptr;
    if (path == nullptr) {
        zuapal_setStatus(&status, -52005, ZU_COMPONENT, __FILE__, __LINE__);
    } else {
        zuapal_loadLibrary(library, path, &status);
    }
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].optional) {
            // Its own status: an absent optional entry point is no failure.
            zuapal_Status optionalStatus = zuapal_freshStatus();
            found[i] = zuapal_getLibrarySymbol(library, entries[i].symbol, &optionalStatus);
            continue;
        }
        // Once a required symbol is missing the later ones are not looked up
        // (the lookup does nothing on an error status).
        found[i] = zuapal_getLibrarySymbol(library, entries[i].symbol, &status);
    }
    return status.code < 0 ? -52005 : 0;
}

void closePluginLibrary(void* libraryRecord)
{
    auto* library = static_cast<zuapal_Library*>(libraryRecord);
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
