#pragma once

#include <chrono>
#include <filesystem>
#include <sys/types.h>

#include "platform/basics/SystemError.h"

// The paste staging folders: one per account below a folder of the service's, made by the service
// for the account that receives pasted files (owned by it, mode 0700), so no other account can
// make one first, enter it, or read or swap what is staged there.
//
// Clean-up of a staging folder that another account may write to (an account's own staging folder).
// Whatever another account planted there is removed or left, never followed: the folder is opened
// from the root of the file system one component at a time without following a link, and not at
// all when another account could replace a folder on its way there (a parent writable by others
// without the sticky protection, or owned by another account); every entry is removed relative to the descriptor of its own
// folder, so a symbolic link (to a file or to a folder elsewhere) is removed as a link, and a
// folder swapped for a link between the check and the removal is refused. Folders on another file
// system (a mount an account made inside its own folder) are left alone, and so is anything nested
// deeper than a fixed limit.
namespace veltrix::platform::staging {

struct PurgeResult {
    int removed = 0;  // sub-folders removed with all they held
    int failed = 0;   // stale sub-folders that could not be removed entirely (logged)
};

// Removes every sub-folder of `folder` whose last modification lies more than `maxAge` before
// `now`, with everything in it. Files directly in `folder`, links and younger sub-folders stay.
// A missing folder is nothing to purge; one reached through a link, or through a parent another
// account can replace, is not purged (logged).
PurgeResult purgeStaleSubfolders(const std::filesystem::path& folder, std::chrono::seconds maxAge,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same for every account's staging folder below paths::pasteStagingRoot(); the results added.
PurgeResult purgeStalePasteFolders(std::chrono::seconds maxAge,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Makes the paste staging folder of the account `uid` (paths::pasteStagingDir), or accepts the
// one there: the root folder is the service's and others may not write in it (it is made so,
// reached without a link through folders no other account can replace), the account's folder is
// a real folder owned by `uid` and `gid` with mode 0700 (made so by this account, which must be
// root unless it is `uid` itself; a wider mode left by anyone is narrowed). False, with `error`
// set, when it cannot be made so; nothing is then staged there.
bool preparePasteFolder(uid_t uid, gid_t gid, SystemError& error);

}  // namespace veltrix::platform::staging
