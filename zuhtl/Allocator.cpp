#include "zuhtl/Allocator.h"

#include <cstdlib>

#include "zuerr/details.h"
#include "zuerr/status.h"

namespace zuhtl {

namespace {
const zuerr_Location kAllocationFailed = ZU_LOCATION(32, "zuapalerr_memoryFull");
}

void reportAllocationFailure(zuerr_Status* status)
{
    // Only the location members: writing more could need the memory that just ran out.
    zuerr::Details::fail(status, zuerr::kMemoryFull, kAllocationFailed);
}

void* allocate(size_t bytes, zuerr_Status* status)
{
    if (holdsError(status))
        return nullptr;
    void* memory = std::malloc(bytes ? bytes : 1);
    if (!memory)
        reportAllocationFailure(status);
    return memory;
}

void deallocate(void* memory) noexcept { std::free(memory); }

} // namespace zuhtl
