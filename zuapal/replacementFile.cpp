#include "zuapal/ReplacementFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "zuapal/LocalUsers.h"
#include "zuapal/RateLimitedLog.h"

namespace zuapal {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One line per target and period (zuapal/RateLimitedLog.h): another user who
// puts a folder there again and again would otherwise have a line logged for
// every rewrite of a file that is rewritten at the plug-ins' pace.
void reportMovedAside(const std::string& target, uid_t owner, const std::string& movedTo)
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
    if (leftOut == 0)
        syslog(LOG_WARNING,
               "Moved the folder %s of uid %u aside to %s: only the service may write that name.",
               target.c_str(), unsigned(owner), movedTo.c_str());
    else
        syslog(LOG_WARNING,
               "Moved the folder %s of uid %u aside to %s: only the service may write that name (%llu such "
               "moves "
               "left out before this one).",
               target.c_str(), unsigned(owner), movedTo.c_str(), leftOut);
}

} // namespace

bool moveForeignFolderAside(const std::string& path, std::string* movedTo)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (trustedUser(info.st_uid)) {
        errno = EEXIST;
        return false;
    }
    // An empty folder of ours holds the new name; a rename of a folder over
    // an empty one replaces it, so the name cannot be taken in between.
    std::string aside = path + ".moved-XXXXXX";
    if (::mkdtemp(&aside[0]) == nullptr)
        return false;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        ::rmdir(aside.c_str());
        errno = error;
        return false;
    }
    *movedTo = std::move(aside);
    return true;
}

ReplacementFile::ReplacementFile(std::string target) : ReplacementFile(std::move(target), Options()) {}

ReplacementFile::ReplacementFile(std::string target, Options options)
    : target_(std::move(target)), options_(std::move(options))
{
    temporary_ = (options_.temporaryPrefix.empty() ? target_ + "." : options_.temporaryPrefix) + "XXXXXX";
    file_.reset(::mkostemp(&temporary_[0], O_CLOEXEC));
    made_ = file_.valid();
    if (!made_)
        fail(ReplaceStep::create);
}

ReplacementFile::~ReplacementFile()
{
    file_.reset();
    if (made_ && !committed_)
        ::unlink(temporary_.c_str());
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

bool ReplacementFile::renameOverTarget()
{
    if (::rename(temporary_.c_str(), target_.c_str()) == 0)
        return true;
    if (errno != EISDIR || !options_.clearForeignFolder)
        return false;
    struct stat info {};
    if (::lstat(target_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || trustedUser(info.st_uid)) {
        errno = EISDIR;
        return false;
    }
    // One step, so the other user cannot put a new folder there between
    // moving his away and renaming ours in.
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    reportMovedAside(target_, info.st_uid, temporary_);
    return true;
}

bool ReplacementFile::commit(mode_t mode, Sync sync)
{
    // Not made, committed already, or a step failed: part of a file is never
    // put in the target's place.
    if (!file_.valid() || failedStep_ != ReplaceStep::none)
        return false;
    if (::fchmod(file_.get(), mode) != 0)
        return fail(ReplaceStep::mode);
    if (sync != Sync::none && ::fsync(file_.get()) != 0)
        return fail(ReplaceStep::syncFile);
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
