/*
 * Loads a whole regular file into a NUL-terminated buffer and, on top of that, works out the
 * shared directory path from a one-line configuration file. Opening is separated from reading so
 * that directories, pipes and devices are turned away before any size is taken or memory
 * allocated. Failures travel in a status object, and the readers do nothing when handed one that
 * already holds an error. The shared directory lookup absorbs read failures in a status of its own
 * and falls back to a fixed path.
 */
#include "zusysq/zusysq.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"

namespace zusysq {

namespace {

const zuerr_Location kOpenFailed = ZU_LOCATION(224, "zuapalerr_resourceNotFound");
const zuerr_Location kShortRead = ZU_LOCATION(249, "zuapalerr_osFault");

const char kSharedDirFile[] = "/etc/zuware/share/share.dir";
const char kSharedDirDefault[] = "/usr/local/zuware/share";

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// "internal_error" for an errno value; "string" only when the system has a text for it.
zuerr::Details& addErrno(zuerr::Details& details, int error)
{
    details.object("internal_error").str("api", "errno").num("code", error);
    if (const char* text = strerrordesc_np(error))
        details.str("string", text);
    return details.leave();
}

void reportOpenFailure(const char* path, int error, zuerr_Status* status)
{
    zuerr::Details details = zuerr::Details::fail(status, zuerr::kResourceNotFound, kOpenFailed);
    addErrno(details, error)
        .object("zusysq_debug")
        .str("desc", "error opening file")
        .str("filename", path)
        .leave();
}

void reportNotRegular(const char* path, const char* kind, zuerr_Status* status)
{
    zuerr::Details::fail(status, zuerr::kResourceNotFound, kOpenFailed)
        .object("zusysq_debug")
        .str("desc", "not a regular file")
        .str("fileType", kind)
        .str("filename", path)
        .leave();
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

// The cast matters: std::isspace is undefined for negative values other than EOF, which a plain
// char can hold for bytes above 127.
bool isTrimmedAtEnd(char c) { return c == '\0' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

} // namespace

// Returns a descriptor the caller must close, or -1 with errno describing the failure unless
// *notRegular is set. A non-null *notRegular points to a string literal naming the kind found, so
// it needs no freeing, and callers should test it before looking at errno.
int openRegularFile(const char* path, const char** notRegular)
{
    *notRegular = nullptr;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type could
    // be checked; O_NOCTTY stops a terminal from becoming the controlling one.
    zuapal::FileDescriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    if (!fd.valid()) {
        // Some kinds cannot be opened at all (a socket): still say what is there.
        const int error = errno;
        if (stat(path, &info) == 0 && !S_ISREG(info.st_mode))
            *notRegular = kindOf(info.st_mode);
        // The stat call may have overwritten errno, and the caller reports the reason the open
        // failed.
        errno = error;
        return -1;
    }
    // Checking the open descriptor rather than the path ties the answer to the very file that will
    // be read, even if the path is replaced meanwhile.
    if (fstat(fd.get(), &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode)) {
        *notRegular = kindOf(info.st_mode);
        return -1;
    }
    // Non-blocking mode was needed only for the open, so it is removed before the descriptor is
    // handed out.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

void readWholeFile(const char* path, zuhtl::ByteBuffer* buffer, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    // Only a regular file has content to read and a size worth allocating:
    // anything else is refused as a file that cannot be opened for reading.
    const char* notRegular = nullptr;
    zuapal::FileDescriptor fd(openRegularFile(path, &notRegular));
    if (notRegular) {
        reportNotRegular(path, notRegular, status);
        return;
    }
    // If fdopen fails, the descriptor still belongs to fd, which is why release waits until the
    // stream exists.
    FileHandle file(fd.valid() ? fdopen(fd.get(), "rb") : nullptr);
    if (!file) {
        reportOpenFailure(path, errno, status);
        return;
    }
    fd.release(); // the stream owns it now
    std::fseek(file.get(), 0, SEEK_END);
    long end = std::ftell(file.get());
    size_t size = end > 0 ? static_cast<size_t>(end) : 0;
    std::rewind(file.get());
    // One byte more than the file holds, for the closing NUL: a 10-byte file gives a buffer of 11.
    if (!buffer->resize(size + 1, status))
        return;
    // Reaching end of file early need not set errno, so clearing it keeps a stale value out of the
    // short-read report.
    errno = 0;
    size_t got = std::fread(buffer->data(), 1, size, file.get());
    if (got < size) {
        int error = errno;
        zuerr::Details details = zuerr::Details::fail(status, zuerr::kOsFault, kShortRead);
        addErrno(details, error)
            .object("zusysq_debug")
            .str("desc", "didn't read full content of file")
            .unsignedNum("fileSize", static_cast<uint32_t>(size))
            .unsignedNum("fread_return", static_cast<uint32_t>(got))
            .str("filename", path)
            .leave();
    }
    // Bytes a short read left out read as zeros, never as an earlier content.
    std::memset(buffer->data() + got, 0, size - got);
    buffer->data()[size] = '\0';
}

void readSharedDirFile(const char* path, std::string* out, zuerr_Status* status)
{
    if (status->code < 0)
        return;
    zuerr::ScopedStatus local;
    zuhtl::ByteBuffer content;
    readWholeFile(path, &content, local);
    // The caller's status stays untouched here, so a missing file counts as a normal case. A
    // readable but empty file does not take this branch and yields an empty string.
    if (local.code() < 0) {
        out->assign(kSharedDirDefault);
        return;
    }
    // The content's own NUL is taken along; trimming removes it.
    out->assign(content.data(), content.size());
    trimPath(out);
}

void readSharedDir(std::string* out, zuerr_Status* status) { readSharedDirFile(kSharedDirFile, out, status); }

void getZUSharedDir(std::string* out)
{
    zuerr::ThrowingStatus status;
    readSharedDir(out, status);
}

// Strips whitespace from both ends, but slashes and NULs only from the back, so an absolute path
// keeps its leading slash: " /a/b/ \n" becomes "/a/b", while "/" alone becomes empty.
void trimPath(std::string* text)
{
    size_t end = text->size();
    while (end > 0 && isTrimmedAtEnd((*text)[end - 1]))
        --end;
    text->erase(end);
    size_t begin = 0;
    while (begin < text->size() && std::isspace(static_cast<unsigned char>((*text)[begin])))
        ++begin;
    text->erase(0, begin);
}

} // namespace zusysq
