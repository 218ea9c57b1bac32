/*
 * Tells a test whether it runs inside the launcher and lets it read the syslog messages collected
 * there. The launcher hands its state over in environment variables, which are read again at each
 * call. A sink only holds a path and rereads the file on each query. Since messages reach that
 * file with a delay, a reader either polls for a text or first sends a marker through /dev/log and
 * waits until it shows up.
 */
#include "zutest/isolation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "zutest/wait.h"

namespace zutest {

namespace {

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Lines holding this are the barrier's own and never reach a test.
constexpr const char* kMarker = "zutest-sink-barrier ";

bool isMarker(const std::string& line) { return line.find(kMarker) != std::string::npos; }

// Sends one datagram to /dev/log, as syslog(3) does.
bool sendToDevLog(const std::string& message)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

} // namespace

bool isolated() { return env("ZUISOLATE") == "1" && !env("ZUISOLATE_ROOT").empty(); }

// CI=0 counts as not being under CI, but any other non-empty value counts, even "false".
bool inCi()
{
    const std::string ci = env("CI");
    return !ci.empty() && ci != "0";
}

std::string isolationMessage()
{
    std::string text = "this test needs the isolation launcher (private /tmp, sockets, product directories), "
                       "but runs without it";
    const std::string why = env("ZUISOLATE_UNAVAILABLE");
    if (!why.empty())
        return text + ": " + why;
    return text + ": run it through ctest (ISOLATED tests go through zuisolate) as root or "
                  "where unprivileged user namespaces are allowed";
}

// Empty outside the launcher, so productRoot() + "/etc" then names the machine's own /etc.
std::string productRoot() { return isolated() ? env("ZUISOLATE_ROOT") : std::string(); }

SyslogSink::SyslogSink() : path_(env("ZUISOLATE_SYSLOG")) {}

SyslogSink::SyslogSink(std::string path) : path_(std::move(path)) {}

std::vector<std::string> SyslogSink::lines() const
{
    // A file that cannot be opened gives no lines and no error.
    std::vector<std::string> out;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    // A line still being written has no line feed yet; it shows up next time.
    while (std::getline(in, line))
        if (!in.eof() && !isMarker(line))
            out.push_back(line);
    return out;
}

bool SyslogSink::sync(std::chrono::milliseconds timeout) const
{
    if (!isolated() || path_.empty())
        return false;
    static std::atomic<unsigned> counter{0};
    // The process number and the counter keep markers apart, so a marker from an earlier sync()
    // cannot end this wait too soon.
    const std::string marker =
        std::string(kMarker) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (!sendToDevLog("<15>zutest: " + marker))
        return false;
    return waitUntil(
        [&] {
            // Reads the file directly because lines() drops the markers, and this wait would then
            // run into its time-out.
            std::ifstream in(path_, std::ios::binary);
            std::string line;
            while (std::getline(in, line))
                if (!in.eof() && line.find(marker) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

std::vector<std::string> SyslogSink::linesAfterSync() const
{
    // The failure is recorded but does not stop the test, so the caller still gets the lines that
    // have arrived.
    if (!sync())
        ADD_FAILURE() << "the syslog sink " << path_ << " did not pass its barrier";
    return lines();
}

bool SyslogSink::waitFor(const std::string& substring, std::chrono::milliseconds timeout) const
{
    return waitUntil(
        [&] {
            for (const auto& line : lines())
                if (line.find(substring) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

} // namespace zutest
