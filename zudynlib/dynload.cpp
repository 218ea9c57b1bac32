#include "zudynlib/zudynlib.h"

#include <dlfcn.h>

#include <string>

#include "zuerr/details.h"
#include "zuerr/status.h"

namespace {

const zuerr_Location kLoadFailed = ZU_LOCATION(65, "zuapalerr_invalidParameter");
const zuerr_Location kSymbolMissing = ZU_LOCATION(140, "zuapalerr_invalidParameter");

// The linker's text of the failure that just happened, "" when it has none.
std::string takeLinkerError()
{
    const char* text = dlerror();
    return text ? std::string(text) : std::string();
}

} // namespace

void* zudynlib_load(const char* path, int flags, zuerr_Status* status)
{
    if (status->code < 0)
        return nullptr;
    void* handle = dlopen(path, flags);
    if (handle)
        return handle;
    std::string linkerText = takeLinkerError();
    zuerr::Details::fail(status, zuerr::kInvalidParameter, kLoadFailed)
        .object("zudynlib_debug")
        .str("debug", "failed to zudynlib_load library")
        .str("path", path ? path : "")
        .leave()
        .object("internal_error")
        .str("api", "dlerror")
        .str("string", linkerText)
        .leave();
    dlerror();
    return nullptr;
}

void* zudynlib_getSymbol(void* handle, const char* name, zuerr_Status* status)
{
    if (status->code < 0)
        return nullptr;
    void* address = dlsym(handle, name);
    if (address)
        return address;
    std::string linkerText = takeLinkerError();
    zuerr::Details::fail(status, zuerr::kInvalidParameter, kSymbolMissing)
        .object("zudynlib_debug")
        .str("debug", "failed to get symbol")
        .str("zudynlib_symbol", name ? name : "")
        .leave()
        .object("internal_error")
        .str("api", "dlerror")
        .str("string", linkerText)
        .leave();
    dlerror();
    return nullptr;
}

int zudynlib_close(void* handle)
{
    return dlclose(handle);
}
