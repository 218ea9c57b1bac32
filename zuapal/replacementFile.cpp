#include "zuapal/ReplacementFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <utility>
#include <vector>

#include "zuapal/pathParts.h"
#include "zuapal/LocalUsers.h"
#include "zuapal/RateLimitedLog.h"
#include "zuapal/SwappedOutEntry.h"

namespace zuapal {

namespace {

using path::folderOf;
using path::nameOf;

// The new files' names unless the caller names its own prefix: "<target>"
// and this. The word keeps copies that an administrator made beside the
// target ("<target>.backup", "<target>.before") out of the sweep of
// leftovers.
constexpr const char kDefaultInfix[] = ".new-";
// mkostemp's XXXXXX: six letters or digits.
constexpr size_t kUniqueLetters = 6;
// A sweep of another writer may take a new file between its creation and its
// lock; it is made again.
constexpr int kCreateAttempts = 8;
// Another user may change what stands at the target between the rename that
// failed and the swap; each attempt costs him as much as it costs us.
constexpr int kRenameAttempts = 16;
constexpr int kMaxLinkHops = 40;

bool isLeftoverName(const char* name, const std::string& prefix)
{
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char* unique = name + prefix.size();
    size_t length = 0;
    for (; unique[length] != '\0'; ++length) {
        if (length == kUniqueLetters || !std::isalnum(static_cast<unsigned char>(unique[length])))
            return false;
    }
    return length == kUniqueLetters;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the leftover at name when it still is one: a regular file of ours
// (or of owner, who new files of this target are given) with one name that no
// live writer holds locked.
void removeIfLeftover(int folder, const char* name, uid_t owner)
{
    struct stat seen {};
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        (seen.st_uid != ::geteuid() && seen.st_uid != owner) || seen.st_nlink != 1)
        return;
    FileDescriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameFile(seen, opened))
        return;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // Still the same file at the name: a writer renames its file away only
    // while it holds the lock, which is ours now.
    struct stat now {};
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, opened))
        ::unlinkat(folder, name, 0);
}

// The leftovers of the new files whose names start with prefix (a path).
void sweepLeftovers(const std::string& prefix, uid_t owner)
{
    FileDescriptor folder(::open(folderOf(prefix).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return; // the creation that follows fails and says why
    const std::string namePrefix = nameOf(prefix);
    std::vector<std::string> found;
    {
        const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
        if (listing == nullptr) {
            if (copy >= 0)
                ::close(copy);
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
                isLeftoverName(entry->d_name, namePrefix))
                found.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    for (const std::string& name : found)
        removeIfLeftover(folder.get(), name.c_str(), owner);
}

// Who the leftovers of this target may belong to besides us: a new file that
// takes the replaced file's owner has it from before its sync and rename on,
// so a write killed then leaves a file of that owner's.
uid_t leftoversOwner(const std::string& target, bool keepOwnerAndMode)
{
    struct stat replaced {};
    if (keepOwnerAndMode && ::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode))
        return replaced.st_uid;
    return ::geteuid();
}

// Leftovers are made only by a process killed while it writes (a living one
// removes its new file on every failure), so each process sweeps a target's
// once, before its first new file of that target: the folder is read once
// per process and target, not for every rewrite of a file that is rewritten
// at the plug-ins' pace in a folder that anyone may fill with names. A child
// made by fork is a process of its own and sweeps again.
void sweepLeftoversOnce(const std::string& prefix, const std::string& target, bool keepOwnerAndMode)
{
    static std::mutex lock;
    // Never destroyed: a thread may still replace a file while the process exits.
    static auto* swept = new std::set<std::string>;
    static pid_t sweeper = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        const pid_t self = ::getpid();
        if (sweeper != self) {
            swept->clear();
            sweeper = self;
        }
        if (!swept->insert(prefix).second)
            return;
    }
    sweepLeftovers(prefix, leftoversOwner(target, keepOwnerAndMode));
}

// One line per target and period (zuapal/RateLimitedLog.h): another user who
// puts a folder there again and again would otherwise have a line logged for
// every rewrite of a file that is rewritten at the plug-ins' pace.
void reportClearedFolder(const std::string& target, uid_t owner, Disposal disposal, const std::string& where)
{
    static std::mutex lock;
    // Never destroyed: a thread may still replace a file while the process exits.
    static auto* limiters = new std::map<std::string, LogLimiter>;
    LogLimiter* limiter = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        limiter = &limiters->try_emplace(target).first->second;
    }
    unsigned long long leftOut = 0;
    if (!limiter->admit(leftOut))
        return;
    char what[PATH_MAX + 128];
    switch (disposal) {
    case Disposal::removed:
        std::snprintf(what, sizeof what, "Removed the folder %s of uid %u", target.c_str(), unsigned(owner));
        break;
    case Disposal::setAside:
        std::snprintf(what, sizeof what, "Moved the folder %s of uid %u aside to %s", target.c_str(),
                      unsigned(owner), where.c_str());
        break;
    case Disposal::kept:
        std::snprintf(what, sizeof what, "Could not remove the folder %s of uid %u, now at %s",
                      target.c_str(), unsigned(owner), where.c_str());
        break;
    }
    if (leftOut == 0)
        syslog(LOG_WARNING, "%s: only the service may write that name.", what);
    else
        syslog(LOG_WARNING,
               "%s: only the service may write that name (%llu such folders left out before this one).", what,
               leftOut);
}

} // namespace

bool linkedFile(const std::string& path, std::string* file)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return false;
            *file = current;
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            *file = current;
            return true;
        }
        std::string to(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), &to[0], to.size());
        if (length < 0)
            return false;
        if (size_t(length) == to.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        to.resize(size_t(length));
        current = to[0] == '/' ? to : folderOf(current) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

ReplacementFile::ReplacementFile(std::string target) : ReplacementFile(std::move(target), Options()) {}

ReplacementFile::ReplacementFile(std::string target, Options options)
    : target_(std::move(target)), options_(std::move(options))
{
    const std::string prefix =
        options_.temporaryPrefix.empty() ? target_ + kDefaultInfix : options_.temporaryPrefix;
    sweepLeftoversOnce(prefix, target_, options_.keepOwnerAndMode);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temporary_ = prefix + "XXXXXX";
        file_.reset(::mkostemp(&temporary_[0], O_CLOEXEC));
        if (!file_.valid())
            break;
        // Where locks do not work, nobody's sweep removes a file it cannot
        // lock either.
        while (::flock(file_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat info {};
        if (::fstat(file_.get(), &info) == 0 && info.st_nlink > 0) {
            made_ = true;
            return;
        }
    }
    if (file_.valid())
        errno = ENOENT;
    file_.reset();
    fail(ReplaceStep::create);
}

ReplacementFile::~ReplacementFile()
{
    // Unlinked while still locked, so no sweep meets it unlocked.
    if (made_ && !committed_)
        ::unlink(temporary_.c_str());
    file_.reset();
}

bool ReplacementFile::fail(ReplaceStep step)
{
    error_ = errno;
    failedStep_ = step;
    return false;
}

bool ReplacementFile::write(const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(file_.get(), data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0)
            errno = ENOSPC;
        if (done <= 0)
            return fail(ReplaceStep::write);
        data += done;
        size -= size_t(done);
    }
    return true;
}

bool ReplacementFile::copyFrom(int source)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(ReplaceStep::read);
        if (got == 0)
            return true;
        if (!write(buffer, size_t(got)))
            return false;
    }
}

void ReplacementFile::disposeOfSwappedOut(uid_t owner)
{
    const std::string setAside = target_ + ".set-aside";
    const Disposal disposal = zuapal::disposeOfSwappedOut(temporary_, setAside);
    if (options_.reportClearedFolder)
        reportClearedFolder(target_, owner, disposal, disposal == Disposal::setAside ? setAside : temporary_);
}

bool ReplacementFile::renameOverTarget()
{
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        if (::rename(temporary_.c_str(), target_.c_str()) == 0)
            return true;
        if (errno != EISDIR || !options_.clearForeignFolder)
            return false;
        struct stat info {};
        if (::lstat(target_.c_str(), &info) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (!S_ISDIR(info.st_mode))
            continue;
        if (trustedUser(info.st_uid)) {
            errno = EISDIR;
            return false;
        }
        // One step, so the other user cannot put a new folder there between
        // moving his away and renaming ours in.
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        disposeOfSwappedOut(info.st_uid);
        return true;
    }
    errno = EISDIR;
    return false;
}

bool ReplacementFile::takeOwnerAndMode(mode_t& mode)
{
    struct stat replaced {};
    if (!options_.keepOwnerAndMode || ::lstat(target_.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode))
        return true;
    struct stat made {};
    if (::fstat(file_.get(), &made) != 0)
        return false;
    // Before the mode: a change of owner clears the set-user and set-group bits.
    if ((made.st_uid != replaced.st_uid || made.st_gid != replaced.st_gid) &&
        ::fchown(file_.get(), replaced.st_uid, replaced.st_gid) != 0)
        return false;
    mode = replaced.st_mode & 07777;
    return true;
}

bool ReplacementFile::commit(mode_t mode, Sync sync)
{
    // Not made, committed already, or a step failed: part of a file is never
    // put in the target's place.
    if (!file_.valid() || failedStep_ != ReplaceStep::none)
        return false;
    if (!takeOwnerAndMode(mode))
        return fail(ReplaceStep::owner);
    if (::fchmod(file_.get(), mode) != 0)
        return fail(ReplaceStep::mode);
    if (sync != Sync::none && ::fsync(file_.get()) != 0)
        return fail(ReplaceStep::syncFile);
    // The lock goes with the last descriptor of the file: a copy keeps it
    // held over the rename, after the close that may report a failed write.
    const FileDescriptor lock(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file_.closeNow())
        return fail(ReplaceStep::close);
    if (!renameOverTarget())
        return fail(ReplaceStep::rename);
    committed_ = true;
    if (sync != Sync::fileAndFolder)
        return true;
    FileDescriptor folder(::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0)
        return fail(ReplaceStep::syncFolder);
    return true;
}

} // namespace zuapal
