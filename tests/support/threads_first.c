/* Preloaded into a program under test (LD_PRELOAD), this makes every thread
 * the program creates run first: pthread_create returns only once the new
 * thread has ended or waits for something (sleeping, stopped, a zombie). A
 * scheduler may always do so, so the program must cope; on an idle machine it
 * seldom does, and an order that only works because the creator usually goes
 * on first (a flag set by the new thread and then cleared by its creator, say)
 * would pass every run. With this library it fails every run.
 *
 * The wait is bounded (ZUTEST_THREADS_FIRST_WAIT_MS, default 10000): a thread
 * that keeps running lets its creator go on then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* Lives in the creator's frame: the new thread reads its routine and
 * argument, then publishes its id, and never touches the record again. */
struct Start {
    void* (*routine)(void*);
    void* argument;
    _Atomic pid_t tid;
};

static void* startRoutine(void* opaque)
{
    struct Start* start = opaque;
    void* (*routine)(void*) = start->routine;
    void* argument = start->argument;
    atomic_store(&start->tid, (pid_t)syscall(SYS_gettid));
    return routine(argument);
}

/* True once the thread no longer runs: it waits, is stopped, or is gone. */
static int stoppedRunning(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE* file = fopen(path, "re");
    if (!file)
        return 1;
    char text[512];
    const size_t size = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[size] = '\0';
    /* "<tid> (<name>) <state> ...": the name may hold blanks and parentheses. */
    const char* close = strrchr(text, ')');
    if (!close || close[1] != ' ')
        return 1;
    return close[2] != 'R';
}

static long waitLimitMs(void)
{
    const char* text = getenv("ZUTEST_THREADS_FIRST_WAIT_MS");
    const long value = text ? strtol(text, NULL, 10) : 0;
    return value > 0 ? value : 10000;
}

static long long nowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*routine)(void*), void* argument)
{
    static _Atomic(CreateFn) next;
    CreateFn create = atomic_load(&next);
    if (!create) {
        create = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
        if (!create)
            return EAGAIN;
        atomic_store(&next, create);
    }
    struct Start start = {routine, argument, 0};
    const int result = create(thread, attributes, startRoutine, &start);
    if (result != 0)
        return result;
    /* The record must outlive the new thread's reading of it. */
    while (atomic_load(&start.tid) == 0)
        sched_yield();
    const long long deadline = nowMs() + waitLimitMs();
    while (!stoppedRunning(atomic_load(&start.tid)) && nowMs() < deadline)
        sched_yield();
    return 0;
}
