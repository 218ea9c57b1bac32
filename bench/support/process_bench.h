// Benchmarks that start programs as processes: a program started with its
// output discarded.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace zubench {

// Starts path with args (argv[0] is path), standard output (and standard
// error unless keepStderr) on /dev/null; -1 when it cannot be started.
inline pid_t spawnQuiet(const char* path, const std::vector<const char*>& args, bool keepStderr = true)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    for (const char* arg : args)
        argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!keepStderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace zubench
