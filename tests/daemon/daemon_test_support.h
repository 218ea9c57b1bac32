// Running zukrond as a process inside the isolation launcher: its settings
// from the fixture files, its exit, its syslog lines and the files it keeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <zutest/isolation.h>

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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path); // lstat: links count

// How a process ended.
struct Ending {
    bool ended = false;
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it
};

class Daemon {
public:
    // Starts the daemon with args; argv0 and the working directory may be
    // chosen (default: the program's full path, the current directory).
    explicit Daemon(const std::vector<std::string>& args = {}, const std::string& argv0 = "",
                    const std::string& cwd = "");
    ~Daemon(); // kills it (SIGKILL) if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    Ending wait(std::chrono::milliseconds timeout = 20s);
    std::string out() const;
    std::string err() const;

    static std::string program();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outPath_;
    std::string errPath_;
};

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
// countLog once it reaches at least expected, or after the timeout: the sink
// appends each message a moment after the sender wrote it.
int waitCount(const std::string& substring, int expected,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
bool waitLog(const std::string& substring, std::chrono::milliseconds timeout = 15s);
// Finds the texts as whole lines, in this order, each at the priority, from
// the line at index from onwards, waiting up to 5 s for them to arrive. ""
// when all are there, else what went wrong (with the lines read).
std::string missingInOrder(const std::vector<std::string>& texts, int priority, size_t from = 0);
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

// Waits for "Tempora daemon running." and an answering socket.
bool waitRunning(std::chrono::milliseconds timeout = 15s);

} // namespace daemontest
