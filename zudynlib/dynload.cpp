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

// Fails the status with the debug text, the subject of the failed call
// (member: value, "" for null) and the linker's own text.
void failFromLinker(zuerr_Status* status, const zuerr_Location& where, const char* debug, const char* member,
                    const char* value)
{
    std::string linkerText = takeLinkerError();
    zuerr::Details::fail(status, zuerr::kInvalidParameter, where)
        .object("zudynlib_debug")
        .str("debug", debug)
        .str(member, value ? value : "")
        .leave()
        .object("internal_error")
        .str("api", "dlerror")
        .str("string", linkerText)
        .leave();
    dlerror();
}

} // namespace

void* zudynlib_load(const char* path, int flags, zuerr_Status* status)
{
    if (status->code < 0)
        return nullptr;
    void* handle = dlopen(path, flags);
    if (handle)
        return handle;
    failFromLinker(status, kLoadFailed, "failed to zudynlib_load library", "path", path);
    return nullptr;
}

void* zudynlib_getSymbol(void* handle, const char* name, zuerr_Status* status)
{
    if (status->code < 0)
        return nullptr;
    void* address = dlsym(handle, name);
    if (address)
        return address;
    failFromLinker(status, kSymbolMissing, "failed to get symbol", "zudynlib_symbol", name);
    return nullptr;
}

int zudynlib_close(void* handle) { return dlclose(handle); }
