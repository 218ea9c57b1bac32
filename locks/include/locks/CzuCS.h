// Recursive critical section of the in-house lock classes. On a kernel that
// declares itself real-time the mutex uses priority inheritance, so a
// low-priority holder cannot starve a real-time waiter.
//
// Callers lock with timeout 0xFFFFFFFF, keep the boolean result, and unlock at
// the end of the guarded scope only when it was true (CzuCSGuard does that).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Kitbench {

class CzuSyncObject {
public:
    CzuSyncObject() = default;
    virtual ~CzuSyncObject() {}
    CzuSyncObject(const CzuSyncObject&) = delete;
    CzuSyncObject& operator=(const CzuSyncObject&) = delete;
    virtual void setValue(bool value) { value_ = value; }
    virtual bool lock(uint64_t timeout) = 0;
    virtual void unlock() = 0;

protected:
    bool value_ = false;
};

// The mutex record behind a critical section.
struct CzuCSImpl {
    // Compared by unlock without the mutex held; only the holder ever stores
    // its own identity, so relaxed order suffices.
    std::atomic<pthread_t> owner{0};
    pthread_mutex_t mutex;
    int32_t depth = 0;
    // Whether the mutex was created with priority inheritance (kept for
    // diagnostics and tests; the attribute itself cannot be read back).
    bool priorityInheritance = false;
};

class CzuCS : public CzuSyncObject {
public:
    CzuCS(); // std::bad_alloc when the record cannot be allocated
    ~CzuCS() override;
    // Waits until the calling thread holds the lock; the timeout is not used.
    // False only when the mutex refuses to lock, and then nothing changed.
    bool lock(uint64_t timeout) override;
    // Releases one level held by the calling thread; does nothing for others.
    void unlock() override;

    // For tests and diagnostics.
    pthread_t owner() const { return (*handle_)->owner.load(std::memory_order_relaxed); }
    int32_t depth() const { return (*handle_)->depth; }
    bool priorityInheritance() const { return (*handle_)->priorityInheritance; }

private:
    CzuCSImpl** handle_;
};

// Scope guard: locks with no time limit, unlocks on every way out when locked.
class CzuCSGuard {
public:
    explicit CzuCSGuard(CzuCS& cs) : cs_(cs), locked_(cs.lock(0xFFFFFFFFu)) {}
    ~CzuCSGuard()
    {
        if (locked_)
            cs_.unlock();
    }
    CzuCSGuard(const CzuCSGuard&) = delete;
    CzuCSGuard& operator=(const CzuCSGuard&) = delete;
    bool locked() const { return locked_; }

private:
    CzuCS& cs_;
    bool locked_;
};

// Whether the kernel declares itself real-time; read once per process, at the
// first creation of a critical section.
bool isRealtimeKernel();

} // namespace Kitbench
