/*
 * Keeps one WebSocket link to the signaling server, authenticates it, and turns its JSON text
 * messages into typed signals. connectToServer stores the target and opens a socket. Once it
 * connects, AUTH is sent and the AUTH-reply and ping timers start; AUTH_OK marks the link
 * authenticated and resets the attempt count. Each lost connection or failed attempt passes
 * through scheduleReconnect once, guarded by attemptLive_. It waits an exponentially growing
 * delay, and after kMaxReconnectAttempts it gives up with signals. disconnectFromServer and
 * AUTH_FAIL preset the attempt count to the maximum, so the disconnect that follows schedules
 * nothing.
 */
#include "transport/SignalingClient.h"

#include <QNetworkRequest>

#include <algorithm>
#include <array>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/trust/TrustedCertificates.h"
#include "shared/JsonFields.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

using Json = nlohmann::json;

std::string text(const QString& value) { return value.toStdString(); }

// The named string members of a message: a missing member reads as empty, a member of another
// kind (null included) makes the whole message unreadable.
template <std::size_t N>
std::optional<std::array<QString, N>> stringMembers(const Json& message, const std::array<const char*, N>& keys,
                                                    std::string& wrongKey) {
    // Every slot starts as an empty QString, so a member that is absent simply leaves its slot
    // empty rather than failing the read.
    std::array<QString, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        const Json* value = json::member(message, keys[i]);
        if (!value) continue;
        // The offending key is written to wrongKey so the caller can name it in its log line;
        // members already read are discarded with the whole result.
        if (!value->is_string()) {
            wrongKey = keys[i];
            return std::nullopt;
        }
        values[i] = QString::fromStdString(value->get<std::string>());
    }
    return values;
}

}  // namespace

// The reconnect timer gets its delay at each start from scheduleReconnect. The ping timer repeats,
// while the AUTH-reply and pong timers fire once and end the connection through dropConnection.
SignalingClient::SignalingClient(QObject* parent) : QObject(parent) {
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, &SignalingClient::attemptReconnect);
    authReplyTimer_.setSingleShot(true);
    authReplyTimer_.setInterval(kDefaultAuthReplyTimeoutMs);
    connect(&authReplyTimer_, &QTimer::timeout, this, [this] { dropConnection("no answer to AUTH"); });
    pingTimer_.setInterval(kDefaultPingIntervalMs);
    connect(&pingTimer_, &QTimer::timeout, this, &SignalingClient::sendPing);
    pongTimer_.setSingleShot(true);
    pongTimer_.setInterval(kDefaultPongTimeoutMs);
    connect(&pongTimer_, &QTimer::timeout, this, [this] { dropConnection("no pong"); });
}

// The values are taken as given, with no clamping; they apply to the ping and pong timers from
// their next start onwards.
void SignalingClient::setKeepAlive(int pingIntervalMs, int pongTimeoutMs) {
    pingTimer_.setInterval(pingIntervalMs);
    pongTimer_.setInterval(pongTimeoutMs);
}

void SignalingClient::sendPing() {
    // While a pong is still awaited no new ping goes out, so each ping keeps its own deadline
    // instead of pushing it back; the pong handler stops pongTimer_.
    if (!isConnected() || pongTimer_.isActive()) return;
    socket_->ping();
    pongTimer_.start();
}

void SignalingClient::dropConnection(const char* why) {
    if (!socket_) return;
    spdlog::warn("Signaling: connection is not answering ({}) — reconnecting", why);
    // Closing politely would wait for a peer that is gone; abort ends it at once. Should the
    // socket not report the disconnect itself, the loss is handled here, once.
    socket_->abort();
    // If abort already delivered disconnected synchronously, onDisconnected ran and
    // scheduleReconnect cleared attemptLive_, so this is skipped. Otherwise the socket is detached
    // first, so a late disconnected cannot run onDisconnected a second time.
    if (attemptLive_ && socket_) {
        socket_->disconnect(this);
        onDisconnected();
    }
}

// Signals are detached before abort, so the disconnect that abort may report cannot reach
// onDisconnected and schedule a reconnect on an object being destroyed.
SignalingClient::~SignalingClient() {
    reconnectTimer_.stop();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
}

QUrl SignalingClient::endpoint(const QUrl& serverUrl, const QString& clientId) {
    QUrl url = serverUrl;
    url.setScheme(QStringLiteral("wss"));
    url.setPath(QStringLiteral("/ws/clients/") + clientId, QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// Negative values clamp to 0, and the maximum never falls below the base: (500, 100) becomes base
// 500, max 500.
void SignalingClient::setReconnectDelays(int baseMs, int maxMs) {
    baseDelayMs_ = std::max(0, baseMs);
    maxDelayMs_ = std::max(baseDelayMs_, maxMs);
}

// With base 500 and max 30000, attempt 0 waits 500 ms, attempt 1 waits 1000 ms, and attempt 6
// gives 32000, which is capped to 30000.
int SignalingClient::reconnectDelay(int attempts) const {
    // Shift in 64 bits and cap before narrowing, so a large count cannot overflow.
    const int shift = std::clamp(attempts, 0, 30);
    const qint64 delay = static_cast<qint64>(baseDelayMs_) << shift;
    return static_cast<int>(std::min<qint64>(delay, maxDelayMs_));
}

void SignalingClient::connectToServer(const QUrl& serverUrl, const QString& clientId, const QString& token) {
    // A reconnect still pending or a socket of an earlier connection must not act on this one.
    reconnectTimer_.stop();
    // The old socket is torn down before the new target is stored, so nothing from it can see the
    // new URL or token.
    closeSocket();
    serverUrl_ = serverUrl;
    clientId_ = clientId;
    token_ = token;
    // Loading the trusted CAs reads every system certificate: done once per connection, not
    // once per reconnect.
    tls_ = platform::tls::clientConfiguration();
    attempts_ = 0;
    gaveUp_ = false;
    spdlog::info("Connecting to signaling server: {}", endpoint(serverUrl_, clientId_).toString().toStdString());
    openSocket();
}

// Presetting attempts_ and gaveUp_ makes the disconnect that the close produces end quietly in
// scheduleReconnect: no reconnect, and no give-up signals.
void SignalingClient::disconnectFromServer() {
    reconnectTimer_.stop();
    stopWatchdogs();
    attempts_ = kMaxReconnectAttempts;
    gaveUp_ = true;
    if (socket_) socket_->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

bool SignalingClient::isConnected() const {
    // True as soon as the socket is open, before AUTH_OK arrives; authentication is tracked
    // separately in authenticated_.
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void SignalingClient::sendMessage(const Json& message) {
    // A message sent while not connected is dropped with a warning, not queued for later.
    if (!isConnected()) {
        spdlog::warn("Cannot send message: not connected");
        return;
    }
    socket_->sendTextMessage(QString::fromStdString(json::toText(message)));
}

// Each connection gets its own socket; the previous one is cut off from this object first, so none
// of its late notifications can touch the new connection.
void SignalingClient::openSocket() {
    closeSocket();
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    socket_->setSslConfiguration(tls_);
    // Both the frame size and the whole message size are capped, so an oversized message from the
    // server is refused by the socket itself.
    socket_->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    connect(socket_, &QWebSocket::connected, this, &SignalingClient::onConnected);
    connect(socket_, &QWebSocket::disconnected, this, &SignalingClient::onDisconnected);
    connect(socket_, &QWebSocket::textMessageReceived, this, &SignalingClient::onTextMessageReceived);
    connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &SignalingClient::onError);
    connect(socket_, &QWebSocket::pong, this, [this] { pongTimer_.stop(); });
    // The flag is set before open, so the error or disconnect of this attempt leads to exactly one
    // scheduleReconnect.
    attemptLive_ = true;
    socket_->open(QNetworkRequest(endpoint(serverUrl_, clientId_)));
}

void SignalingClient::stopWatchdogs() {
    authReplyTimer_.stop();
    pingTimer_.stop();
    pongTimer_.stop();
    // Every path that stops the watchdogs also ends the link's authenticated state.
    authenticated_ = false;
}

void SignalingClient::closeSocket() {
    stopWatchdogs();
    // Cleared first, so nothing reported by the old attempt can schedule a reconnect.
    attemptLive_ = false;
    if (!socket_) return;
    QWebSocket* old = std::exchange(socket_, nullptr);
    old->disconnect(this);
    old->abort();
    // deleteLater defers deletion to the event loop instead of deleting the socket in the middle
    // of this call.
    old->deleteLater();
}

void SignalingClient::onConnected() {
    spdlog::info("Signaling WebSocket connected, sending auth");
    sendMessage(Json{{"type", "AUTH"}, {"token", text(token_)}});
    // Pinging starts now, before authentication is confirmed, so a dead link is noticed even while
    // AUTH waits for its answer.
    authReplyTimer_.start();
    pingTimer_.start();
}

void SignalingClient::onDisconnected() {
    stopWatchdogs();
    spdlog::info("Signaling WebSocket disconnected");
    emit disconnected();
    // Safe to reach from both the signal and dropConnection; attemptLive_ inside scheduleReconnect
    // keeps it to one reconnect per attempt.
    scheduleReconnect();
}

void SignalingClient::onError(QAbstractSocket::SocketError error) {
    const QString message = socket_ ? socket_->errorString() : QString();
    spdlog::error("WebSocket error ({}): {}", static_cast<int>(error), text(message));
    emit connectionError(message);
    // An attempt that never opened ends with the error alone; it counts as a failed reconnect.
    if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState) scheduleReconnect();
}

// Runs once per lost connection or failed attempt.
void SignalingClient::scheduleReconnect() {
    // An attempt can report both an error and a disconnect; only the first of them gets through.
    if (!attemptLive_) return;
    attemptLive_ = false;
    if (attempts_ >= kMaxReconnectAttempts) {
        // gaveUp_ keeps the give-up signals to one emission until a new connection or AUTH_OK
        // clears it.
        if (!gaveUp_) {
            gaveUp_ = true;
            spdlog::error("Signaling: giving up after {} failed reconnect attempts", kMaxReconnectAttempts);
            emit connectionError(QStringLiteral("Signaling connection lost: %1 reconnect attempts failed")
                                     .arg(kMaxReconnectAttempts));
            emit reconnectAttemptsExhausted();
        }
        return;
    }
    // attempts_ counts the reconnects already made, so the first delay is the base delay.
    const int delay = reconnectDelay(attempts_);
    spdlog::info("Reconnecting in {} ms (attempt {}/{})", delay, attempts_ + 1, kMaxReconnectAttempts);
    reconnectTimer_.start(delay);
}

void SignalingClient::attemptReconnect() {
    // Counted before opening; only AUTH_OK resets it, so sockets that open but never authenticate
    // keep lengthening the delay.
    ++attempts_;
    spdlog::info("Attempting reconnect {}/{}", attempts_, kMaxReconnectAttempts);
    spdlog::info("Reconnecting to signaling server: {}", endpoint(serverUrl_, clientId_).toString().toStdString());
    openSocket();
}

void SignalingClient::onTextMessageReceived(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    Json message;
    if (!json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), message)) {
        spdlog::warn("Failed to parse signaling message: {}", "malformed JSON");
        return;
    }
    if (!message.is_object()) {
        spdlog::warn("Failed to parse signaling message: {}", "not a JSON object");
        return;
    }
    spdlog::debug("Signaling message: {}", logging::peerText(json::toText(message), 4096));
    // Emitted for every JSON object, before dispatch, including types that dispatch ignores.
    emit messageReceived(message);
    dispatch(message);
}

void SignalingClient::dispatch(const Json& message) {
    std::string wrongKey;
    const auto fail = [&wrongKey] {
        spdlog::warn("Failed to parse signaling message: {}", fmt::format("member \"{}\" is not a string", wrongKey));
    };
    // A missing type reads as empty, matches no branch and is ignored without a log line.
    const auto type = stringMembers<1>(message, {"type"}, wrongKey);
    if (!type) return fail();
    const QString& kind = (*type)[0];

    if (kind == QLatin1String("AUTH_OK")) {
        spdlog::info("Signaling auth confirmed");
        authReplyTimer_.stop();
        authenticated_ = true;
        // Backoff is reset only here, on a confirmed login, not when the socket merely connects.
        attempts_ = 0;
        gaveUp_ = false;
        emit connected();
    } else if (kind == QLatin1String("AUTH_FAIL")) {
        spdlog::error("Signaling auth rejected by server — not reconnecting");
        authReplyTimer_.stop();
        // Same preset as disconnectFromServer: the close below ends in scheduleReconnect with no
        // reconnect and no give-up signals.
        attempts_ = kMaxReconnectAttempts;
        gaveUp_ = true;
        if (socket_) socket_->close(QWebSocketProtocol::CloseCodeNormal, QString());
        emit connectionError(QStringLiteral("Authentication rejected by server"));
        // The token is no good any more: the authentication part logs in again and reconnects.
        emit authenticationRejected();
    } else if (kind == QLatin1String("SESSION_HANDSHAKE_REQUEST")) {
        // Absent members arrive as empty strings; nothing here rejects an empty session id, so
        // receivers must check for it.
        const auto m = stringMembers<3>(message, {"session_id", "master_client_id", "purpose"}, wrongKey);
        if (!m) return fail();
        emit sessionHandshakeRequest((*m)[0], (*m)[1], (*m)[2]);
    } else if (kind == QLatin1String("SESSION_AUTO_ACCEPT")) {
        const auto m = stringMembers<5>(message,
                                        {"session_id", "master_client_id", "master_ecdh_public_key", "relay_token",
                                         "master_spake2_element"},
                                        wrongKey);
        if (!m) return fail();
        // Requests are logged where they are taken or declined (declines once per device a minute).
        spdlog::debug("Session auto-accepted: {} from {}", logging::peerText((*m)[0]), logging::peerText((*m)[1]));
        emit sessionAutoAccept((*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4]);
    } else if (kind == QLatin1String("SESSION_HANDSHAKE_ACK")) {
        const auto m = stringMembers<4>(
            message, {"session_id", "state", "target_ecdh_public_key", "target_spake2_element"}, wrongKey);
        if (!m) return fail();
        spdlog::info("Session handshake ACK: {} state={}", logging::peerText((*m)[0]), logging::peerText((*m)[1]));
        emit sessionHandshakeAck((*m)[0], (*m)[1], (*m)[2], (*m)[3]);
    } else if (kind == QLatin1String("SESSION_FAILED")) {
        const auto m = stringMembers<2>(message, {"session_id", "reason"}, wrongKey);
        if (!m) return fail();
        spdlog::warn("Session failed: {} reason={}", logging::peerText((*m)[0]), logging::peerText((*m)[1]));
        emit sessionFailed((*m)[0], (*m)[1]);
    } else if (kind == QLatin1String("ICE_OFFER") || kind == QLatin1String("ICE_ANSWER")) {
        // Offer and answer share their fields and differ only in the signal emitted.
        const auto m = stringMembers<3>(message, {"session_id", "from_client_id", "sdp"}, wrongKey);
        if (!m) return fail();
        if (kind == QLatin1String("ICE_OFFER")) {
            emit iceOffer((*m)[0], (*m)[1], (*m)[2]);
        } else {
            emit iceAnswer((*m)[0], (*m)[1], (*m)[2]);
        }
    } else if (kind == QLatin1String("ICE_CANDIDATE")) {
        const auto m = stringMembers<4>(message, {"session_id", "from_client_id", "candidate", "mid"}, wrongKey);
        if (!m) return fail();
        emit iceCandidate((*m)[0], (*m)[1], (*m)[2], (*m)[3]);
    }
}

}  // namespace veltrix
