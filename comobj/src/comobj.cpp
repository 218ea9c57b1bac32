/*
 * Finds an object's interface in its class's table, changes reference counts, and aborts the
 * process when a basic rule is broken. A plain match calls the object's own AddRef, which for a
 * CZUComObject leads back here through the thread model to changeCount. That function makes each
 * change under one process-wide mutex, which is not recursive, so code holding it must not add or
 * release references.
 */
#include "comobj/comobj.h"

#include <cstdio>
#include <cstdlib>
#include <new>

void comAbort(const char* why)
{
    std::fprintf(stderr, "COM-like runtime: %s\n", why);
    std::abort();
}

HRESULT comQueryInterface(void* object, const ComInterfaceEntry* table, const IID& iid, void** out)
{
    if (object == nullptr || out == nullptr || table == nullptr || table[0].function != kComEntryPlain)
        comAbort("QueryInterface on a null object, a null out or a bad table");
    *out = nullptr;
    auto* base = static_cast<char*>(object);
    if (isIUnknownIid(iid)) {
        auto* identity = reinterpret_cast<IUnknown*>(base + table[0].offset);
        identity->AddRef();
        *out = identity;
        return S_OK;
    }
    for (const ComInterfaceEntry* e = table; e->function != kComEntryEnd; ++e) {
        if (e->iid != nullptr && *e->iid != iid)
            continue;
        if (e->function == kComEntryPlain) {
            auto* itf = reinterpret_cast<IUnknown*>(base + e->offset);
            itf->AddRef();
            *out = itf;
            return S_OK;
        }
        const auto fn = reinterpret_cast<ComEntryFunction>(e->function);
        const HRESULT hr = fn(object, iid, out, e->offset);
        // An entry with an identifier ends the search on failure. One with a null identifier only
        // ends it with S_OK; after any other result the next entry is tried.
        if (hr == S_OK || (e->iid != nullptr && hr < 0))
            return hr;
    }
    return E_NOINTERFACE;
}

CZUMutex::CZUMutex()
{
    record_ = new Record{0, 0, {}};
    pthread_mutex_init(&record_->mutex, nullptr);
}

CZUMutex::~CZUMutex()
{
    pthread_mutex_destroy(&record_->mutex);
    delete record_;
}

void CZUMutex::lock()
{
    pthread_mutex_lock(&record_->mutex);
    if (record_->held != 0)
        comAbort("CZUMutex found held after locking");
    record_->owner = pthread_self();
    record_->held = 1;
}

void CZUMutex::unlock()
{
    record_->held = 0;
    record_->owner = 0;
    pthread_mutex_unlock(&record_->mutex);
}

namespace {
CZUMutex gComRefCountMutex;
}

CZUMutex& comRefCountMutex() { return gComRefCountMutex; }

namespace {

// One count change, inside the process-wide mutex.
uint32_t changeCount(std::atomic<int32_t>* count, int32_t delta)
{
    struct Hold {
        CZUMutex& m;
        explicit Hold(CZUMutex& m) : m(m) { m.lock(); }
        ~Hold() { m.unlock(); }
    } hold(comRefCountMutex());
    // Separate load and store are enough because the mutex keeps other count changes out. A count
    // of 1 with delta -1 returns 0, on which CZUComObject::Release deletes the object.
    const int32_t n = count->load(std::memory_order_relaxed) + delta;
    count->store(n, std::memory_order_relaxed);
    return uint32_t(n);
}

} // namespace

uint32_t CZUComMultiThreadModelNoCS::Increment(std::atomic<int32_t>* count) { return changeCount(count, 1); }

uint32_t CZUComMultiThreadModelNoCS::Decrement(std::atomic<int32_t>* count) { return changeCount(count, -1); }
