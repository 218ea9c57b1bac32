/*
 * Starts the command-line tool as a child process and returns its exit code with the text it wrote
 * to standard output and standard error. A run goes through fixed stages: build the argument
 * vector, connect the child's descriptors, spawn, drain both pipes to their end, then reap the
 * child. The usage texts are the expected output, built on the same path that a run passes as
 * argv[0], because the tool prints that word as its name.
 */
#include "cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace clitest {

namespace {

// Owns both descriptors of a pipe; -1 marks an end that is not open.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec keeps these descriptors out of the started program. The duplicates placed
        // on 1 and 2 do not inherit the flag, so they survive.
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void closeEnd(int which)
    {
        ::close(fd[which]);
        // Keeps the destructor from closing the number again, when it might already belong to
        // another descriptor.
        fd[which] = -1;
    }
};

} // namespace

std::string cliPath() { return ZUTEMPORACLI_PATH; }

CliRun runCli(const std::vector<std::string>& args) { return runCli(args, ""); }

CliRun runCli(const std::vector<std::string>& args, const std::string& standardOutput)
{
    std::vector<std::string> words{cliPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must stay alive and unchanged until
    // the spawn.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A named target is opened without O_CREAT, so it must already exist; run.out then stays
    // empty.
    if (standardOutput.empty())
        posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, standardOutput.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = -1;
    // The error number is the return value, not errno.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error(std::string("cannot start the tool: ") + std::strerror(failed));
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    out.closeEnd(1);
    err.closeEnd(1);

    CliRun run;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are drained together, since a child blocked on one full pipe would never close
    // the other.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, size_t(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // End of file or a read error retires this entry: poll ignores negative descriptors,
            // and Pipe still closes the real one.
            fds[i].fd = -1;
            --open;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and yields -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Excludes the newlines main prints around it: without arguments the tool writes "\n", this text,
// then "\n", and exits with 1.
std::string usageText()
{
    const std::string name = cliPath();
    return "usage: " + name +
           " <option>\n"
           "   options:\n"
           "      --getSelectedTrOffset (Get the offset from the currently selected time reference)\n"
           "      --getSelectedTrId (Get the ID from the currently selected time reference)\n"
           "      --getTrInfo <ID> <attributes> (Get all metadata from the specified time reference, or "
           "specify optional attributes)\n"
           "      --listTrInstances (Get a list of the time reference instances currently running)\n"
           "      --listAllTrInstances (Get a list of all time reference instances, both current running and "
           "disabled.)\n"
           "      --device <alias> (Specify the device to access (default: system))\n"
           "      --listDevices (Get a list of all devices currently running.)\n"
           "      --help (Display this help text)\n"
           "   Note: Options are processed left to right. For example,\n"
           "      > " +
           name +
           " --getSelectedTrOffset --device Chassis1Slot5 --getSelectedTrId"
           "      --getSelectedTrOffset will be processed with device=system\n"
           "      --getSelectedTrId will be processed with device=Chassis1Slot5\n";
}

// Also printed when an option lacks a required word, such as --getKronAttrJson alone.
std::string advancedUsageText()
{
    return "usage: " + cliPath() +
           " <option>\n"
           "   additional options for advanced users:\n"
           "      --getKronAttrJson <attribute> (Get an attribute from Tempora's metadata)\n"
           "      --getKronMetadataJson (Get all Tempora metadata)\n"
           "      --getTrAttrJson <ID> <attribute> (Get an attribute from the specified time reference's "
           "metadata)\n"
           "      --getTrMetadataJson <ID> (Get all metadata from the specified time reference)\n"
           "      --setTrAttr <ID> <attribute> <value> (Set an attribute on a time reference)\n"
           "      --restartService (Restarts the Tempora service, including all time references.)\n"
           "      --bringDownService (Brings down the Tempora service, including all time references.)\n"
           "      --bringUpService (Brings up the Tempora service, including all time references.)\n"
           "      --updateTrFromConfig <ID> (Re-read KRON config file and restart the specified TR if its "
           "config has changed).\n"
           "      --advanced (Display this help text)\n";
}

} // namespace clitest
