#include "daemon_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "product_paths/ProductPaths.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"
#include "zutest/files.h"

extern char** environ;

namespace daemontest {

namespace {

using zutest::makeDirs;

// fixture writes here and fixtureText puts this path in place of @FIXTURES@; the two must agree
// for a fixture to name another one.
const std::string kFixtureDir = "/tmp/zufixtures";

// "/a/b.json" gives "/a"; a path without a slash comes back whole.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again without end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Numbers the output files of the daemons this test process starts.
std::atomic<int> g_spawned{0};

} // namespace

SettingsPaths settingsPaths()
{
    // The current layout is chosen when the library folder exists.
    makeDirs(zutest::productRoot() + "/usr/lib/x86_64-linux-gnu/zu-tempora");
    const ProductPaths paths(false);
    makeDirs(parentOf(paths.runtimeSettingsPath()));
    makeDirs(parentOf(paths.persistentSettingsPath()));
    return {paths.runtimeSettingsPath(), paths.persistentSettingsPath()};
}

std::string fixtureText(const std::string& name)
{
    std::string text = readFile(std::string(DAEMONTEST_FIXTURE_DIR) + "/" + name);
    // readFile returns an empty string for a file it cannot open, so an empty fixture counts as
    // missing too.
    if (text.empty())
        throw std::runtime_error("missing fixture " + name);
    replaceAll(text, "@FAKES@", ZUKRON_FAKE_PLUGIN_DIR);
    replaceAll(text, "@FIXTURES@", kFixtureDir);
    return text;
}

std::string fixture(const std::string& name)
{
    makeDirs(kFixtureDir);
    const std::string path = kFixtureDir + "/" + name;
    writeFile(path, fixtureText(name));
    return path;
}

void useSettings(const std::string& runtimeFixture, const std::string& persistentFixture)
{
    const SettingsPaths paths = settingsPaths();
    // Defaults files named by a fixture are read from the fixture folder.
    fixture("beta_defaults.json");
    writeFile(paths.runtime, fixtureText(runtimeFixture));
    // An empty name leaves a persistent settings file from an earlier call in place; it does not
    // remove it.
    if (!persistentFixture.empty())
        writeFile(paths.persistent, fixtureText(persistentFixture));
}

void installConfigurationTool(const std::string& program)
{
    const std::string tool = ProductPaths(false).planForgePath();
    writeFile(tool, readFile(program));
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0) << tool;
}

// json can be null, from which a std::string must not be built.
std::string details(const zuerr_Status& status) { return status.json ? status.json : ""; }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link exists here. waitSupervisionPass
    // depends on that.
    return ::lstat(path.c_str(), &info) == 0;
}

bool isRegularFile(const std::string& path)
{
    struct stat info {};
    // A symbolic link is not a regular file here, even if it points to one.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Daemon::program() { return ZUKROND_PATH; }

std::vector<std::string> preloading(const std::string& library)
{
    std::string preload = library;
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    return {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=" + asan};
}

Daemon::Daemon(const std::vector<std::string>& args, const std::string& argv0, const std::string& cwd,
               const std::vector<std::string>& environment)
{
    const int n = g_spawned++;
    outPath_ = "/tmp/zukrond-out-" + std::to_string(n);
    errPath_ = "/tmp/zukrond-err-" + std::to_string(n);
    std::vector<std::string> words;
    // argv0 changes just the name the daemon sees; the file executed below is program() in either
    // case.
    words.push_back(argv0.empty() ? program() : argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must stay unchanged until posix_spawn has returned.
    // The same holds for envp and variables.
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** entry = environ; *entry; ++entry) {
        // The name keeps its "=", so a given "PATH=/x" replaces the inherited "PATH=" entry but
        // not one that starts with "PATHS=". Inherited entries without a replacement are appended
        // after the given ones.
        const std::string name = std::string(*entry).substr(0, std::strcspn(*entry, "=") + 1);
        bool replaced = false;
        for (const std::string& given : environment)
            replaced = replaced || given.rfind(name, 0) == 0;
        if (!replaced)
            variables.push_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    // These actions run in the child, in the order added, so the test's own descriptors and
    // working directory stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn returns the error number instead of setting errno, hence strerror(failed) below.
    const int failed = posix_spawn(&pid_, program().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error(std::string("cannot start zukrond: ") + std::strerror(failed));
}

Daemon::~Daemon()
{
    // A test that leaves early through a failed assertion would otherwise leave the daemon
    // running. A reaped pid is left alone, since the system may have given it to another process.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The child must not have been reaped yet. Until then its pid stays reserved even after it has
// ended, so signals sent in a loop cannot reach another process.
void Daemon::signal(int number) const { ::kill(pid_, number); }

Ending Daemon::wait(std::chrono::milliseconds timeout)
{
    Ending ending;
    // On a timeout ended keeps its default and the caller may wait again. After a successful wait
    // a further call also returns a default Ending, not the earlier result.
    if (reaped_ || !waitGone(pid_, timeout))
        return ending;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_)
        return ending;
    reaped_ = true;
    ending.ended = true;
    // A process either exits or is killed by a signal, so one of the two fields is set and the
    // other keeps its default.
    if (WIFEXITED(status))
        ending.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        ending.signal = WTERMSIG(status);
    return ending;
}

std::string Daemon::out() const { return readFile(outPath_); }

std::string Daemon::err() const { return readFile(errPath_); }

void RunningDaemon::start(const std::string& runtimeFixture, const std::string& persistentFixture)
{
    useSettings(runtimeFixture, persistentFixture);
    startDaemon();
}

void RunningDaemon::startDaemon()
{
    daemon_ = std::make_unique<Daemon>();
    // A failed ASSERT_TRUE leaves just this method; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_TRUE(waitRunning()) << ::testing::PrintToString(logTexts());
}

void RunningDaemon::TearDown()
{
    if (!daemon_)
        return;
    // The test must leave its daemon unreaped, because wait reports a reaped one as not ended and
    // the check would fail.
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait().signal, SIGTERM);
    // A sanitizer's report from the daemon would show here.
    EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err();
}

std::vector<LogLine> logLines()
{
    std::vector<LogLine> result;
    for (const std::string& raw : zutest::SyslogSink().linesAfterSync()) {
        LogLine line;
        // For "<30>zukrond[12]: Ready", atoi reads 30 and stops at the ">", and the text starts
        // after the first "]: ". A line without that mark is kept whole.
        if (raw.size() > 1 && raw[0] == '<')
            line.priority = std::atoi(raw.c_str() + 1);
        const size_t start = raw.find("]: ");
        line.text = start == std::string::npos ? raw : raw.substr(start + 3);
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> logTexts()
{
    std::vector<std::string> texts;
    for (const LogLine& line : logLines())
        texts.push_back(line.text);
    return texts;
}

int countLog(const std::string& substring)
{
    int count = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    for (const LogLine& line : logLines())
        count += line.text.find(substring) != std::string::npos;
    return count;
}

int waitCount(const std::string& substring, int expected, std::chrono::milliseconds timeout)
{
    int count = 0;
    // The condition stores each count, so the last one is returned even after a timeout. It can
    // exceed expected, which lets callers notice duplicates.
    zutest::waitUntil([&] { return (count = countLog(substring)) >= expected; }, timeout);
    return count;
}

bool waitLog(const std::string& substring, std::chrono::milliseconds timeout)
{
    return zutest::SyslogSink().waitFor(substring, timeout);
}

std::string missingInOrder(const std::vector<std::string>& texts, int priority, size_t from,
                           std::chrono::milliseconds timeout)
{
    std::string missing;
    zutest::waitUntil([&] { return (missing = missingInOrderNow(texts, priority, from)).empty(); }, timeout);
    return missing;
}

std::string missingInOrderNow(const std::vector<std::string>& texts, int priority, size_t from)
{
    const std::vector<LogLine> lines = logLines();
    // from is an index into logLines and must not be larger than the number of lines.
    size_t at = from;
    for (const std::string& text : texts) {
        while (at < lines.size() && lines[at].text != text)
            ++at;
        if (at == lines.size()) {
            std::string read;
            for (size_t i = from; i < lines.size(); ++i)
                read += "\n  <" + std::to_string(lines[i].priority) + "> " + lines[i].text;
            return "\"" + text + "\" not found in order after line " + std::to_string(from) + " in:" + read;
        }
        // The first line with the text decides: at the wrong priority it is reported, and no later
        // line is tried.
        if (lines[at].priority != priority)
            return "\"" + text + "\" logged at priority " + std::to_string(lines[at].priority) + ", not " +
                   std::to_string(priority);
        // Moving past the match means that a text listed twice needs two lines.
        ++at;
    }
    return "";
}

pid_t logPid(const std::string& substring)
{
    for (const std::string& raw : zutest::SyslogSink().linesAfterSync()) {
        if (raw.find(substring) == std::string::npos)
            continue;
        const size_t open = raw.find("zukrond[");
        // 8 is the length of "zukrond[", and atoi stops at the closing bracket. A matching line
        // without this tag is passed over.
        if (open != std::string::npos)
            return pid_t(std::atoi(raw.c_str() + open + 8));
    }
    return -1;
}

std::string kronAttr(const char* name)
{
    zuerr::ScopedStatus status;
    char* answer = nullptr;
    zukronrpcc_getKronAttrJson(
        name,
        [](void* old, size_t size) -> void* {
            // realloc with size 0 does not behave the same everywhere, so freeing is spelled out.
            // With a null old, realloc allocates, and the result can be released with free below.
            if (size == 0) {
                std::free(old);
                return nullptr;
            }
            return std::realloc(old, size);
        },
        &answer, status);
    std::string text = answer ? answer : "";
    std::free(answer);
    // A negative code is a failure and gives an empty string, even if some answer was stored.
    return status.get()->code < 0 ? "" : text;
}

std::string bringDownAndUp()
{
    for (auto request : {zukronapi_bringDownService, zukronapi_bringUpService}) {
        zuerr::ScopedStatus status;
        const int32_t result = request(nullptr, status);
        if (result != 0 || status.get()->code != 0)
            return std::to_string(result) + " " + std::to_string(status.get()->code) + " " + details(*status);
    }
    return "";
}

bool waitRunning(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    };
    // The order follows the start-up: the log line, then an RPC answer, then the count file, which
    // the supervision loop writes after the line. The last step gets what is left of the timeout.
    return waitLog("Tempora daemon running.", timeout) && !kronAttr("timeReferences").empty() &&
           zutest::waitUntil([] { return isRegularFile(ZUKRON_BRING_UP_COUNT_FILE); }, left());
}

namespace {

// The system call that the thread is asleep in (-1 while it runs), from
// /proc/<pid>/task/<tid>/syscall.
long sleepingIn(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// How often the thread went to sleep so far.
long long sleepsOf(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoll(line.substr(line.find(':') + 1));
    return -1;
}

bool inPause(long call) { return call == SYS_clock_nanosleep || call == SYS_nanosleep; }

// The number of sleeps of the daemon's main thread, read while it sleeps in
// the loop's pause (the same sleep before and after the reading); -1 while
// it is not.
long long pauseNumber(pid_t daemon)
{
    if (!inPause(sleepingIn(daemon, daemon)))
        return -1;
    const long long sleeps = sleepsOf(daemon, daemon);
    if (!inPause(sleepingIn(daemon, daemon)) || sleepsOf(daemon, daemon) != sleeps)
        return -1;
    return sleeps;
}

} // namespace

bool waitSupervisionPass(pid_t daemon, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    long long first = -1;
    if (!zutest::waitUntil([&] { return (first = pauseNumber(daemon)) >= 0; }, timeout))
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return zutest::waitUntil([&] { return pauseNumber(daemon) > first; }, left);
}

bool waitGone(pid_t pid, std::chrono::milliseconds timeout)
{
    // A pidfd becomes readable when the process ends, before it is reaped, and it also works for a
    // process that is not a child of the test.
    const zuapal::FileDescriptor process(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid())
        return errno == ESRCH; // ended and reaped already
    pollfd ended{process.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so an expired deadline becomes 0. The
        // rest is computed anew after an interruption by a signal.
        const int ready = ::poll(&ended, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

namespace {

// The mask after "<field>:" in /proc/<pid>/status, 0 when there is none.
uint64_t statusMask(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A process that is gone has no status file, so the loop does not run and the mask is 0:
    // signalPending then answers false.
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}

// Signal 1 is bit 0, so SIGTERM (15) is 0x4000. The 64-bit type leaves room for signal numbers
// above 32.
uint64_t bitOf(int number) { return uint64_t(1) << (number - 1); }

} // namespace

bool signalPending(pid_t pid, int number)
{
    // SigPnd covers the main thread and ShdPnd the whole process; a signal sent with kill waits in
    // the second.
    return ((statusMask(pid, "SigPnd") | statusMask(pid, "ShdPnd")) & bitOf(number)) != 0;
}

bool signalCaught(pid_t pid, int number) { return (statusMask(pid, "SigCgt") & bitOf(number)) != 0; }

} // namespace daemontest
