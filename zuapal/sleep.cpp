/*
 * Blocks the calling thread for a duration, resuming with the time left whenever a signal
 * interrupts.
 */
#include "zuapal/sleep.h"

#include <time.h>

#include <cerrno>

void zuapal_sleepNanos(int64_t nanoseconds)
{
    timespec request{time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}
