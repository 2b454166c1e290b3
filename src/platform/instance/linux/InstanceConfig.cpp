/*
 * Looks up single keys in instance.ini, which lies in the instance root or, without one, in
 * /etc/veltrix.
 */
#include "platform/instance/InstanceConfig.h"

#include <QSettings>
#include <QString>

#include "platform/instance/InstancePaths.h"

namespace veltrix::platform::config {

std::string filePath() {
    const auto root = paths::instanceRoot();
    return ((root.empty() ? std::filesystem::path("/etc/veltrix") : root) / "instance.ini").string();
}

std::optional<std::string> value(std::string_view key) {
    const QSettings file(QString::fromStdString(filePath()), QSettings::IniFormat);
    const QVariant v = file.value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
    // A key absent from the file, or a file that does not exist, gives nullopt rather than an
    // empty string.
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

}  // namespace veltrix::platform::config
