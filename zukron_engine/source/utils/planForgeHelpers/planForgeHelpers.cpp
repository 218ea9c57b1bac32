#include "planForgeHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <typeinfo>
#include <vector>

#include "product_paths/ProductPaths.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"

extern char** environ;

namespace zutempora {
namespace {

// The runner's own paths, fixed when the engine library is loaded.
const ProductPaths runnerPaths(false);
const char* const kSetPriority = "--setTRSelectionPriority";
const char* const kSetCorrection = "--setTRCorrection";

constexpr int32_t kPlanForgeOtherFailure = int32_t(0xBFFA4005);

constexpr uint32_t kLineSpawn = 87;
constexpr uint32_t kLineWait = 105;
constexpr uint32_t kLineProtocolConfig = 140;
constexpr uint32_t kLineEnable = 159;
constexpr uint32_t kLineDisable = 178;
constexpr uint32_t kLineOption = 199;

// Spawning or waiting failed: the location members and a "zupulse_debug"
// message naming the step, the form callers are promised for this failure.
[[noreturn]] void throwOsFault(uint32_t line, const char* message)
{
    zuerr::Exception e;
    zuerr::Details::fail(&e.status, zuerr::kOsFault, ZU_LOCATION(line, "zuapalerr_osFault"))
        .object("zupulse_debug")
        .str("message", message)
        .leave();
    throw e;
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so the
// child's dup2 onto 1 and 2 can never meet one of its own pipe ends.
bool makePipe(zuapal::FileDescriptor& readEnd, zuapal::FileDescriptor& writeEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2)
            continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        int error = errno;
        close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            if (fds[1 - i] >= 0)
                close(fds[1 - i]);
            errno = error;
            return false;
        }
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The tool's file actions (standard output and error onto the write ends of
// two pipes, every pipe end closed in the child) and spawn attributes, with
// what was set up of them destroyed when the object goes.
class SpawnSetup {
public:
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        if (actionsReady_)
            posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_)
            posix_spawnattr_destroy(&attributes_);
    }

    // 0, or the error number of the first step that failed.
    int prepare(int outWrite, int errWrite, int outRead, int errRead)
    {
        int rc = posix_spawn_file_actions_init(&actions_);
        if (rc != 0)
            return rc;
        actionsReady_ = true;
        rc = posix_spawnattr_init(&attributes_);
        if (rc != 0)
            return rc;
        attributesReady_ = true;
        rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_USEVFORK);
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&actions_, outWrite, 1);
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&actions_, errWrite, 2);
        for (int fd : {outWrite, errWrite, outRead, errRead}) {
            if (rc == 0)
                rc = posix_spawn_file_actions_addclose(&actions_, fd);
        }
        return rc;
    }

    int spawn(pid_t* pid, char* const argv[])
    {
        return posix_spawn(pid, argv[0], &actions_, &attributes_, argv, environ);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

// Reads what is available on fd into text; false once the pipe is at its end.
bool drain(int fd, std::string& text)
{
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false; // end of the pipe, or an error that no retry mends
    }
}

// One of the tool's output pipes as the runner reads it.
struct OutputPipe {
    zuapal::FileDescriptor readEnd;
    zuapal::FileDescriptor writeEnd; // ours only until the tool is started
    bool open = true;                // not yet at its end
    std::string text;
};

// Waits until a pipe has something to read (at most 100 ms) and reads it.
void readAvailable(OutputPipe& out, OutputPipe& err)
{
    pollfd fds[2] = {{out.open ? out.readEnd.get() : -1, POLLIN, 0},
                     {err.open ? err.readEnd.get() : -1, POLLIN, 0}};
    // Both pipes at their end usually means the tool is gone; the time
    // limit covers a tool that closed them early or left a child
    // holding them, so the wait for the tool is reached in every case.
    int n = poll(fds, 2, 100);
    if (n < 0 && errno != EINTR)
        throwOsFault(kLineWait, "Failed call to waitpid() while invoking planForge.");
    if (n <= 0)
        return;
    if (out.open && fds[0].revents != 0)
        out.open = drain(out.readEnd.get(), out.text);
    if (err.open && fds[1].revents != 0)
        err.open = drain(err.readEnd.get(), err.text);
}

// Reads both pipes until the tool has ended and been reaped; its wait status.
int waitForTool(pid_t pid, OutputPipe& out, OutputPipe& err)
{
    int waitStatus = 0;
    for (;;) {
        if (out.open || err.open)
            readAvailable(out, err);
        pid_t w = waitpid(pid, &waitStatus, (out.open || err.open) ? WNOHANG : 0);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            throwOsFault(kLineWait, "Failed call to waitpid() while invoking planForge.");
    }
    // What the tool wrote before it ended is still in the pipes.
    if (out.open)
        drain(out.readEnd.get(), out.text);
    if (err.open)
        drain(err.readEnd.get(), err.text);
    return waitStatus;
}

// What a failed text-to-boolean conversion throws; a standard exception, so the
// export's status becomes -52003 with this text.
class BadBooleanText : public std::bad_cast {
public:
    const char* what() const noexcept override
    {
        return "bad lexical cast: source type value could not be interpreted as target";
    }
};

std::string signalName(int signal)
{
    const char* abbrev = sigabbrev_np(signal);
    if (abbrev != nullptr)
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

void runTool(const std::vector<std::string>& args, uint32_t line)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(runnerPaths.planForgePath().c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string output;
    planforge::ToolResult result = planforge::spawnPlanForge(argv.data(), output);
    planforge::translatePlanForgeErr(result, output, line);
}

void runPlanForgeOption(const std::string& trId, const char* option, const std::string& value)
{
    runTool({"--kronJsonFile", runnerPaths.runtimeSettingsPath(), option, trId, value}, kLineOption);
}

} // namespace

namespace planforge {

bool readBoolean(const std::string& text)
{
    if (text.empty() || (text.back() != '0' && text.back() != '1'))
        throw BadBooleanText();
    bool value = text.back() == '1';
    size_t i = 0;
    if (text.size() > 1 && (text[0] == '+' || (text[0] == '-' && !value)))
        i = 1;
    for (; i + 1 < text.size(); ++i) {
        if (text[i] != '0')
            throw BadBooleanText();
    }
    return value;
}

int32_t planForgeExitCodeToStatus(int exitCode)
{
    switch (exitCode) {
    case 0:
        return 0;
    case 3:
        return int32_t(0xBFFF0078);
    case 7:
        return int32_t(0xBFFA4069);
    case 9:
        return int32_t(0xBFFF001D);
    case 11:
        return int32_t(0xBFFA406B);
    case 12:
        return int32_t(0xBFFA4066);
    case 13:
        return int32_t(0xBFFA406D);
    case 14:
        return int32_t(0xBFFF001F);
    default:
        return kPlanForgeOtherFailure;
    }
}

void translatePlanForgeErr(const ToolResult& result, const std::string& output, uint32_t line)
{
    if (result.signal == 0 && result.exitCode == 0)
        return;
    // A tool killed by a signal did not do its work: it fails like an unknown
    // exit code, and the signal is named beside the output.
    int32_t code = result.signal != 0 ? kPlanForgeOtherFailure : planForgeExitCodeToStatus(result.exitCode);
    zuerr::Exception e;
    zuerr::Details details =
        zuerr::Details::fail(&e.status, code, ZU_LOCATION(line, "translatePlanForgeErr(status)"));
    details.object("zupulse_debug").str("message", output);
    if (result.signal != 0)
        details.str("signal", signalName(result.signal));
    details.leave();
    throw e;
}

ToolResult spawnPlanForge(char* const argv[], std::string& output)
{
    OutputPipe out, err;
    if (!makePipe(out.readEnd, out.writeEnd) || !makePipe(err.readEnd, err.writeEnd))
        throwOsFault(kLineSpawn, "Failed to spawn a child process while invoking planForge.");

    SpawnSetup setup;
    pid_t pid = -1;
    int rc = setup.prepare(out.writeEnd.get(), err.writeEnd.get(), out.readEnd.get(), err.readEnd.get());
    if (rc == 0)
        rc = setup.spawn(&pid, argv);
    if (rc != 0)
        throwOsFault(kLineSpawn, "Failed to spawn a child process while invoking planForge.");

    // Only the child writes now; our write ends would keep the pipes from ending.
    out.writeEnd.reset();
    err.writeEnd.reset();
    fcntl(out.readEnd.get(), F_SETFL, fcntl(out.readEnd.get(), F_GETFL) | O_NONBLOCK);
    fcntl(err.readEnd.get(), F_SETFL, fcntl(err.readEnd.get(), F_GETFL) | O_NONBLOCK);

    const int waitStatus = waitForTool(pid, out, err);
    ToolResult result;
    if (WIFSIGNALED(waitStatus))
        result.signal = WTERMSIG(waitStatus);
    else
        result.exitCode = WEXITSTATUS(waitStatus);
    if (waitStatus != 0) {
        output.append(out.text);
        output.append(err.text);
    }
    return result;
}

} // namespace planforge

void PlanForgeHelpers::setTrAttr(const std::string& trId, const std::string& attrName,
                                 const std::string& value)
{
    const std::string& file = runnerPaths.runtimeSettingsPath();
    if (attrName == "isEnabled") {
        bool enable = planforge::readBoolean(value);
        if (enable)
            runTool({"--kronJsonFile", file, "--enableTRInstances", trId}, kLineEnable);
        else
            runTool({"--kronJsonFile", file, "--disableTRInstances", trId}, kLineDisable);
        return;
    }
    if (attrName == "priority") {
        runPlanForgeOption(trId, kSetPriority, value);
        return;
    }
    if (attrName == "correctionNanos") {
        runPlanForgeOption(trId, kSetCorrection, value);
        return;
    }
    runTool({"--kronJsonFile", file, "--setTRProtocolConfig", trId, attrName, value}, kLineProtocolConfig);
}

} // namespace zutempora
