// Replacing a file whole. A new file is made beside the target, written,
// given its mode, synced as asked and only then renamed over the target, so
// that
// - a reader sees the old file or the new one, never part of one;
// - a failed step leaves the target as it was (the new file is removed when
//   the object goes);
// - a link planted at the target's name is replaced, never written through.
// A process killed while it writes leaves its new file behind; the first
// replacement of the same target in each process removes such leftovers
// (see ReplacementFile; a living process removes its own new file on every
// failure), so at most one is ever left and the next process's write ends it.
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
enum class ReplaceStep { none, create, read, write, owner, mode, syncFile, close, rename, syncFolder };

// Leftovers: a new file is locked (flock) from its creation until it has been
// renamed over the target, and the first constructor of a target in each
// process removes the target's leftovers, the names of exactly the new
// files' form (the prefix and six letters or digits) that are regular files
// of this process's user with one name and that nobody holds locked: new
// files of writes killed before their rename. With keepOwnerAndMode, such files of the owner of the regular file
// at the target count too: the new file is his from before its sync on (those
// targets are the product's settings, in root's folders). They are removed
// with unlink, never followed; anything else of that form (another user's, a
// link, a folder, a file being written by another thread or process) stays.
class ReplacementFile {
public:
    struct Options {
        // The new file is this prefix followed by six random letters or
        // digits (mkostemp); empty: the target's path and ".new-", so that
        // an administrator's "<target>.backup" is never taken for one. Names
        // of exactly that form are this target's leftovers.
        std::string temporaryPrefix;
        // In a folder that anyone may write (/tmp), another user can put a
        // folder of his at the target's name, which no rename of a file can
        // replace, and so stop the file from ever being written. When set, a
        // folder there that belongs to neither root nor this process's user
        // is swapped for the new file in one step, and what was swapped out
        // is disposed of (zuapal/SwappedOutEntry.h) under the set-aside name
        // "<target>.set-aside". Only root may swap out another user's entry
        // in a sticky folder; for anyone else the commit fails on it as
        // without the option, and so it does on root's or our own folder,
        // which is someone's on purpose.
        bool clearForeignFolder = false;
        // Whether such a folder is logged at LOG_WARNING (one line per target
        // in 10 s, with the number left out): the service's files are; a
        // client's request files are the service's to report.
        bool reportClearedFolder = true;
        // The new file takes the owner, group and mode of the regular file it
        // replaces (the administrator's choice for the product's settings);
        // the mode given to commit is then only for a target that is new.
        bool keepOwnerAndMode = false;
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
    // Gives the new file its owner and mode, syncs as asked, closes it and
    // renames it over the target; refused after any failed step. After a
    // failure of the folder's sync the target is replaced already; after any
    // other failure it is untouched.
    bool commit(mode_t mode, Sync sync);

    ReplaceStep failedStep() const { return failedStep_; }
    int error() const { return error_; }

private:
    bool fail(ReplaceStep step);
    bool takeOwnerAndMode(mode_t& mode);
    bool renameOverTarget();
    void disposeOfSwappedOut(uid_t owner);

    std::string target_;
    Options options_;
    std::string temporary_;
    FileDescriptor file_;
    bool made_ = false;
    bool committed_ = false;
    ReplaceStep failedStep_ = ReplaceStep::none;
    int error_ = 0;
};

// The file that path leads to, through symbolic links (at most 40, each
// relative to the folder of the link it is read from): path itself when it is
// no link, the end of the chain also when nothing is there yet. False, with
// errno, when a link cannot be read or the chain does not end. For the
// product's own folders, where a link is the administrator's; never for a
// name in a folder that anyone may write.
bool linkedFile(const std::string& path, std::string* file);

} // namespace zuapal
