#include "zuapal/SwappedOutEntry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zuapal/FileDescriptor.h"
#include "zuapal/pathParts.h"
#include "zuapal/LocalUsers.h"

namespace zuapal {

namespace {

using path::folderOf;
using path::nameOf;

constexpr int kDisposalRounds = 4;
// Names tried in a set-aside folder after the first was taken.
constexpr int kUnguessedNames = 4;

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool removeEntry(int folder, const char* name, int depth, size_t& left);

// The folder name of the open folder, never through a link and never into
// something mounted there (a bind mount keeps the file system, so only the
// kernel's own check tells); -1 otherwise, and where the kernel cannot check.
int openInnerFolder(int folder, const char* name)
{
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    return int(::syscall(SYS_openat2, folder, name, &how, sizeof how));
}

// At most left names of the open folder, read afresh from its start.
bool listNames(int folder, size_t left, std::vector<std::string>& names)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return false;
    }
    // The copy shares the folder's reading position with earlier rounds.
    ::rewinddir(listing);
    while (names.size() < left) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        if (!isDotOrDotDot(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return true;
}

// Removes everything in the open folder; false when the limits were reached
// first (its owner may be adding to it all the while) or a step failed.
bool emptyFolder(int folder, int depth, size_t& left)
{
    for (;;) {
        std::vector<std::string> names;
        if (!listNames(folder, left + 1, names))
            return false;
        if (names.empty())
            return true;
        for (const std::string& name : names) {
            if (!removeEntry(folder, name.c_str(), depth, left))
                return false;
        }
    }
}

// Removes the entry name of the open folder and, for a folder, everything in
// it. A link is removed, never followed; a folder is entered only through a
// descriptor of its own (openInnerFolder).
bool removeEntry(int folder, const char* name, int depth, size_t& left)
{
    if (left == 0)
        return false;
    --left;
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR || depth == 0)
        return false;
    for (;;) {
        FileDescriptor inner(openInnerFolder(folder, name));
        if (!inner.valid())
            return errno == ENOENT;
        if (!emptyFolder(inner.get(), depth - 1, left))
            return false;
        if (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        // Something new in it since it was listed: another round, paid from
        // the same allowance.
        if ((errno != ENOTEMPTY && errno != EEXIST) || left == 0)
            return false;
    }
}

// Puts the entry name inside the folder of another user's at asideName (what
// an earlier disposal set aside there), under a name of its own.
bool moveInto(int folder, dev_t device, const char* name, const char* asideName, ino_t inode)
{
    FileDescriptor aside(openInnerFolder(folder, asideName));
    struct stat info {};
    if (!aside.valid() || ::fstat(aside.get(), &info) != 0 || trustedUser(info.st_uid) ||
        info.st_dev != device)
        return false;
    // The entry's inode number is unique on its file system, so no entry
    // there has that name unless its owner chose it. He can: he knows both
    // folders' numbers before he hands them to us, and one that he took in
    // each would keep both out of the other, leaving his folder under our new
    // file's name. The names after it are ones he cannot guess.
    char inner[64];
    std::snprintf(inner, sizeof inner, "swapped-%llu", static_cast<unsigned long long>(inode));
    const size_t stem = std::strlen(inner);
    for (int attempt = 0; attempt <= kUnguessedNames; ++attempt) {
        uint64_t bits = 0;
        if (attempt > 0) {
            if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits))
                return false;
            std::snprintf(inner + stem, sizeof inner - stem, "-%016llx",
                          static_cast<unsigned long long>(bits));
        }
        if (::renameat2(folder, name, aside.get(), inner, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

Disposal disposeOfSwappedOut(const std::string& path, const std::string& setAside, DisposalLimits limits)
{
    FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo {};
    if (!folder.valid() || ::fstat(folder.get(), &folderInfo) != 0)
        return Disposal::kept;
    const std::string name = nameOf(path);
    const std::string asideName = nameOf(setAside);
    bool putAside = false;
    for (int round = 0; round < kDisposalRounds; ++round) {
        struct stat entry {};
        if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? (putAside ? Disposal::setAside : Disposal::removed) : Disposal::kept;
        if (trustedUser(entry.st_uid))
            return Disposal::kept;
        size_t left = limits.entries;
        if (removeEntry(folder.get(), name.c_str(), limits.depth, left))
            return putAside ? Disposal::setAside : Disposal::removed;
        if (::renameat2(folder.get(), name.c_str(), folder.get(), asideName.c_str(), RENAME_NOREPLACE) == 0)
            return Disposal::setAside;
        if (errno != EEXIST)
            return Disposal::kept;
        if (moveInto(folder.get(), folderInfo.st_dev, name.c_str(), asideName.c_str(), entry.st_ino))
            return Disposal::setAside;
        // Something else holds the set-aside name: unless it is root's or
        // ours, it changes places with this one and is removed next round.
        struct stat holder {};
        if (::fstatat(folder.get(), asideName.c_str(), &holder, AT_SYMLINK_NOFOLLOW) != 0 ||
            trustedUser(holder.st_uid))
            return Disposal::kept;
        if (::renameat2(folder.get(), name.c_str(), folder.get(), asideName.c_str(), RENAME_EXCHANGE) != 0)
            return Disposal::kept;
        putAside = true;
    }
    return Disposal::kept;
}

} // namespace zuapal
