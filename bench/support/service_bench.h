// Benchmarks that run zukrond as a process inside the isolation launcher:
// the runtime and persistent settings with N fake references where the
// product paths put them, starting a program with its output discarded, and
// waiting for the RPC socket. The including program's build links the
// foundation (ProductPaths) and gives it the fake plug-ins
// (zukron_use_fake_plugins).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product_paths/ProductPaths.h"

extern char** environ;

namespace zubench {

inline void makeDirs(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string piece;
    while (std::getline(parts, piece, '/')) {
        if (piece.empty())
            continue;
        partial += "/" + piece;
        ::mkdir(partial.c_str(), 0755);
    }
}

// Settings of the full fake time keeper and servo with `references` enabled
// fake references "r0", "r1", ... at priorities 0, 1, ... (r0 is selected).
inline std::string fakeSettings(int references)
{
    std::string text = "{\"timeKeeper\":{\"library\":\"" ZUKRON_FAKE_TK_FULL "\"},"
                       "\"servo\":{\"library\":\"" ZUKRON_FAKE_SERVO "\"},\"timeReferences\":{";
    for (int i = 0; i < references; ++i) {
        text += (i ? "," : "");
        text += "\"r" + std::to_string(i) + "\":{\"library\":\"" ZUKRON_FAKE_TR_ALPHA
                "\",\"timeReferenceType\":\"fakeAlpha\",\"priority\":" +
                std::to_string(i) + ",\"correctionNanos\":\"0\"}";
    }
    return text + "}}";
}

// Writes those settings as the runtime and the persistent settings, and makes
// the current layout's library folder so the product paths choose it.
inline void useFakeSettings(int references)
{
    const char* root = std::getenv("ZUISOLATE_ROOT");
    makeDirs(std::string(root ? root : "/tmp/zuroot") + "/usr/lib/x86_64-linux-gnu/zu-tempora");
    const ProductPaths paths(false);
    for (const std::string& file : {paths.runtimeSettingsPath(), paths.persistentSettingsPath()}) {
        makeDirs(file.substr(0, file.rfind('/')));
        std::ofstream(file, std::ios::trunc) << fakeSettings(references);
    }
}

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

// The service's abstract socket "zukronrpc" accepts a connection.
inline bool rpcSocketAccepts()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, "zukronrpc", 9);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Waits (polling, bounded by limit) until the socket accepts.
inline bool waitRpcSocket(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!rpcSocketAccepts()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

} // namespace zubench
