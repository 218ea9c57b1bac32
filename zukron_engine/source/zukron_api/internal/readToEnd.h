// Reading what is left of an open file into a text with plain reads: the
// client library's small files (the runtime settings, the serial number, the
// count files) are read on every session or request, where a stream's set-up
// would cost more than the reading.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace zutempora {

// Appends to text what fd gives until its end; a read that fails ends the
// text where it stopped.
inline void appendToEnd(int fd, std::string& text)
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        text.append(chunk, size_t(got));
    }
}

} // namespace zutempora
