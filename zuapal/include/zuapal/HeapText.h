// Owners of memory from malloc: freed when the owner's scope ends, so no path
// out of a function can leak it (beside FileDescriptor for descriptors).
//
// Also installed: the client classes (zukron/zutempora.h) hold their answers
// in it.
#pragma once

#include <cstdlib>
#include <memory>

namespace zuapal {

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A NUL-terminated text from malloc (strdup, a C library's answer), or null.
using HeapText = HeapPtr<char>;

// The address of a text's pointer for one C call that writes a new heap text
// there or replaces (frees, reallocates) the one it finds:
//
//   zuapal::HeapText message;
//   zukronjson_readJsonFile(path, &text, zuapal::slot(message), status);
//
// The owner lends its text for the call and owns what the call left there
// again when the full expression ends, also when the call throws. The owner
// reads null meanwhile: the expression that holds slot(x) must not read x.
class TextSlot {
public:
    explicit TextSlot(HeapText& owner) : owner_(owner), text_(owner.release()) {}
    ~TextSlot() { owner_.reset(text_); }
    TextSlot(const TextSlot&) = delete;
    TextSlot& operator=(const TextSlot&) = delete;
    operator char**() { return &text_; }

private:
    HeapText& owner_;
    char* text_;
};

inline TextSlot slot(HeapText& owner) { return TextSlot(owner); }

} // namespace zuapal
