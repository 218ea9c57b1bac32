// zuisolate: runs one test program where the system's fixed places are private.
//
//   zuisolate [--] program args...
//
// The program gets its own mount, network, PID and UTS namespaces (as root, or
// inside an unprivileged user namespace where the kernel allows one):
//   - a fresh tmpfs on /tmp, holding the per-test root /tmp/zuroot with the
//     standard directories created empty, and the syslog sink file;
//   - copy-on-write overlays on /etc, /usr, /var, /run and /opt, so a test may
//     create product files at their fixed places and the host never sees them;
//   - a fresh /dev with the usual device nodes bound in from the host, a
//     private /dev/shm and a datagram socket at /dev/log whose messages the
//     launcher appends, one per line, to /tmp/zuisolate.syslog;
//   - loopback up, so the abstract socket namespace and 127.0.0.1 are private;
//   - LD_LIBRARY_PATH led by the relocation stand-in's folder and
//     ZURELOC_ROOT=/tmp/zuroot, so every standard directory lands in the root.
// The build and source trees stay reachable: overlays are skipped for folders
// that hold them, and a tree under /tmp is bound back into the fresh /tmp.
//
// Everything the program starts dies with it: the namespace's init (our child)
// exits once the program has, and the kernel then kills the rest of the PID
// namespace. The init also dies when the launcher is killed (PR_SET_PDEATHSIG),
// e.g. by a CTest time-out. The exit status is the program's; a program killed
// by a signal makes the launcher die by the same signal.
//
// Nothing lands on the host: all mounts are private to the namespace and
// vanish with it; the files live on tmpfs mounts inside it.
//
// When no namespace can be had the program runs as it is, without ZUISOLATE
// and with ZUISOLATE_UNAVAILABLE set to the reason, so its tests can fail (CI)
// or skip with that reason (see zutest/isolation.h).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZUISOLATE_RELOC_DIR
#error "ZUISOLATE_RELOC_DIR must name the relocation stand-in's build folder"
#endif
#ifndef ZUISOLATE_BUILD_DIR
#error "ZUISOLATE_BUILD_DIR must name the build tree"
#endif
#ifndef ZUISOLATE_SOURCE_DIR
#error "ZUISOLATE_SOURCE_DIR must name the source tree"
#endif

namespace {

constexpr const char* kRoot = "/tmp/zuroot";
constexpr const char* kSyslogPath = "/tmp/zuisolate.syslog";
constexpr const char* kHostname = "zuisolate";
constexpr int kSetupFailed = 125;

// The standard directories of the product, relative to the root, plus the
// maker's shared directory; created empty so tests need not make parents.
constexpr const char* kRootDirs[] = {
    "usr/bin",       "usr/sbin",    "usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/libexec",
    "usr/share/doc", "usr/include", "usr/local/zuware/share",   "var/lib",   "var/run",
    "var/log",       "etc/init.d",  "etc/zuware/share",         "tmp"};

// Host folders that get a private copy-on-write layer.
constexpr const char* kOverlayDirs[] = {"/etc", "/usr", "/var", "/run", "/opt"};

// Device nodes a test program may open; bound in from the host's /dev.
constexpr const char* kDeviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};

void warn(const std::string& what) { std::fprintf(stderr, "zuisolate: %s\n", what.c_str()); }

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "zuisolate: %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(kSetupFailed);
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data)
{
    if (::mount(source, target.c_str(), type, flags, data) != 0)
        fail(std::string("mount ") + (type ? type : "bind") + " on " + target);
}

void mkdirs(const std::string& path, mode_t mode = 0755)
{
    std::string sofar;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        sofar = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        sofar += part;
        if (::mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST)
            fail("mkdir " + sofar);
        sofar += "/";
    }
}

bool isUnder(const std::string& path, const std::string& dir)
{
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return {};
    return buf;
}

std::string dirOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void writeFile(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + path);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok)
        fail("write " + path);
}

// Enters the namespaces. Returns false, with the reason, when none can be had;
// nothing has changed then and the program may still run as it is.
bool enterNamespaces(std::string* why)
{
    const int flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWUTS;
    if (::geteuid() == 0) {
        if (::unshare(flags) == 0)
            return true;
        *why = std::string("unshare as root: ") + std::strerror(errno) + "; ";
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(flags | CLONE_NEWUSER) != 0) {
        *why += std::string("unprivileged user namespace: ") + std::strerror(errno);
        return false;
    }
    // Be root inside, as the real user outside: files made in the build tree
    // keep belonging to the caller.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return true;
}

std::vector<std::string> mountPoints()
{
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (fields >> id >> parent >> devno >> root >> point)
            points.push_back(point);
    }
    return points;
}

// Copy-on-write layers over the host folders where products keep fixed files.
// Their upper layers live on a scratch tmpfs mounted on /tmp, which the test's
// own /tmp later covers, so the test never sees them. A folder is left alone
// when it holds a tree the test must write through to, or holds other mounts
// that an overlay would hide.
std::string mountOverlays(const std::vector<std::string>& keep)
{
    const std::vector<std::string> points = mountPoints();
    std::string done;
    int n = 0;
    for (const char* dir : kOverlayDirs) {
        struct stat st {};
        if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        bool skip = false;
        for (const auto& k : keep)
            skip = skip || isUnder(k, dir);
        for (const auto& p : points)
            skip = skip || (p != dir && isUnder(p, dir));
        if (skip)
            continue;
        const std::string base = "/tmp/ov" + std::to_string(n++);
        mkdirs(base + "/upper");
        mkdirs(base + "/work");
        const std::string opts =
            std::string("lowerdir=") + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) {
            warn(std::string("no private layer over ") + dir + ": " + std::strerror(errno));
            continue;
        }
        if (!done.empty())
            done += ":";
        done += dir;
    }
    return done;
}

// The test's own /tmp. Trees under the host's /tmp (a build tree there, say)
// are bound back at their places.
void mountTmp(const std::vector<std::string>& keep)
{
    const int hostTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0)
        fail("open /tmp");
    mountOrFail("zuisolate-scratch", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
    std::vector<std::string> keepInTmp;
    for (const auto& k : keep)
        if (isUnder(k, "/tmp") && k != "/tmp")
            keepInTmp.push_back(k);
    std::string overlays = mountOverlays(keep);
    ::setenv("ZUISOLATE_OVERLAYS", overlays.c_str(), 1);

    mountOrFail("zuisolate-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    for (const auto& k : keepInTmp) {
        const std::string top =
            k.substr(5, k.find('/', 5) == std::string::npos ? std::string::npos : k.find('/', 5) - 5);
        const std::string target = "/tmp/" + top;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0)
            continue; // bound already
        const std::string source = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + top;
        struct stat src {};
        if (::stat(source.c_str(), &src) != 0)
            fail("stat /tmp/" + top);
        if (S_ISDIR(src.st_mode)) {
            mkdirs(target);
        } else {
            const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                fail("create " + target);
            ::close(fd);
        }
        mountOrFail(source.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr);
    }
    ::close(hostTmp);
    for (const char* dir : kRootDirs)
        mkdirs(std::string(kRoot) + "/" + dir);
}

// A fresh /dev: /dev/log must be ours, and the host's /dev must not change.
int mountDev()
{
    const int hostDev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostDev < 0)
        fail("open /dev");
    const std::string host = "/proc/self/fd/" + std::to_string(hostDev) + "/";
    mountOrFail("zuisolate-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (const char* node : kDeviceNodes) {
        struct stat st {};
        if (::stat((host + node).c_str(), &st) != 0)
            continue;
        const std::string target = std::string("/dev/") + node;
        const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            fail("create " + target);
        ::close(fd);
        mountOrFail((host + node).c_str(), target, nullptr, MS_BIND, nullptr);
    }
    struct stat st {};
    if (::stat((host + "pts").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        mkdirs("/dev/pts");
        mountOrFail((host + "pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr);
    }
    // POSIX shared memory and semaphore names are fixed places too.
    mkdirs("/dev/shm");
    mountOrFail("zuisolate-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                         {"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& link : links)
        if (::symlink(link.first, link.second) != 0)
            fail(std::string("symlink ") + link.second);
    ::close(hostDev);

    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        fail("socket for /dev/log");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("bind /dev/log");
    if (::chmod("/dev/log", 0666) != 0)
        fail("chmod /dev/log");
    return sock;
}

void setupNetworkAndName()
{
    if (::sethostname(kHostname, std::strlen(kHostname)) != 0)
        fail("sethostname");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket for loopback");
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        fail("get loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        fail("bring loopback up");
    ::close(fd);
}

void setupEnvironment()
{
    std::string libs = ZUISOLATE_RELOC_DIR;
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
        libs += std::string(":") + old;
    ::setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
    ::setenv("ZUISOLATE", "1", 1);
    ::setenv("ZUISOLATE_ROOT", kRoot, 1);
    ::setenv("ZURELOC_ROOT", kRoot, 1);
    ::setenv("ZUISOLATE_SYSLOG", kSyslogPath, 1);
    ::setenv("TMPDIR", "/tmp", 1);
    ::unsetenv("ZUISOLATE_UNAVAILABLE");
}

// One datagram becomes one line: trailing line feeds and NULs go, inner line
// feeds become spaces, so a reader can always split the file on '\n'.
void appendLine(int fd, const char* data, size_t size)
{
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\0'))
        --size;
    std::string line(data, size);
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void drainSyslog(int sock, int out, bool wait)
{
    static std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::recv(sock, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        appendLine(out, buf.data(), static_cast<size_t>(n));
        wait = false;
    }
}

// The namespace's init: runs the program and reaps whatever is orphaned to it,
// then reports the program's wait status to the launcher and exits, which
// makes the kernel kill everything left in the namespace.
[[noreturn]] void runInit(char** argv, int statusOut, int launcherAlive)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd alive{launcherAlive, POLLIN, 0};
    if (::poll(&alive, 1, 0) != 0)
        _exit(kSetupFailed); // launcher already gone
    // A /proc of this PID namespace, so /proc/<pid> matches what getpid() says.
    // It goes into a mount namespace of the init's own: the launcher, outside
    // the PID namespace, keeps the /proc it can find itself in (sanitizers and
    // the C library read /proc/self).
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        warn(std::string("no private /proc: ") + std::strerror(errno));
    const pid_t program = ::fork();
    if (program < 0)
        fail("fork");
    if (program == 0) {
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "zuisolate: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t done = ::waitpid(-1, &st, 0);
        if (done == program) {
            status = st;
            break;
        }
        if (done < 0 && errno != EINTR)
            fail("waitpid");
    }
    if (::write(statusOut, &status, sizeof status) != sizeof status)
        _exit(kSetupFailed);
    _exit(0);
}

// Leaves with _exit: the launcher's children are born into the PID namespace,
// which is dead by now, so nothing at exit may start a process or thread of
// its own (LeakSanitizer's tracer would fail there).
[[noreturn]] void exitLike(int status)
{
    std::fflush(nullptr);
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The program has dumped its own core, if any; one of the launcher helps no one.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
        _exit(128 + sig);
    }
    _exit(kSetupFailed);
}

std::vector<std::string> treesToKeep(const char* program)
{
    std::vector<std::string> keep;
    auto add = [&keep](const std::string& path) {
        const std::string real = realPath(path);
        if (!real.empty())
            keep.push_back(real);
    };
    add(ZUISOLATE_BUILD_DIR);
    add(ZUISOLATE_SOURCE_DIR);
    add(".");
    if (std::strchr(program, '/'))
        add(dirOf(program));
    if (const char* libs = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream parts(libs);
        std::string part;
        while (std::getline(parts, part, ':'))
            if (!part.empty())
                add(part);
    }
    return keep;
}

} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: zuisolate [--] program args...\n");
        return 2;
    }
    char** program = argv + first;
    const std::vector<std::string> keep = treesToKeep(program[0]);
    std::string cwd = realPath(".");

    std::string why;
    if (!enterNamespaces(&why)) {
        warn("cannot isolate, running unisolated: " + why);
        ::unsetenv("ZUISOLATE");
        ::setenv("ZUISOLATE_UNAVAILABLE", why.c_str(), 1);
        ::execvp(program[0], program);
        std::fprintf(stderr, "zuisolate: cannot run %s: %s\n", program[0], std::strerror(errno));
        return 127;
    }

    // Nothing mounted from here on may reach the host.
    mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    mountTmp(keep);
    const int sock = mountDev();
    setupNetworkAndName();
    setupEnvironment();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
        fail("chdir " + cwd);

    const int log = ::open(kSyslogPath, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        fail(std::string("create ") + kSyslogPath);

    int statusPipe[2];
    int alivePipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0 || ::pipe2(alivePipe, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t init = ::fork();
    if (init < 0)
        fail("fork");
    if (init == 0) {
        ::close(statusPipe[0]);
        ::close(alivePipe[1]);
        ::close(sock);
        ::close(log);
        runInit(program, statusPipe[1], alivePipe[0]);
    }
    ::close(statusPipe[1]);
    ::close(alivePipe[0]);

    int status = 0;
    bool reported = false;
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {statusPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (fds[0].revents & POLLIN)
            drainSyslog(sock, log, false);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            reported = ::read(statusPipe[0], &status, sizeof status) == sizeof status;
            break;
        }
    }
    int initStatus = 0;
    while (::waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
    }
    drainSyslog(sock, log, false);
    ::close(log);
    if (!reported) {
        warn("the namespace's init ended without the program's status");
        _exit(kSetupFailed);
    }
    exitLike(status);
}
