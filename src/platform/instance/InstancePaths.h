#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

// Every machine-wide name of a Veltrix device derives from one instance root, taken from the
// environment variable VELTRIX_ROOT. Without it the normal system locations are used. Two
// devices with two roots run side by side on one machine without sharing a pipe, a section, a
// mutex, a settings store or a log folder.
namespace veltrix::platform::paths {

inline constexpr const char* kRootVariable = "VELTRIX_ROOT";

// The instance root, or an empty path for the system locations. Read on every call so tests can
// switch roots.
std::filesystem::path instanceRoot();

// Whether this process may use the instance root: none is set, it does not exist yet, or it is a
// folder (and any link naming it) that belongs to this process's account or to root and that no
// other account may write. A root someone else made first (`mkdir -p` accepts a folder that
// exists) would let that account plant the sessions, the settings and the pipe's folder. False
// with `why` set, in words for the user.
bool instanceRootIsOwn(std::string& why);

// Short tag naming this instance in flat namespaces (shared memory): "sys" without a root.
std::string instanceTag();

// Folder of the pipe socket and the lock files (Windows: the object namespace).
std::filesystem::path runDir();

// The common application-data folder (Windows: ProgramData). The service's and the agent's logs
// lie in commonDataDir() / "Veltrix".
std::filesystem::path commonDataDir();

// The machine-wide settings folder (system-scope stores) and the current user's settings folder.
std::filesystem::path machineConfigDir();
std::filesystem::path userConfigDir();

// The current user's local application-data folder (the GUI's log).
std::filesystem::path userDataDir();
// Under an instance root, the local application-data folder of `uid`, which the service makes for
// each user with a terminal session (the instance root is not theirs to write); empty without an
// instance root, where it lies in the user's home.
std::filesystem::path instanceUserDataDir(uid_t uid);

// The folder of the paste staging folders, one per account: the service's (it makes them), in the
// common application-data folder, so no other account can make it first.
std::filesystem::path pasteStagingRoot();
// The paste staging folder of the account `uid` ("<root>/<uid>"): that account's alone, made by the
// service for the account that receives pasted files; its client reads the files from there.
std::filesystem::path pasteStagingDir(uid_t uid);

// Where the service manager stand-in installs service units.
std::filesystem::path serviceUnitDir();

// Objects named like "Global\VeltrixFrame" or "\\.\pipe\VeltrixService": the last path
// component of a Windows-style name, which is what locates the object inside this instance.
std::string objectBaseName(std::string_view windowsStyleName);

// File behind a named shared-memory section ("/dev/shm/veltrix.<tag>.<base name>").
std::filesystem::path sectionPath(std::string_view sectionName);

// Socket standing in for a named pipe.
std::filesystem::path pipePath(std::string_view pipeName);

// The run folder's folder of one account ("users/<uid>"), which only that account may write.
std::filesystem::path userRunDir(uid_t uid);
// Lock file standing in for an account's named mutex, in that account's folder.
std::filesystem::path mutexPath(std::string_view mutexName, uid_t uid);

// Creates a folder and its parents with the given mode for the folders it creates; true when the
// folder exists afterwards.
bool ensureDirectory(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace veltrix::platform::paths
