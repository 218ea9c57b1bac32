// The transport-level client: one Thrift connection per call, failures leave as
// exceptions (thrift_zuerr for an error the daemon reported, Thrift transport,
// protocol or application exceptions for the rest).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/transport/TTransportException.h>

#include "rpcsocket.h"
#include "zukronrpc.h"

class KronRpcThriftClientBase {
public:
    virtual ~KronRpcThriftClientBase() = default;
    virtual void openConnection() = 0;
    virtual void closeConnection() = 0;
    virtual void getKronAttrJson(std::string& answer, const std::string& kronAttrName) = 0;
    virtual void getKronMetadataJson(std::string& answer) = 0;
    virtual void getTrAttrJson(std::string& answer, const std::string& trId,
                               const std::string& trAttrName) = 0;
    virtual void getTrMetadataJson(std::string& answer, const std::string& trId) = 0;
    virtual void setTrAttr(const std::string& trId, const std::string& trAttrName,
                           const std::string& value) = 0;
    virtual void updateTrFromConfig(const std::string& trId) = 0;
    virtual void persistConfig() = 0;
    virtual int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) = 0;
    // The longest string the service on the open connection reads from this
    // caller (rpcsocket.h); the general limit when nothing is known.
    virtual int32_t stringLimit() const { return zukronrpc::kStringLimit; }
};

// The daemon's socket is held by a user who is neither root nor this process's
// effective user: whoever it is, it is not the daemon, and nothing is sent to it.
// Not a transport exception, so the session does not retry it.
class UntrustedServerError : public apache::thrift::TException {
public:
    explicit UntrustedServerError(const std::string& message) : TException(message) {}
};

// The daemon ended the connection before it had read the whole call: it was
// down (its name kept, connections closed unread), stopping, or it refused
// the connection. It cannot have run the call, so the session makes the call
// again, as after an opening that found no daemon; an end after the daemon
// read the call is a plain TTransportException and never made again, as the
// daemon may have run it. Carries the type and text that the end would have
// had otherwise, so a call that still fails when the retries are over reads
// as before.
class CallNotReadError : public apache::thrift::transport::TTransportException {
public:
    using TTransportException::TTransportException;
};

class KronRpcThriftClient : public KronRpcThriftClientBase {
public:
    // Nothing is connected yet. socketPath is the full sun_path (see
    // rpcsocket.h); entrancePath, when not empty, the private entrance's
    // (PrivateEntrance.h), tried first.
    explicit KronRpcThriftClient(const std::string& socketPath, const std::string& entrancePath = "");
    ~KronRpcThriftClient() override;

    // Connects through the private entrance when it can: a caller who is
    // neither root nor the service's user is refused there at once (EACCES),
    // and it may not exist (no service, or one without it); a connection
    // there whose holder is not trusted is not used either. Otherwise it
    // connects to the abstract name, and checks who holds that socket
    // (UntrustedServerError). An opening is the pair: a failure thrown (the
    // abstract name's) means neither could be had. The
    // connection is made here and carried by a transport of the library's own
    // (ClientTransport.h), not by Thrift's socket: Thrift's reports every
    // failed connect(), send() or recv() through its process-wide output
    // function, which belongs to the application (by default it writes to the
    // caller's standard error), and a caller retrying for five seconds would
    // get fifty lines there. A failure is thrown as Thrift's socket would throw
    // it (TTransportException NOT_OPEN, "connect() failed: <reason>"), silently.
    void openConnection() override;
    void closeConnection() override;
    void getKronAttrJson(std::string& answer, const std::string& kronAttrName) override;
    void getKronMetadataJson(std::string& answer) override;
    void getTrAttrJson(std::string& answer, const std::string& trId, const std::string& trAttrName) override;
    void getTrMetadataJson(std::string& answer, const std::string& trId) override;
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value) override;
    void updateTrFromConfig(const std::string& trId) override;
    void persistConfig() override;
    int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) override;
    int32_t stringLimit() const override;

private:
    // One open connection: the client's transport over the connected descriptor, a
    // buffered transport on it, the binary protocol on that, the generated
    // client on the protocol. The generated client flushes once a call is
    // written, so a call leaves in one write instead of one per field (the
    // bytes on the wire are the same), and the answer is read in as few reads
    // as it arrives in.
    struct Connection;
    // The open connection's client (TTransportException NOT_OPEN without one).
    zukronrpc::zukronrpcClient& client();

    // A connection through the private entrance whose holder is trusted,
    // its uid in holder; invalid when there is none.
    int connectToEntrance(uid_t& holder) const;

    std::string socketPath_;
    std::string entrancePath_;
    std::unique_ptr<Connection> connection_;
};
