// Runs zutemporacli as a process and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace clitest {

struct CliRun {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The tool with args (argv[0] is the tool's full path). Its standard input is
// /dev/null; the environment is the test's.
CliRun runCli(const std::vector<std::string>& args);
// The same with its standard output opened on standardOutput for writing (out
// stays empty), e.g. "/dev/full".
CliRun runCli(const std::vector<std::string>& args, const std::string& standardOutput);

// The tool's full path, as it appears in the usage texts.
std::string cliPath();

// The main and the advanced usage texts for that path.
std::string usageText();
std::string advancedUsageText();

} // namespace clitest
