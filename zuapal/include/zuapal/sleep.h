// A sleep that the process's signals do not cut short.
#pragma once

#include <cstdint>

// nanosleep for that long; when a signal interrupts it, it continues with the
// time that remained, so a caller that polls a number of times, a sleep apart,
// waits as long as it means to.
void zuapal_sleepNanos(int64_t nanoseconds);
