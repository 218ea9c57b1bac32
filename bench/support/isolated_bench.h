// Benchmarks of code that writes the system's fixed places (/tmp, the RPC
// socket, product directories) run under the isolation launcher, like the
// tests: main() re-executes the program there unless it already runs inside.
// The including program's build defines ZUKRON_ISOLATE_LAUNCHER.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zubench {

inline bool isolated()
{
    const char* value = std::getenv("ZUISOLATE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Replaces this process by the launcher running this program with the same
// arguments; returns (with 1) only when that fails.
inline int reexecIsolated(int argc, char** argv)
{
    // By its full path: inside the launcher /proc/self/exe names the launcher.
    static char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        std::perror("cannot find this program");
        return 1;
    }
    self[length] = '\0';
    std::vector<char*> args;
    args.push_back(const_cast<char*>(ZUKRON_ISOLATE_LAUNCHER));
    args.push_back(const_cast<char*>("--"));
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(ZUKRON_ISOLATE_LAUNCHER, args.data());
    std::perror("cannot start the isolation launcher " ZUKRON_ISOLATE_LAUNCHER);
    return 1;
}

} // namespace zubench
