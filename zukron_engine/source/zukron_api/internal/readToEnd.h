// Reading what is left of an open file into a text with plain reads: the
// client library's small files (the runtime settings, the serial number, the
// count files) are read on every session or request, where a stream's set-up
// would cost more than the reading. Which files may be read, and how much of
// them, is the caller's to decide (each opens only regular files).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zutempora {

// Appends to text what fd gives until its end or until limit bytes have come,
// whichever is first. False when a read fails (errno tells why); text then
// holds what came before.
inline bool appendUpTo(int fd, size_t limit, std::string& text)
{
    char chunk[4096];
    for (size_t left = limit; left > 0;) {
        const ssize_t got = ::read(fd, chunk, left < sizeof chunk ? left : sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(chunk, size_t(got));
        left -= size_t(got);
    }
    return true;
}

// Appends to text what fd gives until its end; a read that fails ends the
// text where it stopped.
inline void appendToEnd(int fd, std::string& text)
{
    (void)appendUpTo(fd, SIZE_MAX, text); // what came before a failure is the text
}

} // namespace zutempora
