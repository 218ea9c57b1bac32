/* Preloaded into a program under test (LD_PRELOAD), this kills the program
 * (SIGKILL) when it syncs a file whose path holds the text of
 * ZUTEST_KILL_AT_SYNC: the moment of a write whose new file is written and
 * given its owner and mode, before its rename. Every other sync is made as
 * usual. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

__attribute__((visibility("default"))) int fsync(int fd)
{
    const char* text = getenv("ZUTEST_KILL_AT_SYNC");
    if (text != NULL && *text != '\0') {
        char link[64];
        char path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            if (strstr(path, text) != NULL)
                syscall(SYS_kill, getpid(), SIGKILL);
        }
    }
    return (int)syscall(SYS_fsync, fd);
}
