// An instance's priority as the service prints it, for the daemon's summary
// of the loaded settings and the settings reader's log of a re-read. Inline:
// each deliverable that prints priorities compiles its own copy, so no symbol
// crosses a library boundary.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace zukron {

// "unknown" (-1), "unusable" (-2) or the number.
inline std::string priorityToText(int32_t priority)
{
    if (priority == -1)
        return "unknown";
    if (priority == -2)
        return "unusable";
    std::ostringstream out;
    out << priority;
    return out.str();
}

} // namespace zukron
