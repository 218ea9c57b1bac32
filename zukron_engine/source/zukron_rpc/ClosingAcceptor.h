// What answers on the service's name while no server runs (after a stop,
// until the next start). The listening socket is kept open then: were it
// closed, any local user could bind the name in between, the next start could
// not listen and the service's RPC would stay down for good. Kept open but
// left alone, it would fill its backlog with connections that wait (and
// clients that block in connect) until the next start, which would serve
// them. So one thread accepts every connection that arrives and closes it at
// once, unread: a client sees its connection closed after it was opened, as
// at a stop. It keeps nothing per connection and logs nothing per
// connection, so a flood costs an accept and a close each and grows nothing.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "Listener.h"
#include "StopSignal.h"

namespace zukronrpc {

class ClosingAcceptor {
public:
    // Starts the thread on the listening socket. std::system_error when the
    // thread, its wake-up or its wait cannot be created.
    explicit ClosingAcceptor(std::shared_ptr<Listener> listener);
    // Ends and joins the thread; the socket stays open and listening, and a
    // connection that arrives from then on waits in its backlog.
    ~ClosingAcceptor();
    ClosingAcceptor(const ClosingAcceptor&) = delete;
    ClosingAcceptor& operator=(const ClosingAcceptor&) = delete;

private:
    void run();

    std::shared_ptr<Listener> listener_;
    // Set once the destructor runs, and looked at between connections: a
    // user who keeps one waiting all the time would otherwise keep the thread
    // taking them, and the destructor (a start, the process's end) waiting.
    std::atomic<bool> ending_{false};
    // Readable once the destructor runs.
    StopSignal wake_;
    ConnectionWait waiting_;
    std::thread thread_;
};

} // namespace zukronrpc
