/*
 * Turns a folder path and file names received for a remote clipboard paste into local file URLs,
 * accepting only what lies inside this user's paste staging folder. localStagingRoot checks the
 * mapped folder twice, first as written and then with links resolved, returning an empty string
 * when any check fails; stagedFileUrls then keeps only plain names of regular, non-link files
 * under a given root.
 */
#include "gui/StagedClipboardFiles.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/TransferPath.h"
#include "platform/instance/InstancePaths.h"

namespace veltrix::staged_files {
namespace {

// Both paths clean and absolute.
bool isStrictlyInside(const QString& path, const QString& folder) {
    // Requires a separator and at least one character past the folder, e.g. "/s/a" is inside "/s",
    // while "/s", "/s/" and "/sx/a" are not.
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

}  // namespace

// Rejects anything that could name another folder: dot entries, either separator, and NUL.
bool isPlainFileName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.contains(QChar(0));
}

QString localStagingRoot(const QString& wireRoot) {
    // A NUL could cut the path short when passed on, so it is refused outright.
    if (wireRoot.contains(QChar(0))) return {};
    const QString stagingFolder = QDir::cleanPath(QString::fromStdString(platform::paths::pasteStagingDir(::getuid()).string()));
    // The literal path first, so ".." cannot step out before links are looked at.
    const QString mapped = QDir::cleanPath(transferpath::mapPasteFolder(wireRoot));
    if (!isStrictlyInside(mapped, stagingFolder)) return {};
    // Then the folders as they really are: a link inside the staging folder may point anywhere.
    const QString realFolder = QFileInfo(stagingFolder).canonicalFilePath();
    const QFileInfo root(mapped);
    const QString realRoot = root.canonicalFilePath();
    if (realFolder.isEmpty() || realRoot.isEmpty() || !root.isDir() || !isStrictlyInside(realRoot, realFolder)) return {};
    return realRoot;
}

QList<QUrl> stagedFileUrls(const QString& localRoot, const QStringList& names) {
    QList<QUrl> urls;
    for (const QString& name : names) {
        if (!isPlainFileName(name)) {
            spdlog::warn("onRemoteClipboardFiles: left out '{}' (not a plain file name)", name.toStdString());
            continue;
        }
        const QFileInfo file(localRoot + u'/' + name);
        // isSymLink is checked first because isFile follows links; missing names are dropped
        // silently, while other existing non-regular entries are logged.
        if (file.isSymLink() || !file.isFile()) {
            if (file.exists() || file.isSymLink())
                spdlog::warn("onRemoteClipboardFiles: left out '{}' (not a regular file)", name.toStdString());
            continue;
        }
        urls.append(QUrl::fromLocalFile(file.filePath()));
    }
    return urls;
}

}  // namespace veltrix::staged_files
