// Getting rid of what another user had at one of our names in a folder that
// anyone may write (/tmp). A file or a link there is simply replaced by the
// rename of our new file; a folder cannot be, so it is swapped out of the name
// in the same step (renameat2 RENAME_EXCHANGE) and lands under our new file's
// unique name. What landed there is his, and he may keep adding to it through
// a descriptor he holds, or have filled it beforehand with more than we should
// spend time on, so it is
// - removed, entry by entry, relative to descriptors of its own folders
//   (opened with O_NOFOLLOW|O_DIRECTORY, never entering a link or anything
//   mounted there), within a fixed amount of work; or, when that does not end
//   it,
// - set aside, with what is left in it, under one fixed name per name of
//   ours, so that however
//   often it happens, at most one such thing is ever left: an earlier one
//   set aside there takes the new one in, anything else at that name changes
//   places with it and is removed in turn.
// Nothing in it is ever read, followed or written. The one home of that rule,
// for every file replaced whole (zuapal/ReplacementFile.h): the service's
// files in /tmp and the client's request files.
#pragma once

#include <cstddef>
#include <string>

namespace zuapal {

// How much one disposal may do: entries removed (each file, link or folder
// counts once) and levels of folders entered.
struct DisposalLimits {
    size_t entries = 256;
    int depth = 8;
};

enum class Disposal {
    removed,  // gone with everything in it (or gone already)
    setAside, // too big to remove within the limits: what is left, unread, at the set-aside name
    kept,     // left where it is: it belongs to root or to us, or a step failed (errno)
};

// Disposes of the entry at path, which a rename of ours swapped out of one of
// our names; setAside is the one name, in the same folder, where what cannot
// be removed within the limits is kept. Entries of root's or of this
// process's user (zuapal/LocalUsers.h) are not ours to remove: kept.
Disposal disposeOfSwappedOut(const std::string& path, const std::string& setAside,
                             DisposalLimits limits = DisposalLimits());

} // namespace zuapal
