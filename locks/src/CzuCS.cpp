/*
 * Implements a recursive lock with owner and depth bookkeeping, plus the one-time kernel test that
 * decides whether its mutex asks for priority inheritance. Constructing a CzuCS allocates the
 * record and calls initMutex, which consults isRealtimeKernel. The probe file is read on the first
 * such call, and the stored answer serves later ones.
 */
#include "locks/CzuCS.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "locks/realtime_probe.h"

namespace Kitbench {

namespace {

// Default and injected probe path. Set before any thread creates a lock.
constexpr const char* kKernelProbePath = "/sys/kernel/realtime";
std::atomic<const char*> gProbePath{kKernelProbePath};
std::atomic<uint32_t> gProbeCount{0};

// done tells that init has filled *target; spin is a lock word, 0 when free and 1 while a thread
// runs or rechecks the initialisation.
struct RealtimeKernelOnce {
    std::atomic<uint64_t> spin;
    std::atomic<bool> done;
    bool* target;
    void (*init)(bool*);
};

bool gRealtimeKernel = false;
// Constant-initialised, so it is ready before any constructor of any library runs.
RealtimeKernelOnce realtimeKernelOnce = {{0}, {false}, &gRealtimeKernel, &probeRealtimeKernel};

void initMutex(CzuCSImpl& impl)
{
    pthread_mutexattr_t attr;
    const bool attrOk = pthread_mutexattr_init(&attr) == 0;
    bool inherit = false;
    if (attrOk) {
        if (isRealtimeKernel())
            inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    }
    if (pthread_mutex_init(&impl.mutex, attrOk ? &attr : nullptr) == 0) {
        impl.priorityInheritance = inherit;
    } else {
        // A kernel may refuse priority inheritance; a plain recursive mutex
        // still gives correct locking.
        pthread_mutexattr_t plain;
        pthread_mutexattr_init(&plain);
        pthread_mutexattr_settype(&plain, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&impl.mutex, &plain);
        pthread_mutexattr_destroy(&plain);
    }
    if (attrOk)
        pthread_mutexattr_destroy(&attr);
}

} // namespace

void setRealtimeProbePath(const char* path) { gProbePath.store(path != nullptr ? path : kKernelProbePath); }

uint32_t realtimeProbeCount() { return gProbeCount.load(); }

void probeRealtimeKernel(bool* result)
{
    *result = false;
    gProbeCount.fetch_add(1);
    // Closes the descriptor on both the early return and the normal end.
    struct File {
        int fd;
        ~File()
        {
            if (fd >= 0)
                close(fd);
        }
    } file{open(gProbePath.load(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return;
    char c = 0;
    if (read(file.fd, &c, 1) == 1 && c == '1')
        *result = true;
}

void sleepMilliseconds(uint32_t ms)
{
    struct timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // clock_nanosleep returns the error instead of setting errno, and stores the unslept time in
    // left, so a retry waits only for the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

bool isRealtimeKernel()
{
    RealtimeKernelOnce& once = realtimeKernelOnce;
    // Pairs with the release store below: a thread that sees done also sees the finished *target.
    if (once.done.load(std::memory_order_acquire))
        return *once.target;
    uint32_t backoff = 0;
    for (;;) {
        uint64_t expected = once.spin.load(std::memory_order_relaxed);
        // Leaves the previous word in expected: 0 means this thread has just taken the lock, 1
        // that another holds it.
        while (!once.spin.compare_exchange_weak(expected, expected | 1u, std::memory_order_acquire)) {
        }
        if (expected == 0)
            break;
        // Waits grow by one millisecond a round, 0, 1, 2 and so on, up to 100.
        sleepMilliseconds(backoff);
        if (backoff < 100)
            ++backoff;
    }
    // Checked again under the lock, since another thread may have finished the probe while this
    // one waited.
    if (!once.done.load(std::memory_order_relaxed)) {
        once.init(once.target);
        once.done.store(true, std::memory_order_release);
    }
    once.spin.exchange(0, std::memory_order_release);
    return *once.target;
}

CzuCS::CzuCS()
{
    auto* impl = new CzuCSImpl();
    try {
        handle_ = new CzuCSImpl*(impl);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the record must
        // be freed here.
        delete impl;
        throw;
    }
    initMutex(*impl);
}

CzuCS::~CzuCS()
{
    CzuCSImpl* impl = *handle_;
    pthread_mutex_destroy(&impl->mutex);
    delete impl;
    delete handle_;
}

bool CzuCS::lock(uint64_t /*timeout*/)
{
    CzuCSImpl& impl = **handle_;
    if (pthread_mutex_lock(&impl.mutex) != 0)
        return false;
    impl.owner.store(pthread_self(), std::memory_order_relaxed);
    ++impl.depth;
    return true;
}

void CzuCS::unlock()
{
    CzuCSImpl& impl = **handle_;
    // A thread that is not the holder leaves here with depth and mutex untouched.
    if (!pthread_equal(pthread_self(), impl.owner.load(std::memory_order_relaxed)))
        return;
    if (impl.depth > 0)
        --impl.depth;
    // Cleared while the mutex is still held; clearing it after the release could erase the
    // identity of the next holder. At depth 2 the first unlock leaves 1 and keeps the owner.
    if (impl.depth == 0)
        impl.owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&impl.mutex);
}

} // namespace Kitbench
