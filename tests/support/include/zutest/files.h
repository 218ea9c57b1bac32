// Laying out folders before a test or a benchmark starts what it looks at.
// Header-only and free of GoogleTest, so that the benchmarks include it too.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace zutest {

// The folder at the absolute path and every missing folder above it, mode
// 0755, as mkdir -p. A part that exists already, or cannot be made, is
// passed over: what the caller then puts there fails in its place and says
// where.
inline void makeDirs(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string piece;
    while (std::getline(parts, piece, '/')) {
        if (piece.empty())
            continue;
        partial += "/" + piece;
        ::mkdir(partial.c_str(), 0755);
    }
}

// What a test checks of a file that an administrator set up: its kind (not
// followed when it is a link), mode, owner and group, as "file 0640
// 65534:65533", "link ..." or "folder ..."; "missing" when nothing is there.
inline std::string describeFile(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "missing";
    const char* kind = S_ISREG(info.st_mode)   ? "file"
                       : S_ISLNK(info.st_mode) ? "link"
                       : S_ISDIR(info.st_mode) ? "folder"
                                               : "other";
    char text[64];
    std::snprintf(text, sizeof text, "%s %04o %u:%u", kind, unsigned(info.st_mode & 07777),
                  unsigned(info.st_uid), unsigned(info.st_gid));
    return text;
}

} // namespace zutest
