/*
 * Turns each HTTP request into a JSON reply for the device backend. handle checks that a POST or
 * PATCH body is UTF-8 JSON. route then matches the path, demands a bearer token outside /auth/,
 * and calls one handler per endpoint. Handlers read members with readText, read and change the
 * shared BackendState, and answer through reply or fail. Messages to other devices go through
 * SignalingHub only inside the response's afterWritten callback, so a device sees an event only
 * after the reply that caused it is written. Session creation is limited per caller by a token
 * bucket kept in createBudgets_.
 */
#include "ApiService.h"

#include <QHostAddress>
#include <algorithm>
#include <QRegularExpression>
#include <QStringDecoder>

#include <spdlog/spdlog.h>

#include "BackendState.h"
#include "SignalingHub.h"

namespace veltrix::backend {
namespace {

using json = nlohmann::json;

// Both limits count bytes of the UTF-8 string, not QString characters. Only the ECDH key and
// SPAKE2 element members use the larger limit.
constexpr int kMaxTextMember = 4096;
constexpr int kMaxKeyMember = 16384;
// A device that sent a heartbeat within this time counts as online even without signaling.
constexpr qint64 kOnlineWindowSeconds = 90;

// Every JSON answer of this service goes through here, so its content type is always
// application/json.
HttpResponse reply(int status, const json& body) {
    return {status, "application/json", QByteArray::fromStdString(body.dump())};
}

// Failure bodies always have the shape {"detail": text}; e.g. fail(404, "Not found") gives status
// 404 with {"detail":"Not found"}.
HttpResponse fail(int status, const std::string& detail) { return reply(status, {{"detail", detail}}); }

// A member that must be a string when present; `error` names the member otherwise.
bool readText(const json& body, const char* key, QString& out, std::string& error, int limit = kMaxTextMember) {
    // An absent or null member succeeds and leaves `out` untouched, so callers see an empty
    // QString. A handler therefore cannot tell an absent member from an empty one.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    // The size is the byte count; with the default limit a 4097-byte name fails and a 4096-byte
    // one passes. A number or object fails too.
    if (!it->is_string() || it->get_ref<const std::string&>().size() > size_t(limit)) {
        error = std::string(key) + " must be a string of at most " + std::to_string(limit) + " bytes";
        return false;
    }
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

// Gives JSON null rather than an empty string for clients outside an enabled company, so replies
// carry "company_name": null.
json companyName(const BackendState& state, const QString& clientId) {
    const auto& company = state.company();
    if (company.enabled() && company.includes(clientId)) return company.name.toStdString();
    return nullptr;
}

// With Stateless nothing is carried over to a later call, so an incomplete sequence at the end of
// the body also counts as an error.
bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

// An invalid time, e.g. from a device that never sent a heartbeat, becomes an empty string rather
// than a date.
QString isoTime(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

}  // namespace

// Only references are held, so the state and the hub must outlive the service.
ApiService::ApiService(BackendState& state, SignalingHub& signaling) : state_(state), signaling_(signaling) {}

// Only non-empty POST and PATCH bodies are parsed. GET requests and empty bodies keep `body` as an
// empty object, so readText reports every member as absent.
HttpResponse ApiService::handle(const HttpRequest& request) {
    json body = json::object();
    const char* refusal = nullptr;
    if ((request.method == "POST" || request.method == "PATCH") && !request.body.isEmpty()) {
        if (!isValidUtf8(request.body)) {
            refusal = "Request body is not valid UTF-8";
        } else {
            // With a null callback and exceptions off, malformed JSON yields a discarded value
            // instead of throwing.
            body = json::parse(request.body.begin(), request.body.end(), nullptr, false);
            if (body.is_discarded()) {
                refusal = "Request body is not valid JSON";
            } else if (!body.is_object()) {
                refusal = "Request body must be a JSON object";
            }
        }
    }
    // A refused body never reaches route, so it gets 400 before any path or token check. The log
    // line records every outcome, including refusals.
    HttpResponse response = refusal ? fail(400, refusal) : route(request, body);
    spdlog::info("API: {} {} -> {}", request.method.toStdString(), request.path.toStdString(), response.status);
    return response;
}

HttpResponse ApiService::route(const HttpRequest& request, const json& body) {
    const QString& path = request.path;
    const QByteArray& method = request.method;

    // The two /auth/ endpoints come before the token check because a device has no token until one
    // of them issues it.
    if (path == u"/auth/auto-register") return method == "POST" ? autoRegister(body) : fail(405, "Method not allowed");
    if (path == u"/auth/auto-login") return method == "POST" ? autoLogin(body) : fail(405, "Method not allowed");

    // The id capture excludes '/'. For example, /sessions/abc/close gives id abc and action close,
    // while /sessions/a/b/close does not match.
    static const QRegularExpression sessionPath(QStringLiteral("^/sessions/([^/]+)/(handshake-ack|complete|close)$"));
    // Unknown paths get 404 before authentication, so a wrong path answers Not found even without
    // a token.
    const bool known = path == u"/sessions/create" || path == u"/clients/heartbeat" ||
                       path == u"/clients/company-clients" || path == u"/nat/relay-candidates" ||
                       sessionPath.match(path).hasMatch();
    if (!known) return fail(404, "Not found");

    // Everything outside /auth/ needs a live bearer token.
    const QByteArray authorization = request.header("authorization");
    // The header must start with exactly "Bearer " (7 bytes). Anything else yields an empty token,
    // which checkToken reports as Missing.
    const QString token = authorization.startsWith("Bearer ") ? QString::fromLatin1(authorization.mid(7).trimmed()) : QString();
    QString caller;
    // Only Valid falls through, with `caller` set to the token's client id. Each other outcome
    // ends the request with 401 and its own detail.
    switch (state_.checkToken(token, &caller)) {
        case BackendState::TokenCheck::Valid: break;
        case BackendState::TokenCheck::Missing: return fail(401, "Not authenticated");
        case BackendState::TokenCheck::Unknown: return fail(401, "Invalid token");
        case BackendState::TokenCheck::Expired: return fail(401, "Token expired");
    }

    if (path == u"/sessions/create") return method == "POST" ? createSession(caller, body) : fail(405, "Method not allowed");
    if (path == u"/clients/heartbeat") return method == "POST" ? heartbeat(caller, request, body) : fail(405, "Method not allowed");
    if (path == u"/clients/company-clients") return method == "GET" ? companyClients(caller) : fail(405, "Method not allowed");
    if (path == u"/nat/relay-candidates") return method == "GET" ? reply(200, relayCandidates()) : fail(405, "Method not allowed");

    // Here the path passed the known check and is none of the fixed paths, so it matched
    // sessionPath and both captures are filled.
    const auto match = sessionPath.match(path);
    const QString sessionId = match.captured(1);
    const QString action = match.captured(2);
    if (action == u"handshake-ack") return method == "POST" ? handshakeAck(caller, sessionId, body) : fail(405, "Method not allowed");
    if (action == u"complete") return method == "PATCH" ? completeSession(caller, sessionId, body) : fail(405, "Method not allowed");
    // The only action left is close, which takes PATCH like complete.
    return method == "PATCH" ? closeSession(caller, sessionId, body) : fail(405, "Method not allowed");
}

// Needs no token, and every member is optional. The reply hands out the device secret in plain
// form together with a fresh token.
HttpResponse ApiService::autoRegister(const json& body) {
    QString name, version, fingerprint, secret;
    std::string error;
    if (!readText(body, "client_name", name, error) || !readText(body, "agent_version", version, error) ||
        !readText(body, "machine_fingerprint", fingerprint, error) || !readText(body, "device_secret", secret, error)) {
        return fail(422, error);
    }
    // registerDevice revokes every earlier token of this id, so the token issued in the reply
    // below is the only live one.
    const auto [clientId, deviceSecret] = state_.registerDevice(name, version, fingerprint, secret);
    spdlog::info("API: registered device {} ({})", clientId.toStdString(), name.toStdString());
    return reply(200, {{"client_id", clientId.toStdString()},
                       {"device_secret", deviceSecret.toStdString()},
                       {"token", state_.issueToken(clientId).toStdString()},
                       {"company_name", companyName(state_, clientId)}});
}

HttpResponse ApiService::autoLogin(const json& body) {
    QString clientId, secret, name;
    std::string error;
    if (!readText(body, "client_id", clientId, error) || !readText(body, "device_secret", secret, error) ||
        !readText(body, "client_name", name, error)) {
        return fail(422, error);
    }
    // checkCredentials refuses an empty secret, so a body without device_secret always ends in
    // 401.
    switch (state_.checkCredentials(clientId, secret)) {
        case BackendState::LoginResult::InvalidClientId: return fail(401, "Invalid client_id");
        case BackendState::LoginResult::ClientNotFound: return fail(401, "Client not found");
        case BackendState::LoginResult::InvalidCredentials: return fail(401, "Invalid device credentials");
        case BackendState::LoginResult::Ok: break;
    }
    // An Ok result means the record exists, so the pointer is not null here.
    ClientRecord* record = state_.client(clientId);
    // An absent client_name keeps the stored name. Only a real change schedules a save.
    if (!name.isEmpty() && record->clientName != name) {
        record->clientName = name;
        state_.clientChanged();
    }
    // Each login adds a token. Earlier tokens of the client stay valid until they expire.
    return reply(200, {{"client_id", clientId.toStdString()},
                       {"token", state_.issueToken(clientId).toStdString()},
                       {"company_name", companyName(state_, clientId)}});
}

// A caller's first request finds an invalid refill time and starts from the full burst of 20. Each
// later call adds elapsed seconds times 2, capped at 20, and then spends one. For example, a
// caller at 0.3 who waits 1.5 s has 3.3, passes, and keeps 2.3.
bool ApiService::takeCreateBudget(const QString& caller) {
    const QDateTime now = state_.now();
    CreateBudget& budget = createBudgets_[caller];
    if (budget.refilled.isValid()) {
        // Negative elapsed time, from a clock that went back, counts as zero instead of draining
        // the bucket.
        const double seconds = std::max<qint64>(0, budget.refilled.msecsTo(now)) / 1000.0;
        budget.left = std::min(kSessionBurst, budget.left + seconds * kSessionsPerSecond);
    }
    // Stamping now after each refill keeps the next call from counting the same interval twice,
    // whether or not this call passes.
    budget.refilled = now;
    // A fractional balance below 1 is refused without being spent.
    if (budget.left < 1) return false;
    budget.left -= 1;
    return true;
}

HttpResponse ApiService::createSession(const QString& caller, const json& body) {
    // The budget is spent before the body is checked, so malformed requests also count toward the
    // rate.
    if (!takeCreateBudget(caller)) {
        spdlog::debug("API: session request of {} over its rate", caller.toStdString());
        return fail(429, "Too many session requests — try again later");
    }
    QString master, target, password, purpose, ecdh, spake2;
    std::string error;
    if (!readText(body, "master_client_id", master, error) || !readText(body, "target_client_id", target, error) ||
        !readText(body, "session_password", password, error) || !readText(body, "purpose", purpose, error) ||
        !readText(body, "master_ecdh_public_key", ecdh, error, kMaxKeyMember) ||
        !readText(body, "master_spake2_element", spake2, error, kMaxKeyMember)) {
        return fail(422, error);
    }
    // master_client_id is optional. When given it must equal the token's client; the master
    // recorded and pushed is always the token's client.
    if (!master.isEmpty() && master != caller) return fail(403, "master_client_id does not match the token");
    // An absent target also fails here, since isClientId needs exactly nine digits.
    if (!BackendState::isClientId(target)) return fail(422, "target_client_id must be nine digits");
    if (target == caller) return fail(422, "Cannot connect to yourself");
    if (!state_.client(target)) return fail(404, "Target client not found");
    // The session password is proven by the SPAKE2 exchange between the two devices; a request
    // without an element would open a session bound to no password at all, and this backend
    // holds no device's password to check "session_password" against instead.
    if (spake2.isEmpty()) return fail(403, "Password authentication is required");

    // The new record starts as pending. `session` refers into the state's session map, so it is
    // read only before anything else adds a session.
    SessionRecord& session = state_.createSession(caller, target);
    const QString sessionId = session.sessionId;
    // Online here means connected to signaling. Unlike companyClients, a recent heartbeat alone
    // does not count.
    const bool online = signaling_.isOnline(target);
    // An offline target fails the session at once. The reply is still 200, with the id and state
    // failed, so the master can match the SESSION_FAILED push to it.
    if (!online) session.state = QStringLiteral("failed");
    spdlog::info("API: session {} from {} to {} ({})", sessionId.toStdString(), caller.toStdString(),
                 target.toStdString(), online ? "target online" : "target offline");

    HttpResponse response = reply(200, {{"session_id", sessionId.toStdString()},
                                        {"relay_token", session.relayToken.toStdString()},
                                        {"master_client_id", caller.toStdString()},
                                        {"target_client_id", target.toStdString()},
                                        {"state", session.state.toStdString()}});
    // The callbacks capture the hub pointer and copies of the ids and the message, because they
    // run after this function has returned.
    SignalingHub* hub = &signaling_;
    if (online) {
        // The purpose travels only in the handshake request; the relay token and key material
        // travel only in the auto-accept offer.
        const json push = sessionOffer_ == SessionOffer::AutoAccept
                              ? json{{"type", "SESSION_AUTO_ACCEPT"},
                                     {"session_id", sessionId.toStdString()},
                                     {"master_client_id", caller.toStdString()},
                                     {"master_ecdh_public_key", ecdh.toStdString()},
                                     {"relay_token", session.relayToken.toStdString()},
                                     {"master_spake2_element", spake2.toStdString()}}
                              : json{{"type", "SESSION_HANDSHAKE_REQUEST"},
                                     {"session_id", sessionId.toStdString()},
                                     {"master_client_id", caller.toStdString()},
                                     {"purpose", purpose.toStdString()}};
        // If the push fails, the target never hears of the session. The session stays pending and
        // the failure is only logged.
        response.afterWritten = [hub, target, push] {
            if (!hub->push(target, push)) spdlog::warn("API: target {} went offline before its session offer", target.toStdString());
        };
    } else {
        // Not connected to signaling: its service is not running (or not logged in), which is
        // not the same as a device that declines for want of a logged-on user.
        const json push{{"type", "SESSION_FAILED"}, {"session_id", sessionId.toStdString()}, {"reason", "target_offline"}};
        // The master also learns of the failure over signaling, after the reply has given it the
        // session id.
        response.afterWritten = [hub, caller, push] { hub->push(caller, push); };
    }
    return response;
}

HttpResponse ApiService::handshakeAck(const QString& caller, const QString& sessionId, const json& body) {
    QString target, ecdh, nat, relay, spake2;
    std::string error;
    if (!readText(body, "target_client_id", target, error) ||
        !readText(body, "target_ecdh_public_key", ecdh, error, kMaxKeyMember) ||
        !readText(body, "target_nat_type", nat, error) || !readText(body, "preferred_relay_id", relay, error) ||
        !readText(body, "target_spake2_element", spake2, error, kMaxKeyMember)) {
        return fail(422, error);
    }
    SessionRecord* session = state_.session(sessionId);
    if (!session) return fail(404, "Session not found");
    // The caller must be the session's target. A target_client_id member is optional, but if
    // present it must name the caller too.
    if (session->targetClientId != caller || (!target.isEmpty() && target != caller)) {
        return fail(403, "Only the session's target can acknowledge it");
    }
    // Any other state passes, so an accepted or even connected session can be acknowledged again,
    // which sets it back to accepted.
    if (session->state == u"closed" || session->state == u"failed") return fail(409, "Session is no longer active");
    session->state = QStringLiteral("accepted");
    const QString master = session->masterClientId;
    // The reply's state must not read as "connected", "closed" or "failed": the target's session
    // manager acts on those.
    HttpResponse response = reply(200, {{"session_id", sessionId.toStdString()}, {"state", "accepted"}});
    // The master receives the target's ECDH key and SPAKE2 element; empty strings are sent when
    // the target left them out.
    const json push{{"type", "SESSION_HANDSHAKE_ACK"},
                    {"session_id", sessionId.toStdString()},
                    {"state", "accepted"},
                    {"target_ecdh_public_key", ecdh.toStdString()},
                    {"target_spake2_element", spake2.toStdString()}};
    SignalingHub* hub = &signaling_;
    // The session is already marked accepted, so a dropped ack leaves it in that state; the drop
    // is only logged.
    response.afterWritten = [hub, master, push] {
        if (!hub->push(master, push)) spdlog::warn("API: master {} is offline, handshake ack dropped", master.toStdString());
    };
    return response;
}

HttpResponse ApiService::completeSession(const QString& caller, const QString& sessionId, const json& body) {
    QString method, relayNode;
    std::string error;
    if (!readText(body, "connection_method", method, error) || !readText(body, "relay_node_id", relayNode, error)) {
        return fail(422, error);
    }
    // This check comes before the lookup, so a missing connection_method gives 422 even for an
    // unknown session.
    if (method != u"p2p" && method != u"relay") return fail(422, "connection_method must be \"p2p\" or \"relay\"");
    SessionRecord* session = state_.session(sessionId);
    if (!session) return fail(404, "Session not found");
    // Either party may report completion.
    if (session->masterClientId != caller && session->targetClientId != caller) return fail(403, "Not a party of this session");
    if (session->state == u"closed" || session->state == u"failed") return fail(409, "Session is no longer active");
    // No acknowledgement is required first, so a pending session can move straight to connected.
    session->state = QStringLiteral("connected");
    session->connectionMethod = method;
    return reply(200, {{"session_id", sessionId.toStdString()}, {"state", "connected"}, {"connection_method", method.toStdString()}});
}

HttpResponse ApiService::closeSession(const QString& caller, const QString& sessionId, const json& body) {
    QString reason;
    std::string error;
    if (!readText(body, "reason", reason, error)) return fail(422, error);
    const auto bytes = body.find("transferred_bytes");
    // A non-integer transferred_bytes, e.g. 12.5 or "12", fails with 422. An absent one passes.
    if (bytes != body.end() && !bytes->is_number_integer()) return fail(422, "transferred_bytes must be an integer");
    SessionRecord* session = state_.session(sessionId);
    if (!session) return fail(404, "Session not found");
    if (session->masterClientId != caller && session->targetClientId != caller) return fail(403, "Not a party of this session");

    // Closing can be repeated. An already closed or failed session keeps its first reason and
    // still answers 200 with state closed.
    const bool wasOpen = session->state != u"closed" && session->state != u"failed";
    // Only the target closing a still-open session with one of these two reasons triggers a push
    // to the master. A close by the master, or with any other reason, pushes nothing.
    const bool declinedByTarget = wasOpen && caller == session->targetClientId && reason == u"unattended_access_disabled";
    // The target went to another device's request before this one's transport came up.
    const bool replacedByTarget = wasOpen && caller == session->targetClientId && reason == u"new_session_incoming";
    if (wasOpen) {
        session->state = QStringLiteral("closed");
        session->closeReason = reason;
    }
    HttpResponse response = reply(200, {{"session_id", sessionId.toStdString()}, {"state", "closed"}});
    if (declinedByTarget || replacedByTarget) {
        // A target that holds another session declines for that, not for want of a user.
        const bool busy = replacedByTarget || state_.targetHoldsAnotherSession(caller, sessionId);
        const QString master = session->masterClientId;
        const json push{{"type", "SESSION_FAILED"},
                        {"session_id", sessionId.toStdString()},
                        {"reason", busy ? "target_busy" : "target_unavailable"}};
        SignalingHub* hub = &signaling_;
        response.afterWritten = [hub, master, push] { hub->push(master, push); };
    }
    return response;
}

HttpResponse ApiService::heartbeat(const QString& caller, const HttpRequest&, const json& body) {
    QString clientId, localIp, publicIp, natType, version;
    std::string error;
    if (!readText(body, "client_id", clientId, error) || !readText(body, "local_ip", localIp, error) ||
        !readText(body, "public_ip", publicIp, error) || !readText(body, "nat_type", natType, error) ||
        !readText(body, "agent_version", version, error)) {
        return fail(422, error);
    }
    // client_id is optional. The record updated is always the token's client.
    if (!clientId.isEmpty() && clientId != caller) return fail(403, "client_id does not match the token");
    ClientRecord* record = state_.client(caller);
    if (!record) return fail(404, "Client not found");
    // local_ip, public_ip and nat_type are overwritten even when absent, storing empty strings.
    // Only agent_version keeps its old value when missing.
    record->localIp = localIp;
    record->publicIp = publicIp;
    record->natType = natType;
    if (!version.isEmpty()) record->agentVersion = version;
    // The time comes from state_.now(), the same clock companyClients uses for its online window.
    record->lastHeartbeat = state_.now();
    // Every heartbeat schedules a save, and the state's save timer batches these into one write.
    state_.clientChanged();
    return reply(200, {{"status", "ok"}});
}

HttpResponse ApiService::companyClients(const QString& caller) {
    const CompanyConfig& company = state_.company();
    // Callers outside an enabled company get 404.
    if (!company.enabled() || !company.includes(caller)) return fail(404, "Not part of a company");
    // Listed devices first in their configured order, then the other registered members by ID.
    QStringList ids = company.listedClients;
    if (company.everyDevice) {
        QStringList others;
        // For example, listed [B, A] with registered devices A, B, C and D gives B, A, C, D.
        for (const auto& record : state_.clients()) {
            if (!ids.contains(record.clientId)) others.append(record.clientId);
        }
        others.sort();
        ids += others;
    }
    const QDateTime now = state_.now();
    json clients = json::array();
    for (const QString& id : ids) {
        // The caller is left out of its own list.
        if (id == caller) continue;
        const ClientRecord* record = state_.client(id);
        const QDateTime last = record ? record->lastHeartbeat : QDateTime();
        // A device counts as online if signaling holds it or its last heartbeat is at most 90
        // seconds old. A listed id with no record has no heartbeat and an empty client_name.
        const bool online = signaling_.isOnline(id) || (last.isValid() && last.secsTo(now) <= kOnlineWindowSeconds);
        clients.push_back({{"id", id.toStdString()},
                           {"label", company.labels.value(id).toStdString()},
                           {"client_name", record ? record->clientName.toStdString() : std::string()},
                           {"is_online", online},
                           {"last_heartbeat", isoTime(last).toStdString()}});
    }
    return reply(200, {{"company_name", company.name.toStdString()}, {"clients", clients}});
}

json ApiService::relayCandidates() const {
    json list = json::array();
    // With no relays configured the list is empty, even when a TURN server is set.
    for (const RelayOffer& relay : relays_) {
        json entry{{"relay_id", relay.relayId.toStdString()}, {"ip", relay.host.toStdString()}, {"port", relay.port}};
        // A TURN port of 0 means no TURN server, so the turn_* fields are left out. Otherwise the
        // same TURN data is added to every relay entry.
        if (turn_.port > 0) {
            entry["turn_ip"] = turn_.host.toStdString();
            entry["turn_port"] = turn_.port;
            entry["turn_username"] = turn_.username.toStdString();
            entry["turn_password"] = turn_.password.toStdString();
        }
        list.push_back(entry);
    }
    return list;
}

HttpResponse echoAddress(const HttpRequest& request) {
    if (request.path != u"/") return {404, "text/plain", "not found\n"};
    if (request.method != "GET") return {405, "text/plain", "method not allowed\n"};
    bool mapped = false;
    const quint32 v4 = request.peer.toIPv4Address(&mapped);
    const QString text = mapped ? QHostAddress(v4).toString() : request.peer.toString();
    return {200, "text/plain; charset=utf-8", text.toUtf8()};
}

}  // namespace veltrix::backend
