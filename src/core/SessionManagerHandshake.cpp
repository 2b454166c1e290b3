// The session handshake: ECDH key agreement bound to the Target's session password by SPAKE2, the
// Target's candidate ciphers, and the accounting of packets that do not open.
#include "core/SessionManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "core/ApiClient.h"
#include "crypto/AesGcmCipher.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "shared/Logging.h"

namespace veltrix {

namespace {

std::string utf8(const QString& value) {
    const QByteArray bytes = value.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

// Builds the password candidate list in a fixed order: the secure password first, then the
// ephemeral one, skipping empties and a duplicate. For example, an empty secure password and
// ephemeral "x" give the candidates ["x"] and a session password of "x"; equal passwords give a
// single candidate.
void SessionManager::setSessionPasswords(const QString& securePassword, const QString& ephemeralPassword) {
    passwordCandidates_.clear();
    if (!securePassword.isEmpty()) passwordCandidates_.append(securePassword);
    if (!ephemeralPassword.isEmpty() && ephemeralPassword != securePassword) passwordCandidates_.append(ephemeralPassword);
    sessionPassword_ = securePassword.isEmpty() ? ephemeralPassword : securePassword;
}

void SessionManager::wipePasswordSecret() { crypto::wipe(passwordSecret_); }

// A fresh ECDH key pair for the session; false (the session has failed) when none can be made.
bool SessionManager::createKeyExchange() {
    try {
        keyExchange_ = std::make_unique<EcdhKeyExchange>();
        return true;
    } catch (const std::exception& error) {
        spdlog::error("Failed to generate ECDH key pair: {}", error.what());
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("Crypto error: %1").arg(QString::fromUtf8(error.what())));
        return false;
    }
}

// --- Master -----------------------------------------------------------------------------------

void SessionManager::startMasterHandshake(const QString& targetId, const QString& password) {
    // createKeyExchange has already set Failed and emitted the error, so nothing more is reported
    // here.
    if (!createKeyExchange()) return;
    // The previous session's secret and authenticator are dropped first. Without a password no
    // authenticator is left, which is what tells applyHandshakeAck that SPAKE2 is not required.
    wipePasswordSecret();
    passwordAuthenticator_.reset();
    std::string element;
    if (!password.isEmpty()) {
        try {
            passwordAuthenticator_ = std::make_unique<Spake2>(utf8(password), SessionRole::Master);
            element = passwordAuthenticator_->elementHex();
        } catch (const std::exception& error) {
            spdlog::error("SPAKE2 init failed (Master): {}", error.what());
            passwordAuthenticator_.reset();
            setState(SessionState::Failed);
            emit sessionError(QStringLiteral("Crypto error"));
            return;
        }
    }
    // The password itself goes to the backend only when no SPAKE2 element was made; the backend
    // then checks it.
    const QString passwordText = element.empty() ? password : QString();
    // Without an API client the key pair exists but no request is sent, and createPending_ stays
    // unset, so early ACKs are not held.
    if (!api_) return;
    // While this is set and the state is Initiating, onHandshakeAck holds ACKs instead of applying
    // them.
    createPending_ = true;
    api_->createSession(targetId, passwordText, QStringLiteral("remote_desktop"),
                        QString::fromStdString(keyExchange_->publicKeyBase64()), QString::fromStdString(element));
}

void SessionManager::onHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                                    const QString& targetSpake2Element) {
    if (role_ != SessionRole::Master) return;
    // The Target may answer before the backend's reply to our create request arrives: the ACK is
    // held until the session id is known, and then applied only if it names that session.
    if (state_ == SessionState::Initiating && createPending_) {
        spdlog::info("Handshake ACK for session {} arrived before the session id; holding it", logging::peerText(sessionId));
        // The queue is bounded by kMaxHeldAcks: when it is full, the oldest held ACK is dropped to
        // make room for the new one.
        if (heldAcks_.size() == kMaxHeldAcks) heldAcks_.erase(heldAcks_.begin());
        heldAcks_.push_back(HeldAck{sessionId, targetEcdhPublicKey, targetSpake2Element});
        return;
    }
    // Any other state (Idle, Failed, Connected, or Initiating with no create pending) ignores the
    // ACK.
    if (state_ != SessionState::Handshaking) return;
    // A late answer of an earlier session would give this one the wrong keys.
    if (sessionId != sessionId_) {
        spdlog::warn("Handshake ACK for session {} ignored (this session is {})", logging::peerText(sessionId),
                     logging::peerText(sessionId_));
        return;
    }
    spdlog::info("Handshake ACK received for session {} (state={})", logging::peerText(sessionId), logging::peerText(state));
    applyHandshakeAck(targetEcdhPublicKey, targetSpake2Element);
}

void SessionManager::applyHandshakeAck(const QString& targetEcdhPublicKey, const QString& targetSpake2Element) {
    if (targetEcdhPublicKey.isEmpty()) {
        spdlog::error("Handshake ACK missing target ECDH public key");
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("Missing target ECDH public key"));
        return;
    }
    // SPAKE2 is enforced only when this side made an authenticator, that is, when a password was
    // entered. An ACK without an element then fails the session rather than falling back to plain
    // ECDH.
    if (passwordAuthenticator_) {
        if (targetSpake2Element.isEmpty()) {
            spdlog::error("Handshake ACK missing target SPAKE2 element");
            forgetCreateRequest();
            setState(SessionState::Failed);
            emit sessionError(QStringLiteral("Authentication failed"));
            return;
        }
        // matchTargetCandidate has already failed and cleaned up the session when it returns
        // false.
        if (!matchTargetCandidate(targetSpake2Element)) return;
    }
    // Guards a missing key pair as well as a Target public key that cannot be used.
    if (!keyExchange_ || !keyExchange_->deriveSharedKey(utf8(targetEcdhPublicKey))) {
        spdlog::error("ECDH key derivation failed");
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("ECDH key derivation failed"));
        return;
    }
    try {
        const auto key = keyExchange_->aesKey();
        const auto iv = keyExchange_->baseIv();
        // The cipher is bound to the session id and to passwordSecret_. That holds the matched
        // SPAKE2 secret, or whatever wipePasswordSecret left when no password was used.
        sessionCipher_ = std::make_unique<AesGcmCipher>(key, iv, utf8(sessionId_), SessionRole::Master, passwordSecret_);
    } catch (const std::exception& error) {
        spdlog::error("Failed to create AES-GCM cipher: {}", error.what());
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("Cipher error: %1").arg(QString::fromUtf8(error.what())));
        return;
    }
    // The Master only ever has one cipher, so lockCipherCandidate decrypts with it directly and
    // never searches candidates.
    cipherLocked_ = true;
    spdlog::info("ECDH key exchange completed (Master side)");
    setupTransport();
}

// Picks the Target's candidate whose confirmation proves the same password; false (the session
// has failed) when none does or the offer cannot be read.
bool SessionManager::matchTargetCandidate(const QString& targetSpake2Element) {
    Spake2CandidateList pairs;
    bool plain = false;
    // A Target with a single password sends a bare element. When decodeCandidateList reports it as
    // plain, or a pair carries no confirmation, the first element that yields a secret is accepted
    // without a confirmation check.
    if (!Spake2::decodeCandidateList(utf8(targetSpake2Element), pairs, plain) || pairs.empty()) {
        spdlog::error("Handshake ACK SPAKE2 element malformed");
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("Authentication failed"));
        return false;
    }
    const std::string sessionId = utf8(sessionId_);
    for (const auto& [element, confirmation] : pairs) {
        // An empty secret means this element could not be combined with our own, so the next pair
        // is tried.
        auto secret = passwordAuthenticator_->computeSharedSecret(element);
        if (secret.empty()) continue;
        // The Target computes its confirmation over the session id it was asked about. Both sides
        // must therefore hold the same id, or no candidate can match.
        if (plain || confirmation.empty() || confirmation == Spake2::computeConfirmation(secret, sessionId)) {
            // The old secret is wiped before the matched one takes its place.
            wipePasswordSecret();
            passwordSecret_ = std::move(secret);
            return true;
        }
    }
    spdlog::error("SPAKE2: entered password matched no target candidate (wrong password)");
    // Set before the signals so that countFailedDecrypt and failAuthentication, if reached later,
    // do not report the failure a second time.
    authFailureReported_ = true;
    forgetCreateRequest();
    emit sessionAuthFailed();
    setState(SessionState::Failed);
    cleanupSession();
    return false;
}

// --- Target -----------------------------------------------------------------------------------

void SessionManager::startTargetHandshake(const QString& masterEcdhPublicKey, const QString& masterSpake2Element) {
    TargetKeys keys;
    // answerRequest returns a pair (log text, user-facing text) on failure and nullopt on success.
    // On failure the ECDH key pair it made in keys is discarded.
    if (auto failure = answerRequest(sessionId_, masterSpake2Element, keys)) {
        spdlog::error("{}", failure->first);
        setState(SessionState::Failed);
        emit sessionError(failure->second);
        return;
    }
    if (api_) pendingReplies_.append(QStringLiteral("/sessions/") + sessionId_ + QStringLiteral("/handshake-ack"));
    if (keys.secrets.size() > 1) spdlog::info("SPAKE2: offering {} password candidates to master", keys.secrets.size());
    // keys is moved, so the candidate secrets now belong to completeTargetHandshake.
    completeTargetHandshake(masterEcdhPublicKey, std::move(keys));
}

std::optional<std::pair<std::string, QString>> SessionManager::answerRequest(const QString& sessionId,
                                                                             const QString& masterSpake2Element,
                                                                             TargetKeys& keys) {
    try {
        keys.keyExchange = std::make_unique<EcdhKeyExchange>();
    } catch (const std::exception& error) {
        return std::make_pair(fmt::format("Failed to generate ECDH key pair: {}", error.what()),
                              QStringLiteral("Crypto error: %1").arg(QString::fromUtf8(error.what())));
    }
    std::string offer;
    if (!masterSpake2Element.isEmpty()) {
        // The candidates come from setSessionPasswords. If that list is empty, the single session
        // password is the fallback.
        QStringList candidates = passwordCandidates_;
        if (candidates.isEmpty() && !sessionPassword_.isEmpty()) candidates.append(sessionPassword_);
        if (candidates.isEmpty()) {
            return std::make_pair(std::string("SPAKE2 requested but no local session password is set"),
                                  QStringLiteral("Session password not available for authentication"));
        }
        const std::string masterElement = utf8(masterSpake2Element);
        const std::string context = utf8(sessionId);
        std::vector<std::string> elements;
        std::vector<std::string> confirmations;
        // Each candidate gets its own Target-side SPAKE2 instance, element, confirmation and
        // secret, all in candidate order. For example, two passwords produce two elements, two
        // confirmations, and keys.secrets holding [secure secret, ephemeral secret].
        for (const QString& candidate : candidates) {
            std::unique_ptr<Spake2> authenticator;
            try {
                authenticator = std::make_unique<Spake2>(utf8(candidate), SessionRole::Target);
            } catch (const std::exception& error) {
                return std::make_pair(fmt::format("SPAKE2 init failed (Target): {}", error.what()),
                                      QStringLiteral("Crypto error"));
            }
            auto secret = authenticator->computeSharedSecret(masterElement);
            // A failure with any candidate aborts the whole answer, so the Master never sees a
            // partial offer.
            if (secret.empty()) {
                return std::make_pair(std::string("SPAKE2 shared-secret computation failed (Target)"),
                                      QStringLiteral("Authentication failed"));
            }
            elements.push_back(authenticator->elementHex());
            confirmations.push_back(Spake2::computeConfirmation(secret, context));
            keys.secrets.push_back(std::move(secret));
        }
        // A single candidate is sent as a bare element without a confirmation. Only two or more
        // are packed into a candidate list.
        if (elements.size() == 1) {
            offer = elements.front();
        } else {
            offer = Spake2::encodeCandidateList(elements, confirmations);
            spdlog::debug("SPAKE2: offering {} password candidates to master", elements.size());
        }
    }
    // The ACK goes out before the shared key is derived. Without an API client the answer still
    // counts as a success.
    if (api_) {
        // offer stays empty when the Master sent no SPAKE2 element, so no password proof is
        // offered.
        api_->handshakeAck(sessionId, QString::fromStdString(keys.keyExchange->publicKeyBase64()), QString(), QString(),
                           QString::fromStdString(offer));
    }
    return std::nullopt;
}

void SessionManager::completeTargetHandshake(const QString& masterEcdhPublicKey, TargetKeys keys) {
    // Takes ownership of the key pair from answerRequest. That pair's public key is the one
    // already sent in the ACK, so it must be the one used to derive.
    keyExchange_ = std::move(keys.keyExchange);
    wipePasswordSecret();
    // The first candidate's secret becomes passwordSecret_. buildTargetCiphers uses it when there
    // is one candidate or none.
    if (!keys.secrets.empty()) passwordSecret_ = keys.secrets.front();
    if (masterEcdhPublicKey.isEmpty()) {
        // Nothing to agree on: the handshake timer fails the session.
        return;
    }
    if (!keyExchange_->deriveSharedKey(utf8(masterEcdhPublicKey))) {
        spdlog::error("ECDH key derivation failed (Target side)");
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("ECDH key derivation failed"));
        return;
    }
    // With zero or one secret a single locked cipher is built. With two or more, one cipher per
    // secret waits for the first packet that opens.
    if (!buildTargetCiphers(keys.secrets.size(), keys.secrets)) return;
    spdlog::info("ECDH key exchange completed (Target side)");
    setupTransport();
}

// One cipher per candidate while the Master's choice is unknown, else the one session cipher.
bool SessionManager::buildTargetCiphers(std::size_t candidateCount, const std::vector<crypto::SecureBytes>& secrets) {
    // candidateLock_ keeps the cipher set from changing while lockCipherCandidate searches or
    // swaps it.
    std::lock_guard lock(candidateLock_);
    candidateCiphers_.clear();
    // Cleared first, so a failure below never leaves a stale locked cipher in use.
    cipherLocked_ = false;
    try {
        const auto key = keyExchange_->aesKey();
        const auto iv = keyExchange_->baseIv();
        const std::string context = utf8(sessionId_);
        // sessionCipher_ is reset because lockCipherCandidate treats a non-null sessionCipher_ as
        // the chosen one.
        if (candidateCount >= 2) {
            sessionCipher_.reset();
            for (const auto& secret : secrets) {
                candidateCiphers_.push_back(std::make_unique<AesGcmCipher>(key, iv, context, SessionRole::Target, secret));
            }
        } else {
            sessionCipher_ = std::make_unique<AesGcmCipher>(key, iv, context, SessionRole::Target, passwordSecret_);
            cipherLocked_ = true;
        }
    } catch (const std::exception& error) {
        spdlog::error("Failed to create AES-GCM cipher: {}", error.what());
        // Drops any ciphers built before the exception, so no partial candidate set remains.
        candidateCiphers_.clear();
        forgetCreateRequest();
        setState(SessionState::Failed);
        emit sessionError(QStringLiteral("Cipher error: %1").arg(QString::fromUtf8(error.what())));
        return false;
    }
    return true;
}

// --- received packets -------------------------------------------------------------------------

std::vector<std::uint8_t> SessionManager::lockCipherCandidate(const std::uint8_t* packet, std::size_t size) {
    // Fast path without the lock once the choice is made. cipherLocked_ only becomes true after
    // sessionCipher_ is set.
    if (cipherLocked_ && sessionCipher_) return sessionCipher_->decrypt(packet, size);
    bool locked = false;
    std::vector<std::uint8_t> plaintext;
    {
        std::lock_guard lock(candidateLock_);
        // Checked again under the lock, since another caller may have locked the cipher after the
        // check above.
        if (sessionCipher_) return sessionCipher_->decrypt(packet, size);
        for (auto& candidate : candidateCiphers_) {
            // An empty result means this candidate's key did not open the packet, so the next one
            // is tried.
            plaintext = candidate->decrypt(packet, size);
            if (plaintext.empty()) continue;
            // The winning cipher is moved out before the list is cleared. The other candidates are
            // discarded and never tried again.
            sessionCipher_ = std::move(candidate);
            candidateCiphers_.clear();
            cipherLocked_ = true;
            locked = true;
            spdlog::info("SPAKE2: session cipher locked to matching password candidate");
            break;
        }
    }
    // Runs after the lock is released, so the lock covers only the swap itself.
    if (locked) repeatAnnouncements();
    // Empty when no candidate opened the packet or when there were no candidates at all.
    return plaintext;
}

void SessionManager::countFailedDecrypt() {
    // Failures count only until the first packet opens. After that, or after a failure has been
    // reported, bad packets never fail the session.
    if (anyPacketOpened_ || authFailureReported_) return;
    // The count is cumulative rather than consecutive: kMaxFailedDecrypts failures before any
    // success end the session as an authentication failure.
    if (++failedDecrypts_ >= kMaxFailedDecrypts) failAuthentication();
}

void SessionManager::failAuthentication() {
    // Reached from several paths (decrypt count, transport failure, open timeout), but it reports
    // at most once per session.
    if (authFailureReported_) return;
    authFailureReported_ = true;
    spdlog::error("Session authentication failed: {} packets failed to decrypt with zero successful decrypts — wrong "
                  "session password or incompatible client version",
                  failedDecrypts_);
    // Order: the create request is forgotten, sessionAuthFailed is emitted, the state becomes
    // Failed, and the session is cleaned up last.
    forgetCreateRequest();
    emit sessionAuthFailed();
    setState(SessionState::Failed);
    cleanupSession();
}

void SessionManager::failSilentPartner() {
    spdlog::error("No packet from the partner within {} ms of connecting — the partner sends nothing (no capture "
                  "agent, no capture, or its capture section is taken); the password was not the problem",
                  packetOpenTimer_.interval());
    forgetCreateRequest();
    // Built with an explicit size rather than by relying on a terminating NUL.
    const QString error = QString::fromUtf8(kPartnerSilentError.data(), static_cast<qsizetype>(kPartnerSilentError.size()));
    // Both signals carry the same text and are emitted while the state is still unchanged, before
    // Failed and cleanup.
    emit partnerSilent(error);
    emit sessionError(error);
    setState(SessionState::Failed);
    cleanupSession();
}

}  // namespace veltrix
