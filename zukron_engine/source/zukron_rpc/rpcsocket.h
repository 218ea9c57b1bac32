// What both halves agree on about the socket: its name, its full-length address,
// the private entrance's path,
// the string limit of the protocol, connecting to it, and reading a peer's
// credentials.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace apache::thrift::protocol {
class TProtocol;
class TProtocolFactory;
} // namespace apache::thrift::protocol
namespace apache::thrift::transport {
class TTransport;
} // namespace apache::thrift::transport

namespace zukronrpc {

// The visible part of the abstract socket name.
constexpr const char kServiceName[] = "zukronrpc";

// Both sides name the socket with the whole sockaddr_un (110 bytes): a zero byte,
// "zukronrpc", zeros to the end of sun_path. Thrift's Unix-socket classes derive
// the address length from the length of the path string, so the path they get
// is the whole sun_path (108 bytes), not the 11-byte name. A peer that uses the
// short length names another socket and never reaches this service.
const std::string& socketPath();

// The private entrance for root and the service's own user (PrivateEntrance.h):
// a socket file named kServiceName in the product's run-state folder. The
// client tries it first and goes to the abstract name when it cannot be had.
std::string entrancePath(const std::string& runStateDir);

// Longest string either side reads (16 MiB); the server reads far less from
// users other than root and its own (BoundedProtocol.h). Without a limit one
// short message announcing a 2 GiB string makes the reader allocate it;
// beyond the limit the read fails with a protocol error that ends only that
// connection.
constexpr int32_t kStringLimit = 16 * 1024 * 1024;

// Longest string the server reads from users other than root and its own
// (BoundedProtocol.h). The client knows which limit is its own once it is
// connected (stringLimitFor), and refuses a longer argument before sending it: the
// server would close the connection with the call unread, which the client
// could not tell from a service that is down.
constexpr int32_t kUnprivilegedStringLimit = 64 * 1024;

// The longest string a service run by serverUid reads from a caller of
// effective uid callerUid: kStringLimit when the service trusts the caller
// (root, or the service's own user), else kUnprivilegedStringLimit.
int32_t stringLimitFor(uid_t callerUid, uid_t serverUid);

// Most elements a container may announce. The service has no containers, so
// any container is an unknown field that is skipped; without a limit, the
// library's check of an announced map against the bytes it may still read
// overflows (and then passes) for a large count. The server skips none for
// users other than root and its own (BoundedProtocol.h).
constexpr int32_t kContainerLimit = kStringLimit;

// The binary protocol: strict writing, lenient reading, the string and
// container limits above. The server's (factory) also reads announced strings
// only as their bytes arrive and refuses long method names (BoundedProtocol.h);
// the client's reads the answers of a server it has checked.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeProtocolFactory();
std::shared_ptr<apache::thrift::protocol::TProtocol>
makeProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

struct PeerCredentials {
    bool known = false;
    pid_t pid = 0;
    uid_t uid = 0;
};

// SO_PEERCRED of a connected Unix socket; known false when it cannot be read.
PeerCredentials readPeerCredentials(int fd);

// A stream socket connected to path, a whole sun_path (abstract when it starts
// with a zero byte), with the address length covering all of it. The connect
// waits at most about a second for room in the listener's backlog, also when
// signals interrupt it. Failures are thrown with the types and texts of
// Thrift's own socket (TTransportException NOT_OPEN, "connect() failed:
// <reason>", ...); nothing is written anywhere. The caller owns the result.
int connectTo(const std::string& path);

// connectTo without its exceptions, for an attempt whose failure is
// ordinary (the private entrance, which most users may not use): the
// descriptor, or -1 with the errno in error and the failing step's text
// ("connect() failed", ...) in failedStep.
int tryConnect(const std::string& path, const char*& failedStep, int& error);

// Who made the socket that listens at path, from the credentials of a
// connection to it (nothing is sent); known false when none can be made, with
// the reason in failure. What a server whose bind failed can tell about the
// holder of its name.
PeerCredentials listeningOwner(const std::string& path, std::string& failure);

} // namespace zukronrpc
