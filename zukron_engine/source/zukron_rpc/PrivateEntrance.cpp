#include "PrivateEntrance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "rpcsocket.h"
#include "zuapal/LocalUsers.h"

namespace zukronrpc {
namespace {

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

PrivateEntrance::PrivateEntrance(const std::string& folder) : Listener(entrancePath(folder)), folder_(folder)
{}

PrivateEntrance::~PrivateEntrance() { remove(); }

bool PrivateEntrance::open(std::string& why)
{
    if (path().size() >= sizeof(sockaddr_un::sun_path)) {
        why = "its path " + path() + " is too long for a socket";
        return false;
    }
    if (!checkFolder(why) || !clearName(why)) {
        return false;
    }
    try {
        hold(listeningSocket(path(), kEntranceMode));
    } catch (const std::exception& e) {
        why = "it cannot be made at " + path() + ": " + e.what();
        return false;
    }
    // What the folder now holds at the name: the socket just bound, unless
    // the kernel gave its file more than the socket's mode.
    struct stat made {};
    if (::fstatat(folderFd_.get(), kServiceName, &made, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(made.st_mode) || made.st_uid != ::geteuid()) {
        hold(-1);
        why = "the socket bound at " + path() + " is not found there";
        return false;
    }
    if ((made.st_mode & 07777 & ~kEntranceMode) != 0) {
        hold(-1);
        ::unlinkat(folderFd_.get(), kServiceName, 0);
        why = "its file at " + path() + " was made with mode " + octal(made.st_mode);
        return false;
    }
    // A umask that takes the owner's bits leaves a socket that even the
    // service's user could not connect to; giving them back gives nobody else
    // anything.
    if ((made.st_mode & 07777) != kEntranceMode &&
        ::fchmodat(folderFd_.get(), kServiceName, kEntranceMode, 0) != 0) {
        const int error = errno;
        hold(-1);
        ::unlinkat(folderFd_.get(), kServiceName, 0);
        why = "its file at " + path() + " cannot be given mode " + octal(kEntranceMode) + ": " +
              std::strerror(error);
        return false;
    }
    device_ = made.st_dev;
    inode_ = made.st_ino;
    return true;
}

void PrivateEntrance::remove()
{
    if (inode_ == 0) {
        return;
    }
    struct stat there {};
    if (::fstatat(folderFd_.get(), kServiceName, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == device_ && there.st_ino == inode_) {
        ::unlinkat(folderFd_.get(), kServiceName, 0);
    }
    inode_ = 0;
}

bool PrivateEntrance::checkFolder(std::string& why)
{
    folderFd_.reset(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    if (!folderFd_.valid() || ::fstat(folderFd_.get(), &folder) != 0) {
        why = "the folder " + folder_ + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    if (!zuapal::trustedUser(folder.st_uid)) {
        why = "the folder " + folder_ + " belongs to uid " + std::to_string(folder.st_uid) +
              ", neither root nor the service's user";
        return false;
    }
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the folder " + folder_ + " can be written by others than its owner (mode " +
              octal(folder.st_mode) + ")";
        return false;
    }
    return true;
}

bool PrivateEntrance::clearName(std::string& why)
{
    struct stat there {};
    if (::fstatat(folderFd_.get(), kServiceName, &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        why = path() + " cannot be looked at: " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(there.st_mode)) {
        why = path() + " is not a socket; it is left as it is";
        return false;
    }
    // A connect() to a socket file that nothing listens on any more is
    // refused; one that something listens on is taken (or waits, and times
    // out, while its backlog is full).
    const char* failedStep = nullptr;
    int probed = 0;
    const zuapal::FileDescriptor probe(tryConnect(path(), failedStep, probed));
    if (probe.valid() || probed != ECONNREFUSED) {
        why = probe.valid() || probed == EAGAIN ? "something listens on " + path() + " already"
                                                : path() + " cannot be checked: " + std::strerror(probed);
        return false;
    }
    // Left by a service that ended without removing it (killed, for instance).
    if (::unlinkat(folderFd_.get(), kServiceName, 0) != 0 && errno != ENOENT) {
        why = "the stale socket " + path() + " cannot be removed: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace zukronrpc
