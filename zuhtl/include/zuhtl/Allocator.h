// Raw storage for the zuhtl containers. Containers never throw: an allocation
// failure becomes -52000 in the caller's status, reported from one place so
// every container names the same site.
#pragma once

#include <cstddef>

#include "zuerr/status_record.h"

namespace zuhtl {

// bytes of raw storage; null when the status already holds an error or on
// failure (then reportAllocationFailure has run).
void* allocate(size_t bytes, zuerr_Status* status);
void deallocate(void* memory) noexcept;

// -52000 with the allocator's location and no further details. Also used for
// sizes whose byte count would overflow, which could never be allocated.
void reportAllocationFailure(zuerr_Status* status);

inline bool holdsError(const zuerr_Status* status) { return status->code < 0; }

// The growth rule shared by the containers: the largest of the needed size,
// the minimum, and one and a half times the present capacity.
inline size_t grownCapacity(size_t needed, size_t minimum, size_t capacity)
{
    size_t grown = capacity + capacity / 2;
    size_t result = needed > minimum ? needed : minimum;
    return grown > result ? grown : result;
}

} // namespace zuhtl
