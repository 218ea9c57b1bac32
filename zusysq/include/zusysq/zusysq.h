// Where the standard directories lie on this system.
//
// One process-wide table of nineteen directory names with their default
// locations, which the optional relocation library "libzurelocations.so.0"
// may move while the table is built (once per process). A failure while
// building is permanent: it is kept in the construction status and merged
// into every caller's status, so every getter then throws.
//
// Load-time hook: a deliverable builds the table before any of its threads run
// by calling stdPathsStaticInit() from a static initialiser of one of its own
// source files, e.g.
//     namespace { const bool stdPathsReady = (stdPathsStaticInit(), true); }
// Without it the first getter builds the table.
#pragma once

#include <string>

#include "zuerr/status_record.h"
#include "zuhtl/ByteBuffer.h"
#include "zuhtl/String.h"
#include "zuhtl/Vector.h"

namespace zusysq {

// The relocation library's contract: above 0 the buffer holds the relocated
// directory; 0 no relocation; below 0 failure.
using RelocateFn = int (*)(const char* name, char* buffer, size_t size);

struct StdPathEntry {
    zuhtl::String name;
    zuhtl::String defaultValue;
    zuhtl::String value; // the current, possibly relocated, directory

    void swap(StdPathEntry& other) noexcept
    {
        name.swap(other.name);
        defaultValue.swap(other.defaultValue);
        value.swap(other.value);
    }
};

class StdPaths {
public:
    // The table, built on first use; the construction status is merged into
    // *status on every call.
    static const StdPaths* instance(zuerr_Status* status);

    // The entry's value copied into *value; an unknown name is -52008 (no details).
    void lookup(const zuhtl::String& name, zuhtl::String* value, zuerr_Status* status) const;

    const zuhtl::Vector<StdPathEntry>& table() const { return entries; }

    StdPaths(const StdPaths&) = delete;
    StdPaths& operator=(const StdPaths&) = delete;

private:
    explicit StdPaths(zuerr_Status* construction);
    ~StdPaths() = default;
    void insert(const char* name, const char* defaultValue, zuerr_Status* status);
    void relocateOne(StdPathEntry* entry, zuerr_Status* construction);
    StdPathEntry* find(const zuhtl::String& name);
    const StdPathEntry* find(const zuhtl::String& name) const;

    RelocateFn relocate = nullptr; // only while the table is built
    zuhtl::Vector<StdPathEntry> entries;

    friend struct StdPathsHolder;
};

// Builds the table with a local status; any error stays in the construction status.
void preloadStdPaths();

// The directory of that name; throw zuerr::Exception when the table's status or
// the lookup holds an error (*out is assigned, possibly empty, before that).
void get_runstatedir(std::string* out);
void get_sysconfdir(std::string* out);
void get_sharedstatedir(std::string* out);
void get_localstatedir(std::string* out);
void get_multiarchlibdir(std::string* out);
void get_bindir(std::string* out);

// Opens path for reading only when it is a regular file, so that no reader of
// a settings or directory file can be held or misled by what else may stand at
// the path. The open never blocks (a FIFO without a writer would hold an
// ordinary open for ever) and never takes a controlling terminal; a
// directory, FIFO, device or socket is refused before anything is read or
// sized. Returns the descriptor (blocking again, close-on-exec), or -1: errno
// tells why the open failed, or *notRegular (else null) names what stands
// there instead ("directory", "FIFO", "character device", "block device",
// "socket", "special file").
int openRegularFile(const char* path, const char** notRegular);

// The whole file followed by a NUL (length = file size + 1). Cannot open, or
// not a regular file: -52006; short read: -52008 (the NUL still follows what
// was read).
void readWholeFile(const char* path, zuhtl::ByteBuffer* buffer, zuerr_Status* status);

// The maker's shared directory from "/etc/zuware/share/share.dir", trimmed, or
// "/usr/local/zuware/share" when that file cannot be read. Never sets an error.
void readSharedDir(std::string* out, zuerr_Status* status);
// The same, from the file at path.
void readSharedDirFile(const char* path, std::string* out, zuerr_Status* status);
// readSharedDir with a local status, throwing zuerr::Exception on an error.
void getZUSharedDir(std::string* out);

// Strips trailing white space, NUL bytes and '/', then leading white space.
void trimPath(std::string* text);

} // namespace zusysq

// The deliverable's load-time initialiser (see the top of this file).
void stdPathsStaticInit();
