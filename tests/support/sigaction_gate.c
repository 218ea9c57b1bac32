/* Preloaded into a program under test (LD_PRELOAD), this holds the
 * program's first installation of a handler for SIGINT at a gate: the FIFO
 * named by ZUTEST_SIGACTION_GATE. The installation waits until a writer has
 * opened the FIFO (which the test can open without blocking only while the
 * program waits there) and closed it again; then it is made as usual. Every
 * other call of sigaction is made at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*SigactionFn)(int, const struct sigaction*, struct sigaction*);

static atomic_int g_passed;

static void waitAtGate(const char* path)
{
    int fd;
    while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        return;
    char byte;
    ssize_t got;
    while ((got = read(fd, &byte, 1)) != 0) {
        if (got < 0 && errno != EINTR)
            break;
    }
    close(fd);
}

__attribute__((visibility("default"))) int sigaction(int number, const struct sigaction* action,
                                                     struct sigaction* old)
{
    static SigactionFn next;
    if (!next)
        next = (SigactionFn)dlsym(RTLD_NEXT, "sigaction");
    const char* gate = getenv("ZUTEST_SIGACTION_GATE");
    if (number == SIGINT && action && action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN &&
        gate && *gate && atomic_exchange(&g_passed, 1) == 0)
        waitAtGate(gate);
    return next(number, action, old);
}
