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
#include "zuapal/RateLimitedLog.h"
#include "zuapal/ReplacementFile.h"
#include "zuapal/pathParts.h"
#include "zukron/zukron_service_files.h"

namespace zukrond {

namespace {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode;
    }
};

// What stands at a trigger's name and is no request. Nothing of it is
// removed: it may be another user's, and a client's request takes the name
// in one step whatever stands there. It is reported when it is new, at most
// one line per name and period with the number left out, however fast
// another user makes new ones.
struct IgnoredTrigger {
    bool present = false;
    FileIdentity identity;
    zuapal::RateLimitedLog log{LOG_WARNING};
};
std::map<std::string, IgnoredTrigger> g_ignoredTriggers;

// A count file as the loop last wrote it, so that it is written again on a
// later pass when it could not be written (a full or read-only /tmp) or is no
// longer the file written (removed, or replaced by someone).
struct CountFile {
    explicit CountFile(const char* name) : path(name) {}
    const char* path;
    uint64_t count = 0;
    bool written = false;
    FileIdentity identity;

    // Writes count; a failure is logged when logFailure is set.
    void write(uint64_t value, bool logFailure)
    {
        count = value;
        written = writeCountFile(path, count, logFailure);
        struct stat info {};
        if (written && ::lstat(path, &info) == 0)
            identity = {info.st_dev, info.st_ino};
    }

    bool inPlace() const
    {
        struct stat info {};
        return written && ::lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
               info.st_uid == ::geteuid() && FileIdentity{info.st_dev, info.st_ino} == identity;
    }

    // Once a pass: the same count again, logged only when it was new.
    void keep()
    {
        if (!inPlace())
            write(count, false);
    }
};

void serveBringDown(CountFile& countFile)
{
    syslog(LOG_INFO, "Bringing down Tempora daemon.");
    stopDaemon();
    cleanupDaemon();
    countFile.write(countFile.count + 1, true);
    removeFile(ZUKRON_BRING_DOWN_TRIGGER_FILE, true);
    syslog(LOG_INFO, "Finished bringing down Tempora daemon.");
}

void serveBringUp(CountFile& countFile)
{
    syslog(LOG_INFO, "Bringing up Tempora daemon.");
    // A bring-up of a running service is a restart: the running session is
    // released first, so no second session is started beside it.
    if (session()) {
        stopDaemon();
        cleanupDaemon();
    }
    // Started on the persistent settings only: a service that came up on
    // the old runtime settings would pass for a successful bring-up. Down,
    // it does not answer, and the requesting client reports that.
    if (restoreRuntimeSettings())
        startDaemon();
    countFile.write(countFile.count + 1, true);
    removeFile(ZUKRON_BRING_UP_TRIGGER_FILE, true);
    syslog(LOG_INFO, "Finished bringing up Tempora daemon.");
}

} // namespace

bool writeCountFile(const char* path, uint64_t count, bool logFailure)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%" PRIu64 "\n", count);
    // Another user may have put a folder at the name while no service ran,
    // which no rename of a file replaces: without clearing it, no count would
    // be written for the service's whole life.
    zuapal::ReplacementFile::Options options;
    options.clearForeignFolder = true;
    zuapal::ReplacementFile file(path, options);
    if (file.write(text, size_t(length)) && file.commit(0644, zuapal::Sync::none))
        return true;
    if (logFailure)
        syslog(LOG_ERR, "Could not open count file %s to write count: %" PRIu64, path, count);
    return false;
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
               "the service is not started on the old runtime settings.",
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
    // The administrator's link stays: the file it leads to is replaced, in
    // its own folder, and keeps its owner, group and mode.
    std::string file;
    if (!zuapal::linkedFile(to, &file))
        return fail("follow the link");
    zuapal::ReplacementFile::Options options;
    options.temporaryPrefix =
        zuapal::path::folderOf(file) + "/." + zuapal::path::nameOf(file) + ".restoring-";
    options.keepOwnerAndMode = true;
    zuapal::ReplacementFile target(file, options);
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
    IgnoredTrigger& ignored = g_ignoredTriggers[path];
    struct stat info {};
    if (::lstat(path, &info) != 0) {
        ignored.present = false;
        return false;
    }
    // A second name for one file (a hard link) carries the owner of the
    // linked file, not of whoever made the link, so it proves nothing.
    const bool trusted = S_ISREG(info.st_mode) && info.st_nlink == 1 && zuapal::trustedUser(info.st_uid);
    if (trusted) {
        ignored.present = false;
        return true;
    }
    const FileIdentity identity{info.st_dev, info.st_ino};
    if (!ignored.present || !(ignored.identity == identity))
        ignored.log.report(
            "Tempora daemon: ignored request file %s (not a single-named regular file owned by "
            "root or by the daemon's user, uid %u).",
            path, unsigned(info.st_uid));
    ignored.present = true;
    ignored.identity = identity;
    return false;
}

void warnIfHardLinksUnprotected()
{
    char value[32] = "unreadable";
    {
        const zuapal::FileDescriptor setting(
            ::open(kProtectedHardlinksSetting, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        const ssize_t got = setting.valid() ? ::read(setting.get(), value, sizeof value - 1) : -1;
        if (got > 0) {
            value[got] = '\0';
            value[std::strcspn(value, "\n")] = '\0';
        }
    }
    if (std::strcmp(value, "1") == 0)
        return;
    openServiceLog();
    syslog(LOG_WARNING,
           "Tempora daemon: fs.protected_hardlinks is %s, not 1: other local users can then forge or block "
           "service requests through /tmp (with second names of root's files there).",
           value);
}

void superviseDaemon()
{
    openServiceLog();
    // The stop flag is cleared by main before the watcher starts: clearing it
    // here could lose a stop requested during start-up.

    CountFile bringDownCount(ZUKRON_BRING_DOWN_COUNT_FILE);
    CountFile bringUpCount(ZUKRON_BRING_UP_COUNT_FILE);
    bringDownCount.write(0, true);
    removeFile(ZUKRON_BRING_DOWN_TRIGGER_FILE, false);
    bringUpCount.write(0, true);
    removeFile(ZUKRON_BRING_UP_TRIGGER_FILE, false);

    if (!session()) {
        syslog(LOG_ERR, "Tempora failed to start!");
        return;
    }

    while (!stopRequested()) {
        bringDownCount.keep();
        bringUpCount.keep();
        if (triggerPending(ZUKRON_BRING_DOWN_TRIGGER_FILE))
            serveBringDown(bringDownCount);
        if (triggerPending(ZUKRON_BRING_UP_TRIGGER_FILE))
            serveBringUp(bringUpCount);
        ::sleep(1);
    }

    stopDaemon();
    removeFile(ZUKRON_BRING_DOWN_COUNT_FILE, true);
    removeFile(ZUKRON_BRING_UP_COUNT_FILE, true);
}

} // namespace zukrond
