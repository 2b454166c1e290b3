// Contract tests: the running backend (scripts/backend: VeltrixBackend and coturn) met with plain
// Qt network clients, the way the devices talk to it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSslSocket>
#include <QUdpSocket>

#include "RelayTestClient.h"
#include "support/RunningBackend.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace veltrix::test;

namespace {

// Each test starts its own backend through startBackend, optionally with extra script arguments.
// It talks to the backend with HttpsClient and signaling clients that trust the backend's CA file.
class BackendContractTest : public ::testing::Test {
protected:
    // Arguments go to the backend script, e.g. {"--token-lifetime", "3"}, and the script output is
    // printed if the start fails. An ASSERT here returns only from this helper, not from the test.
    void startBackend(QStringList arguments = {}) {
        backend_ = std::make_unique<RunningBackend>(std::move(arguments));
        http_ = std::make_unique<HttpsClient>(backend_->caFile());
        ASSERT_TRUE(backend_->start()) << backend_->output().toStdString();
        http_ = std::make_unique<HttpsClient>(backend_->caFile());
    }
    void SetUp() override {
        // Every test starts its own backend; a failed start must end the test, not crash it.
        if (HasFatalFailure()) GTEST_SKIP();
    }
    QString api(const QString& path, quint16 port = 0) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(port ? port : backend_->apiPort()).arg(path);
    }
    // A registered device with an authenticated signaling socket.
    struct Device {
        // The secret is used for auto-login; the token authorizes REST calls and the signaling
        // AUTH.
        QString id, secret, token;
        std::unique_ptr<SignalingTestClient> signaling;
    };
    // With connect false the device is registered and has a signaling client that never
    // authenticates, so the backend counts it as offline. The offline-target and company-list
    // tests rely on this.
    Device onlineDevice(const QString& name, bool connect = true) {
        const QJsonObject registered = registerDevice(*http_, backend_->apiPort(), name);
        Device device{registered["client_id"].toString(), registered["device_secret"].toString(),
                      registered["token"].toString(), std::make_unique<SignalingTestClient>(backend_->caFile())};
        if (connect) {
            EXPECT_TRUE(device.signaling->authenticate(backend_->apiPort(), device.id, device.token));
        }
        return device;
    }
    // Pushes to devices must carry every field as a JSON string; a number or a null anywhere fails
    // and names the offending key.
    static void expectAllStrings(const QJsonObject& message) {
        for (auto it = message.begin(); it != message.end(); ++it) {
            EXPECT_TRUE(it.value().isString()) << it.key().toStdString() << " is not a string";
        }
    }

    std::unique_ptr<RunningBackend> backend_;
    std::unique_ptr<HttpsClient> http_;
};

TEST_F(BackendContractTest, RegistrationLogInAndCredentialErrorTexts) {
    startBackend();
    const QJsonObject first = registerDevice(*http_, backend_->apiPort(), "DESK\\pc-1", "fingerprint-1");
    const QString id = first["client_id"].toString();
    // A client ID is nine digits with no leading zero.
    EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{8}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_FALSE(first["device_secret"].toString().isEmpty());
    EXPECT_FALSE(first["token"].toString().isEmpty());
    // Without --company the registration carries a null company_name.
    EXPECT_TRUE(first["company_name"].isNull());

    const Reply login = http_->post(api("/auth/auto-login"),
                                    {{"client_id", id}, {"device_secret", first["device_secret"]}, {"client_name", "x"}});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body["client_id"].toString(), id);
    EXPECT_FALSE(login.body["token"].toString().isEmpty());

    struct Case {
        QJsonObject body;
        const char* detail;
    };
    const Case cases[] = {
        {{{"client_id", id}, {"device_secret", "wrong"}}, "Invalid device credentials"},
        {{{"client_id", id}, {"device_secret", ""}}, "Invalid device credentials"},
        {{{"client_id", id == "123456789" ? "987654321" : "123456789"}, {"device_secret", "s"}}, "Client not found"},
        {{{"client_id", "12345"}, {"device_secret", "s"}}, "Invalid client_id"},
        {{{"client_id", ""}, {"device_secret", "s"}}, "Invalid client_id"},
    };
    // Every credential failure is a 401, and only the detail text tells the cases apart; an empty
    // secret reads the same as a wrong one.
    for (const auto& c : cases) {
        const Reply reply = http_->post(api("/auth/auto-login"), c.body);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.detail(), c.detail);
    }

    // Knowing the fingerprint is not enough to take the ID: without the device's secret, or with
    // a wrong one, the registration gets an ID of its own and the device keeps its secret.
    for (const QString& secret : {QString(), QStringLiteral("guessed-secret")}) {
        // QString() registers with no secret at all; the second pass uses one that is not the
        // device's.
        const QJsonObject intruder = registerDevice(*http_, backend_->apiPort(), "DESK\\pc-1", "fingerprint-1", secret);
        EXPECT_NE(intruder["client_id"].toString(), id);
        EXPECT_FALSE(intruder["client_id"].toString().isEmpty());
    }
    // The intruders' registrations left the original device alone: its secret still logs in, and
    // the token issued earlier still authorizes.
    EXPECT_EQ(http_->post(api("/auth/auto-login"), {{"client_id", id}, {"device_secret", first["device_secret"]}}).status, 200);
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, login.body["token"].toString()).status, 200);

    // The device itself, with its secret, keeps its ID and gets a new secret: the old secret and
    // every token issued under it are void.
    const QJsonObject again =
        registerDevice(*http_, backend_->apiPort(), "DESK\\pc-1", "fingerprint-1", first["device_secret"].toString());
    EXPECT_EQ(again["client_id"].toString(), id);
    EXPECT_NE(again["device_secret"].toString(), first["device_secret"].toString());
    // After the re-registration, both the old secret and a token issued under it get 401, while
    // the new token works.
    EXPECT_EQ(http_->post(api("/auth/auto-login"), {{"client_id", id}, {"device_secret", first["device_secret"]}}).status, 401);
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, login.body["token"].toString()).status, 401);
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, again["token"].toString()).status, 200);

    // A restart keeps registered devices (tokens are issued anew).
    ASSERT_TRUE(backend_->stop());
    ASSERT_TRUE(backend_->start()) << backend_->output().toStdString();
    http_ = std::make_unique<HttpsClient>(backend_->caFile());
    EXPECT_EQ(http_->post(api("/auth/auto-login"), {{"client_id", id}, {"device_secret", again["device_secret"]}}).status, 200);
}

TEST_F(BackendContractTest, BadRequestsGetA4xxWithDetail) {
    startBackend();
    // One registered device supplies the token for every case, so failures come from the request
    // itself and not from authorization.
    const QJsonObject device = registerDevice(*http_, backend_->apiPort(), "pc");
    const QString token = device["token"].toString();
    struct Case {
        QByteArray method;
        const char* path;
        QByteArray body;
        int status;
        // A null detail means only that some detail must be present; the exact text is checked
        // only where one is given.
        const char* detail = nullptr;
    };
    const Case cases[] = {
        {"POST", "/auth/auto-login", "not json", 400, "Request body is not valid JSON"},
        {"POST", "/auth/auto-login", "[1,2]", 400, "Request body must be a JSON object"},
        {"POST", "/auth/auto-login", "\"text\"", 400, "Request body must be a JSON object"},
        {"POST", "/auth/auto-login", "{\"client_id\": \"\xff\xfe\"}", 400, "Request body is not valid UTF-8"},
        {"POST", "/auth/auto-register", R"({"client_name": 5})", 422},
        {"POST", "/sessions/create", R"({"target_client_id": "12"})", 422},
        {"POST", "/sessions/create", R"({"target_client_id": 123456789})", 422},
        {"POST", "/sessions/nope/handshake-ack", "{}", 404},
        {"PATCH", "/sessions/nope/close", R"({"transferred_bytes": "many"})", 422},
        {"GET", "/sessions/create", "", 405},
        {"GET", "/no/such/endpoint", "", 404},
        {"POST", "/auth/auto-register", QByteArray(70 * 1024, ' '), 413},
    };
    // The cases cover malformed JSON, JSON that is not an object and invalid UTF-8. They also
    // cover wrong field kinds (422), unknown sessions and paths (404), a wrong method (405) and a
    // 70 KiB body (413).
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method.constData()) + " " + c.path);
        const Reply reply = http_->send(c.method, api(c.path), c.body, token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.detail().isEmpty()) << reply.raw.toStdString();
        if (c.detail) EXPECT_EQ(reply.detail(), c.detail);
    }
    // Still serving afterwards.
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, token).status, 200);
}

TEST_F(BackendContractTest, ExpiredTokensGet401OnBothServersAndLogInIssuesANewOne) {
    // Tokens live three seconds in this backend.
    startBackend({"--token-lifetime", "3"});
    QElapsedTimer issued;
    issued.start();
    const QJsonObject device = registerDevice(*http_, backend_->apiPort(), "pc");
    // The wait below runs until 3.3 s after issuedBy, so the token is checked only once it is
    // surely past its lifetime, however long setup took.
    const qint64 issuedBy = issued.elapsed();  // the token was made before this
    const QString token = device["token"].toString();
    const QJsonObject beat{{"client_id", device["client_id"]}, {"local_ip", "192.168.1.2"}, {"agent_version", "0.1.0"}};
    // The main server and the fail-over twin accept the same token, and a request without one gets
    // 401.
    EXPECT_EQ(http_->post(api("/clients/heartbeat"), beat, token).status, 200);
    EXPECT_EQ(http_->post(api("/clients/heartbeat", backend_->failoverPort()), beat, token).status, 200);
    EXPECT_EQ(http_->post(api("/clients/heartbeat"), beat).status, 401);
    // If registration and the heartbeats already took 3 s, the token might have expired before the
    // valid checks, so the test stops.
    ASSERT_LT(issued.elapsed(), 3000) << "the machine is too slow for a 3 s token";

    waitUntil([&] { return issued.elapsed() > issuedBy + 3300; }, 5s);
    // Both servers must reject the expired token with the same detail.
    for (const quint16 port : {backend_->apiPort(), backend_->failoverPort()}) {
        const Reply expired = http_->post(api("/clients/heartbeat", port), beat, token);
        EXPECT_EQ(expired.status, 401);
        EXPECT_EQ(expired.detail(), "Token expired");
    }
    // Logging in with the device secret issues a fresh token, which the heartbeat accepts again.
    const Reply login = http_->post(api("/auth/auto-login"), {{"client_id", device["client_id"]}, {"device_secret", device["device_secret"]}});
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(http_->post(api("/clients/heartbeat"), beat, login.body["token"].toString()).status, 200);
}

TEST_F(BackendContractTest, SignalingAuthenticationRules) {
    startBackend();
    // Neither device is authenticated on signaling yet, so each socket below starts from nothing.
    Device a = onlineDevice("a", false);
    Device b = onlineDevice("b", false);

    // Messages before AUTH are dropped; a token of another client fails.
    SignalingTestClient early(backend_->caFile());
    // The socket is opened under a's ID, but its AUTH carries b's token, which must fail and close
    // the socket.
    ASSERT_TRUE(early.open(backend_->apiPort(), a.id));
    early.send({{"type", "SET_PAIRING_CODE"}, {"code", "123456"}});
    early.send({{"type", "AUTH"}, {"token", b.token}});
    EXPECT_FALSE(early.waitFor("AUTH_FAIL").isEmpty());
    EXPECT_TRUE(early.waitForClose());
    EXPECT_EQ(early.inbox.size(), 0);

    SignalingTestClient wrongPath(backend_->caFile());
    // Opening with a path that is not a client ID ends in a close, with no AUTH sent.
    wrongPath.open(backend_->apiPort(), "not-an-id");
    EXPECT_TRUE(wrongPath.waitForClose());

    // A new socket for the same client replaces the old one; it works on the fail-over twin too.
    ASSERT_TRUE(a.signaling->authenticate(backend_->apiPort(), a.id, a.token));
    // The second socket authenticates as a on the fail-over port while a's first socket is open on
    // the main port; the earlier socket is the one closed.
    SignalingTestClient second(backend_->caFile());
    ASSERT_TRUE(second.authenticate(backend_->failoverPort(), a.id, a.token));
    EXPECT_TRUE(a.signaling->waitForClose());
    EXPECT_TRUE(second.isOpen());
}

TEST_F(BackendContractTest, AFullSessionExchangeBetweenTwoSignalingClients) {
    startBackend();
    Device master = onlineDevice("master");
    Device target = onlineDevice("target");

    // The key and SPAKE2 element are opaque strings; the checks on the auto-accept show the
    // backend passes them to the target unchanged.
    const Reply created = http_->post(api("/sessions/create"),
                                      {{"master_client_id", master.id},
                                       {"target_client_id", target.id},
                                       {"purpose", "remote_desktop"},
                                       {"master_ecdh_public_key", "MASTER-KEY"},
                                       {"master_spake2_element", "04abcd"}},
                                      master.token);
    ASSERT_EQ(created.status, 200) << created.raw.toStdString();
    const QString sessionId = created.body["session_id"].toString();
    const QString relayToken = created.body["relay_token"].toString();
    ASSERT_FALSE(sessionId.isEmpty());
    ASSERT_FALSE(relayToken.isEmpty());

    // With an online target and no --handshake-request, the target gets SESSION_AUTO_ACCEPT. It
    // carries the session ID, the master, its key strings and the same relay token the master got.
    const QJsonObject autoAccept = target.signaling->waitFor("SESSION_AUTO_ACCEPT");
    ASSERT_FALSE(autoAccept.isEmpty());
    expectAllStrings(autoAccept);
    EXPECT_EQ(autoAccept["session_id"].toString(), sessionId);
    EXPECT_EQ(autoAccept["master_client_id"].toString(), master.id);
    EXPECT_EQ(autoAccept["master_ecdh_public_key"].toString(), "MASTER-KEY");
    EXPECT_EQ(autoAccept["relay_token"].toString(), relayToken);
    EXPECT_EQ(autoAccept["master_spake2_element"].toString(), "04abcd");

    // Only the target may acknowledge.
    EXPECT_EQ(http_->post(api("/sessions/" + sessionId + "/handshake-ack"), {{"target_client_id", master.id}}, master.token).status, 403);
    // A master naming itself as the acknowledging target is refused with 403 just above; here the
    // real target acknowledges.
    const Reply ack = http_->post(api("/sessions/" + sessionId + "/handshake-ack"),
                                  {{"target_client_id", target.id},
                                   {"target_ecdh_public_key", "TARGET-KEY"},
                                   {"target_spake2_element", "{\"candidates\":[]}"}},
                                  target.token);
    ASSERT_EQ(ack.status, 200);
    const QString ackState = ack.body["state"].toString();
    // The acknowledgement alone does not make the session connected, closed or failed.
    EXPECT_TRUE(ackState != "connected" && ackState != "closed" && ackState != "failed") << ackState.toStdString();

    // The master learns of the acknowledgement by a push with the target's key and element strings
    // unchanged.
    const QJsonObject handshakeAck = master.signaling->waitFor("SESSION_HANDSHAKE_ACK");
    ASSERT_FALSE(handshakeAck.isEmpty());
    expectAllStrings(handshakeAck);
    EXPECT_EQ(handshakeAck["session_id"].toString(), sessionId);
    EXPECT_EQ(handshakeAck["target_ecdh_public_key"].toString(), "TARGET-KEY");
    EXPECT_EQ(handshakeAck["target_spake2_element"].toString(), "{\"candidates\":[]}");
    const QString pushedState = handshakeAck["state"].toString();
    EXPECT_TRUE(pushedState != "connected" && pushedState != "closed" && pushedState != "failed");

    // ICE both ways, with the sender named by the server.
    master.signaling->send({{"type", "ICE_OFFER"}, {"session_id", sessionId}, {"target_client_id", target.id}, {"sdp", "v=0 offer"}});
    // Senders do not name themselves; the server adds from_client_id.
    const QJsonObject offer = target.signaling->waitFor("ICE_OFFER");
    expectAllStrings(offer);
    EXPECT_EQ(offer["from_client_id"].toString(), master.id);
    EXPECT_EQ(offer["session_id"].toString(), sessionId);
    EXPECT_EQ(offer["sdp"].toString(), "v=0 offer");
    target.signaling->send({{"type", "ICE_ANSWER"}, {"session_id", sessionId}, {"target_client_id", master.id}, {"sdp", "v=0 answer"}});
    EXPECT_EQ(master.signaling->waitFor("ICE_ANSWER")["from_client_id"].toString(), target.id);
    target.signaling->send({{"type", "ICE_CANDIDATE"}, {"session_id", sessionId}, {"target_client_id", master.id},
                            {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"mid", "0"}});
    const QJsonObject candidate = master.signaling->waitFor("ICE_CANDIDATE");
    expectAllStrings(candidate);
    EXPECT_EQ(candidate["from_client_id"].toString(), target.id);
    EXPECT_EQ(candidate["mid"].toString(), "0");
    EXPECT_EQ(candidate["candidate"].toString(), "candidate:1 1 UDP 1 127.0.0.1 5000 typ host");

    // ICE for a session the sender is not part of goes nowhere.
    Device outsider = onlineDevice("outsider");
    // The outsider is registered and online but not part of the session. No ICE_OFFER from it
    // reaches the target within 500 ms, even with the master's heartbeat sent in between.
    outsider.signaling->send({{"type", "ICE_OFFER"}, {"session_id", sessionId}, {"target_client_id", target.id}, {"sdp", "evil"}});
    master.signaling->send({{"type", "SESSION_HEARTBEAT"}, {"session_id", sessionId}});
    EXPECT_TRUE(target.signaling->waitFor("ICE_OFFER", 500ms).isEmpty());

    // Only complete makes the state connected; here the master reports a relay connection.
    const Reply complete = http_->send("PATCH", api("/sessions/" + sessionId + "/complete"), R"({"connection_method":"relay"})", master.token);
    EXPECT_EQ(complete.status, 200);
    EXPECT_EQ(complete.body["state"].toString(), "connected");
    const Reply close = http_->send("PATCH", api("/sessions/" + sessionId + "/close"),
                                    R"({"reason":"user_disconnect","transferred_bytes":0})", master.token);
    EXPECT_EQ(close.status, 200);
    EXPECT_EQ(close.body["state"].toString(), "closed");
    EXPECT_TRUE(master.signaling->waitFor("SESSION_FAILED", 300ms).isEmpty()) << "an ordinary close pushes nothing";
}

TEST_F(BackendContractTest, AnOfflineOrDecliningTargetGivesTheMasterSessionFailed) {
    startBackend();
    Device master = onlineDevice("master");
    Device offline = onlineDevice("offline", false);

    // The offline device's signaling never authenticated, so the master is pushed target_offline
    // at once.
    const Reply created = http_->post(api("/sessions/create"),
                                      {{"master_client_id", master.id}, {"target_client_id", offline.id}, {"master_spake2_element", "04ab"}},
                                      master.token);
    ASSERT_EQ(created.status, 200);
    const QJsonObject failed = master.signaling->waitFor("SESSION_FAILED");
    expectAllStrings(failed);
    EXPECT_EQ(failed["session_id"].toString(), created.body["session_id"].toString());
    EXPECT_EQ(failed["reason"].toString(), "target_offline") << "an offline target is not a declining one";

    Device declining = onlineDevice("declining");
    // This create omits master_client_id; the caller is known from the token.
    const Reply second = http_->post(api("/sessions/create"), {{"target_client_id", declining.id}, {"master_spake2_element", "04ab"}}, master.token);
    ASSERT_EQ(second.status, 200);
    const QString sessionId = second.body["session_id"].toString();
    ASSERT_FALSE(declining.signaling->waitFor("SESSION_AUTO_ACCEPT").isEmpty());
    // The target declines by closing with reason unattended_access_disabled, and the master is
    // told target_unavailable.
    EXPECT_EQ(http_->send("PATCH", api("/sessions/" + sessionId + "/close"),
                          R"({"reason":"unattended_access_disabled","transferred_bytes":0})", declining.token).status, 200);
    const QJsonObject declined = master.signaling->waitFor("SESSION_FAILED");
    EXPECT_EQ(declined["session_id"].toString(), sessionId);
    EXPECT_EQ(declined["reason"].toString(), "target_unavailable");

    // A well-formed ID that is not registered gives 404; a device naming itself as target gives
    // 422.
    EXPECT_EQ(http_->post(api("/sessions/create"), {{"target_client_id", "100000000"}}, master.token).status, 404);
    EXPECT_EQ(http_->post(api("/sessions/create"), {{"target_client_id", master.id}}, master.token).status, 422);
}

// A target that declines while it holds another accepted session, or that leaves a master's session
// for another request, is reported busy; and no caller creates sessions without limit.
TEST_F(BackendContractTest, ABusyTargetIsReportedBusyAndSessionCreationIsLimitedPerCaller) {
    startBackend();
    Device owner = onlineDevice("owner");
    Device target = onlineDevice("target");
    Device stranger = onlineDevice("stranger");
    // create asks for a session with the target under the given caller's token; close always uses
    // the target's token.
    const auto create = [&](const Device& from) {
        return http_->post(api("/sessions/create"), {{"target_client_id", target.id}, {"master_spake2_element", "04ab"}},
                           from.token);
    };
    const auto close = [&](const QString& sessionId, const char* reason) {
        return http_->send("PATCH", api("/sessions/" + sessionId + "/close"),
                           QByteArray(R"({"reason":")") + reason + R"(","transferred_bytes":0})", target.token).status;
    };

    const Reply held = create(owner);
    ASSERT_EQ(held.status, 200);
    const QString heldId = held.body["session_id"].toString();
    // The target acknowledges the owner's session, so it holds an accepted session when the
    // stranger asks.
    ASSERT_EQ(http_->post(api("/sessions/" + heldId + "/handshake-ack"), {{"target_client_id", target.id}}, target.token).status,
              200);
    const Reply asked = create(stranger);
    ASSERT_EQ(asked.status, 200);
    // This is the same decline reason as in the test above, but because the target holds an
    // accepted session, the stranger is told target_busy instead of target_unavailable.
    EXPECT_EQ(close(asked.body["session_id"].toString(), "unattended_access_disabled"), 200);
    const QJsonObject declined = stranger.signaling->waitFor("SESSION_FAILED");
    EXPECT_EQ(declined["session_id"].toString(), asked.body["session_id"].toString());
    EXPECT_EQ(declined["reason"].toString(), "target_busy");

    // The target leaves the owner's session for another request.
    EXPECT_EQ(close(heldId, "new_session_incoming"), 200);
    // Closing with new_session_incoming tells that session's master target_busy.
    const QJsonObject replaced = owner.signaling->waitFor("SESSION_FAILED");
    EXPECT_EQ(replaced["session_id"].toString(), heldId);
    EXPECT_EQ(replaced["reason"].toString(), "target_busy");

    // The stranger's burst runs out; the owner is not held back by it.
    QElapsedTimer clock;
    clock.start();
    int created = 0;
    Reply refused;
    // The stranger makes forty requests; refused keeps the last reply that was not a 200.
    for (int i = 0; i < 40; ++i) {
        const Reply reply = create(stranger);
        if (reply.status == 200) ++created;
        else refused = reply;
    }
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_GE(created, 19);  // the burst, less the stranger's request above
    // The upper bound allows two more sessions per whole elapsed second plus one: a loop of 1.4 s
    // allows up to 19 + 2 + 1 = 22.
    EXPECT_LE(created, 19 + static_cast<int>(seconds * 2) + 1);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.detail(), "Too many session requests — try again later");
    // The stranger's exhausted burst does not hold back the owner: the limit is kept per caller.
    EXPECT_EQ(create(owner).status, 200);
}

// Without a SPAKE2 element a session would be bound to no password; the backend refuses it
// before the target hears of it.
TEST_F(BackendContractTest, ASessionWithoutPasswordAuthenticationIsRefused) {
    startBackend();
    Device master = onlineDevice("master");
    Device target = onlineDevice("target");
    // No element, a plain session_password instead of one and an empty element are all refused
    // with the same detail.
    for (const QJsonObject& body : {QJsonObject{{"target_client_id", target.id}},
                                    QJsonObject{{"target_client_id", target.id}, {"session_password", "guessed"}},
                                    QJsonObject{{"target_client_id", target.id}, {"master_spake2_element", ""}}}) {
        const Reply created = http_->post(api("/sessions/create"), body, master.token);
        EXPECT_EQ(created.status, 403);
        EXPECT_EQ(created.body["detail"].toString(), "Password authentication is required");
    }
    // None of the refused requests reaches the target.
    EXPECT_TRUE(target.signaling->waitFor("SESSION_AUTO_ACCEPT", 300ms).isEmpty());
}

// scripts/backend --handshake-request: the target is asked with the session id, the master and
// the purpose only, and no auto-accept is sent.
TEST_F(BackendContractTest, TheHandshakeRequestOptionOffersTheSessionWithoutKeyMaterial) {
    startBackend({"--handshake-request"});
    Device master = onlineDevice("master");
    Device target = onlineDevice("target");
    const Reply created = http_->post(api("/sessions/create"),
                                      {{"target_client_id", target.id},
                                       {"purpose", "remote_desktop"},
                                       {"master_ecdh_public_key", "MASTER-KEY"},
                                       {"master_spake2_element", "04abcd"}},
                                      master.token);
    ASSERT_EQ(created.status, 200) << created.raw.toStdString();
    const QJsonObject request = target.signaling->waitFor("SESSION_HANDSHAKE_REQUEST");
    ASSERT_FALSE(request.isEmpty());
    expectAllStrings(request);
    EXPECT_EQ(request["session_id"].toString(), created.body["session_id"].toString());
    EXPECT_EQ(request["master_client_id"].toString(), master.id);
    EXPECT_EQ(request["purpose"].toString(), "remote_desktop");
    // Neither the master's key nor the relay token is sent with the request.
    EXPECT_FALSE(request.contains("master_ecdh_public_key"));
    EXPECT_FALSE(request.contains("relay_token"));
    EXPECT_TRUE(target.signaling->waitFor("SESSION_AUTO_ACCEPT", 300ms).isEmpty());
}

// Each reply names its session, so a device can tell a late reply for an earlier session from one
// for its current session; only the two parties act on a session, and a closed one stays closed:
// no acknowledgement, no completion, no relay admission.
TEST_F(BackendContractTest, RepliesNameTheirSessionAndAClosedSessionStaysClosed) {
    startBackend();
    Device master = onlineDevice("master");
    Device target = onlineDevice("target");
    Device outsider = onlineDevice("outsider");
    // Each session is created by the master for the same target and waits for its auto-accept. The
    // pair holds the session ID and the relay token.
    const auto create = [&] {
        const Reply created = http_->post(api("/sessions/create"), {{"target_client_id", target.id}, {"master_spake2_element", "04ab"}},
                                          master.token);
        EXPECT_EQ(created.status, 200);
        EXPECT_FALSE(target.signaling->waitFor("SESSION_AUTO_ACCEPT").isEmpty());
        return std::make_pair(created.body["session_id"].toString(), created.body["relay_token"].toString());
    };
    const auto [first, firstToken] = create();
    const auto [second, secondToken] = create();
    ASSERT_NE(first, second);
    ASSERT_NE(firstToken, secondToken);

    const QString ack = R"({"target_client_id":")" + target.id + R"(","target_ecdh_public_key":"K"})";
    const QString complete = R"({"connection_method":"p2p"})";
    const QString close = R"({"reason":"user_disconnect","transferred_bytes":0})";
    // The steps run in order, each on the state the earlier ones left. First is accepted, refused
    // to the outsider, completed by the master, then closed twice with 200 both times. Second is
    // closed by the target while first is connected. Once first is closed, acknowledging or
    // completing it gives 409.
    const struct {
        const char* method;
        QString path;
        QString body;
        const Device& caller;
        int status;
        const char* state;  // the reply's "state" on success
    } steps[] = {
        {"POST", "/sessions/" + first + "/handshake-ack", ack, target, 200, "accepted"},
        {"PATCH", "/sessions/" + first + "/complete", complete, outsider, 403, nullptr},
        {"PATCH", "/sessions/" + first + "/close", close, outsider, 403, nullptr},
        {"PATCH", "/sessions/" + first + "/complete", complete, master, 200, "connected"},
        {"PATCH", "/sessions/" + second + "/close", close, target, 200, "closed"},
        {"PATCH", "/sessions/" + first + "/close", close, master, 200, "closed"},
        {"PATCH", "/sessions/" + first + "/close", close, target, 200, "closed"},
        {"POST", "/sessions/" + first + "/handshake-ack", ack, target, 409, nullptr},
        {"PATCH", "/sessions/" + first + "/complete", complete, master, 409, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path.toStdString() + " by " + step.caller.id.toStdString());
        const Reply reply = http_->send(step.method, api(step.path), step.body.toUtf8(), step.caller.token);
        EXPECT_EQ(reply.status, step.status) << reply.raw.toStdString();
        if (step.state) {
            // section('/', 2, 2) takes the ID from the path: "/sessions/abc/close" splits into "",
            // "sessions", "abc", "close", and field 2 is "abc".
            EXPECT_EQ(reply.body["session_id"].toString(), step.path.section('/', 2, 2));
            EXPECT_EQ(reply.body["state"].toString(), step.state);
        } else {
            EXPECT_FALSE(reply.body["detail"].toString().isEmpty());
        }
    }
    // Nobody was told anything by these ordinary closes.
    EXPECT_TRUE(master.signaling->waitFor("SESSION_FAILED", 300ms).isEmpty());
    // The master's wait already gave any push 300 ms to arrive, so a short check on the target is
    // enough.
    EXPECT_TRUE(target.signaling->waitFor("SESSION_FAILED", 10ms).isEmpty());

    RelayTestClient late(backend_->caFile());
    // A relay join for the closed session, even with that session's own relay token, ends in a
    // close.
    ASSERT_TRUE(late.connectTo(backend_->relayPort()));
    late.sendJoin(first, firstToken);
    EXPECT_TRUE(late.waitForClose(5s));
}

TEST_F(BackendContractTest, RelayPairsTheSessionsTwoEndsAndHoldsEarlyFrames) {
    startBackend();
    Device master = onlineDevice("master");
    Device target = onlineDevice("target");
    const Reply created = http_->post(api("/sessions/create"), {{"target_client_id", target.id}, {"master_spake2_element", "04ab"}}, master.token);
    const QString sessionId = created.body["session_id"].toString();
    const QString relayToken = created.body["relay_token"].toString();

    // Every device gets the same relay list; its first node gives the relay's port, the TURN port
    // and the TURN credentials of the running backend.
    const Reply candidates = http_->send("GET", api("/nat/relay-candidates"), {}, master.token);
    ASSERT_EQ(candidates.status, 200);
    const QJsonObject node = candidates.body.array().at(0).toObject();
    EXPECT_EQ(node["ip"].toString(), "127.0.0.1");
    EXPECT_EQ(node["port"].toInt(), backend_->relayPort());
    EXPECT_FALSE(node["relay_id"].toString().isEmpty());
    EXPECT_EQ(node["turn_port"].toInt(), backend_->turnPort());
    EXPECT_EQ(node["turn_username"].toString(), "veltrix");
    EXPECT_EQ(node["turn_password"].toString(), backend_->turnPassword());
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, target.token).raw, candidates.raw) << "the same list for every device";

    // A join with the right session but a wrong token is closed.
    RelayTestClient intruder(backend_->caFile());
    ASSERT_TRUE(intruder.connectTo(backend_->relayPort()));
    intruder.sendJoin(sessionId, "not-the-token");
    EXPECT_TRUE(intruder.waitForClose(5s));

    RelayTestClient early(backend_->caFile());
    ASSERT_TRUE(early.connectTo(backend_->relayPort()));
    // The first end joins and sends on channels 0 and 1 before the other end exists; the relay
    // must hold both frames.
    early.sendJoin(sessionId, relayToken);
    early.sendFrame(0, "key frame please");
    early.sendFrame(1, QByteArray(100000, 'x'));
    // The predicate never holds, so this only waits 300 ms before the second end joins.
    waitUntil([] { return false; }, 300ms);

    RelayTestClient late(backend_->caFile());
    ASSERT_TRUE(late.connectTo(backend_->relayPort(), "localhost"));
    late.sendJoin(sessionId, relayToken);
    // The held frames reach the second end in the order sent, with their channels and the
    // 100000-byte payload intact.
    ASSERT_TRUE(late.waitForFrames(2));
    EXPECT_EQ(late.frames[0].payload, "key frame please");
    EXPECT_EQ(late.frames[1].channel, 1);
    EXPECT_EQ(late.frames[1].payload, QByteArray(100000, 'x'));

    late.sendRaw(QByteArray::fromHex("0101000001"));  // 16 MiB + 1
    // The oversized frame header closes not only its sender but the paired end as well.
    EXPECT_TRUE(late.waitForClose(5s));
    EXPECT_TRUE(early.waitForClose(5s));
}

TEST_F(BackendContractTest, CoturnAnswersStunBindingRequestsOnBothAddresses) {
    startBackend();
    // The NAT probe asks the primary address and, from the same socket, the secondary one.
    for (const char* server : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(server);
        QUdpSocket socket;
        ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
        // Eight header bytes followed by a twelve-byte transaction ID; the answer must echo the ID
        // at bytes 8 to 19.
        QByteArray request = QByteArray::fromHex("000100002112a442");
        const QByteArray transaction = QByteArray::fromHex("0102030405060708090a0b0c");
        request += transaction;
        socket.writeDatagram(request, QHostAddress(QString::fromLatin1(server)), backend_->stunPort());
        ASSERT_TRUE(waitUntil([&] { return socket.hasPendingDatagrams(); }, 5s));
        QByteArray answer(int(socket.pendingDatagramSize()), '\0');
        socket.readDatagram(answer.data(), answer.size());
        // An answer shorter than the twenty-byte header cannot hold the fields checked below.
        ASSERT_GE(answer.size(), 20);
        EXPECT_EQ(answer.left(2), QByteArray::fromHex("0101"));
        EXPECT_EQ(answer.mid(8, 12), transaction);
        // XOR-MAPPED-ADDRESS names our own loopback address and port.
        bool found = false;
        // Attributes follow the header as a two-byte type, a two-byte length and a value padded to
        // a multiple of four. Length 8 advances 4 + 8 = 12 bytes, and length 5 also advances 4 + 8
        // = 12.
        for (int at = 20; at + 4 <= answer.size();) {
            const int type = (uchar(answer[at]) << 8) | uchar(answer[at + 1]);
            const int length = (uchar(answer[at + 2]) << 8) | uchar(answer[at + 3]);
            if (type == 0x0020 && length >= 8) {
                // As STUN defines, the port is XORed with the upper 16 bits of the magic cookie
                // 0x2112A442 and the IPv4 address with the whole cookie.
                const quint16 port = quint16(((uchar(answer[at + 6]) << 8) | uchar(answer[at + 7])) ^ 0x2112);
                const quint32 address = ((quint32(uchar(answer[at + 8])) << 24) | (quint32(uchar(answer[at + 9])) << 16) |
                                         (quint32(uchar(answer[at + 10])) << 8) | quint32(uchar(answer[at + 11]))) ^ 0x2112A442u;
                EXPECT_EQ(port, socket.localPort());
                EXPECT_EQ(QHostAddress(address), QHostAddress::LocalHost);
                found = true;
            }
            at += 4 + ((length + 3) & ~3);
        }
        EXPECT_TRUE(found);
    }
}

// One client holding more TLS connections than the server takes in all leaves the server to
// everyone else: its connections beyond its share are refused, and REST and signaling from
// another address go on.
TEST_F(BackendContractTest, OneSourceHoldingManyConnectionsLeavesTheServerToOthers) {
    startBackend();
    std::vector<std::unique_ptr<QSslSocket>> held;
    for (int i = 0; i < 260; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        ASSERT_TRUE(socket->bind(QHostAddress("127.0.0.2"), 0)) << socket->errorString().toStdString();
        socket->connectToHostEncrypted("127.0.0.1", backend_->apiPort());
        held.push_back(std::move(socket));
    }
    // Returns -1 while any socket is still connecting or has a TCP connection without a finished
    // TLS handshake; otherwise it returns the number of encrypted, connected sockets.
    const auto settled = [&] {
        int open = 0;
        for (const auto& socket : held) {
            if (socket->state() == QAbstractSocket::ConnectedState && !socket->isEncrypted()) return -1;
            if (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState)
                return -1;
            if (socket->isEncrypted() && socket->state() == QAbstractSocket::ConnectedState) ++open;
        }
        return open;
    };
    ASSERT_TRUE(veltrix::test::waitUntil([&] { return settled() >= 0; }, 30s));
    veltrix::test::runEventsFor(500ms);  // the server's refusals arrive after the handshake
    // Once the refusals arrive, between 1 and 64 of the 260 sockets stay open.
    EXPECT_LE(settled(), 64);
    EXPECT_GE(settled(), 1);

    // Registration, signaling and REST from another address still work while the sockets are held.
    Device other = onlineDevice("other");
    EXPECT_FALSE(other.id.isEmpty());
    EXPECT_TRUE(other.signaling->isOpen());
    EXPECT_EQ(http_->send("GET", api("/nat/relay-candidates"), {}, other.token).status, 200);
}

TEST_F(BackendContractTest, EchoReturnsTheCallersAddress) {
    startBackend();
    // The echo server answers on its own port with the caller's address as the raw body.
    const Reply echo = http_->send("GET", QStringLiteral("https://127.0.0.1:%1/").arg(backend_->echoPort()));
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.raw, "127.0.0.1");
}

TEST_F(BackendContractTest, CompanyClientsListTheOtherDevicesOfTheCompany) {
    // --company places every device registered on this backend in that company.
    startBackend({"--company", "Acme Support"});
    Device me = onlineDevice("me");
    Device online = onlineDevice("front-desk");
    Device quiet = onlineDevice("back-office", false);
    // Auto-login also returns the company name.
    EXPECT_EQ(http_->post(api("/auth/auto-login"), {{"client_id", me.id}, {"device_secret", me.secret}}).body["company_name"].toString(),
              "Acme Support");
    const Reply reply = http_->send("GET", api("/clients/company-clients"), {}, me.token);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["company_name"].toString(), "Acme Support");
    const QJsonArray clients = reply.body["clients"].toArray();
    // Two entries: the other two devices, and never the caller.
    ASSERT_EQ(clients.size(), 2);
    for (const auto& value : clients) {
        const QJsonObject client = value.toObject();
        EXPECT_NE(client["id"].toString(), me.id);
        EXPECT_TRUE(client["label"].isString());
        EXPECT_TRUE(client["last_heartbeat"].isString());
        // Only the device with an authenticated signaling socket is online; back-office never
        // authenticated.
        EXPECT_EQ(client["is_online"].toBool(), client["id"].toString() == online.id);
        EXPECT_EQ(client["client_name"].toString(), client["id"].toString() == online.id ? "front-desk" : "back-office");
    }
}

TEST_F(BackendContractTest, TheTurnSecretIsOnNoCommandLineAndInFilesOnlyTheOwnerReads) {
    startBackend();
    const QByteArray password = backend_->turnPassword().toUtf8();
    ASSERT_FALSE(password.isEmpty());
    for (const char* program : {"backend", "turnserver"}) {
        SCOPED_TRACE(program);
        QFile pidFile(backend_->folder() + "/" + program + ".pid");
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        // The pid is the first space-separated field of each program's pid file.
        const QByteArray pid = pidFile.readAll().split(' ').value(0).trimmed();
        // /proc/<pid>/cmdline holds the process arguments separated by NUL bytes; the TURN
        // password must appear in none of them.
        QFile commandLine("/proc/" + QString::fromLatin1(pid) + "/cmdline");
        ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
        const QByteArray arguments = commandLine.readAll();
        EXPECT_FALSE(arguments.isEmpty());
        EXPECT_FALSE(arguments.contains(password));
    }
    // None of these files may be readable or writable by group or others.
    for (const char* file : {"turnserver.conf", "turn-password", "endpoints.json"}) {
        SCOPED_TRACE(file);
        const QFileDevice::Permissions permissions = QFile::permissions(backend_->folder() + "/" + file);
        EXPECT_EQ(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                 QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }
}

// The script explains itself: --help lists every option; a call without --dir says where to look.
TEST(BackendScriptTest, HelpListsTheOptionsAndAnIncompleteCallPointsToIt) {
    RunningBackend script;
    // runScriptWith returns whether the script succeeded. --help must succeed and print every
    // option name and the build-directory variable.
    ASSERT_TRUE(script.runScriptWith({"--help"})) << script.output().toStdString();
    for (const char* option : {"start", "stop", "run", "--dir", "--instance", "--stun-port", "--new-ports", "--no-turn",
                               "VELTRIX_BUILD_DIR"})
        EXPECT_TRUE(script.output().contains(option)) << option;
    RunningBackend incomplete;
    // start without --dir must fail and point to --help.
    EXPECT_FALSE(incomplete.runScriptWith({"start"}));
    EXPECT_TRUE(incomplete.output().contains("--dir <folder> is required (scripts/backend --help lists the options)"))
        << incomplete.output().toStdString();
}

}  // namespace
