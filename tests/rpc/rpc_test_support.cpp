/*
 * Runs an RPC server over a scripted handler and supplies the clients and child processes that
 * exercise it over Unix sockets. StubServer passes requests through a GuardedProcessor to a
 * StubHandler, which logs each call under a mutex and picks its answer or failure from the
 * argument text. Tests reach that server with hand-built bytes on a RawConnection or through the
 * Thrift client in callEveryMethod. Work that needs another user or its own resource limits
 * happens in forked children, which report over pipes or a socket pair and leave through _exit.
 * Reports are read before the child is reaped, and the parent closes its copy of the child's ends
 * so that a dead child shows up as end of file.
 */
#include "rpc_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <thrift/TOutput.h>
#include <thrift/transport/TBufferTransports.h>

#include "GuardedProcessor.h"
#include "KronRpcThriftClient.h"
#include "rpcsocket.h"

namespace rpctest {

Bytes& Bytes::u8(uint8_t v)
{
    data.push_back(char(v));
    return *this;
}
// The value becomes unsigned before the shift, so a negative number splits into its two's
// complement bytes: -2 gives ff fe.
Bytes& Bytes::i16(int16_t v) { return u8(uint8_t(uint16_t(v) >> 8)).u8(uint8_t(v)); }
Bytes& Bytes::i32(int32_t v)
{
    // Shifts of 24, 16, 8 and 0 put the highest byte first, so 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) {
        u8(uint8_t(uint32_t(v) >> shift));
    }
    return *this;
}
Bytes& Bytes::i64(int64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8) {
        u8(uint8_t(uint64_t(v) >> shift));
    }
    return *this;
}
Bytes& Bytes::raw(const std::string& v)
{
    data += v;
    return *this;
}
// The length counts bytes and no terminator is added: "ab" becomes 00 00 00 02 61 62, and an empty
// string is four zero bytes.
Bytes& Bytes::str(const std::string& v) { return i32(int32_t(v.size())).raw(v); }
Bytes& Bytes::header(uint8_t type, const std::string& name, int32_t seqid)
{
    // The type sits in the low byte of the version word. Type 1, name "ab" and sequence id 0 give
    // 80 01 00 01, 00 00 00 02, 61 62, 00 00 00 00.
    return i32(int32_t(0x80010000u | type)).str(name).i32(seqid);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned keeps the table index within 0 to 15; a signed char of 0x80 or
    // more would shift to a negative index. The bytes 0a ff print as "0a ff".
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

sockaddr_un serviceAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying starts at the second byte, because a leading zero byte is what marks an abstract
    // socket name on Linux. The string's terminator is left out, and the rest stays zero from the
    // initialiser.
    std::memcpy(address.sun_path + 1, zukronrpc::kServiceName, sizeof(zukronrpc::kServiceName) - 1);
    return address;
}

int connectToPath(const std::string& path)
{
    zuapal::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminator, so with Linux's 108-byte sun_path the longest
    // accepted path has 107 characters. A longer one is refused here instead of being cut to a
    // different name.
    if (!fd.valid() || path.size() >= sizeof(address.sun_path)) {
        return fd.valid() ? -ENAMETOOLONG : -errno;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return -errno;
    }
    // Ownership passes to the caller, who must close the descriptor; on the error returns above,
    // the local wrapper closes it.
    return fd.release();
}

int connectError(const std::string& path)
{
    const int fd = connectToPath(path);
    if (fd < 0) {
        // The negated errno is turned back to its positive form, so -ENOENT is reported as ENOENT.
        return -fd;
    }
    close(fd);
    return 0;
}

struct stat statOf(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at the path is described itself and not its
    // target.
    if (lstat(path.c_str(), &info) != 0) {
        info.st_mode = 0;
    }
    return info;
}

RawConnection::RawConnection(bool fullLengthAddress)
{
    zuapal::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error_ = errno;
        return;
    }
    sockaddr_un address = serviceAddress();
    // The kernel compares abstract names by their given length, trailing zeros included. The full
    // structure and the short form (family, leading zero, name) therefore name two different
    // sockets, although their visible text is the same.
    socklen_t length =
        fullLengthAddress
            ? socklen_t(sizeof(address))
            : socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof(zukronrpc::kServiceName) - 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error_ = errno;
        return;
    }
    // The member receives the descriptor after a successful connect, so connected() stays false on
    // the early returns and error() holds the reason.
    fd_.reset(fd.release());
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may accept a part of the data, hence the offset. MSG_NOSIGNAL makes a closed
        // peer show up as a false result instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

namespace {
// Only a guard against a server that never answers; no test measures it.
constexpr int kGuardMillis = 20000;

// True also on a hangup or socket error, since poll reports those too; the recv that follows then
// tells data from an ending. An interrupted poll starts the full wait again.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, kGuardMillis);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}
} // namespace

std::string RawConnection::receive(size_t count)
{
    std::string out;
    char buffer[4096];
    while (out.size() < count && readable(fd_.get())) {
        // The request is capped at what is still missing, so bytes of a following message stay in
        // the socket for the next receive. With count 5000 the first read asks for at most 4096
        // bytes, and after a full one the next asks for 904.
        size_t want = std::min(sizeof(buffer), count - out.size());
        ssize_t n = recv(fd_.get(), buffer, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer, size_t(n));
    }
    return out;
}

std::string RawConnection::receiveUntilClosed(bool* closed)
{
    std::string out;
    char buffer[4096];
    *closed = false;
    // The guard time applies to each wait and not to the whole transfer. When it runs out, the
    // bytes so far are returned with closed still false.
    while (readable(fd_.get())) {
        ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A receive error such as a reset connection counts as closed, just like an orderly end of
        // file.
        if (n <= 0) {
            *closed = true;
            break;
        }
        out.append(buffer, size_t(n));
    }
    return out;
}

void RawConnection::shutdownWrite() { shutdown(fd_.get(), SHUT_WR); }

std::unique_ptr<RawConnection> RawConnection::adopt(int fd)
{
    // make_unique cannot reach the private constructor, so the object is created directly. It owns
    // fd from here on.
    return std::unique_ptr<RawConnection>(new RawConnection(Adopted{}, fd));
}

namespace {
// POLLIN is left out on purpose of the wait: unread data does not wake it or count as a closed
// connection. POLLHUP and POLLERR are reported by poll without being requested.
bool closedByPeer(int fd, int waitMillis)
{
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = poll(&p, 1, waitMillis);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}
} // namespace

bool RawConnection::waitUntilTaken()
{
    // The socket's queue of sent bytes empties as the server reads them; it
    // has no event of its own, so it is looked at until then.
    for (int i = 0; i < kGuardMillis; ++i) {
        int queued = 0;
        // A failed query also ends the wait as true, as does a closed connection, so true does not
        // prove that the server read the bytes.
        if (ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued == 0 || closedByPeer(fd_.get(), 0)) {
            return true;
        }
        // The result is ignored; the call serves as a pause of up to one millisecond that ends
        // early if the peer closes. With 20000 rounds the whole wait is roughly 20 seconds.
        closedByPeer(fd_.get(), 1);
    }
    return false;
}

bool RawConnection::waitUntilClosedByServer() { return closedByPeer(fd_.get(), kGuardMillis); }

bool RawConnection::answered()
{
    pollfd p{fd_.get(), POLLIN, 0};
    // A zero timeout returns at once. End of file also counts as readable, so true does not mean
    // that there are bytes to read.
    return poll(&p, 1, 0) > 0;
}

void StubHandler::record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> StubHandler::calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the caller can look through it while server threads go
    // on recording.
    return calls_;
}

void StubHandler::closeGate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Close the gate before the "hold" request is sent; with an open gate that request passes
    // straight through.
    gateClosed_ = true;
}

void StubHandler::openGate()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gateClosed_ = false;
    }
    // The one condition variable serves both the held call and waitForHeldCall, so all waiters are
    // woken and each checks its own predicate. The lock is released first so that a woken thread
    // need not wait for it.
    condition_.notify_all();
}

void StubHandler::waitForHeldCall()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // There is no time limit. A call that has already left the gate does not count, because
    // callHeld_ is cleared on its way out, and a call that finds the gate open sets and clears the
    // flag without giving up the lock.
    condition_.wait(lock, [this] { return callHeld_; });
}

pid_t StubHandler::heldThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldThread_;
}

namespace {
zukronrpc::thrift_zuerr error(int32_t code, const std::string& json)
{
    zukronrpc::thrift_zuerr e;
    e.code = code;
    e.json = json;
    return e;
}
} // namespace

void StubHandler::getKronAttrJson(std::string& out, const std::string& kronAttrName)
{
    // record takes the mutex itself, so it must run before the lock below; std::mutex cannot be
    // locked twice by one thread.
    record("getKronAttrJson(" + kronAttrName + ")");
    if (kronAttrName == "hold") {
        std::unique_lock<std::mutex> lock(mutex_);
        callHeld_ = true;
        // The thread id is stored before the waiters are notified, so heldThread() is valid once
        // waitForHeldCall() returns.
        heldThread_ = pid_t(syscall(SYS_gettid));
        condition_.notify_all();
        // Waiting releases the mutex, which lets openGate(), calls() and other requests proceed
        // meanwhile. Once released, the call falls through to the ordinary answer {"hold":null}.
        condition_.wait(lock, [this] { return !gateClosed_; });
        callHeld_ = false;
    }
    if (kronAttrName == "fail-empty") {
        throw error(-1074100990, "");
    }
    if (kronAttrName == "fail-json") {
        throw error(-1074100990, R"({"error_constant":"stub","line":7})");
    }
    if (kronAttrName == "std-exception") {
        throw std::runtime_error("stub failure");
    }
    if (kronAttrName == "huge") {
        // One byte above the limit is the smallest answer that exceeds it.
        out.assign(size_t(zukronrpc::kStringLimit) + 1, 'x');
        return;
    }
    if (kronAttrName == "empty") {
        out.clear();
        return;
    }
    out = "{\"" + kronAttrName + "\":null}";
}

void StubHandler::getKronMetadataJson(std::string& out)
{
    record("getKronMetadataJson()");
    out = R"({"meta":true})";
}

void StubHandler::getTrAttrJson(std::string& out, const std::string& trId, const std::string& trAttrName)
{
    record("getTrAttrJson(" + trId + "," + trAttrName + ")");
    if (trId == "unknown") {
        throw error(-1074100991, "");
    }
    out = "{\"" + trAttrName + "\":\"" + trId + "\"}";
}

void StubHandler::getTrMetadataJson(std::string& out, const std::string& trId)
{
    record("getTrMetadataJson(" + trId + ")");
    out = "{\"tr\":\"" + trId + "\"}";
}

void StubHandler::setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value)
{
    record("setTrAttr(" + trId + "," + trAttrName + "," + value + ")");
}

void StubHandler::updateTrFromConfig(const std::string& trId) { record("updateTrFromConfig(" + trId + ")"); }

int32_t StubHandler::adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos)
{
    record("adjustTime(" + std::to_string(trTimeNanos) + "," + std::to_string(tkTimeNanos) + ")");
    return 42;
}

void StubHandler::persistConfig() { record("persistConfig()"); }

StubServer::StubServer(std::shared_ptr<StubHandler> handler) : handler_(std::move(handler))
{
    // The parameter has been moved from by now, so the member must be used here. Handler and
    // processor share ownership, which lets tests read the recorded calls after the server has
    // stopped.
    auto processor = std::make_shared<zukronrpc::GuardedProcessor>(handler_);
    server_ = std::make_unique<RpcServerThread>(
        processor, makeServiceListener(),
        std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        zukronrpc::makeProtocolFactory());
    listening_ = server_->start(failure_);
}

StubServer::~StubServer() { stop(); }

void StubServer::stop()
{
    if (server_) {
        server_->stop();
        // Dropping the server makes a second stop() do nothing, so the destructor may follow an
        // explicit stop.
        server_.reset();
    }
}

namespace {
std::mutex g_outputMutex;
// The captured lines are global because Thrift's output hook is a plain function pointer and
// carries no object. They outlive a capture until the next one clears them, so two captures must
// not overlap.
std::vector<std::string> g_output;

void captureOutput(const char* text)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    g_output.emplace_back(text);
}
} // namespace

// The original descriptor 2 is duplicated before the body redirects it, and the flush sends text
// buffered earlier to the old destination instead of the capture file.
CapturedStandardError::CapturedStandardError() : file_(std::tmpfile()), saved_(::dup(2))
{
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
}

CapturedStandardError::~CapturedStandardError()
{
    restore();
    std::fclose(file_);
}

std::string CapturedStandardError::text()
{
    // Restoring first flushes pending stderr text into the file. The rewind below is needed
    // because descriptor 2 shared its offset with file_, which therefore stands at the end of the
    // written text. A repeated call returns the same text.
    restore();
    std::string all;
    std::rewind(file_);
    char chunk[512];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
        all.append(chunk, got);
    }
    return all;
}

void CapturedStandardError::restore()
{
    // The saved descriptor doubles as the mark of an active capture, so text() followed by the
    // destructor restores once.
    if (saved_.valid()) {
        std::fflush(stderr);
        ::dup2(saved_.get(), 2);
        saved_.reset();
    }
}

CapturedThriftOutput::CapturedThriftOutput()
{
    {
        std::lock_guard<std::mutex> lock(g_outputMutex);
        g_output.clear();
    }
    apache::thrift::GlobalOutput.setOutputFunction(captureOutput);
}

CapturedThriftOutput::~CapturedThriftOutput()
{
    // Thrift's default writer is put back, not whatever function was set before the capture.
    apache::thrift::GlobalOutput.setOutputFunction(apache::thrift::TOutput::errorTimeWrapper);
}

std::vector<std::string> CapturedThriftOutput::lines()
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    return g_output;
}

bool CapturedThriftOutput::contains(const std::string& text)
{
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace rpctest

#include <grp.h>
#include <sys/wait.h>

namespace rpctest {

namespace {

bool becomeUser(uid_t uid)
{
    // The user id must change last, since giving up root also gives up the right to change groups.
    // Real, effective and saved ids are set together so that root cannot be regained. The chain
    // stops at the first failure, which leaves its errno for the caller.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

} // namespace

pid_t forkWithPipes(PipeEnds& ends)
{
    int down[2]; // from the parent to the child
    if (pipe2(down, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    zuapal::FileDescriptor downRead(down[0]);
    zuapal::FileDescriptor downWrite(down[1]);
    int up[2]; // from the child to the parent
    if (pipe2(up, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    zuapal::FileDescriptor upRead(up[0]);
    zuapal::FileDescriptor upWrite(up[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // The two ends not handed over are closed by their local wrappers on return, here and in
        // the parent. If the child kept the write end of its own input pipe, it would not see end
        // of file when the parent goes away.
        ends.read.reset(downRead.release());
        ends.write.reset(upWrite.release());
        return pid;
    }
    ends.write.reset(downWrite.release());
    ends.read.reset(upRead.release());
    return pid;
}

ForkedPeer::ForkedPeer(uid_t uid, std::function<std::string()> body)
{
    pid_ = forkWithPipes(pipes_);
    if (pid_ == 0) {
        char byte;
        // End of file instead of the start byte means that the parent dropped this object without
        // go(), so body is not run.
        if (read(pipes_.read.get(), &byte, 1) != 1) {
            _exit(1);
        }
        std::string text;
        if (!becomeUser(uid)) {
            text = std::string("setuid failed: ") + std::strerror(errno);
        } else {
            try {
                text = body();
            } catch (const std::exception& e) {
                text = std::string("exception: ") + e.what();
            }
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(pipes_.write.get(), text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        // The child must not return from the constructor, or it would continue the parent's test.
        // _exit also skips the exit handlers and static destructors copied by the fork.
        _exit(0);
    }
}

ForkedPeer::~ForkedPeer()
{
    // A child that still waits for go() ends when its pipe closes.
    pipes_.write.reset();
    // Closing the read end keeps a child with much text from blocking on a full pipe, which would
    // hang the waitpid below.
    pipes_.read.reset();
    if (pid_ > 0) {
        int status;
        waitpid(pid_, &status, 0);
    }
}

void ForkedPeer::go()
{
    char byte = 'g';
    if (write(pipes_.write.get(), &byte, 1) != 1) {
        throw std::runtime_error("cannot start the peer");
    }
}

std::string callEveryMethod()
{
    // The server runs as root; this peer does not.
    std::string report;
    // The service's own error is caught first because Thrift exceptions derive from
    // std::exception; the other order would lose the code and details. An error with code 5 and
    // details {} gives "name:5:{}".
    auto note = [&report](const std::string& what, const std::function<void()>& call) {
        try {
            call();
            report += what + ":ok\n";
        } catch (const zukronrpc::thrift_zuerr& e) {
            report += what + ":" + std::to_string(e.code) + ":" + e.json + "\n";
        } catch (const std::exception& e) {
            report += what + ":exception:" + e.what() + "\n";
        }
    };
    KronRpcThriftClient client(zukronrpc::socketPath());
    auto once = [&client](const std::function<void()>& call) {
        // Opening stays outside the try block: if it throws, note reports the failure and no close
        // is attempted.
        client.openConnection();
        try {
            call();
        } catch (...) {
            client.closeConnection();
            throw;
        }
        client.closeConnection();
    };
    std::string answer;
    note("getKronAttrJson", [&] { once([&] { client.getKronAttrJson(answer, "selectedTrId"); }); });
    note("getKronMetadataJson", [&] { once([&] { client.getKronMetadataJson(answer); }); });
    note("getTrAttrJson", [&] { once([&] { client.getTrAttrJson(answer, "gps", "type"); }); });
    note("getTrMetadataJson", [&] { once([&] { client.getTrMetadataJson(answer, "gps"); }); });
    note("setTrAttr", [&] { once([&] { client.setTrAttr("gps", "priority", "1"); }); });
    note("updateTrFromConfig", [&] { once([&] { client.updateTrFromConfig("gps"); }); });
    note("adjustTime", [&] { once([&] { client.adjustTime(1, 2); }); });
    note("persistConfig", [&] { once([&] { client.persistConfig(); }); });
    return report;
}

std::string ForkedPeer::result()
{
    std::string text;
    char buffer[1024];
    // Reading goes on until the child's exit closes the pipe, so go() must have been called or
    // this waits without end. The child is reaped afterwards, because a text larger than the
    // pipe's buffer needs a reader before the child can finish.
    for (;;) {
        ssize_t n = read(pipes_.read.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, size_t(n));
    }
    int status;
    waitpid(pid_, &status, 0);
    // Clearing the pid keeps the destructor from waiting for a process that is already reaped.
    pid_ = -1;
    return text;
}

} // namespace rpctest

#include <sys/resource.h>
#include <syslog.h>
#include <dirent.h>
#include <csignal>

namespace rpctest {

namespace {

// One message from the connecting child: a kind byte and an errno, with the
// connection's descriptor attached when the kind is 'f'.
struct ChildWord {
    // 'f' carries a connection, 'u' a failed change of user and 'c' a failed connect. The
    // structure travels as raw memory, which works because both ends are the same program after a
    // fork.
    char kind;
    int error;
};

bool sendWord(int channel, char kind, int error, int fd)
{
    ChildWord word{kind, error};
    iovec data{&word, sizeof(word)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // Without a descriptor the control fields stay zero and a plain word is sent. SCM_RIGHTS gives
    // the receiver its own duplicate, so the sender still owns and closes fd.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    return sendmsg(channel, &message, MSG_NOSIGNAL) == ssize_t(sizeof(word));
}

bool receiveWord(int channel, ChildWord* word, int* fd)
{
    iovec data{word, sizeof(*word)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // The flag marks a received descriptor close-on-exec as it arrives, leaving no gap in
        // which another thread's exec could inherit it.
        n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof(*word))) {
        return false;
    }
    *fd = -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(fd, CMSG_DATA(header), sizeof(int));
    }
    return true;
}

long long statusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a name from matching a longer field that begins with it. For "Threads:
        // 7" the number is parsed right after the colon; atoll skips the blanks and stops before a
        // unit such as kB.
        if (line.rfind(name + ":", 0) == 0) {
            return std::atoll(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = -1; // the directory's own descriptor
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the directory itself takes a fourth. Six entries raise the
    // count from -1 to 5, and taking off the two dot entries leaves 3.
    return count - 2; // "." and ".."
}

bool readLine(int fd, std::string* line, int waitMillis)
{
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, waitMillis);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return false;
        }
        char c;
        // Reading single bytes leaves what follows the newline in the pipe for the next call. On a
        // false return, line may hold an unfinished piece.
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line->push_back(c);
    }
}

constexpr int kChildGuardMillis = 60000;

} // namespace

ForeignConnections connectAs(uid_t uid, size_t count)
{
    ForeignConnections result;
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        result.failure = "socketpair failed";
        return result;
    }
    zuapal::FileDescriptor parentEnd(channel[0]);
    zuapal::FileDescriptor childEnd(channel[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        parentEnd.reset();
        if (!becomeUser(uid)) {
            sendWord(childEnd.get(), 'u', errno, -1);
            _exit(0);
        }
        for (size_t i = 0; i < count; ++i) {
            RawConnection connection;
            if (!connection.connected()) {
                sendWord(childEnd.get(), 'c', connection.error(), -1);
                _exit(0);
            }
            // The connection object closes its descriptor at the end of this round, but the copy
            // in flight keeps the socket open until the parent receives it.
            sendWord(childEnd.get(), 'f', 0, connection.fd());
        }
        _exit(0);
    }
    // The parent must drop its copy of the child's end; otherwise a child that died would not
    // produce end of file and receiveWord would block.
    childEnd.reset();
    while (result.connections.size() < count) {
        ChildWord word{};
        int fd = -1;
        // A failed fork is caught here, before any receive. Connections collected before a failure
        // stay in the result, so callers should check failure as well as the count.
        if (pid < 0 || !receiveWord(parentEnd.get(), &word, &fd)) {
            result.failure = "the connecting child ended early";
            break;
        }
        if (word.kind == 'u') {
            result.failure = std::string("setuid failed: ") + std::strerror(word.error);
            break;
        }
        if (word.kind != 'f' || fd < 0) {
            result.failure = std::string("connect failed: ") + std::strerror(word.error);
            break;
        }
        result.connections.push_back(RawConnection::adopt(fd));
    }
    // A child still sending learns that nobody reads any more.
    parentEnd.reset();
    if (pid > 0) {
        int status;
        waitpid(pid, &status, 0);
    }
    return result;
}

long long residentBytes(pid_t pid)
{
    const long long kilobytes = statusField(pid, "VmRSS");
    // The kernel reports kB in units of 1024: 2048 becomes 2097152 bytes. The -1 for an unreadable
    // field is passed on unscaled.
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

int threadCount(pid_t pid) { return int(statusField(pid, "Threads")); }

ServerProcess::ServerProcess(const Options& options)
{
    pid_ = forkWithPipes(pipes_);
    if (pid_ == 0) {
        auto say = [this](const std::string& text) {
            const std::string line = text + "\n";
            if (write(pipes_.write.get(), line.data(), line.size()) < 0) {
                _exit(3);
            }
        };
        // The log's socket opened now, as the daemon's is by its first lines:
        // a server out of descriptors can still report it.
        openlog("rpc-test-server", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        // The server starts before the limits are set, so its own threads, files and memory are
        // part of the base from which the extras are counted.
        StubServer server;
        if (!server.listening()) {
            say("not listening: " + server.failure());
            _exit(1);
        }
        if (options.extraFiles >= 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            // Only the soft limit changes. With 12 descriptors open and extraFiles 3 it becomes
            // 15; since the limit bounds descriptor numbers, exactly three more fit when the
            // numbers in use have no gaps.
            limit.rlim_cur = rlim_t(openDescriptors() + options.extraFiles);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                say(std::string("setrlimit failed: ") + std::strerror(errno));
                _exit(1);
            }
        }
        if (options.extraAddressSpace >= 0) {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            // VmSize is in kB, hence the factor: 50000 kB and 1048576 extra bytes give a limit of
            // 52248576.
            limit.rlim_cur = rlim_t(statusField(getpid(), "VmSize") * 1024 + options.extraAddressSpace);
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                say(std::string("setrlimit failed: ") + std::strerror(errno));
                _exit(1);
            }
        }
        if (options.runAs != 0 && !becomeUser(options.runAs)) {
            say(std::string("setuid failed: ") + std::strerror(errno));
            _exit(1);
        }
        if (options.extraThreads >= 0) {
            // This comes after the change of user because the kernel counts threads per real user
            // and exempts root. The base covers this process alone, so the user should have no
            // other processes running.
            const rlim_t threads = rlim_t(threadCount(getpid()) + options.extraThreads);
            const rlimit limit{threads, threads};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
                say(std::string("setrlimit failed: ") + std::strerror(errno));
                _exit(1);
            }
        }
        say("ready");
        char byte;
        // A command byte and end of file both lead to the orderly stop, so the child also winds
        // down when the parent has gone.
        while (read(pipes_.read.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        server.stop();
        say("stopped");
        _exit(0);
    }
}

ServerProcess::~ServerProcess()
{
    pipes_.write.reset();
    pipes_.read.reset();
    // After stop() has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool ServerProcess::ready()
{
    std::string line;
    if (!readLine(pipes_.read.get(), &line, kChildGuardMillis)) {
        failure_ = "the server process ended or did not answer";
        return false;
    }
    // Any other line is the child's own account of why it could not start, and becomes the failure
    // text.
    if (line != "ready") {
        failure_ = line;
        return false;
    }
    return true;
}

ServerProcess::Ending ServerProcess::stop()
{
    Ending ending;
    char byte = 's';
    if (write(pipes_.write.get(), &byte, 1) == 1) {
        std::string line;
        // ready() must have consumed the first report by now. Otherwise this reads "ready", takes
        // it for a failed stop and kills the server.
        ending.stopped = readLine(pipes_.read.get(), &line, kChildGuardMillis) && line == "stopped";
    }
    if (!ending.stopped) {
        // Hung, or already ending by a signal (whose status a kill now keeps).
        kill(pid_, SIGKILL);
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
        reaped_ = true;
        ending.exited = WIFEXITED(status);
        // An orderly end gives stopped and exited true, exitCode 0 and signal 0; a server killed
        // for hanging gives exited false, exitCode -1 and signal SIGKILL.
        ending.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return ending;
}

} // namespace rpctest
