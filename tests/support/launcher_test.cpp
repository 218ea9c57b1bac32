// The isolation launcher seen from outside: what a test does inside must not
// reach the machine, and the launcher must clean up and report like the
// program it ran. These tests run the launcher themselves (they are not
// ISOLATED), so they can look at the host's /tmp, /etc and mount table.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zutest/isolation.h"
#include "zutest/scratch.h"

namespace {

// lstat() also reports a dangling symbolic link, so such a leftover is not missed.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string mountTable()
{
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whoever starts a run must pass it to finish() to reap the process and must close out if it was
// captured.
struct Launch {
    pid_t pid = -1;
    int out = -1; // the program's standard output, when captured
};

// Starts `zuisolate zuisolate_probe args...`; `keepFd` stays open in it.
Launch start(const std::vector<std::string>& args, int keepFd = -1, bool captureOut = false)
{
    std::vector<std::string> all = {ZUISOLATE_PATH, ZUISOLATE_PROBE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    int out[2] = {-1, -1};
    if (captureOut && ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    Launch run;
    run.pid = ::fork();
    if (run.pid == 0) {
        // Clears close-on-exec in the child only; the parent's descriptor keeps its flag, so
        // programs started later do not inherit it.
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        // A descriptor made by dup2() has no close-on-exec flag, so output survives execv() while
        // both original pipe ends close there.
        if (captureOut)
            ::dup2(out[1], 1);
        // The pointers lead into the strings of all, which must stay unchanged until execv(); the
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // _exit() skips the exit handlers and output buffers copied from the test program, which
        // would otherwise run or print twice.
        _exit(127);
    }
    // The parent must give up its write end, or reading to end-of-file would never finish.
    if (captureOut) {
        ::close(out[1]);
        run.out = out[0];
    }
    return run;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives; a signal that
// interrupts the wait only repeats it.
int finish(const Launch& run)
{
    int status = -1;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int runProbe(const std::vector<std::string>& args) { return finish(start(args)); }

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This trial run comes before each test of the fixture, since none of them means anything
        // where isolation fails.
        const int status = runProbe({"check"});
        ZUTEST_REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                       "the isolation launcher cannot isolate on this machine (see its message "
                       "above); run as root or allow unprivileged user namespaces");
    }

    // A folder of this test's own in the build tree, reachable from inside.
    std::string scratch() { return zutest::scratchDir(ZUISOLATE_SCRATCH); }
};

TEST_F(Launcher, TwoRunsAtOnceHaveTheirOwnTmpEtcAndSocketNameAndLeaveTheHostAlone)
{
    const std::string dir = scratch();
    const std::string mountsBefore = mountTable();
    const std::string a = "a" + std::to_string(::getpid());
    const std::string b = "b" + std::to_string(::getpid());

    // Both runs are started before either is waited for, so they can overlap, and they get the two
    // names in opposite order.
    const Launch first = start({"pair", dir, a, b});
    const Launch second = start({"pair", dir, b, a});
    const int firstStatus = finish(first);
    const int secondStatus = finish(second);

    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
    EXPECT_TRUE(exists(dir + "/" + a + ".ready")) << "the build tree is not reachable inside";
    for (const auto& name : {a, b}) {
        EXPECT_FALSE(exists("/tmp/marker-" + name)) << "reached the host's /tmp";
        EXPECT_FALSE(exists("/etc/zuisolate-marker-" + name)) << "reached the host's /etc";
    }
    EXPECT_FALSE(exists("/tmp/zuroot"));
    EXPECT_FALSE(exists("/tmp/zuisolate.syslog"));
    // Compares the whole table as text, so an unrelated mount on the host during the test fails
    // this as well.
    EXPECT_EQ(mountTable(), mountsBefore) << "mounts were left on the host";
}

TEST_F(Launcher, PassesTheProgramsExitStatusAndOutputOn)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // 125 is also what the launcher returns when its own setup fails; here it must pass through
    // unchanged as the program's status.
    const Case cases[] = {{{"exit", "0"}, 0}, {{"exit", "7"}, 7}, {{"exit", "125"}, 125}};
    for (const auto& c : cases) {
        const int status = runProbe(c.args);
        EXPECT_TRUE(WIFEXITED(status)) << c.args[1];
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.args[1];
    }

    const Launch said = start({"say", "through-the-launcher"}, -1, true);
    std::string out;
    char buf[256];
    // Reads to end-of-file before finish(): a program that fills the pipe would otherwise block
    // while the test waits for it.
    for (ssize_t n; (n = ::read(said.out, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(said.out);
    EXPECT_EQ(finish(said), 0);
    EXPECT_EQ(out, "through-the-launcher\n");
}

TEST_F(Launcher, DiesByTheSignalThatKilledTheProgram)
{
    const int status = runProbe({"signal", std::to_string(SIGUSR1)});
    // The launcher raises the signal on itself, so its parent sees a death by signal and not an
    // exit code such as 128 plus the number.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

TEST_F(Launcher, KillsWhatTheProgramLeftBehind)
{
    // The orphan inherits the pipe's write end; the read end sees end-of-file
    // only once every holder is dead.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // start() lifts close-on-exec from the write end alone; the read end closes at execv(), so the
    // test remains its only holder.
    const Launch run = start({"orphan"}, pipeFds[1]);
    ::close(pipeFds[1]);
    EXPECT_EQ(finish(run), 0);
    // Asking for POLLIN is enough, because poll() reports a hang-up on its own once the last write
    // end is gone.
    pollfd watch{pipeFds[0], POLLIN, 0};
    // Hang guard only: the kernel kills the namespace as soon as its init exits.
    ASSERT_EQ(::poll(&watch, 1, 60 * 1000), 1) << "the orphan outlived the launcher";
    char byte;
    // Zero means end-of-file; a byte here would mean that somebody wrote to the pipe.
    EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0);
    ::close(pipeFds[0]);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Launcher, WithoutNamespacesRunsTheProgramUnisolatedAndItsTestsFailUnderCiElseSkip)
{
    // A user namespace of the test's own in which the launcher can get no
    // namespace: no capabilities left, and no user namespace allowed below it.
    const std::string dir = scratch();
    struct Case {
        const char* what;
        std::string program;
        const char* ci;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"probe", std::string(ZUISOLATE_PROBE_PATH) + " check", "", 3, "not isolated: unshare as root"},
        {"guard outside CI", ZUISOLATE_ISOLATED_TEST_PATH, "", 0, "[  SKIPPED ] every test"},
        {"guard under CI", ZUISOLATE_ISOLATED_TEST_PATH, "CI=1", 1, "FAILED (CI is set)"},
    };
    for (const auto& c : cases) {
        const std::string out = dir + "/out.txt";
        // unshare -Ur makes the shell root in a new user namespace, which may then set the limit
        // to 0. With an empty bounding and inheritable set, root gains no capabilities at the next
        // exec. The caller's CI is removed before the case adds its own, so the last case runs
        // "env -u CI CI=1 setpriv ...".
        const std::string cmd = "unshare -Ur sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && "
                                "exec env -u CI " +
                                std::string(c.ci) +
                                " setpriv --bounding-set=-all --inh-caps=-all " ZUISOLATE_PATH " " +
                                c.program + "' > " + out + " 2>&1";
        // The redirection stands outside the quotes, so complaints from unshare itself also land
        // in the file and appear in the failure text.
        const int status = std::system(cmd.c_str());
        const std::string said = readFile(out);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.what << "\n" << said;
        EXPECT_NE(said.find("zuisolate: cannot isolate, running unisolated"), std::string::npos)
            << c.what << "\n"
            << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << "\n" << said;
    }
}

// Does not use the fixture: the argument check comes before any namespace is entered, so it also
// works where isolation is impossible.
TEST(LauncherUsage, RefusesToRunWithoutAProgram)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(ZUISOLATE_PATH, ZUISOLATE_PATH, "--", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // The launcher skips "--", finds no program and returns 2; the 127 above would mean that it
    // could not be started at all.
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
