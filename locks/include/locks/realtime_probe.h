// Internals of the once-per-process real-time test, exposed for tests only.
#pragma once

#include <cstdint>

namespace Kitbench {

// The file read by the probe. The default is the kernel's own; tests point it
// at a file of their own before the first critical section of the process.
// The text is not copied and must outlive its use; null restores the default.
void setRealtimeProbePath(const char* path);
// Reads the probe file: true when its first byte is "1". Missing or empty: false.
void probeRealtimeKernel(bool* result);
// How many times the probe file was read in this process.
uint32_t realtimeProbeCount();
// Sleeps on the monotonic clock, resuming after signals.
void sleepMilliseconds(uint32_t ms);

} // namespace Kitbench
