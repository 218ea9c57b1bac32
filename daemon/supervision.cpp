#include "supervision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "service.h"
#include "signals.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/LocalUsers.h"
#include "zuapal/ReplacementFile.h"
#include "zukron/zukron_service_files.h"

namespace zukrond {

namespace {

// The identity of a rejected trigger that could not be removed, so that it
// is reported once and not every second.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode;
    }
};
std::map<std::string, FileIdentity> g_reportedTriggers;

void serveBringDown(uint64_t& served)
{
    syslog(LOG_INFO, "Bringing down Tempora daemon.");
    ++served;
    stopDaemon();
    cleanupDaemon();
    writeCountFile(ZUKRON_BRING_DOWN_COUNT_FILE, served);
    removeFile(ZUKRON_BRING_DOWN_TRIGGER_FILE, true);
    syslog(LOG_INFO, "Finished bringing down Tempora daemon.");
}

void serveBringUp(uint64_t& served)
{
    syslog(LOG_INFO, "Bringing up Tempora daemon.");
    ++served;
    // A bring-up of a running service is a restart: the running session is
    // released first, so no second session is started beside it.
    if (session()) {
        stopDaemon();
        cleanupDaemon();
    }
    restoreRuntimeSettings();
    startDaemon();
    writeCountFile(ZUKRON_BRING_UP_COUNT_FILE, served);
    removeFile(ZUKRON_BRING_UP_TRIGGER_FILE, true);
    syslog(LOG_INFO, "Finished bringing up Tempora daemon.");
}

} // namespace

void writeCountFile(const char* path, uint64_t count)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%" PRIu64 "\n", count);
    // Another user may have put a folder at the name while no service ran,
    // which no rename of a file replaces: without clearing it, no count would
    // be written for the service's whole life.
    zuapal::ReplacementFile::Options options;
    options.clearForeignFolder = true;
    zuapal::ReplacementFile file(path, options);
    if (!file.write(text, size_t(length)) || !file.commit(0644, zuapal::Sync::none))
        syslog(LOG_ERR, "Could not open count file %s to write count: %" PRIu64, path, count);
}

void removeFile(const char* path, bool logFailure)
{
    if (::unlink(path) != 0 && logFailure)
        syslog(LOG_INFO, "Tempora daemon: failed deleting %s, errno = %d \n", path, errno);
}

bool restoreRuntimeSettings()
{
    const std::string& from = productPaths().persistentSettingsPath();
    const std::string& to = productPaths().runtimeSettingsPath();
    auto fail = [&](const char* what) {
        syslog(LOG_ERR,
               "Could not copy the persistent settings file %s over the runtime settings file %s (%s: %s); "
               "going on with the runtime settings file as it is.",
               from.c_str(), to.c_str(), what, std::strerror(errno));
        return false;
    };
    zuapal::FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0)
        return fail("open");
    struct stat info {};
    if (::fstat(source.get(), &info) != 0)
        return fail("stat");
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return fail("not a regular file");
    }
    zuapal::ReplacementFile target(to);
    const bool replaced = target.created() && target.copyFrom(source.get()) &&
                          target.commit(info.st_mode & 07777, zuapal::Sync::file);
    if (replaced)
        return true;
    errno = target.error();
    switch (target.failedStep()) {
    case zuapal::ReplaceStep::create:
        return fail("create");
    case zuapal::ReplaceStep::read:
        return fail("read");
    case zuapal::ReplaceStep::write:
        return fail("write");
    default:
        return fail("replace");
    }
}

bool triggerPending(const char* path)
{
    struct stat info {};
    if (::lstat(path, &info) != 0) {
        g_reportedTriggers.erase(path);
        return false;
    }
    // A second name for one file (a hard link) carries the owner of the
    // linked file, not of whoever made the link, so it proves nothing.
    const bool trusted = S_ISREG(info.st_mode) && info.st_nlink == 1 && zuapal::trustedUser(info.st_uid);
    if (trusted)
        return true;
    int removed = S_ISDIR(info.st_mode) ? ::rmdir(path) : ::unlink(path);
    const int removeErrno = errno;
    // Another user's folder with something in it would keep the name from
    // root's requests for good (the client cannot create its trigger there):
    // it is moved aside whole instead.
    std::string movedTo;
    if (removed != 0 && S_ISDIR(info.st_mode) && zuapal::moveForeignFolderAside(path, &movedTo))
        removed = 0;
    const FileIdentity identity{info.st_dev, info.st_ino};
    auto reported = g_reportedTriggers.find(path);
    const bool alreadyReported = reported != g_reportedTriggers.end() && reported->second == identity;
    if (!alreadyReported) {
        if (!movedTo.empty())
            syslog(
                LOG_WARNING,
                "Tempora daemon: ignored request file %s (not a single-named regular file owned by root or "
                "by the daemon's user, uid %u); moved it aside to %s.",
                path, unsigned(info.st_uid), movedTo.c_str());
        else if (removed == 0)
            syslog(
                LOG_WARNING,
                "Tempora daemon: ignored request file %s (not a single-named regular file owned by root or "
                "by the daemon's user, uid %u); removed it.",
                path, unsigned(info.st_uid));
        else
            syslog(
                LOG_WARNING,
                "Tempora daemon: ignored request file %s (not a single-named regular file owned by root or "
                "by the daemon's user, uid %u); could not remove it, errno = %d.",
                path, unsigned(info.st_uid), removeErrno);
    }
    // Once removed, whatever appears at the name later is a new file.
    if (removed == 0)
        g_reportedTriggers.erase(path);
    else
        g_reportedTriggers[path] = identity;
    return false;
}

void superviseDaemon()
{
    openServiceLog();
    // The stop flag is cleared by main before the watcher starts: clearing it
    // here could lose a stop requested during start-up.

    writeCountFile(ZUKRON_BRING_DOWN_COUNT_FILE, 0);
    removeFile(ZUKRON_BRING_DOWN_TRIGGER_FILE, false);
    writeCountFile(ZUKRON_BRING_UP_COUNT_FILE, 0);
    removeFile(ZUKRON_BRING_UP_TRIGGER_FILE, false);

    if (!session()) {
        syslog(LOG_ERR, "Tempora failed to start!");
        return;
    }

    uint64_t bringDowns = 0;
    uint64_t bringUps = 0;
    while (!stopRequested()) {
        if (triggerPending(ZUKRON_BRING_DOWN_TRIGGER_FILE))
            serveBringDown(bringDowns);
        if (triggerPending(ZUKRON_BRING_UP_TRIGGER_FILE))
            serveBringUp(bringUps);
        ::sleep(1);
    }

    stopDaemon();
    removeFile(ZUKRON_BRING_DOWN_COUNT_FILE, true);
    removeFile(ZUKRON_BRING_UP_COUNT_FILE, true);
}

} // namespace zukrond
