#pragma once

#include <filesystem>
#include <sys/types.h>

#include "platform/basics/SystemError.h"

namespace veltrix::platform {

// Makes `folder` a folder of `user` (mode `mode`), so that account can keep its own files there
// and no other account can change what it holds. Its parent is made when missing and must be this
// account's, writable by nobody else (whoever could write it could plant the user's folder). Only
// a process that runs as root can make it for another account; otherwise this does nothing and
// succeeds.
bool prepareUserFolder(const std::filesystem::path& folder, uid_t user, mode_t mode, SystemError& error);

}  // namespace veltrix::platform
