// The service's second listening socket, for root and the service's own user:
// a socket file named "zukronrpc" in the product's run-state folder (where the
// runtime settings are), mode 0600 and owned by the service's effective user,
// so that the kernel refuses anyone else's connect() (EACCES) before it
// reaches the socket's backlog.
//
// Why: a connect() to a listener whose backlog is full sleeps in the kernel
// until an accept makes room, the sleepers woken one at a time in the order
// they came. On the abstract name, which every local user reaches, root's
// connect waits behind every connect of a flood that is asleep there, and the
// server cannot tell whose a connection is before it has accepted it; no
// accept policy can put root first. On this entrance only trusted users
// queue. The credentials of each peer are still read and admitted as on the
// abstract name (the mode only keeps others out of the queue); the abstract
// name stays as it is for every peer.
//
// Made only where nobody else can meddle with it:
// - the folder must belong to root or the service's user and be writable by
//   its owner only: whoever else could write it could replace the entrance,
//   or put something at its name while a stale one is being replaced;
// - a socket left at the name by a service that was killed (nothing listens
//   on it any more) is removed; a socket that something listens on, and
//   anything that is not a socket (a file, a folder, a link, which is never
//   followed), is left as it is, and the service goes without the entrance;
// - the socket gets its mode before it is bound (Listener.h), so its file
//   never has more than 0600, whatever the umask, and no other thread of the
//   process is affected (a umask would be the process's).
// The file is removed when the object ends, or before by remove(), if it is
// still the one made here.
#pragma once

#include <sys/types.h>

#include <string>

#include "Listener.h"
#include "zuapal/FileDescriptor.h"

namespace zukronrpc {

// The entrance's mode: connect() needs write permission on a socket's file.
constexpr mode_t kEntranceMode = 0600;

class PrivateEntrance : public Listener {
public:
    // folder: the run-state folder. Nothing is made yet.
    explicit PrivateEntrance(const std::string& folder);
    ~PrivateEntrance() override;

    // Makes the socket at the entrance's path, listening (fd() valid); false
    // with the reason, in a sentence's words, when it cannot be had.
    bool open(std::string& why);
    // Takes the file out of the folder if it is still the one made here; the
    // socket stays open (connections that were made are not lost).
    void remove();

private:
    bool checkFolder(std::string& why);
    // Clears the name for the bind: nothing there, or a stale socket removed.
    bool clearName(std::string& why);

    std::string folder_;
    zuapal::FileDescriptor folderFd_;
    // The file made by open(); st_ino 0 while there is none.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace zukronrpc
