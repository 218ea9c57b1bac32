// The folder and the last name of a path, as the platform layer's file
// helpers take them apart; for callers that name files beside a target as
// they do (ReplacementFile's temporary prefix).
#pragma once

#include <string>

namespace zuapal {
namespace path {

// "." for a bare name, "/" for a name in the root folder.
inline std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace path
} // namespace zuapal
