// Length-prefixed wide strings: the layout in which the system-configuration
// library hands text out and in which the in-memory property bag stores it.
//
//   allocation: [uint32 length][length wide characters][4-byte 0]
//   a string is passed as a pointer to its first character (allocation + 4)
//
// Both sides of the library boundary allocate and free these with the C heap,
// so the layout and malloc/free are fixed. A null pointer means "no string" and
// is accepted everywhere. Copies measure the source with wcslen: they end at the
// first 0 character, whatever the prefix says.
#pragma once

#include <cstdint>
#include <cwchar>

// Allocates length characters (+ prefix and terminator) and copies them from
// source; a null source leaves the characters and terminator to the caller.
// Never throws: a size overflow or allocation failure gives null. The largest
// length accepted is 0x3FFFFFFD, whose allocation (0xFFFFFFFC bytes) still
// fits the 32-bit sizes the library uses.
wchar_t* zuBStrAllocLen(const wchar_t* source, uint32_t length) noexcept;
// Copy of a NUL-terminated text (null gives null; allocation failure gives null).
// Throws zu::vlt::exception::OutOfRange for texts of more than 0xFFFFFFFF characters.
wchar_t* zuBStrAlloc(const wchar_t* source);
void zuBStrFree(wchar_t* str) noexcept;
// The length prefix; 0 for null.
uint32_t zuBStrLength(const wchar_t* str) noexcept;

// Owning holder of one length-prefixed string.
class CzuBStr {
public:
    CzuBStr() noexcept = default;
    CzuBStr(const CzuBStr& other);
    // attach (or a null string): adopts str; otherwise holds a copy of it.
    CzuBStr(wchar_t* str, bool attach);
    ~CzuBStr() { Free(); }
    // A fresh copy of the other's text; self-assignment leaves the holder unchanged.
    CzuBStr& operator=(const CzuBStr& other);

    void Free() noexcept;
    // Gives the string up; the caller owns it afterwards.
    wchar_t* Detach() noexcept;
    operator wchar_t*() const noexcept { return m_str; }
    // For wchar_t** out-parameters; free any held string first, or it leaks.
    wchar_t** operator&() noexcept { return &m_str; }
    uint32_t Length() const noexcept { return zuBStrLength(m_str); }

private:
    wchar_t* m_str = nullptr;
};
