#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Removing a folder tree that another account may have built or may change meanwhile: every entry
// is reached relative to the descriptor of its own folder and never through a link (a link is
// removed as a link), folders on another file system are left alone, and so is anything nested
// deeper than a fixed limit.
namespace veltrix::platform::detail {

// Opens the folder `name` of the folder open at `parent` (AT_FDCWD: the working folder) without
// following a link; -1 with errno set otherwise.
int openFolderAt(int parent, const char* name);

// The names in the folder open at `fd`, read before anything is removed from it.
std::vector<std::string> entryNames(int fd);

// Removes everything inside the folder open at `fd` (on `device`, at nesting `depth`); true when
// all of it went.
bool emptyFolder(int fd, dev_t device, int depth);

// Removes the entry `name` of the folder open at `parent`: a file or link at once, a folder after
// its contents; true when it is gone.
bool removeTreeAt(int parent, const std::string& name, dev_t device, int depth);

}  // namespace veltrix::platform::detail
