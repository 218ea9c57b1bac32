/*
 * Runs the probe program in a child process with an environment put together for one scenario, and
 * turns what it prints into a result that tests can query. The environment and arguments are
 * complete before the fork. The child sends its two output streams to files in a scratch folder,
 * and the parent waits for it to end before it reads and parses them. A run counter shared by the
 * whole process gives each run a folder of its own.
 */
#include "platform_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zutest/scratch.h"

extern char** environ;

namespace platformtest {

std::string relocationDir() { return PLATFORM_RELOC_DIR; }

std::string scratchDir() { return zutest::scratchDir(PLATFORM_SCRATCH); }

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened gives no lines, the same as an empty one. A newline at the end of
// the file adds no empty last line.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        lines.push_back(line);
    return lines;
}

std::string detailsOf(const zuerr_Status& status)
{
    return status.json ? std::string(status.json) : std::string("null");
}

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// LD_LIBRARY_PATH without the stand-in's folder, which the scenario adds back when it wants it.
std::string libraryPath(bool withStandIn, const std::string& otherDir)
{
    const char* present = std::getenv("LD_LIBRARY_PATH");
    std::string kept;
    std::stringstream parts(present ? present : "");
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (part.empty() || part == relocationDir())
            continue;
        kept += (kept.empty() ? "" : ":") + part;
    }
    std::string first = withStandIn ? relocationDir() : otherDir;
    if (first.empty())
        return kept;
    return first + (kept.empty() ? "" : ":" + kept);
}

} // namespace

ProbeResult runProbe(const std::vector<std::string>& args, const ProbeEnv& env)
{
    ProbeResult result;
    static int runs = 0;
    std::string dir = zutest::scratchDir(PLATFORM_SCRATCH, ".probe" + std::to_string(++runs));
    std::string outPath = dir + "/out";
    std::string errPath = dir + "/err";

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "ZURELOC_", 8) == 0 || std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) == 0)
            continue;
        environment.push_back(*entry);
    }
    std::string path = libraryPath(env.relocationLibrary, env.libraryDir);
    if (!path.empty())
        environment.push_back("LD_LIBRARY_PATH=" + path);
    for (const auto& [key, value] : env.vars)
        environment.push_back(key + "=" + value);

    std::vector<std::string> argvText{PLATFORM_PROBE};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings, so neither argvText nor environment may change from here
    // until the exec.
    for (std::string& text : argvText)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        FILE* out = std::freopen(outPath.c_str(), "w", stdout);
        FILE* err = std::freopen(errPath.c_str(), "w", stderr);
        if (out && err)
            execve(argv[0], argv.data(), envp.data());
        // Reached only when a redirection or the exec failed. _exit skips the exit handlers and
        // the stdio buffers that the child copied from the test program, which would otherwise run
        // or be written twice.
        _exit(127);
    }
    int status = 0;
    // The exit code stays -1 when the fork failed or a signal ended the probe.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    std::stringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        result.lines.push_back(line);
        size_t eq = line.find('=');
        size_t bang = line.find('!');
        // Whichever mark comes first decides: "bindir!-5 a=b" is an error under "bindir", while
        // "json=a!b" is a value. A line with neither mark is kept in lines only.
        if (bang != std::string::npos && (eq == std::string::npos || bang < eq))
            result.errors[line.substr(0, bang)] = line.substr(bang + 1);
        else if (eq != std::string::npos)
            result.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

} // namespace platformtest
