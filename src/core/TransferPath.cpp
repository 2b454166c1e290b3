/*
 * Checks a file-transfer path from either side and yields the local path to use or the reason it
 * was refused. checkTransferPath runs the text checks in a fixed order: traversal, UNC,
 * drive-relative, forbidden characters, reserved device names, then anything not starting with
 * '/'. Only then does it map the wire paste folder to the acting account's staging folder, clean
 * the path, check the device name again and probe the file system for a link. validateTransferPath
 * logs the refusal itself, while checkTransferPath logs nothing, so it can run under the user's
 * identity.
 */
#include "core/TransferPath.h"

#include <QDir>
#include <QStringList>

#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/files/NoFollowFiles.h"
#include "platform/instance/InstancePaths.h"
#include "platform/processes/Impersonation.h"
#include "shared/Logging.h"

namespace veltrix::transferpath {
namespace {

QString fileNamePart(const QString& path) {
    // lastIndexOf gives -1 when there is no separator, so cut + 1 is 0 and the whole path is the
    // name; "C:\a/b.txt" gives "b.txt".
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

bool isDriveRelative(const QString& path) {
    // "C:" and "C:foo" count as drive-relative, "C:\foo" does not.
    return path.size() >= 2 && path[1] == u':' && (path.size() == 2 || (path[2] != u'\\' && path[2] != u'/'));
}

// The first character Windows forbids in a path (after a drive prefix), or NUL when none; a NUL
// character itself is reported as "\0".
std::optional<QChar> illegalCharacter(const QString& path) {
    // The drive prefix is skipped so that its colon is not reported; in "C:\a:b" the colon after
    // "a" is.
    const QString rest = path.size() >= 2 && path[1] == u':' ? path.mid(2) : path;
    for (const QChar c : rest) {
        if (c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*' || c == QChar(0))
            return c;
    }
    return std::nullopt;
}

CheckedTransferPath refuse(const char* format, const QString& path) {
    return {QString(), fmt::format(fmt::runtime(format), logging::peerText(path))};
}

}  // namespace

bool isInWirePasteFolder(const QString& path) {
    static const QString wire = QString::fromLatin1(kWirePasteFolder);
    // The separator after the prefix keeps a sibling such as ".../Paste2" from counting as inside.
    return path == wire || path.startsWith(wire + u'/');
}

QString mapPasteFolder(const QString& path) {
    if (!isInWirePasteFolder(path)) return path;
    const auto folder = platform::paths::pasteStagingDir(platform::impersonation::actingUid());
    // The text after the wire prefix keeps its leading '/', so it joins the staging folder as a
    // subpath.
    return QString::fromStdString(folder.string()) + path.mid(qsizetype(std::strlen(kWirePasteFolder)));
}

bool isReservedDeviceName(const QString& path) {
    QString name = fileNamePart(path);
    const qsizetype dot = name.indexOf(u'.');
    // Cutting at the first dot makes "con.tar.gz" into "con"; with trailing blanks and dots
    // chopped and upper case applied it matches "CON".
    if (dot >= 0) name.truncate(dot);
    while (!name.isEmpty() && (name.back() == u' ' || name.back() == u'.')) name.chop(1);
    name = name.toUpper();
    static const QStringList reserved = [] {
        QStringList names{"CON", "PRN", "AUX", "NUL"};
        for (int i = 1; i <= 9; ++i) names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return names;
    }();
    return reserved.contains(name);
}

void CheckedTransferPath::logRefusal() const {
    if (!accepted()) spdlog::warn("{}", refusal);
}

QString validateTransferPath(const QString& path) {
    const CheckedTransferPath checked = checkTransferPath(path);
    checked.logRefusal();
    return checked.path;
}

CheckedTransferPath checkTransferPath(const QString& path) {
    // The substring test also refuses harmless names such as "a..b".
    if (path.contains(QStringLiteral("..")))
        return refuse("FileTransfer: path traversal attempt blocked: '{}'", path);
    if (path.startsWith(QStringLiteral("\\\\")) || path.startsWith(QStringLiteral("//")))
        return refuse("FileTransfer: UNC path rejected: '{}'", path);
    if (isDriveRelative(path)) return refuse("FileTransfer: drive-relative path rejected: '{}'", path);
    if (const auto bad = illegalCharacter(path))
        return {QString(), fmt::format("FileTransfer: illegal character '{}' in path '{}'", logging::peerText(QString(*bad)),
                                       logging::peerText(path))};
    if (isReservedDeviceName(path)) return refuse("FileTransfer: NTFS reserved device name rejected: '{}'", path);
    // A drive-absolute path such as "C:\x" passes the checks above and is refused here.
    if (!path.startsWith(u'/')) return refuse("FileTransfer: relative path rejected: '{}'", path);

    // With ".." refused, cleaning only folds "." and repeated separators; no link is resolved.
    const QString result = QDir::cleanPath(mapPasteFolder(path));
    // Cleaning can change the last component: "/a/CON/." has "." as its name before and "CON"
    // after.
    if (isReservedDeviceName(result))
        return refuse("FileTransfer: canonical reserved device name rejected: '{}'", result);
    platform::SystemError error;
    // Only a link refuses. A path that does not exist, or a failed probe, passes, and the error is
    // not inspected.
    if (platform::files::probePath(result.toStdString(), error) == platform::files::PathState::Link)
        return refuse("FileTransfer: reparse point (symlink/junction) rejected: '{}'", result);
    return {result, {}};
}

}  // namespace veltrix::transferpath
