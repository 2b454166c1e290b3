/*
 * Sends JSON requests to a REST server over Qt's network manager and hands each answer to a
 * completion or turns it into a signal. Every request goes from send to dispatch, which builds the
 * URL, TLS settings and bearer token and has guardReply cap the reply's size and time.
 * onReplyFinished then parses the body and calls the completion with the status and JSON, or with
 * status 0 and null once the reply was cut off. A 401 on an authorised request is resent once if
 * its token predates the current one; otherwise it is parked while tokenExpired asks for a new
 * log-in. adoptToken resends the parked requests; failPendingRequests or the re-auth timer
 * completes them with 401.
 */
#include "core/ApiClient.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <spdlog/spdlog.h>

#include "core/AppVersion.h"
#include "platform/trust/TrustedCertificates.h"
#include "shared/JsonFields.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

using Json = nlohmann::json;

std::string text(const QString& value) { return value.toStdString(); }

QString qtext(const std::string& value) { return QString::fromStdString(value); }

// A string member, or nothing when it is absent or of another kind.
std::optional<QString> stringMember(const Json& body, std::string_view key) {
    // A member of another kind counts as absent: a numeric client_id gives nothing, just as a
    // missing one does.
    const Json* value = json::member(body, key);
    if (!value || !value->is_string()) return std::nullopt;
    return qtext(value->get<std::string>());
}

}  // namespace

// The TLS configuration is read once here and reused for every request this client sends.
ApiClient::ApiClient(const QUrl& baseUrl, QObject* parent)
    : QObject(parent), baseUrl_(baseUrl), tls_(platform::tls::clientConfiguration()) {
    // Single-shot: parkUnauthorised starts it on the first parked 401 of a burst, and adoptToken
    // or failPendingRequests stops it.
    reauthTimer_.setSingleShot(true);
    reauthTimer_.setInterval(kDefaultReauthTimeoutMs);
    connect(&reauthTimer_, &QTimer::timeout, this, &ApiClient::onReauthTimeout);
}

// Parked requests are dropped without being called: their owners go away with the service.
ApiClient::~ApiClient() = default;

// dispatch reads baseUrl_ on every send, so requests parked or resent after this call go to the
// new base.
void ApiClient::setBaseUrl(const QUrl& url) { baseUrl_ = url; }

void ApiClient::setReauthTimeout(int milliseconds) { reauthTimer_.setInterval(milliseconds); }

// --- bodies and replies ---------------------------------------------------------------------------

QByteArray ApiClient::requestBody(const QList<Member>& members, const Json& extra) {
    // A non-object extra is dropped. A member whose key is already in extra overwrites it. An
    // empty value is left out unless `always` is set: in autoLogin an empty client_name is
    // omitted, but an empty client_id is still sent as "".
    Json body = extra.is_object() ? extra : Json::object();
    for (const Member& member : members) {
        if (member.value.isEmpty() && !member.always) continue;
        body[member.key] = text(member.value);
    }
    // nlohmann's object keeps its members sorted by key.
    return QByteArray::fromStdString(json::toText(body));
}

Json ApiClient::parseBody(const QByteArray& body) {
    // An empty body and one that fails to parse both give null, so completions judge a reply by
    // its status first.
    if (body.isEmpty()) return nullptr;
    Json parsed;
    if (!json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), parsed)) return nullptr;
    return parsed;
}

QString ApiClient::detailOr(const Json& body, const QString& fallback) {
    // The server's message is used only when "detail" is a string; anything else gives the
    // caller's fallback text.
    return stringMember(body, "detail").value_or(fallback);
}

std::optional<ApiClient::Identity> ApiClient::readIdentity(const Json& body, bool withDeviceSecret) {
    Identity identity;
    const auto clientId = stringMember(body, "client_id");
    const auto token = stringMember(body, "token");
    // An identity needs a non-empty client_id and token, plus a non-empty device_secret when asked
    // for; company_name is optional and defaults to empty.
    if (!clientId || clientId->isEmpty() || !token || token->isEmpty()) return std::nullopt;
    identity.clientId = *clientId;
    identity.token = *token;
    if (withDeviceSecret) {
        const auto secret = stringMember(body, "device_secret");
        if (!secret || secret->isEmpty()) return std::nullopt;
        identity.deviceSecret = *secret;
    }
    identity.companyName = stringMember(body, "company_name").value_or(QString());
    return identity;
}

// --- requests -------------------------------------------------------------------------------------

void ApiClient::autoLogin(const QString& clientId, const QString& deviceSecret, const QString& clientName) {
    const QByteArray body = requestBody({{"client_id", clientId, true}, {"device_secret", deviceSecret, true},
                                         {"client_name", clientName}});
    // Sent without a token, so a 401 here is never parked or resent and reaches this completion,
    // ending in authError.
    send(Method::Post, QStringLiteral("/auth/auto-login"), body, false, [this](int status, const Json& reply) {
        const auto identity = status == 200 ? readIdentity(reply, false) : std::nullopt;
        if (!identity) {
            const QString detail = detailOr(reply, QStringLiteral("Auto-login failed"));
            spdlog::warn("Auto-login failed: {}", logging::peerText(detail));
            emit authError(detail);
            return;
        }
        spdlog::info("Auto-login successful for client {}", logging::peerText(identity->clientId));
        // The token is adopted before the signal, so requests that listeners send from their
        // handlers carry it, and parked requests are resent first.
        adoptToken(identity->clientId, identity->token);
        emit authSuccess(identity->clientId, identity->token, identity->companyName);
    });
}

void ApiClient::autoRegister(const QString& clientName, const QString& agentVersion,
                             const QString& machineFingerprint, const QString& deviceSecret) {
    const QByteArray body = requestBody({{"client_name", clientName},
                                         {"agent_version", agentVersion},
                                         {"machine_fingerprint", machineFingerprint},
                                         {"device_secret", deviceSecret}});
    send(Method::Post, QStringLiteral("/auth/auto-register"), body, false, [this](int status, const Json& reply) {
        // Registration must also return the device secret, which a later autoLogin needs.
        const auto identity = status == 200 ? readIdentity(reply, true) : std::nullopt;
        if (!identity) {
            const QString detail = detailOr(reply, QStringLiteral("Auto-registration failed"));
            spdlog::warn("Auto-register failed: {}", logging::peerText(detail));
            emit authError(detail);
            return;
        }
        spdlog::info("Auto-registered as client {}", logging::peerText(identity->clientId));
        adoptToken(identity->clientId, identity->token);
        emit autoRegisterSuccess(identity->clientId, identity->deviceSecret, identity->token, identity->companyName);
    });
}

ApiClient::Completion ApiClient::sessionCompletion(const QString& endpoint, const QString& fallback, bool created) {
    // A non-200 status, including 0 for a cut-off or failed reply, becomes requestError with the
    // server's detail or the fallback.
    return [this, endpoint, fallback, created](int status, const Json& reply) {
        if (status != 200) {
            emit requestError(endpoint, status, detailOr(reply, fallback));
        } else if (created) {
            emit sessionCreated(reply);
        } else {
            emit sessionUpdated(reply, endpoint);
        }
    };
}

void ApiClient::createSession(const QString& targetClientId, const QString& sessionPassword, const QString& purpose,
                              const QString& masterEcdhPublicKey, const QString& masterSpake2Element) {
    // clientId_ stays empty until a log-in; it is still sent, as an empty string, because it is
    // marked always.
    const QByteArray body = requestBody({{"master_client_id", clientId_, true},
                                         {"target_client_id", targetClientId, true},
                                         {"session_password", sessionPassword},
                                         {"purpose", purpose},
                                         {"master_ecdh_public_key", masterEcdhPublicKey},
                                         {"master_spake2_element", masterSpake2Element}});
    send(Method::Post, QStringLiteral("/sessions/create"), body, true,
         sessionCompletion(QStringLiteral("/sessions/create"), QStringLiteral("Session creation failed"), true));
}

void ApiClient::handshakeAck(const QString& sessionId, const QString& targetEcdhPublicKey,
                             const QString& targetNatType, const QString& preferredRelayId,
                             const QString& targetSpake2Element) {
    const QByteArray body = requestBody({{"target_client_id", clientId_, true},
                                         {"target_ecdh_public_key", targetEcdhPublicKey},
                                         {"target_nat_type", targetNatType},
                                         {"preferred_relay_id", preferredRelayId},
                                         {"target_spake2_element", targetSpake2Element}});
    // The endpoint names the session, so an error can be told apart from another session's.
    const QString endpoint = QStringLiteral("/sessions/") + sessionId + QStringLiteral("/handshake-ack");
    send(Method::Post, endpoint, body, true, sessionCompletion(endpoint, QStringLiteral("Handshake ACK failed"), false));
}

void ApiClient::completeSession(const QString& sessionId, const QString& connectionMethod,
                                const QString& relayNodeId) {
    const QByteArray body =
        requestBody({{"connection_method", connectionMethod, true}, {"relay_node_id", relayNodeId}});
    const QString endpoint = QStringLiteral("/sessions/") + sessionId + QStringLiteral("/complete");
    send(Method::Patch, endpoint, body, true, sessionCompletion(endpoint, QStringLiteral("Session complete failed"), false));
}

void ApiClient::closeSession(const QString& sessionId, const QString& reason, qint64 transferredBytes) {
    // The byte count goes through extra, so it stays a JSON number; Member values are always
    // written as strings.
    const QByteArray body = requestBody({{"reason", reason}},
                                        Json{{"transferred_bytes", static_cast<std::int64_t>(transferredBytes)}});
    const QString endpoint = QStringLiteral("/sessions/") + sessionId + QStringLiteral("/close");
    send(Method::Patch, endpoint, body, true, sessionCompletion(endpoint, QStringLiteral("Session close failed"), false));
}

void ApiClient::sendHeartbeat(const QString& localIp, const QString& publicIp, const QString& natType) {
    const QByteArray body = requestBody({{"client_id", clientId_, true},
                                         {"local_ip", localIp},
                                         {"public_ip", publicIp},
                                         {"nat_type", natType},
                                         {"agent_version", applicationVersion(), true}});
    // A failed heartbeat is only logged; no signal tells listeners about it.
    send(Method::Post, QStringLiteral("/clients/heartbeat"), body, true, [this](int status, const Json&) {
        if (status == 200) {
            emit heartbeatSent();
        } else {
            spdlog::warn("Heartbeat failed with status {}", status);
        }
    });
}

void ApiClient::fetchCompanyClients(Completion completion) {
    // The caller's completion gets the raw status and parsed body, with 0 and null when the reply
    // was cut off.
    send(Method::Get, QStringLiteral("/clients/company-clients"), {}, true, std::move(completion));
}

void ApiClient::getRelayCandidates(Completion completion) {
    send(Method::Get, QStringLiteral("/nat/relay-candidates"), {}, true, std::move(completion));
}

// --- transport ------------------------------------------------------------------------------------

void ApiClient::send(Method method, const QString& path, const QByteArray& body, bool authorised,
                     Completion completion) {
    // Token and resent start empty and false; dispatch stamps the token that is current at send
    // time.
    dispatch(Outgoing{method, path, body, authorised, QString(), false, std::move(completion)});
}

void ApiClient::dispatch(Outgoing outgoing) {
    QUrl url = baseUrl_;
    // The path replaces any path in the base URL and is taken as decoded text, so a '%' in a
    // session id stays part of the path.
    url.setPath(outgoing.path, QUrl::DecodedMode);
    QNetworkRequest request(url);
    request.setSslConfiguration(tls_);
    // A server that accepts the connection and then says nothing must not hold the request for
    // ever: the time-out ends it as a network failure, which the callers retry or fail over from.
    request.setTransferTimeout(transferTimeoutMs_);
    if (outgoing.method != Method::Get) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    }
    // The token sent is kept with the request so onReplyFinished can tell a token that was stale
    // at send time from a rejected current one.
    outgoing.token = outgoing.authorised ? token_ : QString();
    if (!outgoing.token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + outgoing.token.toUtf8());

    QNetworkReply* reply = nullptr;
    switch (outgoing.method) {
        case Method::Post: reply = network_.post(request, outgoing.body); break;
        case Method::Patch: reply = network_.sendCustomRequest(request, "PATCH", outgoing.body); break;
        case Method::Get: reply = network_.get(request); break;
    }
    // Incoming is shared by the guard lambdas and the finished handler. Outgoing is moved into the
    // handler so a 401 can copy and resend it.
    auto incoming = std::make_shared<Incoming>();
    guardReply(reply, incoming);
    connect(reply, &QNetworkReply::finished, this, [this, reply, incoming, outgoing = std::move(outgoing)] {
        onReplyFinished(reply, outgoing, *incoming);
    });
}

void ApiClient::guardReply(QNetworkReply* reply, const std::shared_ptr<Incoming>& incoming) {
    // The body is taken out as it arrives and Qt reads ahead only a little, so a reply never
    // holds more than the cap plus one read-ahead in memory.
    reply->setReadBufferSize(64 * 1024);
    // The first reason wins, and a finished reply is left alone. The body is cleared before
    // abort(), which makes the reply finish, and onReplyFinished then sees the reason.
    const auto cutOff = [reply, incoming](CutOff why) {
        if (incoming->cutOff != CutOff::No || reply->isFinished()) return;
        incoming->cutOff = why;
        incoming->body.clear();
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cutOff] {
        bool known = false;
        // An announced length over the cap aborts before any body is read; without the header,
        // readyRead counts the bytes.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > kMaxReplyBytes) cutOff(CutOff::TooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, incoming, cutOff] {
        if (incoming->cutOff != CutOff::No) return;
        // At most one byte past the cap is read, which is enough to detect overflow: with a cap of
        // 1000 and 990 bytes held, up to 11 more are read.
        incoming->body += reply->read(kMaxReplyBytes + 1 - incoming->body.size());
        if (incoming->body.size() > kMaxReplyBytes) cutOff(CutOff::TooLarge);
    });
    // Parented to the reply, so the timer dies with it. It bounds the whole request, while the
    // transfer time-out only bounds idle gaps.
    QTimer::singleShot(requestDeadlineMs_, reply, [cutOff] { cutOff(CutOff::TooLate); });
}

void ApiClient::onReplyFinished(QNetworkReply* reply, const Outgoing& outgoing, Incoming& incoming) {
    // Deferred deletion keeps the reply usable until this function returns.
    reply->deleteLater();
    if (incoming.cutOff != CutOff::No) {
        // Whatever status the server announced, there is no usable answer: the caller sees a
        // network failure, which it retries or fails over from.
        const std::string url = text(reply->url().toString());
        if (incoming.cutOff == CutOff::TooLarge) {
            spdlog::error("ApiClient: reply to {} is larger than {} bytes — request failed", url, kMaxReplyBytes);
        } else {
            spdlog::error("ApiClient: request to {} did not complete within {} ms — request failed", url,
                          requestDeadlineMs_);
        }
        if (outgoing.completion) outgoing.completion(0, nullptr);
        return;
    }
    // Gives 0 when no HTTP status arrived, for example on a connection failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports an HTTP error status as a reply error too; only a POST that got no HTTP answer
    // failed in the network. A status is the server's answer, judged by the request's completion.
    if (outgoing.method == Method::Post && reply->error() != QNetworkReply::NoError && status == 0) {
        spdlog::error("Network error on POST {}: {} ({})", reply->url().toString().toStdString(),
                      text(reply->errorString()), static_cast<int>(reply->error()));
    }
    // Only a first 401 on an authorised request is retried; a resent request's second 401 reaches
    // its completion.
    if (status == 401 && outgoing.authorised && !outgoing.resent) {
        // While a re-auth is pending the request is parked even with a stale token, so it is
        // resent with the token that comes next.
        if (!awaitingReauth_ && outgoing.token != token_) {
            // Sent before the last log-in: its token is simply old, the current one is not in doubt.
            Outgoing again = outgoing;
            again.resent = true;
            dispatch(std::move(again));
            return;
        }
        // When the queue is full, the 401 falls through to the completion.
        if (parkUnauthorised(outgoing)) return;
    }
    // Picks up bytes that were not yet drained by readyRead, under the same cap.
    incoming.body += reply->read(kMaxReplyBytes + 1 - incoming.body.size());
    // If this last read overflows, the completion still gets the real status, but with a null
    // body.
    const Json parsed = incoming.body.size() > kMaxReplyBytes ? Json(nullptr) : parseBody(incoming.body);
    if (outgoing.completion) outgoing.completion(status, parsed);
}

bool ApiClient::parkUnauthorised(const Outgoing& outgoing) {
    // The cap bounds memory while a log-in is pending; the dropped request completes with its own
    // 401.
    if (pending_.size() >= kMaxPendingRequests) {
        spdlog::warn("Pending-retry queue full ({}), dropping request to {}", kMaxPendingRequests, text(outgoing.path));
        return false;
    }
    pending_.append(outgoing);
    // Only the first parked request starts the timer and emits tokenExpired; later ones just join
    // the queue.
    if (!awaitingReauth_) {
        awaitingReauth_ = true;
        reauthTimer_.start();
        spdlog::warn("Got 401 on {} — requesting re-authentication", text(outgoing.path));
        emit tokenExpired();
    }
    return true;
}

void ApiClient::adoptToken(const QString& clientId, const QString& token) {
    clientId_ = clientId;
    token_ = token;
    reauthTimer_.stop();
    awaitingReauth_ = false;
    if (pending_.isEmpty()) return;
    spdlog::info("Resending {} queued request(s) with the new token", pending_.size());
    // Each goes out once more; a second 401 reaches its completion instead of another log-in.
    const QList<Outgoing> parked = std::exchange(pending_, {});
    for (Outgoing outgoing : parked) {
        outgoing.resent = true;
        dispatch(std::move(outgoing));
    }
}

void ApiClient::failPendingRequests(const QString& reason) {
    reauthTimer_.stop();
    awaitingReauth_ = false;
    if (pending_.isEmpty()) return;
    spdlog::warn("Failing {} queued request(s): {}", pending_.size(), logging::peerText(reason));
    // Taken out first: a completion may queue a new request or fail the queue again.
    const QList<Outgoing> failed = std::exchange(pending_, {});
    const Json body{{"detail", text(reason)}};
    for (const Outgoing& request : failed) {
        // Each completion gets 401 with the reason as its detail, so sessionCompletion reports the
        // reason through requestError.
        if (request.completion) request.completion(401, body);
    }
}

void ApiClient::onReauthTimeout() {
    // Ignores a timeout that arrives after a log-in or failure has already cleared the re-auth
    // state.
    if (!awaitingReauth_) return;
    spdlog::warn("Re-authentication timed out; failing {} queued request(s)", pending_.size());
    failPendingRequests(QStringLiteral("re-auth timeout"));
}

}  // namespace veltrix
