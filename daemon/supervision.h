// zukrond's supervision loop: once a second it serves the bring-down and
// bring-up requests that clients leave in /tmp (zukron/zukron_service_files.h)
// until the stop flag is set.
#pragma once

#include <cstdint>

namespace zukrond {

// The loop (main thread); returns when a stop is requested, or at once when
// there is no session at its start.
void superviseDaemon();

// Writes "<count>\n" as a new file (mode 0644) renamed over path, so neither
// a reader nor a link planted at the name ever sees anything else; a folder
// that another user put at the name is swapped out and disposed of (and
// logged). A failure is logged when logFailure is set; false then. The loop
// writes a count file again on a later pass when it is no longer there as
// written.
bool writeCountFile(const char* path, uint64_t count, bool logFailure);

// Removes the file; a failure is logged when logFailure is set.
void removeFile(const char* path, bool logFailure);

// Puts the persistent settings file over the runtime one through a new,
// synced file renamed over it; a runtime file that is a symbolic link stays
// one, and the file it leads to is replaced in its own folder, keeping its
// owner, group and mode. A failure is logged and the runtime file left as it
// is; the bring-up then does not start the service. True when the copy was
// made.
bool restoreRuntimeSettings();

// Whether a request stands at the trigger path. Anyone may write /tmp, so
// only a regular file (not a link, symbolic or hard) owned by root or by the
// service's own user is a request. Anything else is ignored and left alone
// (the client takes the name whatever stands there); it is logged when it is
// new, at most one line per name in 10 s with the number left out.
bool triggerPending(const char* path);

// The kernel's setting of whether a user may give a file he does not own a
// second name (a hard link): 1 forbids it.
constexpr const char kProtectedHardlinksSetting[] = "/proc/sys/fs/protected_hardlinks";

// Logs one warning at the start when kProtectedHardlinksSetting is not 1 (or
// cannot be read). A file of root's in /tmp (an old trigger, the status file) may
// then get a second name in another user's folder, which becomes its only
// one once root removes or replaces the first: a single-named file of root's
// at a trigger's name then proves nothing about who put it there, and a
// second name given to root's new trigger keeps it from being served.
void warnIfHardLinksUnprotected();

} // namespace zukrond
