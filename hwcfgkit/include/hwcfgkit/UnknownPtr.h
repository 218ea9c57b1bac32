// A reference-holding IUnknown pointer: copying AddRefs, destruction Releases.
#pragma once

#include <utility>

#include "hwcfgkit/sysapi.h"

namespace hwcfgkit {

class UnknownPtr {
public:
    UnknownPtr() noexcept = default;
    // Takes a new reference of p (AddRef).
    explicit UnknownPtr(IUnknown* p) noexcept : p_(p)
    {
        if (p_ != nullptr)
            p_->AddRef();
    }
    UnknownPtr(const UnknownPtr& other) noexcept : UnknownPtr(other.p_) {}
    UnknownPtr(UnknownPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    UnknownPtr& operator=(UnknownPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~UnknownPtr()
    {
        if (p_ != nullptr)
            p_->Release();
    }
    IUnknown* get() const noexcept { return p_; }

private:
    IUnknown* p_ = nullptr;
};

} // namespace hwcfgkit
