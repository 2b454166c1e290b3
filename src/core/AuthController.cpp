/*
 * Runs the device's log-in cycle. It logs in with a stored client ID, or registers when none is
 * stored, through ApiClient; on success it hands the token to signaling and starts heartbeats, and
 * on failure it retries on a one-shot timer. An expired token, signaling giving up, or signaling
 * refusing the token each trigger a new log-in, and loginInFlight_ and reauthInProgress_ keep
 * these from overlapping. It also replaces a six-digit pairing code on a timer, publishes its hash
 * and pushes it to signaling. It keeps the ephemeral and secure session passwords.
 */
#include "core/AuthController.h"
#include "core/SecurePasswordPolicy.h"

#include <QRandomGenerator64>
#include <QSysInfo>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "core/ApiClient.h"
#include "core/AppVersion.h"
#include "core/HeartbeatService.h"
#include "core/MachineFingerprint.h"
#include "core/SettingsController.h"
#include "platform/instance/MachineIdentity.h"
#include "transport/SignalingClient.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

std::string text(const QString& value) { return value.toStdString(); }

// Index into a table of n entries from a uniform 32-bit draw.
std::size_t pick(std::uint32_t r, std::size_t n) {
    // Maps a draw onto 0..n-1 from the top 32 bits of r times n, with no modulo; for example r =
    // 0x80000000 with n = 8 gives 4, and r = 0xFFFFFFFF gives 7.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(r) * n) >> 32);
}

std::uint32_t systemDraw() { return static_cast<std::uint32_t>(QRandomGenerator64::system()->generate()); }

std::optional<std::uint32_t> opensslDraw() {
    std::uint32_t v = 0;
    // Returns nothing when OpenSSL cannot supply the bytes, so the caller can fall back to the
    // system generator.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    return v;
}

}  // namespace

AuthController::AuthController(ApiClient& api, SignalingClient& signaling, HeartbeatService& heartbeat,
                               SettingsController& settings, QObject* parent)
    : QObject(parent), api_(api), signaling_(signaling), heartbeat_(heartbeat), settings_(settings) {
    ephemeralPassword_ = generateEphemeralPassword(systemDraw);
    securePassword_ = settings_.savedSecurePassword();
    // The first pairing code is made before its timer starts; it is hashed only if the API client
    // already holds a client ID.
    regeneratePairingCode();
    pairingTimer_.setInterval(kDefaultPairingIntervalMs);
    connect(&pairingTimer_, &QTimer::timeout, this, &AuthController::regeneratePairingCode);
    pairingTimer_.start();

    connect(&api_, &ApiClient::autoRegisterSuccess, this, &AuthController::onAutoRegisterSuccess);
    connect(&api_, &ApiClient::authSuccess, this, &AuthController::onAuthSuccess);
    connect(&api_, &ApiClient::authError, this, &AuthController::onAuthError);
    connect(&signaling_, &SignalingClient::connected, this, &AuthController::onSignalingConnected);
    connect(&api_, &ApiClient::tokenExpired, this, &AuthController::onTokenExpired);
    connect(&signaling_, &SignalingClient::reconnectAttemptsExhausted, this, &AuthController::onSignalingGaveUp);
    connect(&signaling_, &SignalingClient::authenticationRejected, this, &AuthController::onSignalingAuthRejected);

    // Retries are one-shot: onAuthError starts the timer after each failure, and every log-in
    // attempt stops it first.
    retryTimer_.setSingleShot(true);
    retryTimer_.setInterval(kDefaultRetryIntervalMs);
    connect(&retryTimer_, &QTimer::timeout, this, &AuthController::tryAuthenticate);
    signalingRetryTimer_.setSingleShot(true);
    connect(&signalingRetryTimer_, &QTimer::timeout, this, [this] {
        // A delayed re-login after a signaling refusal is dropped if another re-login has begun
        // meanwhile.
        if (!reauthInProgress_) reauthenticate();
    });
}

AuthController::~AuthController() = default;

void AuthController::setRetryInterval(int milliseconds) { retryTimer_.setInterval(milliseconds); }

void AuthController::setPairingInterval(int milliseconds) { pairingTimer_.setInterval(milliseconds); }

QString AuthController::clientId() const { return api_.clientId(); }

// --- log-in ---------------------------------------------------------------------------------------

QString AuthController::machineClientName() {
    const QString host = QSysInfo::machineHostName();
    const QString group = QString::fromStdString(platform::machine::workgroupName());
    // Gives GROUP\host when the machine reports a workgroup, else the bare host name.
    return group.isEmpty() ? host : group + QLatin1Char('\\') + host;
}

void AuthController::tryAuthenticate() {
    // A retry that was due is this log-in now; and one log-in at a time, so two replies never
    // race to set the identity.
    retryTimer_.stop();
    signalingRetryTimer_.stop();
    if (loginInFlight_) {
        spdlog::info("AuthController: a log-in is already under way");
        return;
    }
    loginInFlight_ = true;
    // A stored client ID is used to log in with the device secret; without one the device
    // registers, and the reply carries a new ID and secret.
    if (settings_.hasClientId()) {
        const QString storedId = settings_.clientId();
        spdlog::info("Auto-login with stored client ID: {}", text(storedId));
        api_.autoLogin(storedId, settings_.deviceSecret(), machineClientName());
        return;
    }
    spdlog::info("Auto-registering...");
    const QString fingerprint = MachineFingerprint();
    if (fingerprint.isEmpty()) spdlog::warn("Could not generate machine fingerprint; ID will not survive reinstalls");
    api_.autoRegister(machineClientName(), applicationVersion(), fingerprint, settings_.deviceSecret());
}

void AuthController::onAuthSuccess(const QString& clientId, const QString& token, const QString& companyName) {
    // Clearing both flags lets the next expiry or refusal start a new log-in; the failure count
    // restarts, so failover needs two fresh failures.
    loginInFlight_ = false;
    retryTimer_.stop();
    failureCount_ = 0;
    reauthInProgress_ = false;
    spdlog::info("Auto-login successful. Client ID: {}", logging::peerText(clientId));
    completeAuthentication(clientId, token, companyName);
}

void AuthController::onAutoRegisterSuccess(const QString& clientId, const QString& deviceSecret,
                                           const QString& token, const QString& companyName) {
    loginInFlight_ = false;
    retryTimer_.stop();
    failureCount_ = 0;
    reauthInProgress_ = false;
    // The new ID and secret are stored before they are used, so the next attempt logs in instead
    // of registering again.
    settings_.setClientId(clientId);
    settings_.setDeviceSecret(deviceSecret);
    spdlog::info("Auto-registration successful. Client ID: {}", logging::peerText(clientId));
    completeAuthentication(clientId, token, companyName);
}

void AuthController::completeAuthentication(const QString& clientId, const QString& token,
                                            const QString& companyName) {
    authenticated_ = true;
    if (!pairingCode_.isEmpty()) {
        // The hash is recomputed because the client ID may be new; it is base64 of
        // "clientId:code", e.g. of abc:123456.
        pairingHash_ = QString::fromLatin1((clientId + QLatin1Char(':') + pairingCode_).toUtf8().toBase64());
        emit pairingHashChanged(pairingHash_);
    }
    // An empty token in the signal falls back to the one ApiClient holds.
    connectSignaling(clientId, token.isEmpty() ? api_.token() : token);
    heartbeat_.start(heartbeatIntervalMs_);
    emit authenticated(clientId, companyName);
}

bool AuthController::isCredentialError(const QString& error) {
    for (const char* credentialText : {"Invalid device credentials", "Client not found", "Invalid client_id"}) {
        // Matches case-insensitively on substrings, so any server text that contains one of these
        // phrases counts.
        if (error.contains(QLatin1String(credentialText), Qt::CaseInsensitive)) return true;
    }
    return false;
}

void AuthController::connectSignaling(const QString& clientId, const QString& token) {
    const QUrl server = settings_.serverUrl();
    // An authenticated signaling link to the same server and client only takes the new token and
    // stays up; any other state reconnects from scratch.
    if (signaling_.isAuthenticated() && signaling_.isConnected() && signaling_.serverUrl() == server &&
        signaling_.clientId() == clientId) {
        signaling_.setToken(token);
        return;
    }
    signaling_.connectToServer(server, clientId, token);
}

void AuthController::onAuthError(const QString& error) {
    loginInFlight_ = false;
    reauthInProgress_ = false;
    // Parked API requests fail with this error now, so none of them waits for a log-in that has
    // ended.
    api_.failPendingRequests(error);
    ++failureCount_;
    spdlog::warn("Authentication failed (attempt {}): {}. Retrying in 20 seconds...", failureCount_, logging::peerText(error));
    const bool credentialError = isCredentialError(error);
    // Clearing only the ID makes the next attempt register, and it sends the device secret that is
    // still stored.
    if (credentialError && settings_.hasClientId()) {
        spdlog::info("Credential error — clearing client ID, will auto-register on next retry");
        settings_.setClientId(QString());
    }
    // When the count reaches two and the latest error is not a credential error, it moves to the
    // next server and points ApiClient at it. The count then restarts, so a third network failure
    // in a row counts as one.
    if (!credentialError && failureCount_ >= 2) {
        settings_.failoverServer();
        api_.setBaseUrl(settings_.serverUrl());
        failureCount_ = 0;
    }
    emit authenticationFailed(error);
    retryTimer_.start();
}

void AuthController::onTokenExpired() {
    // One re-login at a time: reauthInProgress_ stays set until that log-in's reply clears it.
    if (reauthInProgress_) return;
    spdlog::warn("Token expired — re-authenticating...");
    reauthenticate();
}

void AuthController::onSignalingGaveUp() {
    // Ignored while not authenticated, which covers the time before the first log-in and any
    // re-login under way.
    if (!authenticated_ || reauthInProgress_) return;
    spdlog::warn("AuthController: signaling connection lost for good — logging in again");
    reauthenticate();
}

void AuthController::onSignalingAuthRejected() {
    if (reauthInProgress_ || signalingRetryTimer_.isActive()) return;
    // A backend that admits the log-in and still refuses its token would otherwise get log-ins
    // and signaling handshakes back to back: the log-in waits as signaling's reconnects do,
    // 1 s doubling up to 30 s while the refusals go on.
    const int delay = signaling_.reconnectDelay(signalingRefusals_++);
    spdlog::warn("AuthController: signaling refused the token — logging in again in {} ms", delay);
    signalingRetryTimer_.start(delay);
}

// The signaling connection is left as it is: while it still works the device stays reachable,
// and the new token reaches it when the log-in succeeds.
void AuthController::reauthenticate() {
    // If a log-in is already in flight, tryAuthenticate returns at once and this flag waits for
    // that log-in's reply to clear it.
    reauthInProgress_ = true;
    heartbeat_.stop();
    authenticated_ = false;
    tryAuthenticate();
}

void AuthController::logout() {
    // Unlike re-authentication, logout closes signaling; the pairing and retry timers are left as
    // they are.
    signalingRetryTimer_.stop();
    heartbeat_.stop();
    signaling_.disconnectFromServer();
    authenticated_ = false;
    spdlog::info("Logged out");
    emit loggedOut();
}

// --- pairing code ---------------------------------------------------------------------------------

QString AuthController::pairingCodeFrom(const std::function<std::optional<std::uint32_t>()>& strong,
                                        const std::function<std::uint32_t()>& fallback) {
    // The largest multiple of 900000 that fits: values at or above it would bias the remainder.
    constexpr std::uint32_t kBound = 0xFFFD7280u;
    // Draws at or above kBound are discarded and drawn again, so v % 900000 is uniform and the
    // code runs from 100000 to 999999; for example v = 5 gives 100005.
    std::optional<std::uint32_t> v = strong();
    while (v && *v >= kBound) v = strong();
    std::uint32_t code = 0;
    if (v) {
        code = *v % 900000u + 100000u;
    } else {
        spdlog::error("RAND_bytes failed — falling back to QRandomGenerator::system()");
        // The fallback maps its draw by multiplication, so the range stays the same.
        code = static_cast<std::uint32_t>(pick(fallback(), 900000)) + 100000u;
    }
    return QString::number(code);
}

void AuthController::regeneratePairingCode() {
    // Runs on each tick of the pairing timer: pairingHashChanged is emitted every time, even when
    // no client ID allows a new hash.
    pairingCode_ = pairingCodeFrom(opensslDraw, systemDraw);
    const QString id = api_.clientId();
    if (!id.isEmpty()) {
        pairingHash_ = QString::fromLatin1((id + QLatin1Char(':') + pairingCode_).toUtf8().toBase64());
    }
    spdlog::info("Pairing code regenerated");
    emit pairingHashChanged(pairingHash_);
    pushPairingCode();
}

void AuthController::onSignalingConnected() {
    // A successful connection ends the refusal streak and receives the current code, since codes
    // made while signaling was disconnected were never pushed.
    signalingRefusals_ = 0;
    pushPairingCode();
}

void AuthController::pushPairingCode() {
    if (signaling_.isConnected() && !pairingCode_.isEmpty()) {
        signaling_.sendMessage({{"type", "SET_PAIRING_CODE"}, {"code", text(pairingCode_)}});
    }
}

// --- session passwords ----------------------------------------------------------------------------

QString AuthController::generateEphemeralPassword(const std::function<std::uint32_t()>& draw) {
    static constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
    static constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
    static constexpr std::string_view kDigits = "23456789";
    // The sets leave out l, I, O, 0 and 1.
    static constexpr std::string_view kAll = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // The top bit of the first draw picks 8 or 7 characters. The next three draws put one
    // lowercase letter, one uppercase letter and one digit first, and the rest come from the
    // combined set. A Fisher-Yates shuffle then moves the three guaranteed characters to random
    // places.
    const std::size_t length = (draw() & 0x80000000u) ? 8 : 7;
    std::string password;
    password.reserve(length);
    password += kLower[pick(draw(), kLower.size())];
    password += kUpper[pick(draw(), kUpper.size())];
    password += kDigits[pick(draw(), kDigits.size())];
    while (password.size() < length) password += kAll[pick(draw(), kAll.size())];
    // i counts down to 1 and stops there, so the unsigned index never wraps below zero.
    for (std::size_t i = length - 1; i >= 1; --i) {
        const std::size_t j = pick(draw(), i + 1);
        if (i != j) std::swap(password[i], password[j]);
    }
    return QString::fromLatin1(password.data(), static_cast<qsizetype>(password.size()));
}

void AuthController::regenerateEphemeralPassword() {
    ephemeralPassword_ = generateEphemeralPassword(systemDraw);
    emit ephemeralPasswordChanged(ephemeralPassword_);
}

QString AuthController::validateSecurePassword(const QString& password) {
    return SecurePasswordPolicy::refusal(password);
}

QString AuthController::setSecurePassword(const QString& password) {
    // Returns an empty string on success; otherwise it returns a message for the user, either the
    // policy's refusal or the storage failure.
    const QString refusal = validateSecurePassword(password);
    if (!refusal.isEmpty()) return refusal;
    if (!settings_.setSavedSecurePassword(password)) {
        // The store removed the old value rather than keep a secret in clear: no secure password
        // is set any more, here or on disk.
        spdlog::error("AuthController: the secure password could not be stored");
        const bool wasSet = !securePassword_.isEmpty();
        securePassword_.clear();
        if (wasSet) emit securePasswordChanged(false);
        return tr("Secure password could not be stored.");
    }
    securePassword_ = password;
    emit securePasswordChanged(true);
    return {};
}

void AuthController::clearSecurePassword() {
    if (securePassword_.isEmpty() && settings_.savedSecurePassword().isEmpty()) return;
    securePassword_.clear();
    settings_.setSavedSecurePassword(QString());
    emit securePasswordChanged(false);
}

}  // namespace veltrix
