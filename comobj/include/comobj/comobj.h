// The small COM-like object runtime of the client library: interface tables
// and their lookup, reference counting under one process-wide mutex, and the
// object template that every concrete class is made from.
//
// A class T served by this runtime derives from its interface(s) first (so the
// interface pointer is the object's start) and from the counting root, and
// provides `static const ComInterfaceEntry* comInterfaceTable()`. The concrete
// class is CZUComObject<T>; objects are destroyed by their last Release only.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <utility>

#include "hwcfgkit/sysapi.h"

// One entry of an interface table.
//   function 1: plain entry; `offset` is the interface pointer's offset in the object
//   function 0: end of the table
//   otherwise : a ComEntryFunction, called with `offset` as its value; `iid` may
//               then be null to apply to every identifier
using ComEntryFunction = HRESULT (*)(void* object, const IID& iid, void** out, intptr_t value);
struct ComInterfaceEntry {
    const IID* iid;
    intptr_t offset;
    intptr_t function;
};
constexpr intptr_t kComEntryEnd = 0;
constexpr intptr_t kComEntryPlain = 1;

// Looks iid up in table for the object starting at object; stores an
// AddRef'ed pointer in *out. The first entry answers IUnknown (the object's
// identity). A null object or out, or a table not starting with a plain entry,
// is a programming error and aborts the process.
HRESULT comQueryInterface(void* object, const ComInterfaceEntry* table, const IID& iid, void** out);

// Plain (non-recursive) mutex; finding it held after locking means the
// process's locking is broken, and aborts.
class CZUMutex {
public:
    CZUMutex();
    virtual ~CZUMutex();
    CZUMutex(const CZUMutex&) = delete;
    CZUMutex& operator=(const CZUMutex&) = delete;
    void lock();
    void unlock();

private:
    struct Record {
        int32_t held;
        pthread_t owner;
        pthread_mutex_t mutex;
    };
    Record* record_;
};

// The one mutex under which every reference count of the process changes;
// lives from library load to process exit.
CZUMutex& comRefCountMutex();

struct CZUComMultiThreadModelNoCS {
    static uint32_t Increment(std::atomic<int32_t>* count);
    static uint32_t Decrement(std::atomic<int32_t>* count);
};

class CZUComObjectRootBase {
public:
    // Read without the mutex by the abort checks, so it is atomic; changed
    // only under comRefCountMutex.
    std::atomic<int32_t> m_count{0};
};

template <class ThreadModel>
class CZUComObjectRootEx : public CZUComObjectRootBase {
public:
    uint32_t InternalAddRef() { return ThreadModel::Increment(&m_count); }
    uint32_t InternalRelease() { return ThreadModel::Decrement(&m_count); }
};

[[noreturn]] void comAbort(const char* why);

// Concrete class of every object: T's interface slots, then the destructor,
// the deleting destructor and FinalConstruct.
template <class T>
class CZUComObject : public T {
public:
    template <class... Args>
    explicit CZUComObject(Args&&... args) : T(std::forward<Args>(args)...)
    {}

    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        return comQueryInterface(static_cast<void*>(this), T::comInterfaceTable(), iid, out);
    }

    uint32_t AddRef() override
    {
        if (this->m_count.load() == -1)
            comAbort("AddRef on a destroyed object");
        return this->InternalAddRef();
    }

    uint32_t Release() override
    {
        if (this->m_count.load() < 1)
            comAbort("Release without a reference");
        const uint32_t n = this->InternalRelease();
        if (n != 0)
            return n;
        delete this;
        return 0;
    }

    // A count of 1 during teardown keeps releases made by T's destructor from
    // destroying the object a second time.
    virtual ~CZUComObject() { this->m_count.store(1); }

    virtual HRESULT FinalConstruct() { return S_OK; }
};
