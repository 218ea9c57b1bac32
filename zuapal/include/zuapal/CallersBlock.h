// Text handed to a caller through the caller's reallocator (ReallocFn):
// realloc's contract, old block and new size. A reallocator that answers null
// leaves the old block valid and the caller's, so the caller's pointer to it
// is left as it was, or the block would leak. The one home of that rule for
// the engine's answers, the RPC client's and the client library's.
#pragma once

#include <cstddef>
#include <cstring>

namespace zuapal {

using CallersReallocator = void* (*)(void* block, size_t size);

// The caller's block grown to size bytes and stored in *buffer; null, with
// *buffer untouched, when the reallocator refuses.
inline char* growCallersBlock(CallersReallocator reallocate, char** buffer, size_t size)
{
    auto* grown = static_cast<char*>(reallocate(*buffer, size));
    if (grown != nullptr)
        *buffer = grown;
    return grown;
}

// length bytes of text and a terminator in the caller's block (length + 1
// bytes asked for); false when the reallocator refuses.
inline bool handTextOver(const char* text, size_t length, CallersReallocator reallocate, char** buffer)
{
    char* block = growCallersBlock(reallocate, buffer, length + 1);
    if (block == nullptr)
        return false;
    std::memcpy(block, text, length);
    block[length] = '\0';
    return true;
}

} // namespace zuapal
