/*
 * Derives a stable per-machine fingerprint by hashing the platform's machine GUID, salted with a
 * fixed suffix, into lowercase hex SHA-256; it returns an empty string when no GUID can be read.
 */
#include "core/MachineFingerprint.h"

#include <QCryptographicHash>

#include <spdlog/spdlog.h>

#include "platform/instance/MachineIdentity.h"

namespace veltrix {

QString MachineFingerprint() {
    const QString guid = QString::fromStdString(platform::machine::machineGuid());
    if (guid.isEmpty()) {
        spdlog::warn("MachineFingerprint: could not read MachineGuid from registry");
        return {};
    }
    const QByteArray digest =
        QCryptographicHash::hash(guid.toUtf8() + QByteArrayLiteral("Veltrix"), QCryptographicHash::Sha256);
    // The 32-byte digest becomes 64 hex characters, so every non-empty result has that length.
    const QString fingerprint = QString::fromLatin1(digest.toHex());
    spdlog::debug("MachineFingerprint: generated ({} chars)", fingerprint.size());
    return fingerprint;
}

}  // namespace veltrix
