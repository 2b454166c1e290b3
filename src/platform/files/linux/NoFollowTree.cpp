#include "platform/files/linux/NoFollowTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/basics/linux/FileDescriptor.h"

namespace veltrix::platform::detail {
namespace {

// Deeper nesting than any paste produces; the limit keeps descriptors and stack bounded against a
// folder chain built to exhaust them.
constexpr int kMaxDepth = 64;

}  // namespace

int openFolderAt(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> entryNames(int fd) {
    std::vector<std::string> names;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return names;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool emptyFolder(int fd, dev_t device, int depth) {
    bool complete = true;
    for (const std::string& name : entryNames(fd)) complete = removeTreeAt(fd, name, device, depth) && complete;
    return complete;
}

bool removeTreeAt(int parent, const std::string& name, dev_t device, int depth) {
    // unlinkat never follows a link.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    if (depth >= kMaxDepth) {
        spdlog::warn("Folder removal: '{}' is nested too deep, left in place", name);
        return false;
    }
    FileDescriptor folder(openFolderAt(parent, name.c_str()));
    if (!folder.valid()) return false;  // swapped for a link or a file meanwhile: left in place
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || info.st_dev != device) return false;
    const bool emptied = emptyFolder(folder.get(), device, depth + 1);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

}  // namespace veltrix::platform::detail
