// Running zukrond as a process inside the isolation launcher: its settings
// from the fixture files, its exit, its syslog lines and the files it keeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zutest/isolation.h>
#include <zutest/wait.h>

#include "zuerr/status_record.h"

namespace daemontest {

using namespace std::chrono_literals;

// The service's files in the product directories (current layout, which the
// helpers below create), as the daemon computes them.
struct SettingsPaths {
    std::string runtime;
    std::string persistent;
};
SettingsPaths settingsPaths();

// The fixture tests/daemon/fixtures/<name> with the fake plug-in folder and
// the fixture folder filled in, written under /tmp; returns its path.
std::string fixture(const std::string& name);
// The text of that filled-in fixture.
std::string fixtureText(const std::string& name);
// Installs the fixture as the runtime settings (and, when given, another as
// the persistent settings).
void useSettings(const std::string& runtimeFixture, const std::string& persistentFixture = "");

// Puts a copy of the program (the configuration tool's stand-in) at the
// product's place of the configuration tool, executable.
void installConfigurationTool(const std::string& program);

// The details text of a status record, "" when it has none.
std::string details(const zuerr_Status& status);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);        // lstat: links count
bool isRegularFile(const std::string& path); // lstat: a link is none

// How a process ended.
struct Ending {
    bool ended = false;
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it
};

// The environment entries (for Daemon) that preload the library into the
// daemon, before what the test's own LD_PRELOAD holds. A sanitizer runtime
// then is not the first library loaded, which it accepts when told.
std::vector<std::string> preloading(const std::string& library);

class Daemon {
public:
    // Starts the daemon with args; argv0 and the working directory may be
    // chosen (default: the program's full path, the current directory), and
    // "NAME=value" entries set over the test's own environment.
    explicit Daemon(const std::vector<std::string>& args = {}, const std::string& argv0 = "",
                    const std::string& cwd = "", const std::vector<std::string>& environment = {});
    ~Daemon(); // kills it (SIGKILL) if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    Ending wait(std::chrono::milliseconds timeout = 30s);
    std::string out() const;
    std::string err() const;

    static std::string program();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outPath_;
    std::string errPath_;
};

// A test against a daemon that it starts and ends itself. The daemon must end
// by the SIGTERM that the test's end sends it, and leave no sanitizer report
// on its standard error.
class RunningDaemon : public ::testing::Test {
protected:
    // Installs the fixtures as the settings (useSettings), then startDaemon().
    void start(const std::string& runtimeFixture, const std::string& persistentFixture = "");
    // Starts the daemon over the settings in place and waits until it runs
    // (waitRunning); one that does not run fails the test with the log.
    void startDaemon();
    void TearDown() override;

    std::unique_ptr<Daemon> daemon_;
};

// Reading the log. The sink gets each message a moment after it was sent, so
// every read below first passes the sink's barrier: it holds everything that
// any process sent before the call (a daemon that has ended, a request that
// has completed). A line that the daemon sends only after the event the test
// saw (the client's request ends when the count changes; the daemon logs
// "Finished ..." after that) is waited for by its text: waitLog, waitCount,
// missingInOrder.

// The texts of the syslog lines (without "<pri>date ident[pid]: "), each with
// its priority value (facility * 8 + level).
struct LogLine {
    int priority = -1;
    std::string text;
};
std::vector<LogLine> logLines();
std::vector<std::string> logTexts();
// Lines whose text contains the substring.
int countLog(const std::string& substring);
// Waits until that many lines contain the substring, then answers how many
// do (more when more came); fewer only after the time-out.
int waitCount(const std::string& substring, int expected, std::chrono::milliseconds timeout = 30s);
bool waitLog(const std::string& substring, std::chrono::milliseconds timeout = 30s);
// Finds the texts as whole lines, in this order, each at the priority, from
// the line at index from onwards, waiting for them to arrive. "" when all are
// there, else what went wrong (with the lines read).
std::string missingInOrder(const std::vector<std::string>& texts, int priority, size_t from = 0,
                           std::chrono::milliseconds timeout = 30s);
// The same, looking once.
std::string missingInOrderNow(const std::vector<std::string>& texts, int priority, size_t from = 0);
// The pid in the first line that contains the substring, -1 when none.
pid_t logPid(const std::string& substring);

// Priority values of the daemon's lines (LOG_DAEMON facility).
constexpr int kDaemonInfo = 3 * 8 + 6;
constexpr int kDaemonWarning = 3 * 8 + 4;
constexpr int kDaemonErr = 3 * 8 + 3;

// One RPC query through the client half of the RPC library ("" on failure).
std::string kronAttr(const char* name);

// Root's bring-down and then bring-up through the client library: "" when
// both were served, else the failing request's code and details.
std::string bringDownAndUp();

// Waits until a daemon started and its supervision loop has begun: the line
// "Tempora daemon running.", an answering socket and the bring-up count file
// that the loop writes at its start (a regular file: one planted at the name
// beforehand does not count). Only then do the client's requests find a
// count to compare with.
bool waitRunning(std::chrono::milliseconds timeout = 30s);

// Waits until the supervision loop of the daemon (its main thread) has made
// one whole pass after the call: the pass looks at both triggers' names (and
// keeps the count files) after waking from its sleep, so one more sleep
// begun means one more pass made. The thread is seen asleep in its pause
// through /proc, and the number of times it went to sleep tells the sleeps
// apart. Meant for a loop with no request to serve, whose only sleep is the
// pause between passes.
bool waitSupervisionPass(pid_t daemon, std::chrono::milliseconds timeout = 30s);

// Waits until the process (a child or not) has ended, through a pidfd; true
// also when it is gone already.
bool waitGone(pid_t pid, std::chrono::milliseconds timeout = 30s);

// Whether the signal is pending for the process, from /proc/<pid>/status
// (shared or of its main thread); and whether it has a handler for it.
bool signalPending(pid_t pid, int number);
bool signalCaught(pid_t pid, int number);

} // namespace daemontest
