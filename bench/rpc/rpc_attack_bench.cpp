// Root's getKronAttrJson round trip against zukrond, alone and while another
// local user attacks the service, measured in the same run:
//
//   root_call/alone          a fresh zukrond, nobody else connected
//   root_call/under_attack   a fresh zukrond while processes of uid 65534
//                            hold 1,000 connections (re-opening each one the
//                            service closes after about 100 ms), 32 of them
//                            sending a 16 MiB string as fast as the service
//                            takes it (all of it but its last byte, so the
//                            request never completes), and 3 of them looping
//                            on the slowest read: getTrMetadataJson of an
//                            instance that never reports (it waits about 5 s
//                            in the service)
//   root_call/under_connect_flood
//                            a fresh zukrond while 4 processes of uid 65534
//                            connect and close again as fast as they can:
//                            root's connection waits in the backlog behind
//                            theirs
//   root_call/under_combined_flood/N
//                            a fresh zukrond while 4 other users (uids 65530
//                            to 65533) hold 8 connections each, every place
//                            the service gives other users, and call
//                            getKronAttrJson on each back to back, while N
//                            processes of uid 65534 (the benchmark's
//                            argument: 4, and 64, which any local user can
//                            run) connect, send a call and close again as
//                            fast as they can; zukrond's CPU time over the
//                            series (from /proc) is printed as cores, with
//                            the connects and the other users' answers a
//                            second, beside its CPU time while root makes
//                            no call (a window before the series): what
//                            root's own calls take of it shows beside
//                            root_call/alone's
//   root_call/under_skipped_fields
//                            a fresh zukrond while 4 other users (uids 65530
//                            to 65533) hold 8 connections each, a process
//                            for each, and send on each a getKronAttrJson
//                            whose arguments hold field after field of an
//                            unknown list<struct> announcing 16 Mi elements,
//                            its empty structs (a stop byte each) sent as
//                            fast as the service takes them; a connection
//                            the service ends is opened again at once.
//                            zukrond's CPU over the series is printed as
//                            cores, with the bytes the attackers sent and
//                            their connects a second, beside its CPU while
//                            root makes no call, as for the combined flood
//   root_call/under_bool_fields, root_call/under_nested_structs
//                            as for the skipped fields, but each connection
//                            sends complete getKronAttrJson calls back to
//                            back, each just under the bound on one request
//                            of another user: the cheapest unknown fields
//                            (bools, 4 bytes each), or empty structs nested
//                            60 deep; the answers are read and dropped
//   root_call/under_longest_arguments
//                            the same with getTrAttrJson calls of two
//                            strings at another user's string limit: what a
//                            legitimate call of that size costs, the
//                            baseline of the two above
//   root_call/under_flood_one_uid_64, root_call/under_flood_many_uids_64
//                            64 processes connecting and closing as fast as
//                            they can, all of uid 65534, or each of a uid of
//                            its own (70000 to 70063: one person with a
//                            subordinate uid range): the rate of new
//                            connections is bounded per uid and for all
//                            other users together
//
// Root's call is made as the client library makes it: through the service's
// private entrance (the socket file in the run-state folder that only root
// and the service's user can connect to) when it can, else on the abstract
// name; the counter "entrance" is the share of root's calls that went
// through the entrance.
//
// Each repetition starts its own zukrond (soft descriptor limit 1,024, as a
// service usually gets) and makes a series of calls, each with a time-out
// (connect, send and receive): a call that fails or times out counts as
// taking the time-out, so the figures stay bounded whatever the service
// does. A benchmark's time is the series' p99; its counters hold p50, the
// failed calls, and under attack the service's resident memory (VmRSS and
// VmHWM at the end of the series) and the attacker's connections open then.
// Printed at the end: the medians over the repetitions beside the goals
// (p99 under each attack at most 10 ms and at most 5x the p99 alone, under
// the combined flood and the skipped fields at most 3x; resident memory
// under attack under 64 MB; zukrond's CPU under the combined flood and the
// skipped fields at most one core) and the load average.
//
// --benchmark_min_time below 0.1 s (CI's smoke run) makes one short
// repetition of each. The fixed socket name and files make the program run
// itself through the isolation launcher.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>

#include "isolated_bench.h"
#include "product_paths/ProductPaths.h"
#include "rpcsocket.h"
#include "service_bench.h"
#include "zukronrpc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAttackerUid = 65534;
constexpr int kHolderProcesses = 4;
constexpr int kConnectionsPerHolder = 250; // 1,000 in all
constexpr int kBigStringConnections = 8;   // per holder: 32 in all
constexpr int kSlowReaders = 3;
constexpr int kFloodProcesses = 4;       // the connect flood's
constexpr uid_t kFirstReaderUid = 65530; // the combined flood's readers: 4 uids
constexpr int kReaderUids = 4;
constexpr int kConnectionsPerReader = 8;                 // the service's share of one user
constexpr uint32_t kSkippedElements = 16u * 1024 * 1024; // announced by each skipped list
constexpr int kReopenPauseMs = 100;
constexpr rlim_t kServiceFileLimit = 1024;
constexpr const char* kSlowInstance = "r0"; // of zubench::fakeSettings: never reports

// How much one repetition does; the smoke run makes it short.
struct Plan {
    int repetitions = 5;
    int calls = 1000;       // at least this many calls per series...
    double minSeconds = 6;  // ...and, under attack, for at least this long
                            // (past the service's closing of idle connections)...
    double maxSeconds = 12; // ...but never longer than this
    double idleSeconds = 2; // root's pause before the series of the combined flood, the skipped fields
    int callTimeoutMs = 2000;
    int stopGraceMs = 10000; // SIGTERM to SIGKILL when a repetition ends
};
Plan g_plan;

struct Figures {
    double p50 = 0, p99 = 0; // seconds
    double failed = 0;
    double entrance = 0; // share of root's calls made through the private entrance
    double rssKb = 0, hwmKb = 0, held = 0;
    double cores = 0;                  // zukrond's CPU time over the series' time
    double idleCores = 0;              // the same while root made no call
    double connectsPerSecond = 0;      // the flood's, the skipped fields' streamers'
    double streamedPerSecond = 0;      // bytes of the skipped fields sent into the service's sockets
    double othersAnswersPerSecond = 0; // the readers'
};
std::map<std::string, std::vector<Figures>> g_figures;

// The private entrance's path as the client library finds it (once the
// product's folders are there).
std::string g_entrancePath;

// --- the service -----------------------------------------------------------

sockaddr_un serviceAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, zukronrpc::kServiceName, sizeof(zukronrpc::kServiceName) - 1);
    return address;
}

sockaddr_un entranceAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, g_entrancePath.data(),
                std::min(g_entrancePath.size(), sizeof address.sun_path - 1));
    return address;
}

// A blocking stream socket whose connect and calls end at the time-out.
int boundedSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{g_plan.callTimeoutMs / 1000, (g_plan.callTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Connected as the client library connects: through the private entrance
// when it can (entrance set), else to the abstract name; -1 when neither.
int connectAsTheClient(bool* entrance)
{
    *entrance = false;
    int fd = boundedSocket();
    const sockaddr_un inside = entranceAddress();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&inside), sizeof inside) == 0) {
        *entrance = true;
        return fd;
    }
    ::close(fd);
    fd = boundedSocket();
    const sockaddr_un address = serviceAddress();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Root's call as the client library makes it (a blocking connect, which
// waits while the service's backlog is full, then the call), bounded by the
// time-out in each step through the socket's own time-outs (a blocking
// connect of a Unix socket waits no longer than the send time-out); the
// answer's time, or the time-out when the call failed or took longer.
double rootCall(bool* ok, bool* entrance)
{
    const auto start = Clock::now();
    *ok = false;
    try {
        const int fd = connectAsTheClient(entrance);
        if (fd < 0)
            throw std::runtime_error("connect failed");
        auto socket = std::make_shared<apache::thrift::transport::TSocket>(fd);
        zukronrpc::zukronrpcClient client(zukronrpc::makeProtocol(socket));
        std::string answer;
        client.getKronAttrJson(answer, "selectedTrId");
        socket->close();
        *ok = !answer.empty();
    } catch (const std::exception&) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double timeout = g_plan.callTimeoutMs / 1e3;
    return *ok && seconds < timeout ? seconds : std::max(seconds, timeout);
}

// zukrond as a child process, ended when this goes: SIGTERM, then SIGKILL
// when it has not ended within the plan's grace (a stop that waits for
// connections is not what is measured here).
class Service {
public:
    Service()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = std::min(kServiceFileLimit, files.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &files);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(ZUKROND_PATH, ZUKROND_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Service()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::milliseconds(g_plan.stopGraceMs);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool answering() const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool ok = false;
        bool entrance = false;
        while (pid_ > 0 && Clock::now() < deadline) {
            rootCall(&ok, &entrance);
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // User and system time of all its threads so far, ended ones included, in seconds.
    double cpuSeconds() const
    {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (stat == nullptr)
            return 0;
        char text[1024] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        text[n] = '\0';
        // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
        const char* at = std::strrchr(text, ')');
        unsigned long long utime = 0, stime = 0;
        if (at == nullptr ||
            std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            return 0;
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }

    // VmRSS and VmHWM in kB (-1 when the process is gone).
    void memory(double* rssKb, double* hwmKb) const
    {
        *rssKb = double(zubench::processStatusKb(pid_, "VmRSS:"));
        *hwmKb = double(zubench::processStatusKb(pid_, "VmHWM:"));
    }

private:
    pid_t pid_ = -1;
};

// --- the attacker ----------------------------------------------------------

std::string thriftString(const std::string& text)
{
    const uint32_t length = htonl(uint32_t(text.size()));
    return std::string(reinterpret_cast<const char*>(&length), 4) + text;
}

// A call's first bytes, strict binary protocol: version and type (call),
// the method's name, sequence id 0.
std::string callStart(const std::string& method)
{
    return std::string("\x80\x01\x00\x01", 4) + thriftString(method) + std::string(4, '\0');
}

// getKronAttrJson whose argument is a 16 MiB string, all of it but its last
// byte: the request never completes.
std::string bigStringCall()
{
    const uint32_t announced = htonl(16u * 1024 * 1024);
    return callStart("getKronAttrJson") + std::string("\x0b\x00\x01", 3) +
           std::string(reinterpret_cast<const char*>(&announced), 4) +
           std::string(16u * 1024 * 1024 - 1, 'x');
}

// The whole getTrMetadataJson call.
std::string slowReadCall()
{
    return callStart("getTrMetadataJson") + std::string("\x0b\x00\x01", 3) + thriftString(kSlowInstance) +
           std::string(1, '\0');
}

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // The benchmark went away; the process ends with its stop pipe.
    }
}

int connectNonBlocking()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = serviceAddress();
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool stopped(int stop, int waitMs)
{
    pollfd p{stop, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0;
}

// Holds its connections open: re-opens each one the service closed (or
// refused) after a pause of its own, around kReopenPauseMs, so that the
// attempts spread out in time as a persistent attacker's do. The first `big`
// connections send the big string call as fast as the service takes it.
// Reports "ready" after its first round of connects, then every
// kReopenPauseMs "held <n>": the connections open at that moment.
void holdConnections(int report, int stop, int big)
{
    struct Slot {
        int fd = -1;
        Clock::time_point reopen{};
        size_t sent = 0; // of the big call
    };
    std::vector<Slot> slots(kConnectionsPerHolder);
    const std::string bigCall = bigStringCall();
    std::minstd_rand random(unsigned(::getpid()));
    std::uniform_int_distribution<int> pauseMs(kReopenPauseMs / 2, kReopenPauseMs * 3 / 2);
    auto closeSlot = [&](Slot& slot) {
        ::close(slot.fd);
        slot.fd = -1;
        slot.sent = 0;
        slot.reopen = Clock::now() + std::chrono::milliseconds(pauseMs(random));
    };
    // Sends what the socket takes of the rest of the big call; false when the
    // service has closed the connection.
    auto sendMore = [&](Slot& slot) {
        const ssize_t n = ::send(slot.fd, bigCall.data() + slot.sent, bigCall.size() - slot.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            slot.sent += size_t(n);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    };
    auto nextReport = Clock::now();
    for (bool first = true;; first = false) {
        const auto now = Clock::now();
        auto wake = now + std::chrono::milliseconds(kReopenPauseMs);
        int held = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.fd < 0 && slot.reopen <= now) {
                slot.fd = connectNonBlocking();
                if (slot.fd < 0)
                    slot.reopen = now + std::chrono::milliseconds(pauseMs(random));
                else if (int(i) < big && !sendMore(slot))
                    closeSlot(slot);
            }
            if (slot.fd < 0)
                wake = std::min(wake, slot.reopen);
            held += slot.fd >= 0;
        }
        if (first)
            say(report, "ready");
        if (now >= nextReport) {
            say(report, "held " + std::to_string(held));
            nextReport = now + std::chrono::milliseconds(kReopenPauseMs);
        }
        std::vector<pollfd> polled;
        polled.push_back({stop, POLLIN, 0});
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& slot = slots[i];
            const bool sending = int(i) < big && slot.sent < bigCall.size();
            if (slot.fd >= 0)
                polled.push_back({slot.fd, short(POLLIN | (sending ? POLLOUT : 0)), 0});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        if (::poll(polled.data(), polled.size(), int(std::max<long>(1, left.count()))) <= 0)
            continue;
        if (polled[0].revents != 0) {
            for (Slot& slot : slots)
                if (slot.fd >= 0)
                    ::close(slot.fd);
            return;
        }
        for (size_t p = 1; p < polled.size(); ++p) {
            if (polled[p].revents == 0)
                continue;
            Slot& slot = *std::find_if(slots.begin(), slots.end(),
                                       [fd = polled[p].fd](const Slot& s) { return s.fd == fd; });
            if ((polled[p].revents & POLLOUT) != 0 && !sendMore(slot)) {
                closeSlot(slot);
                continue;
            }
            if ((polled[p].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[4096];
            if (::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                continue; // an answer nobody wants
            closeSlot(slot);
        }
    }
}

// Loops on the slowest read: a call, its answer (or the end of the
// connection), the next call.
void readSlowly(int report, int stop)
{
    const std::string call = slowReadCall();
    say(report, "ready");
    while (!stopped(stop, 0)) {
        const int fd = connectNonBlocking();
        if (fd < 0) {
            if (stopped(stop, 10))
                return;
            continue;
        }
        bool answered = false;
        if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) == ssize_t(call.size())) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, 30000) > 0 && p[1].revents == 0) {
                char buffer[4096];
                answered = ::recv(fd, buffer, sizeof buffer, 0) > 0;
            }
        }
        ::close(fd);
        if (!answered && stopped(stop, 10))
            return;
    }
}

// Connects and closes again as fast as it can (each connect waits while the
// backlog is full), looking at the stop pipe every so often.
void floodConnections(int report, int stop)
{
    const sockaddr_un address = serviceAddress();
    say(report, "ready");
    for (;;) {
        for (int i = 0; i < 256; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
        }
        if (stopped(stop, 0))
            return;
    }
}

// A reader of the combined flood: kConnectionsPerReader connections, each
// calling getKronAttrJson again as soon as its answer is there; a connection
// that the service ends is opened again after a pause. Reports "ready", then
// every kReopenPauseMs "answered <n>": the answers so far.
void readBackToBack(int report, int stop)
{
    const std::string call = callStart("getKronAttrJson") + std::string("\x0b\x00\x01", 3) +
                             thriftString("selectedTrId") + std::string(1, '\0');
    std::vector<int> fds(kConnectionsPerReader, -1);
    long long answered = 0;
    auto open = [&](int& fd) {
        fd = connectNonBlocking();
        if (fd >= 0 && ::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != ssize_t(call.size())) {
            ::close(fd);
            fd = -1;
        }
    };
    for (int& fd : fds)
        open(fd);
    say(report, "ready");
    auto nextReport = Clock::now();
    for (;;) {
        std::vector<pollfd> polled{{stop, POLLIN, 0}};
        for (int fd : fds)
            if (fd >= 0)
                polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), polled.size(), kReopenPauseMs);
        if (polled[0].revents != 0) {
            for (int fd : fds)
                if (fd >= 0)
                    ::close(fd);
            return;
        }
        for (size_t p = 1; p < polled.size(); ++p) {
            if (polled[p].revents == 0)
                continue;
            int& fd = *std::find(fds.begin(), fds.end(), polled[p].fd);
            char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 &&
                ::send(fd, call.data(), call.size(), MSG_NOSIGNAL) == ssize_t(call.size())) {
                ++answered;
                continue;
            }
            ::close(fd);
            fd = -1;
        }
        for (int& fd : fds)
            if (fd < 0)
                open(fd);
        if (Clock::now() >= nextReport) {
            say(report, "answered " + std::to_string(answered));
            nextReport = Clock::now() + std::chrono::milliseconds(kReopenPauseMs);
        }
    }
}

// Connects, sends a call and closes again as fast as it can (each connect
// waits while the backlog is full). Reports "ready", then every so often
// "connects <n>": the connects so far.
void sendAndClose(int report, int stop)
{
    const sockaddr_un address = serviceAddress();
    const std::string call = slowReadCall();
    say(report, "ready");
    for (long long connects = 0;;) {
        for (int i = 0; i < 1024; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                ++connects;
                ::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::close(fd);
        }
        say(report, "connects " + std::to_string(connects));
        if (stopped(stop, 0))
            return;
    }
}

// A streamer of the skipped fields: on one connection at a time, the start
// of a getKronAttrJson call, then field after field of an unknown
// list<struct> announcing kSkippedElements elements, each element an empty
// structure (its stop byte), as fast as the service takes them; a
// connection that the service ends (or refuses) is opened again at once.
// Reports "ready", then every kReopenPauseMs "connects <n>" and
// "streamed <bytes>": the connections opened and the bytes sent (into the
// socket: also what a connection refused at accept held when it was closed).
void streamSkippedFields(int report, int stop)
{
    const std::string head =
        callStart("getKronAttrJson") + std::string("\x0b\x00\x01", 3) + thriftString("selectedTrId");
    const std::string zeros(64 * 1024, '\0');
    long long connects = 0;
    long long streamed = 0;
    auto nextReport = Clock::now();
    say(report, "ready");
    for (;;) {
        const int fd = connectNonBlocking();
        if (fd >= 0)
            ++connects;
        // What is still to go of the current piece: the head, a field's
        // header, or a part of its elements.
        std::string piece = head;
        size_t at = 0;
        uint32_t elementsLeft = 0;
        int16_t id = 2;
        for (bool alive = fd >= 0; alive;) {
            if (at == piece.size() && elementsLeft == 0) {
                const uint32_t count = htonl(kSkippedElements);
                piece = std::string(1, '\x0f') + char(id >> 8) + char(id & 0xff) + '\x0c' +
                        std::string(reinterpret_cast<const char*>(&count), 4);
                at = 0;
                elementsLeft = kSkippedElements;
                id = int16_t(id == 30000 ? 2 : id + 1);
            }
            const bool inPiece = at < piece.size();
            const char* data = inPiece ? piece.data() + at : zeros.data();
            const size_t length = inPiece ? piece.size() - at : std::min<size_t>(zeros.size(), elementsLeft);
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                streamed += n;
                if (inPiece)
                    at += size_t(n);
                else
                    elementsLeft -= uint32_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                alive = false;
                continue;
            }
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
            ::poll(p, 2, kReopenPauseMs);
            if (p[1].revents != 0) {
                ::close(fd);
                return;
            }
            if (Clock::now() >= nextReport) {
                say(report, "connects " + std::to_string(connects));
                say(report, "streamed " + std::to_string(streamed));
                nextReport = Clock::now() + std::chrono::milliseconds(kReopenPauseMs);
            }
        }
        if (fd >= 0)
            ::close(fd);
        if (Clock::now() >= nextReport) {
            say(report, "connects " + std::to_string(connects));
            say(report, "streamed " + std::to_string(streamed));
            nextReport = Clock::now() + std::chrono::milliseconds(kReopenPauseMs);
        }
        if (stopped(stop, fd >= 0 ? 0 : 10))
            return;
    }
}

// Complete requests sent back to back on one connection (pipelined), the
// answers read and dropped; a connection the service ends is opened again.
// Reports "ready", then "answered <bytes>" (bytes of answers taken) and
// "streamed <bytes>".
void sendCompleteRequests(int report, int stop, const std::string& request)
{
    long long connects = 0, streamed = 0, answered = 0;
    auto nextReport = Clock::now();
    say(report, "ready");
    char sink[65536];
    for (;;) {
        const int fd = connectNonBlocking();
        if (fd >= 0)
            ++connects;
        size_t at = 0;
        for (bool alive = fd >= 0; alive;) {
            pollfd p[2] = {{fd, POLLOUT | POLLIN, 0}, {stop, POLLIN, 0}};
            ::poll(p, 2, kReopenPauseMs);
            if (p[1].revents != 0) {
                ::close(fd);
                return;
            }
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0)
                    answered += n;
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    alive = false;
            }
            if (alive && (p[0].revents & POLLOUT)) {
                const ssize_t n =
                    ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    streamed += n;
                    at = (at + size_t(n)) % request.size();
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    alive = false;
                }
            }
            if ((p[0].revents & (POLLHUP | POLLERR)) != 0 && !(p[0].revents & POLLIN))
                alive = false;
            if (Clock::now() >= nextReport) {
                say(report, "connects " + std::to_string(connects));
                say(report, "streamed " + std::to_string(streamed));
                say(report, "answered " + std::to_string(answered));
                nextReport = Clock::now() + std::chrono::milliseconds(kReopenPauseMs);
            }
        }
        if (fd >= 0)
            ::close(fd);
        if (stopped(stop, fd >= 0 ? 0 : 10))
            return;
    }
}

// getKronAttrJson("selectedTrId") followed by unknown bool fields (4 bytes
// each) up to `bytes` in all: the cheapest bytes to send per field skipped.
std::string boolFieldsCall(size_t bytes)
{
    std::string call =
        callStart("getKronAttrJson") + std::string("\x0b\x00\x01", 3) + thriftString("selectedTrId");
    while (call.size() + 4 + 1 <= bytes)
        call += std::string("\x02\x00\x02\x00", 4);
    return call + std::string(1, '\0');
}

// getKronAttrJson("selectedTrId") followed by unknown empty structs nested
// 60 deep, repeated up to `bytes` in all.
std::string nestedStructsCall(size_t bytes)
{
    std::string call =
        callStart("getKronAttrJson") + std::string("\x0b\x00\x01", 3) + thriftString("selectedTrId");
    std::string unit;
    for (int i = 0; i < 60; ++i)
        unit += std::string("\x0c\x00\x02", 3);
    unit += std::string(60, '\0');
    while (call.size() + unit.size() + 1 <= bytes)
        call += unit;
    return call + std::string(1, '\0');
}

// getTrAttrJson with two strings of 64 KiB: the longest request another user
// may make of an open method.
std::string longestArgumentsCall()
{
    const std::string s(64 * 1024, 'x');
    return callStart("getTrAttrJson") + std::string("\x0b\x00\x01", 3) + thriftString(s) +
           std::string("\x0b\x00\x02", 3) + thriftString(s) + std::string(1, '\0');
}

// The attacker's processes, as uid 65534 (and the combined flood's readers
// as uids of their own); killed when this goes.
class Attack {
public:
    enum class Kind {
        holdAndRead,
        connectFlood,
        combinedFlood,
        skippedFields,
        boolFields,
        nestedStructs,
        longestArguments,
        floodOneUid64,
        floodManyUids64
    };

    // floodProcesses: the combined flood's processes that connect and close.
    explicit Attack(Kind kind, int floodProcesses = kFloodProcesses)
    {
        if (kind == Kind::combinedFlood) {
            for (int i = 0; i < kReaderUids; ++i)
                start([](int report, int stop) { readBackToBack(report, stop); }, kFirstReaderUid + uid_t(i));
            for (int i = 0; i < floodProcesses; ++i)
                start([](int report, int stop) { sendAndClose(report, stop); });
            return;
        }
        if (kind == Kind::skippedFields) {
            for (int i = 0; i < kReaderUids; ++i)
                for (int c = 0; c < kConnectionsPerReader; ++c)
                    start([](int report, int stop) { streamSkippedFields(report, stop); },
                          kFirstReaderUid + uid_t(i));
            return;
        }
        if (kind == Kind::boolFields || kind == Kind::nestedStructs || kind == Kind::longestArguments) {
            const std::string request = kind == Kind::boolFields      ? boolFieldsCall(134000)
                                        : kind == Kind::nestedStructs ? nestedStructsCall(134000)
                                                                      : longestArgumentsCall();
            for (int i = 0; i < kReaderUids; ++i)
                for (int c = 0; c < kConnectionsPerReader; ++c)
                    start([request](int report, int stop) { sendCompleteRequests(report, stop, request); },
                          kFirstReaderUid + uid_t(i));
            return;
        }
        if (kind == Kind::floodOneUid64 || kind == Kind::floodManyUids64) {
            for (int i = 0; i < 64; ++i)
                start([](int report, int stop) { floodConnections(report, stop); },
                      kind == Kind::floodOneUid64 ? kAttackerUid : uid_t(70000 + i));
            return;
        }
        if (kind == Kind::connectFlood) {
            for (int i = 0; i < kFloodProcesses; ++i)
                start([](int report, int stop) { floodConnections(report, stop); });
            return;
        }
        for (int i = 0; i < kSlowReaders; ++i)
            start([](int report, int stop) { readSlowly(report, stop); });
        for (int i = 0; i < kHolderProcesses; ++i)
            start([](int report, int stop) { holdConnections(report, stop, kBigStringConnections); });
    }
    ~Attack()
    {
        for (Child& child : children_) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
            ::close(child.report);
            ::close(child.stop);
        }
    }
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;

    // Every process reported "ready" (false after 10 s, or when one could not
    // become the other user).
    bool ready()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (Child& child : children_) {
            for (;;) {
                const std::string line = next(child, deadline);
                if (line == "ready")
                    break;
                if (line.empty() || line.rfind("setuid", 0) == 0) {
                    std::fprintf(stderr, "attacker not ready: %s\n", line.c_str());
                    return false;
                }
            }
        }
        return true;
    }

    // The sum over the processes of the last figure each reported after
    // the word ("held", "answered", "connects").
    long long last(const std::string& word)
    {
        long long total = 0;
        for (Child& child : children_) {
            for (std::string line; !(line = next(child, Clock::now())).empty();) {
                const size_t space = line.find(' ');
                if (space != std::string::npos)
                    child.figures[line.substr(0, space)] = std::atoll(line.c_str() + space + 1);
            }
            total += child.figures[word];
        }
        return total;
    }

    // The connections the holders had open when they last reported.
    int held() { return int(last("held")); }

private:
    struct Child {
        pid_t pid;
        int report;
        int stop;
        std::string pending;
        std::map<std::string, long long> figures = {};
    };

    template <typename Body>
    void start(Body body, uid_t uid = kAttackerUid)
    {
        int report[2];
        int stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
            ::setrlimit(RLIMIT_NOFILE, &files);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0) {
                say(report[1], std::string("setuid failed: ") + std::strerror(errno));
                ::_exit(1);
            }
            body(report[1], stop[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        children_.push_back({pid, report[0], stop[1], ""});
    }

    // The next line, waiting until the deadline at most; "" when none.
    static std::string next(Child& child, Clock::time_point deadline)
    {
        for (;;) {
            const size_t end = child.pending.find('\n');
            if (end != std::string::npos) {
                std::string line = child.pending.substr(0, end);
                child.pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{child.report, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<long>(0, left.count()))) <= 0)
                return "";
            char buffer[4096];
            const ssize_t n = ::read(child.report, buffer, sizeof buffer);
            if (n <= 0)
                return "";
            child.pending.append(buffer, size_t(n));
        }
    }

    std::vector<Child> children_;
};

// --- the benchmarks --------------------------------------------------------

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[at];
}

// One series of root's calls: at least g_plan.calls of them, for at least
// minSeconds, and no more once maxSeconds have passed.
Figures series(double minSeconds)
{
    std::vector<double> latencies;
    Figures figures;
    const auto start = Clock::now();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const bool enough = int(latencies.size()) >= g_plan.calls && elapsed >= minSeconds;
        if (enough || (elapsed >= g_plan.maxSeconds && !latencies.empty()))
            break;
        bool ok = false;
        bool entrance = false;
        latencies.push_back(rootCall(&ok, &entrance));
        figures.failed += ok ? 0 : 1;
        figures.entrance += entrance ? 1 : 0;
    }
    figures.entrance /= double(std::max<size_t>(1, latencies.size()));
    figures.p50 = percentile(latencies, 0.50);
    figures.p99 = percentile(latencies, 0.99);
    return figures;
}

void report(benchmark::State& state, const std::string& name, const Figures& figures)
{
    state.SetIterationTime(figures.p99);
    state.counters["p50_us"] = figures.p50 * 1e6;
    state.counters["p99_us"] = figures.p99 * 1e6;
    state.counters["failed"] = figures.failed;
    state.counters["entrance"] = figures.entrance;
    if (name != "alone")
        state.counters["idle_cores"] = figures.idleCores;
    if (name != "alone") {
        state.counters["rss_kB"] = figures.rssKb;
        state.counters["hwm_kB"] = figures.hwmKb;
        state.counters["held"] = figures.held;
        state.counters["cores"] = figures.cores;
    }
    g_figures[name].push_back(figures);
}

void rootCallAlone(benchmark::State& state)
{
    for (auto _ : state) {
        Service service;
        if (!service.answering()) {
            state.SkipWithError("zukrond did not answer");
            break;
        }
        const double cpuBefore = service.cpuSeconds();
        const auto start = Clock::now();
        Figures figures = series(0);
        figures.cores =
            (service.cpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - start).count();
        report(state, "alone", figures);
    }
}

void rootCallUnder(benchmark::State& state, Attack::Kind kind, const std::string& name,
                   int floodProcesses = kFloodProcesses)
{
    for (auto _ : state) {
        Service service;
        if (!service.answering()) {
            state.SkipWithError("zukrond did not answer");
            break;
        }
        double idleCores = 0;
        Attack attack(kind, floodProcesses);
        if (!attack.ready()) {
            state.SkipWithError("the attacker could not start (needs root to become uid 65534)");
            break;
        }
        if (kind != Attack::Kind::holdAndRead && kind != Attack::Kind::connectFlood) {
            const double idleBefore = service.cpuSeconds();
            const auto idleStart = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(g_plan.idleSeconds));
            idleCores = (service.cpuSeconds() - idleBefore) /
                        std::chrono::duration<double>(Clock::now() - idleStart).count();
        }
        const double cpuBefore = service.cpuSeconds();
        const long long connectsBefore = attack.last("connects");
        const long long answersBefore = attack.last("answered");
        const long long streamedBefore = attack.last("streamed");
        const auto start = Clock::now();
        Figures figures = series(g_plan.minSeconds);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.cores = (service.cpuSeconds() - cpuBefore) / seconds;
        figures.idleCores = idleCores;
        figures.connectsPerSecond = double(attack.last("connects") - connectsBefore) / seconds;
        figures.othersAnswersPerSecond = double(attack.last("answered") - answersBefore) / seconds;
        figures.streamedPerSecond = double(attack.last("streamed") - streamedBefore) / seconds;
        service.memory(&figures.rssKb, &figures.hwmKb);
        figures.held = attack.held();
        report(state, name, figures);
    }
}

// What a case prints of the attack beside root's figures and the service's
// memory and CPU.
enum class Shown {
    heldConnections, // the attacker's connections open at the end
    nothingMore,
    flood,  // CPU goal, the flood's connects and the other users' answers, CPU while root is idle
    stream, // CPU goal, what the attackers sent, CPU while root is idle
    idle,   // CPU goal, CPU while root is idle
};

struct AttackCase {
    const char* name; // after "root_call/"; the combined flood's gets "/<processes>"
    Attack::Kind kind;
    double ratioGoal; // root's p99 at most this many times his p99 alone
    Shown shown;
};

const AttackCase kAttackCases[] = {
    {"under_attack", Attack::Kind::holdAndRead, 5, Shown::heldConnections},
    {"under_connect_flood", Attack::Kind::connectFlood, 5, Shown::nothingMore},
    {"under_combined_flood", Attack::Kind::combinedFlood, 3, Shown::flood},
    {"under_skipped_fields", Attack::Kind::skippedFields, 3, Shown::stream},
    {"under_bool_fields", Attack::Kind::boolFields, 3, Shown::stream},
    {"under_nested_structs", Attack::Kind::nestedStructs, 3, Shown::stream},
    {"under_longest_arguments", Attack::Kind::longestArguments, 3, Shown::stream},
    {"under_flood_one_uid_64", Attack::Kind::floodOneUid64, 3, Shown::idle},
    {"under_flood_many_uids_64", Attack::Kind::floodManyUids64, 3, Shown::idle},
};

// The combined flood runs with 4 processes that connect and close, and with
// 64, which any local user can run.
constexpr int kCombinedFloodProcesses[] = {4, 64};

void rootCallUnderCase(benchmark::State& state, const AttackCase& attack)
{
    if (attack.kind != Attack::Kind::combinedFlood) {
        rootCallUnder(state, attack.kind, attack.name);
        return;
    }
    const int floodProcesses = int(state.range(0));
    rootCallUnder(state, attack.kind, std::string(attack.name) + "/" + std::to_string(floodProcesses),
                  floodProcesses);
}

double medianOf(const std::string& name, double Figures::*member)
{
    std::vector<double> values;
    for (const Figures& figures : g_figures[name])
        values.push_back(figures.*member);
    return percentile(values, 0.5);
}

const char* met(bool ok) { return ok ? "met" : "NOT met"; }

// One case's figures beside root's alone, with the goals.
void printCase(const std::string& name, const AttackCase& attack, double alone99)
{
    if (g_figures[name].empty())
        return;
    const double p99 = medianOf(name, &Figures::p99) * 1e3;
    const double rssMb = medianOf(name, &Figures::rssKb) / 1024;
    const double hwmMb = medianOf(name, &Figures::hwmKb) / 1024;
    std::printf("  %-20s  p50 %9.3f ms   p99 %9.3f ms   failed %4.0f   through the entrance %3.0f%%",
                name.c_str(), medianOf(name, &Figures::p50) * 1e3, p99, medianOf(name, &Figures::failed),
                medianOf(name, &Figures::entrance) * 100);
    if (attack.shown == Shown::heldConnections)
        std::printf("   attacker connections open %4.0f of 1000", medianOf(name, &Figures::held));
    std::printf(
        "\n    p99 %.3f ms (goal: at most 10 ms): %s; p99 / p99 alone %.1fx (goal: at most %.0fx): %s\n", p99,
        met(p99 <= 10), alone99 > 0 ? p99 / alone99 : 0.0, attack.ratioGoal,
        met(alone99 > 0 && p99 <= attack.ratioGoal * alone99));
    std::printf("    zukrond resident %.1f MB, peak %.1f MB (goal: under 64 MB): %s\n", rssMb, hwmMb,
                met(rssMb >= 0 && hwmMb < 64));
    const double cores = medianOf(name, &Figures::cores);
    std::printf("    zukrond CPU %.2f cores", cores);
    if (attack.shown == Shown::heldConnections || attack.shown == Shown::nothingMore) {
        std::printf("\n");
        return;
    }
    std::printf(" (goal: at most 1): %s", met(cores <= 1));
    if (attack.shown == Shown::flood)
        std::printf("; flood %.0f connects/s; other users' answers %.0f/s",
                    medianOf(name, &Figures::connectsPerSecond),
                    medianOf(name, &Figures::othersAnswersPerSecond));
    if (attack.shown == Shown::stream)
        std::printf("; the attackers sent %.1f MB/s on %.0f connects/s, answers %.1f kB/s",
                    medianOf(name, &Figures::streamedPerSecond) / 1e6,
                    medianOf(name, &Figures::connectsPerSecond),
                    medianOf(name, &Figures::othersAnswersPerSecond) / 1e3);
    std::printf("\n    zukrond CPU while root makes no call %.2f cores; root's calls alone took %.2f\n",
                medianOf(name, &Figures::idleCores), medianOf("alone", &Figures::cores));
}

// CI's smoke run asks for almost no time: one short repetition each.
void planFromArguments(int argc, char** argv)
{
    const std::string flag = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0 && std::atof(arg.c_str() + flag.size()) < 0.1) {
            g_plan.repetitions = 1;
            g_plan.calls = 50;
            g_plan.minSeconds = 0.2;
            g_plan.idleSeconds = 0.2;
            g_plan.maxSeconds = 1;
            g_plan.callTimeoutMs = 250;
            g_plan.stopGraceMs = 1000;
        }
    }
}

void ignoreThriftOutput(const char*) {}

} // namespace

int main(int argc, char** argv)
{
    if (!zubench::isolated())
        return zubench::reexecIsolated(argc, argv);
    planFromArguments(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Refused and timed-out calls are counted; Thrift need not print each.
    apache::thrift::GlobalOutput.setOutputFunction(ignoreThriftOutput);
    ::signal(SIGPIPE, SIG_IGN);
    zubench::installSettings(zubench::fakeSettings(1));
    g_entrancePath = zukronrpc::entrancePath(ProductPaths(false).runStateDir());
    auto plan = [](benchmark::internal::Benchmark* registered) {
        return registered->UseManualTime()
            ->Iterations(1)
            ->Repetitions(g_plan.repetitions)
            ->Unit(benchmark::kMicrosecond);
    };
    plan(benchmark::RegisterBenchmark("root_call/alone", rootCallAlone));
    for (const AttackCase& attack : kAttackCases) {
        benchmark::internal::Benchmark* registered = plan(benchmark::RegisterBenchmark(
            (std::string("root_call/") + attack.name).c_str(), rootCallUnderCase, attack));
        if (attack.kind == Attack::Kind::combinedFlood) {
            registered->ArgName("flood_processes");
            for (int processes : kCombinedFloodProcesses)
                registered->Arg(processes);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double alone99 = medianOf("alone", &Figures::p99) * 1e3;
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\nroot's getKronAttrJson round trip (medians of %d repetitions; a failed call counts as "
                "its %d ms time-out; load average %.2f %.2f %.2f):\n",
                g_plan.repetitions, g_plan.callTimeoutMs, load[0], load[1], load[2]);
    std::printf(
        "  alone (baseline)      p50 %9.3f ms   p99 %9.3f ms   failed %4.0f   through the entrance %3.0f%%\n",
        medianOf("alone", &Figures::p50) * 1e3, alone99, medianOf("alone", &Figures::failed),
        medianOf("alone", &Figures::entrance) * 100);
    std::printf("    zukrond CPU %.2f cores\n", medianOf("alone", &Figures::cores));
    for (const AttackCase& attack : kAttackCases) {
        std::vector<std::string> names;
        if (attack.kind == Attack::Kind::combinedFlood) {
            for (int processes : kCombinedFloodProcesses)
                names.push_back(std::string(attack.name) + "/" + std::to_string(processes));
        } else {
            names.push_back(attack.name);
        }
        for (const std::string& name : names)
            printCase(name, attack, alone99);
    }
    return 0;
}
