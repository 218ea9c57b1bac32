#include "zuapal/zuapal.h"

#include <cstdlib>
#include <new>

#include "zuerr/status.h"

namespace {

// A fixed "line" that callers see in the record, whatever the layout of this file.
constexpr uint64_t kLineNoMemory = 342;

} // namespace

char* zuapal_newArray(size_t size, zuapal_Status* status)
{
    if (status->code < 0)
        return nullptr;
    char* memory = new (std::nothrow) char[size];
    if (!memory)
        zuapal_setStatus(status, zuerr::kMemoryFull, ZU_COMPONENT, __FILE__, kLineNoMemory);
    return memory;
}

void* zuapal_reallocate(void* block, size_t size)
{
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}
