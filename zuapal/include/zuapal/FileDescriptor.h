// Owns one file descriptor and closes it when the owner's scope ends, so no
// path out of a function can leak one.
#pragma once

#include <unistd.h>

namespace zuapal {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes the present descriptor (if any) and owns fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and tells whether the close succeeded: for a written file the
    // close is the last chance to hear of a failed write-back.
    bool closeNow() { return ::close(release()) == 0; }

private:
    int fd_ = -1;
};

} // namespace zuapal
