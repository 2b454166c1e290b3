#include "platform/files/StagingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/basics/SystemError.h"
#include "platform/basics/linux/FileDescriptor.h"
#include "platform/files/linux/NoFollowTree.h"
#include "platform/instance/InstancePaths.h"

namespace veltrix::platform::staging {
namespace {

using Descriptor = detail::FileDescriptor;
using detail::emptyFolder;
using detail::openFolderAt;
using detail::entryNames;

// Whether the purge may trust what `owner` did: only root and the service's own account.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Whether no account but the trusted ones can replace the entry `child` of the folder `parent`
// (rename it away and put another folder or a link in its place).
bool entryIsSafe(const struct stat& parent, const struct stat& child) {
    if (!trustedOwner(parent.st_uid)) return false;
    const bool othersWrite = (parent.st_mode & S_IWOTH) != 0 || ((parent.st_mode & S_IWGRP) != 0 && parent.st_gid != 0);
    // In a sticky folder only the entry's owner (and the folder's) may rename or remove it.
    return !othersWrite || ((parent.st_mode & S_ISVTX) != 0 && trustedOwner(child.st_uid));
}

// Opens `folder` from the root of the file system one component at a time, following no link
// on the way, and only through folders whose entries on the way no other account can replace:
// the folder opened is the one the path names for the trusted accounts, not one another account
// steered it to. Invalid when it cannot be opened that way (logged, unless it does not exist).
Descriptor openFromTrustedRoot(const std::filesystem::path& folder) {
    const auto refuse = [&](const std::string& why) {
        spdlog::warn("Paste staging purge: {} not purged: {}", folder.string(), why);
        return Descriptor(-1);
    };
    if (!folder.is_absolute()) return refuse("not an absolute path");
    Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat currentInfo {};
    if (!current.valid() || ::fstat(current.get(), &currentInfo) != 0) return refuse(SystemError::last().text());
    std::filesystem::path walked = "/";
    for (const auto& part : folder.relative_path().lexically_normal()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return refuse("it leads up through '..'");
        walked /= name;
        Descriptor next(openFolderAt(current.get(), name.c_str()));
        if (!next.valid()) {
            if (errno == ENOENT) return Descriptor(-1);
            if (errno == ELOOP || errno == ENOTDIR) return refuse(walked.string() + " is a link or not a folder");
            return refuse("cannot open " + walked.string() + ": " + SystemError::last().text());
        }
        struct stat nextInfo {};
        if (::fstat(next.get(), &nextInfo) != 0) return refuse(SystemError::last().text());
        if (!entryIsSafe(currentInfo, nextInfo))
            return refuse("another account can replace " + walked.string());
        current = std::move(next);
        currentInfo = nextInfo;
    }
    return current;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

PurgeResult purgeStaleSubfolders(const std::filesystem::path& folder, std::chrono::seconds maxAge,
                                 std::chrono::system_clock::time_point now) {
    PurgeResult result;
    // Everything below is removed relative to this descriptor, never by path.
    Descriptor top = openFromTrustedRoot(folder);
    if (!top.valid()) return result;
    struct stat topInfo {};
    if (::fstat(top.get(), &topInfo) != 0) return result;

    for (const std::string& name : entryNames(top.get())) {
        struct stat info {};
        if (::fstatat(top.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (now - modificationTime(info) <= maxAge) continue;

        Descriptor sub(openFolderAt(top.get(), name.c_str()));
        struct stat opened {};
        // The folder that was checked must be the one opened: not a link or another folder put in
        // its place after the check.
        const bool same = sub.valid() && ::fstat(sub.get(), &opened) == 0 && opened.st_ino == info.st_ino &&
                          opened.st_dev == info.st_dev && opened.st_dev == topInfo.st_dev;
        if (same && emptyFolder(sub.get(), topInfo.st_dev, 1) &&
            ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) == 0) {
            ++result.removed;
        } else {
            ++result.failed;
            spdlog::warn("Paste staging purge: could not remove {} entirely", (folder / name).string());
        }
    }
    return result;
}

PurgeResult purgeStalePasteFolders(std::chrono::seconds maxAge, std::chrono::system_clock::time_point now) {
    PurgeResult total;
    const std::filesystem::path root = paths::pasteStagingRoot();
    Descriptor top = openFromTrustedRoot(root);
    if (!top.valid()) return total;
    for (const std::string& name : entryNames(top.get())) {
        struct stat info {};
        if (::fstatat(top.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
        const PurgeResult one = purgeStaleSubfolders(root / name, maxAge, now);
        total.removed += one.removed;
        total.failed += one.failed;
    }
    return total;
}

namespace {

// The root of the staging folders, made by this account when missing; refused when another
// account could have made it or could write in it.
Descriptor openStagingRoot(SystemError& error) {
    const std::filesystem::path root = paths::pasteStagingRoot();
    paths::ensureDirectory(root.parent_path(), 0755);
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        error = SystemError::last();
        return Descriptor(-1);
    }
    Descriptor top = openFromTrustedRoot(root);
    struct stat info {};
    if (!top.valid() || ::fstat(top.get(), &info) != 0 || !trustedOwner(info.st_uid) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error.code = EPERM;
        return Descriptor(-1);
    }
    return top;
}

// The account's folder `name` in the root, made when missing: by root it is made 0700 for root
// and only then given to the account, so nobody else can enter it at any moment.
bool ensureAccountFolder(int root, const std::string& name, uid_t uid, gid_t gid, SystemError& error) {
    if (::mkdirat(root, name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = SystemError::last();
        return false;
    }
    const Descriptor folder(openFolderAt(root, name.c_str()));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) {
        error = SystemError::last();
        return false;
    }
    if (info.st_uid != uid && !(info.st_uid == ::geteuid() && ::fchown(folder.get(), uid, gid) == 0)) {
        error.code = EPERM;  // another account's folder, or this account may not give it away
        return false;
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        error = SystemError::last();
        return false;
    }
    return true;
}

}  // namespace

bool preparePasteFolder(uid_t uid, gid_t gid, SystemError& error) {
    const Descriptor root = openStagingRoot(error);
    return root.valid() && ensureAccountFolder(root.get(), std::to_string(uid), uid, gid, error);
}

}  // namespace veltrix::platform::staging
