// A small program that the launcher tests run under zuisolate, to look at the
// namespace from inside while the test looks at the host from outside.
//
//   zuisolate_probe check                       exit 0 when isolated, else 3
//   zuisolate_probe pair <dir> <me> <other>     see runPair
//   zuisolate_probe exit <n>                    exit with n
//   zuisolate_probe signal <n>                  die by signal n
//   zuisolate_probe orphan                      leave a detached child behind
//   zuisolate_probe say <text>                  print text on standard output
//   zuisolate_probe thread-order                how its new threads were run (see
//                                               threadOrder)
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int complain(const std::string& what)
{
    std::fprintf(stderr, "zuisolate_probe: %s\n", what.c_str());
    return 1;
}

// The RPC socket's address as the product binds it: the whole sockaddr_un,
// sun_path a NUL then "zukronrpc", zero-padded.
int bindRpcName()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, "zukronrpc", 9);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two of these run at once under two launchers. Each leaves a marker in /tmp
// (and in /etc when that has a private layer), holds the abstract name
// "zukronrpc", then meets the other through files in <dir> (a build-tree
// folder both can reach) and checks that it cannot see the other's marker.
int runPair(const std::string& dir, const std::string& me, const std::string& other)
{
    if (!std::ofstream("/tmp/marker-" + me))
        return complain("cannot write /tmp/marker-" + me);
    const char* overlays = std::getenv("ZUISOLATE_OVERLAYS");
    if (overlays && std::string(":").append(overlays).append(":").find(":/etc:") != std::string::npos)
        if (!std::ofstream("/etc/zuisolate-marker-" + me))
            return complain("cannot write /etc/zuisolate-marker-" + me);
    const int sock = bindRpcName();
    if (sock < 0)
        return complain(std::string("cannot bind zukronrpc: ") + std::strerror(errno));
    if (!std::ofstream(dir + "/" + me + ".ready"))
        return complain("cannot write to " + dir);

    // Hang guard only: the other run normally arrives within milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(dir + "/" + other + ".ready")) {
        if (std::chrono::steady_clock::now() > deadline)
            return complain(other + " never arrived");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (exists("/tmp/marker-" + other))
        return complain("sees the other run's /tmp");
    if (exists("/etc/zuisolate-marker-" + other))
        return complain("sees the other run's /etc");
    if (!exists("/tmp/marker-" + me))
        return complain("lost its own /tmp marker");
    ::close(sock);
    return 0;
}

// Whether a new thread that does not wait ran to its end before its creator
// went on, and that one which waits for its creator let the creator go on.
int threadOrder()
{
    std::atomic<bool> ended{false};
    // Some work of its own (many system calls), so that a creator going
    // on at once would look before the end.
    std::thread quick([&ended] {
        for (int i = 0; i < 100000; ++i)
            ::getppid();
        ended = true;
    });
    const bool ranFirst = ended.load();
    quick.join();
    int gate[2];
    if (::pipe(gate) != 0)
        return complain("pipe failed");
    std::thread waiting([&gate] {
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
    });
    if (::write(gate[1], "x", 1) != 1)
        return complain("write failed");
    waiting.join();
    std::printf("%s\n", ranFirst ? "new thread first" : "creator first");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return complain("no mode");
    const std::string mode = argv[1];
    if (mode == "check") {
        const char* flag = std::getenv("ZUISOLATE");
        if (flag && std::string(flag) == "1")
            return 0;
        const char* why = std::getenv("ZUISOLATE_UNAVAILABLE");
        std::fprintf(stderr, "zuisolate_probe: not isolated: %s\n", why ? why : "unknown reason");
        return 3;
    }
    if (mode == "pair" && argc == 5)
        return runPair(argv[2], argv[3], argv[4]);
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "signal" && argc == 3) {
        std::signal(std::atoi(argv[2]), SIG_DFL);
        ::raise(std::atoi(argv[2]));
        return complain("survived its signal");
    }
    if (mode == "orphan") {
        // The child keeps every inherited descriptor open; the test watches one
        // of them to learn when the child is gone.
        const pid_t child = ::fork();
        if (child < 0)
            return complain("fork failed");
        if (child == 0) {
            ::setsid();
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            std::this_thread::sleep_for(std::chrono::hours(1));
            _exit(0);
        }
        return 0;
    }
    if (mode == "thread-order")
        return threadOrder();
    if (mode == "say" && argc == 3) {
        std::printf("%s\n", argv[2]);
        return 0;
    }
    return complain("unknown mode " + mode);
}
