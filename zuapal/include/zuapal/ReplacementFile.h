// Replacing a file whole. A new file is made beside the target, written,
// given its mode, synced as asked and only then renamed over the target, so
// that
// - a reader sees the old file or the new one, never part of one;
// - a failed step leaves the target as it was (the new file is removed when
//   the object goes);
// - a link planted at the target's name is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "zuapal/FileDescriptor.h"

namespace zuapal {

enum class Sync {
    none,          // rename only: a crash may lose the new content
    file,          // the new file's data reaches the disk before the rename
    fileAndFolder, // and the rename itself is on the disk before commit returns
};

// The step that failed, so each caller can keep its own texts; error() has
// the errno of that step.
enum class ReplaceStep { none, create, read, write, mode, syncFile, close, rename, syncFolder };

class ReplacementFile {
public:
    struct Options {
        // The new file is this prefix followed by six random letters or
        // digits (mkostemp); empty: the target's path and ".".
        std::string temporaryPrefix;
        // In a folder that anyone may write (/tmp), another user can put a
        // folder of his at the target's name, which no rename of a file can
        // replace, and so stop the file from ever being written. When set, a
        // folder there that belongs to neither root nor this process's user
        // is swapped for the new file in one step; it keeps its contents
        // (which are never looked into) under the new file's unique name,
        // and the move is logged at LOG_WARNING (one line per target in 10 s,
        // with the number of moves left out). Root's or our own folder is
        // someone's on purpose: the commit fails on it as without the option.
        bool clearForeignFolder = false;
    };

    explicit ReplacementFile(std::string target);
    ReplacementFile(std::string target, Options options);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False (step create) when the new file could not be made.
    bool created() const { return made_; }
    const std::string& temporaryPath() const { return temporary_; }
    const std::string& target() const { return target_; }

    // Appends the bytes; EINTR is retried.
    bool write(const char* data, size_t size);
    // Appends everything that can be read from source, up to its end.
    bool copyFrom(int source);
    // Gives the new file its mode, syncs as asked, closes it and renames it
    // over the target; refused after any failed step. After a failure of the
    // folder's sync the target is replaced already; after any other failure
    // it is untouched.
    bool commit(mode_t mode, Sync sync);

    ReplaceStep failedStep() const { return failedStep_; }
    int error() const { return error_; }

private:
    bool fail(ReplaceStep step);
    bool renameOverTarget();

    std::string target_;
    Options options_;
    std::string temporary_;
    FileDescriptor file_;
    bool made_ = false;
    bool committed_ = false;
    ReplaceStep failedStep_ = ReplaceStep::none;
    int error_ = 0;
};

// Moves the folder at path, when it belongs to another user (not trustedUser,
// zuapal/LocalUsers.h), aside to a new unique name beside it ("<path>.moved-" and six letters or
// digits), in one rename that neither follows links nor looks inside. True,
// with the new name in movedTo, when moved; false, with errno, when nothing
// of another user's was there (EEXIST for a folder of root's or of ours,
// ENOTDIR for anything but a folder) or it could not be moved. The caller
// says what was moved and why.
bool moveForeignFolderAside(const std::string& path, std::string* movedTo);

} // namespace zuapal
