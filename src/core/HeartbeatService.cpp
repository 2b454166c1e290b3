/*
 * Reports this machine to the API at each heartbeat: its first non-loopback local IPv4 address,
 * the public address an HTTPS echo server answers with, and a NAT type judged from two STUN
 * binding probes. start() fetches the public address once, begins one NAT detection, then sends a
 * heartbeat at once and on every tick of the timer; heartbeats sent before those answers arrive
 * carry whatever publicIp_ and natType_ hold at that moment, empty at first. Detection sends both
 * probes from one UDP socket, resends them until answered, and matches each answer by its
 * transaction ID. The detection_ counter drops DNS results that arrive for an older detection.
 * Once natType_ is set, neither a later answer nor a time-out changes it.
 */
#include "core/HeartbeatService.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <spdlog/spdlog.h>

#include "core/ApiClient.h"
#include "platform/instance/InstanceConfig.h"
#include "platform/trust/TrustedCertificates.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

constexpr const char* kDefaultStunHost = "stun.l.google.com";
constexpr const char* kDefaultSecondaryStunHost = "stun1.l.google.com";
constexpr quint16 kDefaultStunPort = 19302;
constexpr const char* kDefaultEchoUrl = "https://api.ipify.org";
// An address is a few dozen bytes; anything longer is not an answer.
constexpr qint64 kMaxEchoBody = 256;

std::string text(const QString& value) { return value.toStdString(); }

// An empty configured value counts as unset and gives the fallback.
QString configured(const char* key, const char* fallback) {
    const auto value = platform::config::value(key);
    return QString::fromStdString(value && !value->empty() ? *value : std::string(fallback));
}

// The second server of the NAT probe: the configured one; the public default only beside the
// public default first server; else the first server again.
QString configuredSecondaryStunHost(const QString& primary) {
    // If stun/host is present at all, even empty, the secondary falls back to the primary and not
    // to the public default. So an empty stun/host sends both probes to the default primary host.
    const auto value = platform::config::value("stun/secondary_host");
    if (value && !value->empty()) return QString::fromStdString(*value);
    return platform::config::value("stun/host") ? primary : QString::fromLatin1(kDefaultSecondaryStunHost);
}

quint16 configuredPort(const char* key, quint16 fallback) {
    const auto value = platform::config::value(key);
    if (!value) return fallback;
    bool ok = false;
    const uint port = QString::fromStdString(*value).toUInt(&ok);
    // Anything that is not a number in 1..65535, such as "0", "70000" or "abc", gives the
    // fallback.
    return ok && port > 0 && port <= 65535 ? static_cast<quint16>(port) : fallback;
}

}  // namespace

HeartbeatService::HeartbeatService(ApiClient& api, QObject* parent)
    : QObject(parent),
      api_(api),
      stunHosts_{configured("stun/host", kDefaultStunHost),
                 configuredSecondaryStunHost(configured("stun/host", kDefaultStunHost))},
      stunPort_(configuredPort("stun/port", kDefaultStunPort)),
      publicIpUrl_(configured("echo/url", kDefaultEchoUrl)) {
    connect(&heartbeatTimer_, &QTimer::timeout, this, &HeartbeatService::sendHeartbeat);
    detectionTimer_.setSingleShot(true);
    detectionTimer_.setInterval(kDefaultDetectionTimeoutMs);
    connect(&detectionTimer_, &QTimer::timeout, this, &HeartbeatService::onDetectionTimeout);
    retransmitTimer_.setInterval(kProbeRetransmitMs);
    connect(&retransmitTimer_, &QTimer::timeout, this, &HeartbeatService::resendUnansweredProbes);
}

HeartbeatService::~HeartbeatService() { closeProbes(); }

void HeartbeatService::setStunServers(const QString& primaryHost, const QString& secondaryHost, quint16 port) {
    stunHosts_[0] = primaryHost;
    // An empty secondary probes the primary twice, which judgeNat then reports as PortRestricted,
    // because both answers carry the same port.
    stunHosts_[1] = secondaryHost.isEmpty() ? primaryHost : secondaryHost;
    stunPort_ = port;
}

void HeartbeatService::setPublicIpUrl(const QUrl& url) { publicIpUrl_ = url; }

void HeartbeatService::setDetectionTimeout(int milliseconds) { detectionTimer_.setInterval(milliseconds); }

void HeartbeatService::start(int intervalMs) {
    spdlog::info("Heartbeat service started (interval: {} ms)", intervalMs);
    fetchPublicIp();
    detectNatType();
    heartbeatTimer_.start(intervalMs);
    // Sent before either answer returns, so this first heartbeat carries an empty public address
    // and NAT type.
    sendHeartbeat();
}

void HeartbeatService::stop() {
    heartbeatTimer_.stop();
    closeProbes();
    spdlog::info("Heartbeat service stopped");
}

QString HeartbeatService::firstLocalIpv4(const QList<QHostAddress>& addresses) {
    for (const QHostAddress& address : addresses) {
        // Returns in the order QNetworkInterface lists the addresses; returns an empty string when
        // there is no IPv4 address other than 127.0.0.1.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress(QHostAddress::LocalHost)) {
            return address.toString();
        }
    }
    return {};
}

void HeartbeatService::sendHeartbeat() {
    api_.sendHeartbeat(firstLocalIpv4(QNetworkInterface::allAddresses()), publicIp_, natType_);
}

// --- public address -------------------------------------------------------------------------------

void HeartbeatService::fetchPublicIp() {
    QNetworkRequest request(publicIpUrl_);
    request.setSslConfiguration(platform::tls::clientConfiguration());
    request.setTransferTimeout(echoTimeoutMs_);
    QNetworkReply* reply = network_.get(request);
    // Qt would otherwise keep the whole body in memory, however much the server sends: an answer
    // longer than an address is given up as it arrives.
    reply->setReadBufferSize(kMaxEchoBody + 1);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        // The read buffer holds one byte more than the limit, so an over-long body becomes visible
        // here and is aborted. The abort then reaches the finished handler as an error.
        if (reply->bytesAvailable() > kMaxEchoBody) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // deleteLater rather than delete, because this runs inside the reply's own finished
        // signal.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            spdlog::warn("HeartbeatService: public IP request failed: {}", text(reply->errorString()));
            return;
        }
        // QHostAddress parsing rejects anything that is not a bare address, and toString() below
        // stores it in Qt's normal form. On any failure the previous publicIp_ is kept.
        const QString body = QString::fromUtf8(reply->read(kMaxEchoBody)).trimmed();
        QHostAddress address;
        if (!address.setAddress(body)) {
            spdlog::warn("HeartbeatService: public IP echo answered no address");
            return;
        }
        publicIp_ = address.toString();
        spdlog::info("Public IP detected: {}", logging::peerText(publicIp_));
    });
}

// --- NAT judgement --------------------------------------------------------------------------------

QString HeartbeatService::judgeNat(const stun::MappedAddress& fromPrimary, const stun::MappedAddress& fromSecondary) {
    if (fromPrimary.address == fromSecondary.address && fromPrimary.port != fromSecondary.port) {
        return QStringLiteral("SymmetricNAT");
    }
    return QStringLiteral("PortRestricted");
}

void HeartbeatService::detectNatType() {
    // Incremented before anything else, so lookups still pending from an earlier detection fail
    // the check in sendProbe.
    const quint64 detection = ++detection_;
    closeProbes();
    probeSocket_ = new QUdpSocket(this);
    // A bind failure is only logged: detection goes on and ends, at the latest, at the time-out
    // with "Unknown".
    if (!probeSocket_->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        spdlog::warn("HeartbeatService: cannot bind the STUN probe socket: {}", text(probeSocket_->errorString()));
    }
    connect(probeSocket_, &QUdpSocket::readyRead, this, &HeartbeatService::onProbeReadable);
    for (int i = 0; i < 2; ++i) {
        probes_[i].host = stunHosts_[i];
        probes_[i].id = stun::randomTransactionId();
        probes_[i].answer.reset();
        // Clearing server keeps resendUnansweredProbes from retransmitting to a probe whose new
        // host is not resolved yet.
        probes_[i].server.reset();
    }
    // One timer for every detection: a new detection restarts it, so an older one cannot cut it.
    detectionTimer_.start();
    retransmitTimer_.start();
    for (int i = 0; i < 2; ++i) resolveAndSend(i, detection);
}

void HeartbeatService::resolveAndSend(int index, quint64 detection) {
    const QString host = probes_[index].host;
    QHostAddress literal;
    // An IPv4 literal skips DNS. Only IPv4 is used because the socket is bound to AnyIPv4.
    if (literal.setAddress(host) && literal.protocol() == QAbstractSocket::IPv4Protocol) {
        sendProbe(index, literal, detection);
        return;
    }
    // host is captured by value, since a new detection may overwrite probes_[index].host before
    // the lookup returns.
    QHostInfo::lookupHost(host, this, [this, index, detection, host](const QHostInfo& info) {
        for (const QHostAddress& address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) return sendProbe(index, address, detection);
        }
        spdlog::warn("HeartbeatService: STUN server {} did not resolve to IPv4", text(host));
    });
}

void HeartbeatService::sendProbe(int index, const QHostAddress& server, quint64 detection) {
    // Drops a result from a superseded detection, or one that arrives after closeProbes has
    // released the socket.
    if (detection != detection_ || !probeSocket_) return;
    probes_[index].server = server;
    probeSocket_->writeDatagram(stun::bindingRequest(probes_[index].id), server, stunPort_);
}

void HeartbeatService::resendUnansweredProbes() {
    if (!probeSocket_) return;
    // The same transaction: an answer to either copy of the request counts.
    for (const Probe& probe : probes_) {
        if (probe.server && !probe.answer) {
            probeSocket_->writeDatagram(stun::bindingRequest(probe.id), *probe.server, stunPort_);
        }
    }
}

void HeartbeatService::onProbeReadable() {
    QUdpSocket* socket = probeSocket_;
    while (socket && socket->hasPendingDatagrams()) {
        // pendingDatagramSize() may be negative; it is clamped to 0 so the QByteArray size is
        // never negative.
        QByteArray datagram(static_cast<qsizetype>(std::max<qint64>(socket->pendingDatagramSize(), 0)), '\0');
        const qint64 read = socket->readDatagram(datagram.data(), datagram.size());
        if (read < 0) break;
        datagram.truncate(read);
        // The transaction ID tells which server answered.
        for (Probe& probe : probes_) {
            if (!probe.answer) {
                // A datagram is tried only against probes still unanswered and is taken by the
                // first whose transaction ID it matches. Duplicates from retransmission are then
                // ignored.
                if ((probe.answer = stun::parseBindingResponse(datagram, probe.id))) break;
            }
        }
    }
    if (!probes_[0].answer || !probes_[1].answer) return;
    // A type already set, by an earlier detection or by the time-out's "Unknown", stays as it is.
    if (natType_.isEmpty()) {
        natType_ = judgeNat(*probes_[0].answer, *probes_[1].answer);
        spdlog::info("NAT type detected: {}", text(natType_));
    }
    closeProbes();
}

// The single-shot timer is not stopped when detection succeeds, so it still fires later. By then
// natType_ is set, and this only closes the already-closed probes.
void HeartbeatService::onDetectionTimeout() {
    if (natType_.isEmpty()) {
        spdlog::info("STUN NAT detection timed out");
        natType_ = QStringLiteral("Unknown");
    }
    closeProbes();
}

void HeartbeatService::closeProbes() {
    retransmitTimer_.stop();
    if (!probeSocket_) return;
    // probeSocket_ is nulled before the socket goes, so sendProbe and onProbeReadable see no
    // socket from here on.
    QUdpSocket* socket = std::exchange(probeSocket_, nullptr);
    socket->disconnect(this);
    socket->close();
    // Deferred deletion, because this is also reached from onProbeReadable while the socket is
    // emitting readyRead.
    socket->deleteLater();
}

}  // namespace veltrix
