// The server's listening socket on the service's abstract address (the whole
// sun_path) or, for the private entrance (PrivateEntrance.h), on a file's
// path; non-blocking so that the accepting threads can take every waiting
// connection in one go. It is the server's own rather than the
// Thrift library's: that one reports every failed accept (out of descriptors,
// for instance, once per retry) through the library's process-wide output,
// which belongs to the process and, in the daemon, to its standard error, and
// it builds a socket object for every connection, also one that is refused at
// once. Nothing here writes anywhere; failures are thrown.
#pragma once

#include <sys/types.h>

#include <string>

#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

// Short: the backlog is where a connection waits before the server can see
// whose it is, so root's connection waits behind as many of another user's
// as it holds. When it is full a connect (the client's is blocking) waits
// for room instead of being queued; nothing is refused for it.
constexpr int kListenBacklog = 2;

class Listener {
public:
    // Nothing is opened yet. path is the whole sun_path (see rpcsocket.h).
    explicit Listener(std::string path);
    virtual ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Creates the socket, binds it (one attempt) and listens. Failures are
    // TTransportException NOT_OPEN with the Thrift server socket's texts
    // ("Could not bind: <reason>", ...), which the daemon's status carries.
    void listen();

    // The next connection that waits, as a connected blocking descriptor that
    // the caller owns; -1 when none waits. std::system_error for a failure
    // (out of descriptors: the connection stays in the backlog). Virtual so
    // that a test can make it fail.
    virtual int acceptOne();

    // -1 before listen(). The name is given up when the object ends.
    int fd() const { return socket_.get(); }

protected:
    const std::string& path() const { return path_; }
    // The socket to serve from now on (owned from here on), made by the
    // derived class.
    void hold(int socket) { socket_.reset(socket); }

private:
    std::string path_;
    zuapal::FileDescriptor socket_;
};

// A socket bound to path (the whole sun_path for the abstract name, a file's
// path otherwise) that listens with kListenBacklog, as Listener::listen()
// makes it, with its failures; the caller owns it. fileMode, when not 0, is
// set on the socket before it is bound: the kernel creates a socket's file
// with the socket's own mode less the umask, so the file never has more than
// fileMode, not even for a moment.
int listeningSocket(const std::string& path, mode_t fileMode = 0);

} // namespace zukronrpc
