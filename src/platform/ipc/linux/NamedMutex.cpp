#include "platform/ipc/NamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/basics/linux/FileDescriptor.h"
#include "platform/files/UserFolders.h"
#include "platform/files/linux/OwnedFolder.h"
#include "platform/instance/InstancePaths.h"

namespace veltrix::platform {
namespace {

using detail::FileDescriptor;
using detail::openOwnedFolder;

// Others may test the locks in a user's folder; only the user may change what it holds.
constexpr mode_t kUserFolderMode = 0755;

flock wholeFileWriteLock() {
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

NamedMutex::~NamedMutex() { release(); }

bool NamedMutex::prepareUserFolder(uid_t user, SystemError& error) {
    return platform::prepareUserFolder(paths::userRunDir(user), user, kUserFolderMode, error);
}

bool NamedMutex::acquire(std::string_view name, SystemError& error) {
    release();
    const uid_t self = geteuid();
    path_ = paths::mutexPath(name, self);
    // An account that may write the run folder (root, the service's own) makes its folder itself;
    // any other finds it made by the service.
    SystemError ignored;
    prepareUserFolder(self, ignored);
    FileDescriptor dir = openOwnedFolder(paths::userRunDir(self), self, error);
    if (!dir.valid()) return false;
    const std::string fileName = path_.filename().string();
    FileDescriptor file(::openat(dir.get(), fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
        error = SystemError::last();
        return false;
    }
    struct stat st{};
    if (fstat(file.get(), &st) != 0) {
        error = SystemError::last();
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != self) {
        error = SystemError{EPERM};
        return false;
    }
    flock lock = wholeFileWriteLock();
    if (fcntl(file.get(), F_OFD_SETLK, &lock) != 0) {
        error = (errno == EAGAIN || errno == EACCES) ? SystemError{EWOULDBLOCK} : SystemError::last();
        return false;
    }
    fd_ = file.release();
    return true;
}

void NamedMutex::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool NamedMutex::isHeldBy(std::string_view name, uid_t user) {
    const auto path = paths::mutexPath(name, user);
    // The file lies in a folder its user controls: no link, nothing that could block an open, and
    // only a regular file of that user counts.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return false;
    struct stat st{};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user) return false;
    flock lock = wholeFileWriteLock();
    return fcntl(file.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool NamedMutex::isHeldByAnyOf(std::string_view name, const std::vector<uid_t>& users) {
    return std::any_of(users.begin(), users.end(), [name](uid_t user) { return isHeldBy(name, user); });
}

}  // namespace veltrix::platform
