// Shared helpers of the platform tests: scratch folders under the build tree,
// the details text of a status, and running the probe program in a process of
// its own with a scenario's environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zuerr/status_record.h"

namespace platformtest {

// The running test's folder under the build tree (zutest/scratch.h).
std::string scratchDir();
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> readLines(const std::string& path);

// The details text, or "null" when the record has no buffer.
std::string detailsOf(const zuerr_Status& status);

struct ProbeEnv {
    bool relocationLibrary = false;          // the stand-in's folder on LD_LIBRARY_PATH
    std::string libraryDir;                  // else this folder, when not empty
    std::map<std::string, std::string> vars; // ZURELOC_ROOT, ZURELOC_SCRIPT, ZURELOC_LOG
};

struct ProbeResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::map<std::string, std::string> values; // "key=value" lines
    std::map<std::string, std::string> errors; // "key!code what" lines
    std::vector<std::string> lines;
};

// Runs the probe with args; every ZURELOC_* variable of this process is
// replaced by env's, and the stand-in's folder is on the linker's path only
// when env asks for it.
ProbeResult runProbe(const std::vector<std::string>& args, const ProbeEnv& env);

// The relocation stand-in's folder and file.
std::string relocationDir();

} // namespace platformtest
