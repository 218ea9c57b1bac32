// The configuration-tool runner: changes one attribute of a time-reference
// instance by running the configuration tool on the runtime settings file. The
// instance in memory is not touched; the caller has the settings reader re-read
// the entry afterwards.
//
// Internal to the engine library.
#pragma once

#include <cstdint>
#include <string>

namespace zutempora {

class PlanForgeHelpersInterface {
public:
    virtual ~PlanForgeHelpersInterface() = default;
    virtual void setTrAttr(const std::string& trId, const std::string& attrName,
                           const std::string& value) = 0;
};

class PlanForgeHelpers : public PlanForgeHelpersInterface {
public:
    ~PlanForgeHelpers() override {}
    // Runs the tool with the option that attrName selects. Throws zuerr::Exception
    // for a spawn or wait failure and for a tool that failed (non-zero exit code
    // or death by a signal), and a std::bad_cast for an "isEnabled" value that
    // is no boolean (the tool is then not started).
    void setTrAttr(const std::string& trId, const std::string& attrName, const std::string& value) override;
};

namespace planforge {

// How the tool ended.
struct ToolResult {
    int exitCode = 0; // WEXITSTATUS when it exited
    int signal = 0;   // the signal that ended it, else 0
};

// Runs argv (argv[0] is the program's path, used as it is; the list ends with a
// null pointer) with the process environment, its standard output and error on
// two pipes. Both pipes are drained while the tool runs, so a tool that writes
// more than a pipe holds cannot block itself and the caller. When the tool did
// not end cleanly (wait status not 0), output receives its standard output and
// then its standard error. Throws zuerr::Exception with -52008 when the tool
// cannot be started or waited for.
ToolResult spawnPlanForge(char* const argv[], std::string& output);

// "isEnabled" as a boolean: the last character is '0' or '1'; before it an
// optional '+' (or '-' for a false value) and then only '0's. Anything else
// throws a std::bad_cast whose text is that of a failed lexical conversion.
bool readBoolean(const std::string& text);

// The status code of a failed tool's exit code (0 for 0).
int32_t planForgeExitCodeToStatus(int exitCode);

// Throws zuerr::Exception for a tool that did not succeed, reported at line
// with the tool's output (and the signal that ended it) in "zupulse_debug".
void translatePlanForgeErr(const ToolResult& result, const std::string& output, uint32_t line);

} // namespace planforge
} // namespace zutempora
