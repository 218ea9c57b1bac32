#include "zukron/zukronapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zukron/zukron_service_files.h"

namespace {

// One lock per direction, built when the library is loaded: requests of one
// direction from this process must not share a count change between them.
boost::mutex bringDownMutex;
boost::mutex bringUpMutex;

constexpr int kCountReadAttempts = 100;
constexpr useconds_t kCountReadPauseUs = 1000;
constexpr int kServedPolls = 150;
constexpr useconds_t kServedPollPauseUs = 100000;

// Closes a descriptor on every way out.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The whole file as text; empty when it cannot be opened or is not a regular
// file (anyone may plant a pipe or a device at a name in /tmp, and reading
// one must not block the client or feed it endless data).
std::string readRegularFile(const char* path)
{
    std::string text;
    FileDescriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return text;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, size_t(got));
    }
}

// The service rewrites a count file by renaming a complete new file over it,
// but one that truncates and rewrites in place can be caught in between, so
// an empty read only means "not written yet". A missing file (no service)
// reads as empty too.
uint32_t readCountFile(const char* path, zuerr_Status* status)
{
    for (int attempt = 0; attempt < kCountReadAttempts; ++attempt) {
        std::string text = readRegularFile(path);
        boost::algorithm::trim(text);
        if (!text.empty())
            return boost::lexical_cast<uint32_t>(text);
        usleep(kCountReadPauseUs);
    }
    zuerr::Details::fail(status, zuerr::kOperationTimedOut,
                         ZU_LOCATION(306, "zuapalerr_operationTimedOut"));
    return 0;
}

// The trigger lies in a directory that everybody may write: it is created
// without following a planted link and without blocking on, or truncating,
// whatever else already stands at the name; only a regular file counts.
bool createTriggerFile(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

void requestServiceTransition(zuerr_Status* status, const char* countPath, const char* triggerPath,
                              const char* failMessage)
{
    const uint32_t before = readCountFile(countPath, status);
    if (status->code < 0)
        return;
    if (!createTriggerFile(triggerPath)) {
        zuerr::Details::fail(status, zuerr::kOsFault, ZU_LOCATION(434, "zuapalerr_osFault"))
            .object("zutempora_debug")
            .str("message", failMessage)
            .leave();
        return;
    }
    for (int poll = 0;; ++poll) {
        const uint32_t now = readCountFile(countPath, status);
        if (now != before || status->code < 0)
            return;
        if (poll == kServedPolls)
            break;
        usleep(kServedPollPauseUs);
    }
    zuerr::Details::fail(status, zuerr::kOperationTimedOut,
                         ZU_LOCATION(448, "zuapalerr_operationTimedOut"));
}

int32_t serveRequest(boost::mutex& lock, zuerr_Status* status, const char* countPath,
                     const char* triggerPath, const char* failMessage)
{
    if (status->code < 0)
        return status->code;
    boost::lock_guard<boost::mutex> guard(lock);
    requestServiceTransition(status, countPath, triggerPath, failMessage);
    return 0;
}

} // namespace

int32_t zukronapi_bringDownService(SessionHandle, zuerr_Status* status)
{
    return serveRequest(bringDownMutex, status, ZUKRON_BRING_DOWN_COUNT_FILE,
                        ZUKRON_BRING_DOWN_TRIGGER_FILE, "Failed call to bring down Tempora.");
}

int32_t zukronapi_bringUpService(SessionHandle, zuerr_Status* status)
{
    return serveRequest(bringUpMutex, status, ZUKRON_BRING_UP_COUNT_FILE, ZUKRON_BRING_UP_TRIGGER_FILE,
                        "Failed call to bring up Tempora.");
}

int32_t zukronapi_restartService(SessionHandle handle, zuerr_Status* status)
{
    zukronapi_bringDownService(handle, status);
    return zukronapi_bringUpService(handle, status);
}
