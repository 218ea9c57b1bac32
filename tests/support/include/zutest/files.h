// Laying out folders before a test or a benchmark starts what it looks at.
// Header-only and free of GoogleTest, so that the benchmarks include it too.
#pragma once

#include <sys/stat.h>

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

} // namespace zutest
