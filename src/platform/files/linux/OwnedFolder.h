#pragma once

#include <filesystem>
#include <sys/types.h>

#include "platform/basics/SystemError.h"
#include "platform/basics/linux/FileDescriptor.h"

namespace veltrix::platform::detail {

// The folder `path` opened without following a link, when it is owned by `owner`; invalid (with
// `error` set, EPERM for another owner) otherwise.
FileDescriptor openOwnedFolder(const std::filesystem::path& path, uid_t owner, SystemError& error);

}  // namespace veltrix::platform::detail
