/*
 * Allocates wide strings that carry their length in a 32-bit prefix just before the first
 * character, and wraps them in the owning class CzuBStr. Callers hold a pointer to the characters,
 * so freeing and measuring step back over the prefix and work only on pointers made by the
 * allocators here. The length counts characters, not bytes, and leaves out the terminator.
 */
#include "zu/vlt/bstr.h"

#include <cstdlib>
#include <cstring>

#include "zu/vlt/exception.h"

namespace {
constexpr uint64_t kMaxAllocation = 0xFFFFFFFFull;
constexpr size_t kPrefixBytes = sizeof(uint32_t);
} // namespace

wchar_t* zuBStrAllocLen(const wchar_t* source, uint32_t length) noexcept
{
    if (length == 0xFFFFFFFFu)
        return nullptr;
    // Computed in 64 bits so that the product cannot wrap before it is compared with the limit.
    // With a 4-byte wchar_t the longest accepted length is 1073741821.
    const uint64_t body = (uint64_t(length) + 1) * sizeof(wchar_t);
    if (body > kMaxAllocation || body + kPrefixBytes > kMaxAllocation)
        return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size_t(body + kPrefixBytes)));
    if (raw == nullptr)
        return nullptr;
    std::memcpy(raw, &length, sizeof length);
    auto* chars = reinterpret_cast<wchar_t*>(raw + kPrefixBytes);
    if (source != nullptr) {
        std::memcpy(chars, source, size_t(length) * sizeof(wchar_t));
        chars[length] = 0;
    }
    return chars;
}

// Measures up to the first NUL, so a copy made through here ends there whatever the source's
// prefix says. Null gives null, as does a failed allocation.
wchar_t* zuBStrAlloc(const wchar_t* source)
{
    if (source == nullptr)
        return nullptr;
    const size_t length = std::wcslen(source);
    if (length > 0xFFFFFFFFu)
        throw zu::vlt::exception::OutOfRange(67, "NumericCast");
    return zuBStrAllocLen(source, uint32_t(length));
}

void zuBStrFree(wchar_t* str) noexcept
{
    if (str == nullptr)
        return;
    std::free(reinterpret_cast<unsigned char*>(str) - kPrefixBytes);
}

uint32_t zuBStrLength(const wchar_t* str) noexcept
{
    if (str == nullptr)
        return 0;
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<const unsigned char*>(str) - kPrefixBytes, sizeof length);
    return length;
}

CzuBStr::CzuBStr(const CzuBStr& other) : m_str(zuBStrAlloc(other.m_str)) {}

// With attach the object takes over str, which must come from the allocators above because Free()
// will release it. Otherwise it makes its own copy and the caller keeps str.
CzuBStr::CzuBStr(wchar_t* str, bool attach) : m_str(attach ? str : zuBStrAlloc(str)) {}

CzuBStr& CzuBStr::operator=(const CzuBStr& other)
{
    if (this == &other)
        return *this;
    // Copied before the old string is freed, so an exception from the copy leaves this object
    // unchanged.
    wchar_t* copy = zuBStrAlloc(other.m_str);
    Free();
    m_str = copy;
    return *this;
}

void CzuBStr::Free() noexcept
{
    zuBStrFree(m_str);
    m_str = nullptr;
}

// The caller owns the result and must release it with zuBStrFree.
wchar_t* CzuBStr::Detach() noexcept
{
    wchar_t* str = m_str;
    m_str = nullptr;
    return str;
}
