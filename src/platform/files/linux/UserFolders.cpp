#include "platform/files/UserFolders.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/linux/OwnedFolder.h"
#include "platform/instance/InstancePaths.h"

namespace veltrix::platform {
namespace {

using detail::FileDescriptor;

gid_t primaryGroupOf(uid_t user) {
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return static_cast<gid_t>(-1);
    return entry.pw_gid;
}

SystemError lastOr(int fallback) { return SystemError{errno != 0 ? errno : fallback}; }

}  // namespace

namespace detail {

FileDescriptor openOwnedFolder(const std::filesystem::path& path, uid_t owner, SystemError& error) {
    FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        error = SystemError::last();
        return FileDescriptor(-1);
    }
    struct stat st{};
    if (fstat(dir.get(), &st) != 0) {
        error = SystemError::last();
        return FileDescriptor(-1);
    }
    if (st.st_uid != owner) {
        error = SystemError{EPERM};  // another account could change what it holds
        return FileDescriptor(-1);
    }
    return dir;
}

}  // namespace detail

bool prepareUserFolder(const std::filesystem::path& folder, uid_t user, mode_t mode, SystemError& error) {
    const uid_t self = geteuid();
    if (self != 0 && user != self) return true;  // only root can give a folder to another account
    if (!paths::ensureDirectory(folder.parent_path())) {
        error = lastOr(ENOENT);
        return false;
    }
    // The folder of all users' folders must be this account's alone: whoever else could write
    // it could plant a user's folder there.
    FileDescriptor parent = detail::openOwnedFolder(folder.parent_path(), self, error);
    if (!parent.valid()) return false;
    struct stat st{};
    if (fstat(parent.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = SystemError{EPERM};
        return false;
    }
    const std::string name = folder.filename().string();
    // Made private first, then given to its user: nobody else can slip a file in between.
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = SystemError::last();
        return false;
    }
    FileDescriptor dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || fstat(dir.get(), &st) != 0) {
        error = SystemError::last();
        return false;
    }
    if (st.st_uid != user && fchown(dir.get(), user, primaryGroupOf(user)) != 0) {
        error = SystemError::last();
        return false;
    }
    if ((st.st_mode & 07777) != mode && fchmod(dir.get(), mode) != 0) {
        error = SystemError::last();
        return false;
    }
    return true;
}

}  // namespace veltrix::platform
