#include "platform/instance/SettingsLocations.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/PrivateFiles.h"
#include "platform/instance/InstancePaths.h"

namespace veltrix::platform::settings {
namespace fs = std::filesystem;
namespace {

// Creates the store file with an exact mode (not the umask's), so the machine store is never
// group- or world-writable. QSettings rewrites the file through a temporary one and keeps the
// mode of the file it replaces.
void createWithMode(const fs::path& file, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return;  // exists already, or this account may not create it
    ::fchmod(fd, mode);
    ::close(fd);
}

// The folders of a store: the folders above the scope's own are shared with other accounts (under
// an instance root, the folder of every user's settings), so only the scope's folder and those
// below it are private to a user store.
bool ensureStoreFolder(Scope scope, const fs::path& folder) {
    if (scope == Scope::Machine) return paths::ensureDirectory(folder, 0755);
    if (scope == Scope::MachineSecrets) {
        std::string ignored;
        return paths::ensureDirectory(folder.parent_path(), 0755) && privatefiles::ensurePrivateFolder(folder, ignored);
    }
    return paths::ensureDirectory(paths::userConfigDir().parent_path(), 0755) &&
           paths::ensureDirectory(folder, 0700);
}

}  // namespace

fs::path storePath(Scope scope, const QString& organisation, const QString& application) {
    const fs::path base = scope == Scope::User ? paths::userConfigDir() : paths::machineConfigDir();
    const fs::path folder = base / organisation.toStdString();
    const std::string name = application.toStdString() + ".ini";
    return scope == Scope::MachineSecrets ? folder / "Secrets" / name : folder / name;
}

std::unique_ptr<QSettings> openStore(Scope scope, const QString& organisation, const QString& application) {
    const fs::path file = storePath(scope, organisation, application);
    if (ensureStoreFolder(scope, file.parent_path())) {
        createWithMode(file, scope == Scope::Machine ? 0644 : 0600);
    }
    if (scope == Scope::MachineSecrets) {
        std::string ignored;  // another account's client cannot open the store at all: nothing to narrow
        privatefiles::narrowOwnFile(file, ignored);
    }
    return std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat);
}

void flushStoreFolder(const QString& storeFile) {
    const fs::path folder = fs::path(storeFile.toStdString()).parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace veltrix::platform::settings
