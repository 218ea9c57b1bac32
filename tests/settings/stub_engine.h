// A recording stand-in for the engine exports the settings reader calls, so the
// reader's order of calls, arguments and failure paths can be checked without
// plug-in libraries (tests and the fuzz target link it instead of the engine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stubengine {

struct Script {
    int32_t createSessionCode = 0;        // set into the status by zukron_createSession
    bool createSessionReturnsNull = true; // with an error code
    std::string failLoadLibrary;          // zukron_loadTRPlugin of this path fails
    int32_t loadCode = -52005;
    std::string failCreateName; // zukron_createTR of this name fails
    int32_t createCode = int32_t(0xBFFA8503);
    int32_t stopCode = 0, initializeCode = 0, startCode = 0, settingsCode = 0, selectCode = 0;
};

Script& script();
// One line per engine call, e.g. "createTR(type,name,5,1,-20,{"a":1})".
std::vector<std::string>& calls();
void reset();
// Calls whose text starts with prefix.
std::vector<std::string> callsStartingWith(const std::string& prefix);

} // namespace stubengine
