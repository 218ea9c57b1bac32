// Which local users the service's files and peers may belong to. Anyone may
// write /tmp and connect to the service's socket, so a file at one of the
// service's names, a count file, a trigger, the holder of the socket or a
// caller that wants to change the service is trusted only when it belongs to
// root or to this process's effective user (the service runs as one of the
// two; a client that is neither could not be served anyway). The one home of
// that rule for the service, the RPC library and the client library.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace zuapal {

inline bool trustedUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

} // namespace zuapal
