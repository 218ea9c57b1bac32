// Shared pieces of the RPC tests: a status holder, a byte-string builder for
// hand-made messages, a raw connection to the service's socket, and a server
// over the generated processor with a scriptable stub handler.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdio>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RpcServerThread.h"
#include "zuapal/FileDescriptor.h"
#include "zukronrpc.h"
#include "zuerr/status.h"

namespace rpctest {

// A status record released at the end of its scope.
struct Status {
    zuerr_Status s{0, 0, defaultJsonResize, nullptr};
    Status() = default;
    explicit Status(int32_t code) { s.code = code; }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    ~Status()
    {
        if (s.json != nullptr) {
            s.resize(&s, 0);
        }
    }
    zuerr_Status* get() { return &s; }
    std::string json() const { return s.json != nullptr ? s.json : "<none>"; }
};

// Big-endian building blocks of the binary protocol.
class Bytes {
public:
    Bytes& u8(uint8_t v);
    Bytes& i16(int16_t v);
    Bytes& i32(int32_t v);
    Bytes& i64(int64_t v);
    Bytes& raw(const std::string& v);
    Bytes& str(const std::string& v); // i32 length and the bytes
    Bytes& field(uint8_t type, int16_t id) { return u8(type).i16(id); }
    Bytes& stop() { return u8(0); }
    // Strict header: version word | type, name, sequence id.
    Bytes& header(uint8_t type, const std::string& name, int32_t seqid = 0);
    Bytes& append(const Bytes& other) { return raw(other.data); }
    std::string data;
};

std::string hex(const std::string& bytes);

// The service's full-length address (the whole sun_path: a zero byte, the
// name, zeros), as any local process can bind or connect to it.
sockaddr_un serviceAddress();

// A stream socket connected to the socket file at path (the service's
// private entrance, for instance): its descriptor, or -errno.
int connectToPath(const std::string& path);
// What a connect() to the socket file at path ends with: 0 (the connection
// is closed again at once) or the errno.
int connectError(const std::string& path);
// lstat() of path; st_mode 0 when nothing is there.
struct stat statOf(const std::string& path);

// A plain connection to the abstract socket, opened with the full 110-byte
// address (or with the short one, to show that it names another socket).
class RawConnection {
public:
    // errno of the failed connect in error(); fd() < 0 then.
    explicit RawConnection(bool fullLengthAddress = true);
    // Takes over a connected socket (one opened by connectAs, for instance).
    static std::unique_ptr<RawConnection> adopt(int fd);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_.valid(); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    bool send(const std::string& bytes);
    // Exactly count bytes, or what came before the peer closed (shorter).
    std::string receive(size_t count);
    // Everything until the peer closes the connection (bounded guard time, so
    // a server that wrongly keeps the connection shows up as a failure, not a hang).
    std::string receiveUntilClosed(bool* closed);
    void shutdownWrite();
    // Waits until the server has read everything sent so far (nothing of it
    // is left in the socket), or until the server has closed the connection.
    bool waitUntilTaken();
    // Waits until the server has closed the connection, without reading
    // what it may have sent; false when it is still open after a guard time.
    bool waitUntilClosedByServer();
    // Whether the server has sent something (or closed) that is not read yet;
    // looks without waiting.
    bool answered();

private:
    struct Adopted {};
    explicit RawConnection(Adopted, int fd) : fd_(fd) {}
    zuapal::FileDescriptor fd_;
    int error_ = 0;
};

// The stub implementation: answers derived from the arguments, scripted
// failures by argument, and a gate to hold a call inside the handler.
class StubHandler : public zukronrpc::zukronrpcIf {
public:
    void getKronAttrJson(std::string& out, const std::string& kronAttrName) override;
    void getKronMetadataJson(std::string& out) override;
    void getTrAttrJson(std::string& out, const std::string& trId, const std::string& trAttrName) override;
    void getTrMetadataJson(std::string& out, const std::string& trId) override;
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value) override;
    void updateTrFromConfig(const std::string& trId) override;
    int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) override;
    void persistConfig() override;

    // Calls seen, as "method(arg,arg)".
    std::vector<std::string> calls();
    // While closed, a getKronAttrJson("hold") waits inside the handler.
    void closeGate();
    void openGate();
    // Blocks until a call waits at the gate.
    void waitForHeldCall();
    // The thread (gettid) of the last call held at the gate.
    pid_t heldThread();

private:
    void record(const std::string& call);
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<std::string> calls_;
    bool gateClosed_ = false;
    bool callHeld_ = false;
    pid_t heldThread_ = 0;
};

// The generated processor over a StubHandler, served on the service's socket
// by the same RpcServerThread the daemon uses.
class StubServer {
public:
    explicit StubServer(std::shared_ptr<StubHandler> handler = std::make_shared<StubHandler>());
    ~StubServer();
    StubHandler& handler() { return *handler_; }
    bool listening() const { return listening_; }
    const std::string& failure() const { return failure_; }
    void stop();

private:
    std::shared_ptr<StubHandler> handler_;
    std::unique_ptr<RpcServerThread> server_;
    bool listening_ = false;
    std::string failure_;
};

// Thrift's global output, captured for the duration of a scope.
// Standard error (descriptor 2) sent to a file for the scope; text() ends the
// capture and reads what was written. Thrift inside the shared client library
// is the library's own copy, with its own process-wide output that writes
// there: only standard error shows what that copy reported.
class CapturedStandardError {
public:
    CapturedStandardError();
    ~CapturedStandardError();
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;
    std::string text();

private:
    void restore();
    FILE* file_;
    zuapal::FileDescriptor saved_;
};

class CapturedThriftOutput {
public:
    CapturedThriftOutput();
    ~CapturedThriftOutput();
    static std::vector<std::string> lines();
    static bool contains(const std::string& text);
};

} // namespace rpctest

namespace rpctest {

// This process's ends of the two pipes between it and a child.
struct PipeEnds {
    zuapal::FileDescriptor read;
    zuapal::FileDescriptor write;
};

// Forks a child joined to this process by two pipes, one each way; each side
// keeps its own ends only: in the parent (answer > 0) the write end toward
// the child and the read end from it, in the child (answer 0) the read end
// from the parent and the write end toward it. Throws std::runtime_error when
// a pipe or the fork cannot be made.
pid_t forkWithPipes(PipeEnds& ends);

// A child process that runs body as another user and sends back its text.
// Forked before the test starts any thread; the child waits for go() and then
// drops to uid/gid (needs root; result() starts with "setuid failed" otherwise).
class ForkedPeer {
public:
    ForkedPeer(uid_t uid, std::function<std::string()> body);
    ~ForkedPeer();
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;
    void go();
    // Waits for the child and returns what it wrote.
    std::string result();

private:
    pid_t pid_ = -1;
    PipeEnds pipes_; // go() writes, result() reads
};

// The uid the peer tests run as: nobody.
constexpr uid_t kOtherUid = 65534;

// Calls every method of the service once, each on a connection of its own,
// and reports a line per method: "<method>:ok", "<method>:<code>:<details>"
// for the service's error, "<method>:exception:<text>" for any other failure.
// The body of a ForkedPeer that shows what another user is served.
std::string callEveryMethod();

// count connections to the service, opened by a child process that runs as
// uid and handed over to this process: the server reads that user's
// credentials on each of them. Forks (the child does nothing but connect).
struct ForeignConnections {
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::string failure; // "setuid failed: ..." or another reason; empty on success
};
ForeignConnections connectAs(uid_t uid, size_t count);

// Resident memory of a process in bytes (VmRSS), -1 when it cannot be read.
long long residentBytes(pid_t pid);
// The number of threads of a process, -1 when it cannot be read.
int threadCount(pid_t pid);

// A stub server (RpcServerThread over the generated processor) in a child
// process, so that limits and a change of user set for it hold for the server
// alone. Forked before the test starts threads of its own. The child starts
// the server as root, then applies the options (counted from what it has open
// once it listens) and tells the parent it is ready; stop() asks it to stop
// the server and reports how the child ended.
class ServerProcess {
public:
    struct Options {
        int extraFiles = -1;              // descriptors beyond those open: RLIMIT_NOFILE
        long long extraAddressSpace = -1; // bytes beyond the mapped size: RLIMIT_AS
        uid_t runAs = 0;                  // non-zero: the server's user from then on
        int extraThreads = -1;            // threads beyond those running (with runAs): RLIMIT_NPROC
    };
    explicit ServerProcess(const Options& options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits for the child's word: true when it serves, else false with failure().
    bool ready();
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    struct Ending {
        bool stopped = false; // the server's stop returned in the child
        bool exited = false;
        int exitCode = -1;
        int signal = 0;
    };
    Ending stop();

private:
    pid_t pid_ = -1;
    PipeEnds pipes_; // commands to the child, its reports
    std::string failure_;
    bool reaped_ = false;
};

} // namespace rpctest
