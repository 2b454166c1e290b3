/*
 * Builds the TLS client configuration: the system CA certificates plus those in an optional PEM
 * file named by the configuration, with peer verification required. The extra file is read only up
 * to a size limit. A file that is missing, unreadable, too large or holds no certificate is logged
 * as a warning and adds nothing, so trust falls back to the system store alone.
 */
#include "platform/trust/TrustedCertificates.h"

#include <QFile>
#include <QString>

#include <filesystem>
#include <spdlog/spdlog.h>

#include "platform/instance/InstanceConfig.h"

namespace veltrix::platform::tls {
namespace {

// Enough for any real bundle; keeps a wrong path (a device node, a huge file) from being read.
constexpr qint64 kMaxCaFileBytes = 4 * 1024 * 1024;

std::filesystem::path resolvedExtraCaPath(const std::string& configured) {
    std::filesystem::path path(configured);
    // A relative path is taken from the configuration file's folder: a configured certs/ca.pem
    // with the configuration at /etc/app/config.ini becomes /etc/app/certs/ca.pem.
    if (path.is_relative()) path = std::filesystem::path(config::filePath()).parent_path() / path;
    return path;
}

QList<QSslCertificate> extraCaCertificates() {
    const auto configured = config::value(kExtraCaFileKey);
    if (!configured || configured->empty()) return {};
    const auto path = resolvedExtraCaPath(*configured);
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        spdlog::warn("TrustedCertificates: cannot open extra CA file {}: {}", path.string(),
                     file.errorString().toStdString());
        return {};
    }
    // Read one byte past the limit instead of trusting size(): a device node or a pipe reports 0.
    const QByteArray pem = file.read(kMaxCaFileBytes + 1);
    if (pem.size() > kMaxCaFileBytes) {
        spdlog::warn("TrustedCertificates: extra CA file {} is larger than {} bytes, ignored", path.string(),
                     kMaxCaFileBytes);
        return {};
    }
    // fromData keeps only the certificates it can parse. An empty result is logged but still
    // returned, which leaves only the system CAs.
    const QList<QSslCertificate> found = QSslCertificate::fromData(pem, QSsl::Pem);
    if (found.isEmpty()) {
        spdlog::warn("TrustedCertificates: no PEM certificate in extra CA file {}", path.string());
    }
    return found;
}

}  // namespace

QList<QSslCertificate> trustedCaCertificates() {
    QList<QSslCertificate> all = QSslConfiguration::systemCaCertificates();
    all.append(extraCaCertificates());
    return all;
}

QSslConfiguration clientConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(trustedCaCertificates());
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

}  // namespace veltrix::platform::tls
