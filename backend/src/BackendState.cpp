/*
 * Keeps the backend's records in memory: registered devices, bearer tokens and sessions. Only
 * devices are persisted. load reads clients.json from the data folder, and each change marks the
 * state dirty and starts a 200 ms single-shot timer whose timeout calls flush, which rewrites the
 * whole list through QSaveFile; the destructor flushes as well. Device secrets are kept only as
 * SHA-256 digests and compared in constant time, and each token maps to a client and an expiry.
 * Sessions hold their state as strings, and ended ones older than a day are pruned whenever a new
 * session is created.
 */
#include "BackendState.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace veltrix::backend {
namespace {

constexpr qint64 kMaxStateFileBytes = 64 * 1024 * 1024;
// Once this many tokens exist, issueToken first drops the expired ones. Live tokens are never
// dropped, so the map can still grow past this number.
constexpr int kMaxTokens = 100000;

// The digest is always 32 bytes, which is the length checkCredentials and registerDevice compare.
QByteArray digestOf(const QString& secret) {
    return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256);
}

// A missing or non-string member reads as an empty QString, so a damaged field is lost instead of
// failing the whole load.
QString text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace

// Each byte becomes two hex digits.
QString randomHex(int bytes) { return QString::fromLatin1(randomBytes(bytes).toHex()); }

// URL-safe Base64 without padding: 32 bytes give 43 characters and 24 bytes give 32.
QString randomToken(int bytes) {
    return QString::fromLatin1(
        randomBytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

BackendState::BackendState(QString dataFolder, std::chrono::seconds tokenLifetime, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)), tokenLifetime_(tokenLifetime) {
    // The single-shot timer collects a burst of changes into one write.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(200);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { flush(); });
}

// Pending changes are written on destruction, so a clean shutdown loses none.
BackendState::~BackendState() { flush(); }

// Requires exactly nine ASCII digits. 012345678 passes here, although newClientId never produces a
// leading zero.
bool BackendState::isClientId(const QString& text) {
    if (text.size() != 9) return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

bool BackendState::load() {
    QFile file(QDir(dataFolder_).filePath(QStringLiteral("clients.json")));
    // A missing file means a first start; the load succeeds with no devices.
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        spdlog::error("State: cannot open {}: {}", file.fileName().toStdString(), file.errorString().toStdString());
        return false;
    }
    // Reading one byte past the limit lets the size check tell an oversize file from one of
    // exactly 64 MiB.
    const QByteArray bytes = file.read(kMaxStateFileBytes + 1);
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // Parse errors give a discarded value, which fails is_object. An oversize file, or one not
    // shaped as {"clients": [...]}, fails the whole load.
    if (bytes.size() > kMaxStateFileBytes || !document.is_object() || !document.contains("clients") ||
        !document["clients"].is_array()) {
        spdlog::error("State: {} is not a device list", file.fileName().toStdString());
        return false;
    }
    for (const auto& entry : document["clients"]) {
        if (!entry.is_object()) continue;
        ClientRecord record;
        record.clientId = text(entry, "client_id");
        record.secretDigest = QByteArray::fromHex(text(entry, "secret_sha256").toLatin1());
        // Entries without a nine-digit id or a 32-byte digest (64 hex digits) are skipped. A later
        // entry with the same id replaces the earlier one.
        if (!isClientId(record.clientId) || record.secretDigest.size() != 32) continue;
        record.clientName = text(entry, "client_name");
        record.machineFingerprint = text(entry, "machine_fingerprint");
        record.agentVersion = text(entry, "agent_version");
        record.localIp = text(entry, "local_ip");
        record.publicIp = text(entry, "public_ip");
        record.natType = text(entry, "nat_type");
        record.lastHeartbeat = QDateTime::fromString(text(entry, "last_heartbeat"), Qt::ISODateWithMs);
        clients_.insert(record.clientId, record);
    }
    spdlog::info("State: {} registered devices loaded from {}", clients_.size(), file.fileName().toStdString());
    return true;
}

bool BackendState::flush() {
    // Nothing is written unless a change is pending. Stopping the timer drops a queued timeout
    // that would find nothing left to write.
    if (!dirty_) return true;
    saveTimer_.stop();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : clients_) {
        list.push_back({{"client_id", record.clientId.toStdString()},
                        {"secret_sha256", record.secretDigest.toHex().toStdString()},
                        {"client_name", record.clientName.toStdString()},
                        {"machine_fingerprint", record.machineFingerprint.toStdString()},
                        {"agent_version", record.agentVersion.toStdString()},
                        {"local_ip", record.localIp.toStdString()},
                        {"public_ip", record.publicIp.toStdString()},
                        {"nat_type", record.natType.toStdString()},
                        {"last_heartbeat", record.lastHeartbeat.isValid()
                                               ? record.lastHeartbeat.toString(Qt::ISODateWithMs).toStdString()
                                               : std::string()}});
    }
    QDir().mkpath(dataFolder_);
    QSaveFile file(QDir(dataFolder_).filePath(QStringLiteral("clients.json")));
    const QByteArray bytes = QByteArray::fromStdString(nlohmann::json{{"clients", list}}.dump(1));
    // QSaveFile replaces clients.json only on commit, so a failed write leaves the old file in
    // place and dirty_ set for the next attempt.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        spdlog::error("State: cannot write {}: {}", file.fileName().toStdString(), file.errorString().toStdString());
        return false;
    }
    dirty_ = false;
    return true;
}

// A running timer is not restarted, so the write happens 200 ms after the first change of a burst,
// not the last.
void BackendState::scheduleSave() {
    dirty_ = true;
    if (!saveTimer_.isActive()) saveTimer_.start();
}

void BackendState::clientChanged() { scheduleSave(); }

QString BackendState::newClientId() const {
    for (;;) {
        // The upper bound is exclusive, so ids run from 100000000 to 999999999 and always have
        // nine digits. A collision draws again.
        const quint32 value = QRandomGenerator::system()->bounded(100000000u, 1000000000u);
        const QString id = QString::number(value);
        if (!clients_.contains(id)) return id;
    }
}

std::pair<QString, QString> BackendState::registerDevice(const QString& clientName, const QString& agentVersion,
                                                          const QString& fingerprint, const QString& deviceSecret) {
    ClientRecord* record = nullptr;
    // An existing record is reused only when the fingerprint and secret are both given and both
    // match. Otherwise a new id is created, even for a known fingerprint.
    if (!fingerprint.isEmpty() && !deviceSecret.isEmpty()) {
        const QByteArray digest = digestOf(deviceSecret);
        for (auto& candidate : clients_) {
            if (candidate.machineFingerprint == fingerprint &&
                CRYPTO_memcmp(digest.constData(), candidate.secretDigest.constData(), 32) == 0) {
                record = &candidate;
                break;
            }
        }
    }
    if (!record) {
        ClientRecord fresh;
        fresh.clientId = newClientId();
        fresh.machineFingerprint = fingerprint;
        record = &clients_.insert(fresh.clientId, fresh).value();
    }
    // Every registration rotates the secret and revokes the id's tokens, so a reused record's old
    // secret and tokens stop working.
    const QString secret = randomToken(32);
    record->secretDigest = digestOf(secret);
    record->clientName = clientName;
    record->agentVersion = agentVersion;
    const QString id = record->clientId;
    revokeTokens(id);
    scheduleSave();
    flush();  // a registration must survive a crash right after the reply
    return {id, secret};
}

BackendState::LoginResult BackendState::checkCredentials(const QString& clientId, const QString& deviceSecret) const {
    if (!isClientId(clientId)) return LoginResult::InvalidClientId;
    const auto it = clients_.constFind(clientId);
    if (it == clients_.constEnd()) return LoginResult::ClientNotFound;
    const QByteArray digest = digestOf(deviceSecret);
    // The digest is computed and compared even for an empty secret, but an empty secret is always
    // refused.
    if (deviceSecret.isEmpty() || CRYPTO_memcmp(digest.constData(), it->secretDigest.constData(), 32) != 0) {
        return LoginResult::InvalidCredentials;
    }
    return LoginResult::Ok;
}

ClientRecord* BackendState::client(const QString& clientId) {
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : &it.value();
}

QString BackendState::issueToken(const QString& clientId) {
    if (tokens_.size() >= kMaxTokens) {
        // Drop expired tokens before growing further.
        const QDateTime current = now();
        // A token whose expiry is at or before now counts as expired.
        for (auto it = tokens_.begin(); it != tokens_.end();) it = it->expires <= current ? tokens_.erase(it) : ++it;
    }
    const QString token = randomToken(32);
    tokens_.insert(token, {clientId, now().addSecs(tokenLifetime_.count())});
    return token;
}

void BackendState::revokeTokens(const QString& clientId) {
    for (auto it = tokens_.begin(); it != tokens_.end();) it = it->clientId == clientId ? tokens_.erase(it) : ++it;
}

// Expiry is checked at lookup. Expired tokens stay in the map until issueToken prunes them or
// revokeTokens removes them.
BackendState::TokenCheck BackendState::checkToken(const QString& token, QString* clientId) const {
    if (token.isEmpty()) return TokenCheck::Missing;
    const auto it = tokens_.constFind(token);
    if (it == tokens_.constEnd()) return TokenCheck::Unknown;
    if (it->expires <= now()) return TokenCheck::Expired;
    if (clientId) *clientId = it->clientId;
    return TokenCheck::Valid;
}

SessionRecord& BackendState::createSession(const QString& masterClientId, const QString& targetClientId) {
    SessionRecord record;
    record.sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.relayToken = randomToken(24);
    record.masterClientId = masterClientId;
    record.targetClientId = targetClientId;
    record.state = QStringLiteral("pending");
    record.createdAt = now();
    // Sessions that ended long ago are of no further use.
    const QDateTime horizon = record.createdAt.addSecs(-24 * 3600);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const bool ended = it->state == u"closed" || it->state == u"failed";
        it = ended && it->createdAt < horizon ? sessions_.erase(it) : ++it;
    }
    // The returned reference points into sessions_ and holds only until sessions_ next changes.
    return sessions_.insert(record.sessionId, record).value();
}

SessionRecord* BackendState::session(const QString& sessionId) {
    const auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? nullptr : &it.value();
}

// Busy means another accepted or connected session of this target was heard from in the last 300
// seconds. The time used is the later of its creation and its last heartbeat.
bool BackendState::targetHoldsAnotherSession(const QString& targetClientId, const QString& except) const {
    const QDateTime horizon = now().addSecs(-300);
    for (const SessionRecord& record : sessions_) {
        if (record.targetClientId != targetClientId || record.sessionId == except) continue;
        if (record.state != u"accepted" && record.state != u"connected") continue;
        const QDateTime heard = std::max(record.createdAt, record.lastHeartbeat.isValid() ? record.lastHeartbeat : record.createdAt);
        if (heard >= horizon) return true;
    }
    return false;
}

bool BackendState::relayTokenAdmits(const QString& sessionId, const QString& relayToken) const {
    const auto it = sessions_.constFind(sessionId);
    // Empty tokens, unknown sessions and ended sessions are refused. The final comparison checks
    // the lengths first, then the bytes in constant time.
    if (it == sessions_.constEnd() || relayToken.isEmpty()) return false;
    if (it->state == u"closed" || it->state == u"failed") return false;
    const QByteArray a = relayToken.toUtf8();
    const QByteArray b = it->relayToken.toUtf8();
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

}  // namespace veltrix::backend
