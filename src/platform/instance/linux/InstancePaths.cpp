/*
 * Derives the programs' file-system locations from one environment variable. Without an instance
 * root the system folders are used; with one, the folders lie below it, and shared-memory
 * sections, which stay in /dev/shm, carry a tag of the root in their names. Separate instances and
 * tests therefore never share a folder, socket or lock. Windows-style object names are cut to
 * their last component before they become file names. instanceRootIsOwn checks that a chosen root
 * is fit to use, and ensureDirectory makes folders with an exact mode.
 */
#include "platform/instance/InstancePaths.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace veltrix::platform::paths {
namespace fs = std::filesystem;

namespace {

// HOME wins when it is set and non-empty. Otherwise the password entry of the real uid is used,
// and /tmp as a last resort.
fs::path homeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/tmp";
}

// With a root every location lies below it; the current user's folders are kept apart per uid.
fs::path underRoot(const char* sub) { return instanceRoot() / sub; }

}  // namespace

fs::path instanceRoot() {
    const char* root = std::getenv(kRootVariable);
    // An unset or empty variable means no root: the empty path that every caller tests for.
    if (!root || !*root) return {};
    return fs::path(root).lexically_normal();
}

bool instanceRootIsOwn(std::string& why) {
    const fs::path root = instanceRoot();
    if (root.empty()) return true;
    const uid_t self = ::geteuid();
    const auto trusted = [self](uid_t owner) { return owner == self || owner == 0; };
    // lstat looks at the entry itself, so a symbolic link is judged by its own owner as well as by
    // the owner of the folder it leads to.
    struct stat entry{};
    if (::lstat(root.c_str(), &entry) != 0) return true;  // made by this process when it needs it
    struct stat folder{};
    if (::stat(root.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        why = "the instance root '" + root.string() + "' (" + kRootVariable + ") is not a folder";
        return false;
    }
    // A link owned by another account decides. Otherwise the owner of the folder it leads to is
    // checked, so a link owned by this account or root that leads to another account's folder is
    // still refused.
    const uid_t owner = !trusted(entry.st_uid) ? entry.st_uid : folder.st_uid;
    if (!trusted(owner)) {
        why = "refusing the instance root '" + root.string() + "' (" + kRootVariable + "): it belongs to uid " +
              std::to_string(owner) + ", not to this account (uid " + std::to_string(self) +
              ") or root — another account may have made it first; remove it or choose another folder";
        return false;
    }
    // Even with a trusted owner, group or world write permission on the folder would let other
    // accounts add entries inside it.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "refusing the instance root '" + root.string() + "' (" + kRootVariable +
              "): other accounts may write it; make it writable by its owner only (chmod go-w)";
        return false;
    }
    return true;
}

std::string instanceTag() {
    const fs::path root = instanceRoot();
    // Without a root the tag is the fixed "sys". With one it is eight lowercase hex digits: "%08x"
    // pads a hash such as 0x1a2b to 00001a2b, and text holds those eight characters plus the
    // terminating null.
    if (root.empty()) return "sys";
    // FNV-1a of the root path: short, stable, and distinct for distinct roots in practice.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : root.string()) {
        hash ^= c;
        hash *= 16777619u;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

fs::path runDir() { return instanceRoot().empty() ? fs::path("/run/veltrix") : underRoot("run"); }

fs::path commonDataDir() { return instanceRoot().empty() ? fs::path("/var/lib") : underRoot("data"); }

fs::path machineConfigDir() {
    return instanceRoot().empty() ? fs::path("/etc/xdg") : underRoot("config/machine");
}

fs::path userConfigDir() {
    if (instanceRoot().empty()) {
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
        return homeDir() / ".config";
    }
    // Under a root each uid gets its own settings folder; for example, uid 1000 gets
    // <root>/config/users/1000.
    return underRoot("config/users") / std::to_string(getuid());
}

fs::path userDataDir() {
    if (instanceRoot().empty()) {
        if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "Veltrix";
        return homeDir() / ".local/share/Veltrix";
    }
    return instanceUserDataDir(getuid());
}

fs::path instanceUserDataDir(uid_t uid) {
    // Without a root there is no per-uid data folder here, and the empty path is returned.
    return instanceRoot().empty() ? fs::path() : underRoot("users") / std::to_string(uid);
}

fs::path pasteStagingRoot() { return commonDataDir() / "Veltrix" / "Paste"; }

fs::path pasteStagingDir(uid_t uid) { return pasteStagingRoot() / std::to_string(uid); }

fs::path serviceUnitDir() {
    return instanceRoot().empty() ? fs::path("/etc/systemd/system") : underRoot("units");
}

std::string objectBaseName(std::string_view name) {
    // Both separators count. "Global\VeltrixClientMutex" gives "VeltrixClientMutex", and a name
    // without any separator comes back whole.
    const auto cut = name.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

fs::path sectionPath(std::string_view sectionName) {
    // Without a root, "Global\Name" becomes /dev/shm/veltrix.sys.Name; with a root, the hex tag
    // takes the place of "sys".
    return fs::path("/dev/shm") / ("veltrix." + instanceTag() + "." + objectBaseName(sectionName));
}

fs::path pipePath(std::string_view pipeName) { return runDir() / objectBaseName(pipeName); }

fs::path userRunDir(uid_t uid) { return runDir() / "users" / std::to_string(uid); }

fs::path mutexPath(std::string_view mutexName, uid_t uid) {
    return userRunDir(uid) / (objectBaseName(mutexName) + ".lock");
}

bool ensureDirectory(const fs::path& dir, unsigned mode) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // Parents are made first, with the same mode. Their result is not checked, since the final
    // is_directory test reports any failure.
    if (!dir.parent_path().empty() && dir.parent_path() != dir) ensureDirectory(dir.parent_path(), mode);
    fs::create_directory(dir, ec);
    // The mode is set explicitly after creation so the umask does not narrow it. An error from
    // create_directory skips this step.
    if (!ec) fs::permissions(dir, static_cast<fs::perms>(mode), ec);
    // Success means the folder exists now, including when another process made it in the meantime.
    return fs::is_directory(dir, ec);
}

}  // namespace veltrix::platform::paths
