// The session manager's rules that need no partner: passwords, the relay list, the early ends of
// a session and which backend replies count for it; and the control channel's payload formats.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <filesystem>
#include <memory>

#include "core/ApiClient.h"
#include "core/ControlMessageFormat.h"
#include "core/SessionManager.h"
#include "platform/instance/InstancePaths.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using Json = nlohmann::json;

// A session manager without backend or partner; a Target session waits in Handshaking (no
// master key) until something ends it.
class SessionManagerUnitTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    ApiClient api{QUrl("https://127.0.0.1:1")};
    SessionManager manager{&api, nullptr};
    QStringList errors;
    std::vector<SessionState> states;

    // The clock of the replacement rules: each new session starts after an idle side may take a
    // device that never proved the password again.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

    void SetUp() override {
        manager.setPolicyClock([this] { return now; });
        QObject::connect(&manager, &SessionManager::sessionError, [this](const QString& e) { errors << e; });
        QObject::connect(&manager, &SessionManager::stateChanged, [this](SessionState s) { states.push_back(s); });
    }
    void TearDown() override { QObject::disconnect(&manager, nullptr, nullptr, nullptr); }

    // Each from a device of its own: one device asking again at once for its own pending session
    // is declined.
    void startTargetSession(const QString& id = "session-1") {
        now += SessionReplacementPolicy::kFreshTakeInterval;
        manager.acceptHandshakeRequest(id, QString("12345678%1").arg(requests_++ % 10), QString(), QString(), QString());
        ASSERT_EQ(manager.state(), SessionState::Handshaking);
    }
    int requests_ = 0;
};

TEST_F(SessionManagerUnitTest, PasswordCandidatesPutTheSecurePasswordFirst) {
    struct Case {
        QString secure, ephemeral;
        QStringList candidates;
        QString sessionPassword;
    };
    const Case cases[] = {
        {"secure-1", "eph-1", {"secure-1", "eph-1"}, "secure-1"},
        {"same", "same", {"same"}, "same"},
        {QString(), "eph-1", {"eph-1"}, "eph-1"},
        {"secure-1", QString(), {"secure-1"}, "secure-1"},
        {QString(), QString(), {}, QString()},
    };
    for (const Case& c : cases) {
        manager.setSessionPasswords(c.secure, c.ephemeral);
        EXPECT_EQ(manager.passwordCandidates(), c.candidates) << c.secure.toStdString();
        EXPECT_EQ(manager.sessionPassword(), c.sessionPassword);
    }
}

TEST_F(SessionManagerUnitTest, RelayListGivesCandidatesAndTheFirstCompleteTurnData) {
    const Json list = Json::parse(R"([
        {"relay_id": "r1", "ip": "10.0.0.1", "port": 443, "turn_username": "u", "turn_port": 3478},
        {"relay_id": "r2", "ip": "10.0.0.2", "port": 0, "turn_username": "u2", "turn_password": "p2", "turn_port": 5349},
        {"ip": "10.0.0.3", "port": "443", "turn_ip": "turn.example", "turn_username": "u3", "turn_password": "p3",
         "turn_port": 3478},
        "not an object",
        {"relay_id": "r4", "ip": "10.0.0.4", "port": 8443}
    ])");
    TurnServerConfig turn;
    turn.host = "default.turn";
    const QList<RelayCandidate> candidates = SessionManager::readRelayCandidates(list, turn);
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_EQ(candidates[0].relayId, "r1");
    EXPECT_EQ(candidates[0].host, "10.0.0.1");
    EXPECT_EQ(candidates[0].port, 443);
    EXPECT_EQ(candidates[0].rank, -1);
    EXPECT_EQ(candidates[1].relayId, "r4");
    // The first element lacks a password; the second, not a relay node itself, has complete TURN
    // data without "turn_ip", so its own address is the TURN host.
    EXPECT_EQ(turn.host, "10.0.0.2");
    EXPECT_EQ(turn.port, 5349u);
    EXPECT_EQ(turn.username, "u2");
    EXPECT_EQ(turn.password, "p2");

    TurnServerConfig untouched;
    untouched.host = "default.turn";
    EXPECT_TRUE(SessionManager::readRelayCandidates(Json(), untouched).isEmpty());
    EXPECT_EQ(untouched.host, "default.turn");
    EXPECT_TRUE(untouched.password.empty());
}

TEST_F(SessionManagerUnitTest, InitiatingOutsideARestingStateIsRefused) {
    startTargetSession();
    manager.initiateSession("987654321", "pw");
    EXPECT_EQ(errors, QStringList{"Cannot initiate session: not idle"});
    EXPECT_EQ(manager.role(), SessionRole::Target);
    EXPECT_EQ(manager.state(), SessionState::Handshaking);
}

TEST_F(SessionManagerUnitTest, SessionFailedActsOnlyForTheCurrentSessionWithTheReasonsText) {
    struct Case {
        QString reason;
        QString text;
    };
    const Case cases[] = {
        {"agent_starting", "Remote side is starting up — please try again in a few seconds"},
        {"target_unavailable", "Remote side is not available — no user is logged in"},
        {"target_offline", "Remote side is offline — it is not connected to the server"},
        {"busy", "Connection failed: busy"},
    };
    for (const Case& c : cases) {
        errors.clear();
        startTargetSession();
        manager.onSessionFailed("another-session", c.reason);
        EXPECT_EQ(manager.state(), SessionState::Handshaking);
        manager.onSessionFailed("session-1", c.reason);
        EXPECT_EQ(manager.state(), SessionState::Failed);
        EXPECT_EQ(errors, QStringList{c.text});
        EXPECT_EQ(manager.role(), SessionRole::None);
    }
}

TEST_F(SessionManagerUnitTest, OnlyThisSessionsSetUpRequestsCanFailIt) {
    startTargetSession();
    // A close of any session, and a request of another session, are not this session's set-up.
    emit api.requestError("/sessions/session-1/close", 404, "Session not found");
    emit api.requestError("/sessions/old-session/handshake-ack", 409, "Session is no longer active");
    emit api.requestError("/sessions/create", 500, "stale create");
    EXPECT_EQ(manager.state(), SessionState::Handshaking);
    EXPECT_TRUE(errors.isEmpty());
    emit api.requestError("/sessions/session-1/handshake-ack", 409, "Session is no longer active");
    EXPECT_EQ(manager.state(), SessionState::Failed);
    EXPECT_EQ(errors, QStringList{"Session is no longer active"});
}

TEST_F(SessionManagerUnitTest, ARequestThatGotNoAnswerSaysTheServerIsUnreachable) {
    startTargetSession();
    emit api.requestError("/sessions/session-1/handshake-ack", 0, "Handshake acknowledgement failed");
    EXPECT_EQ(manager.state(), SessionState::Failed);
    EXPECT_EQ(errors, QStringList{"Server unreachable — check the network connection and try again"});
}

TEST_F(SessionManagerUnitTest, OnlyTheReplyToThisSessionsRequestCanEndIt) {
    startTargetSession();
    const QString ack = "/sessions/session-1/handshake-ack";
    // A close of any session, a reply of another session's request, and a reply that names
    // another session are not this session's.
    emit api.sessionUpdated(Json{{"state", "closed"}}, "/sessions/session-1/close");
    emit api.sessionUpdated(Json{{"state", "failed"}}, "/sessions/earlier/handshake-ack");
    emit api.sessionUpdated(Json{{"session_id", "earlier"}, {"state", "failed"}}, ack);
    emit api.sessionUpdated(Json::array(), "/sessions/earlier/complete");
    EXPECT_EQ(manager.state(), SessionState::Handshaking);
    // The reply to the acknowledgement counts once, whatever it holds.
    emit api.sessionUpdated(Json{{"session_id", "session-1"}, {"state", 7}}, ack);
    emit api.sessionUpdated(Json{{"state", "failed"}}, ack);
    EXPECT_EQ(manager.state(), SessionState::Handshaking);

    // With or without the session id in it.
    manager.endSession("user_disconnect");
    startTargetSession("session-2");
    emit api.sessionUpdated(Json{{"state", "failed"}}, "/sessions/session-2/handshake-ack");
    EXPECT_EQ(manager.state(), SessionState::Failed);
    EXPECT_TRUE(log.contains("Session ended by server: failed"));
    startTargetSession("session-3");
    emit api.sessionUpdated(Json{{"session_id", "session-3"}, {"state", "closed"}}, "/sessions/session-3/handshake-ack");
    EXPECT_EQ(manager.state(), SessionState::Idle);
}

TEST_F(SessionManagerUnitTest, ATargetWithoutTheMastersKeyFailsAtTheHandshakeTimeOut) {
    // Without a REST client, so the acknowledgement's failure cannot end the session first.
    SessionManager bare(nullptr, nullptr);
    QStringList bareErrors;
    QObject::connect(&bare, &SessionManager::sessionError, [&](const QString& e) { bareErrors << e; });
    bare.setHandshakeTimeout(100ms);
    bare.acceptHandshakeRequest("session-1", "123456789", QString(), QString(), QString());
    ASSERT_TRUE(test::waitUntil([&] { return bare.state() == SessionState::Failed; }, 5s));
    EXPECT_EQ(bareErrors, QStringList{"Connection timed out — remote side did not respond"});
    EXPECT_TRUE(log.contains("Handshake timeout (30s)"));
    QObject::disconnect(&bare, nullptr, nullptr, nullptr);
}

TEST_F(SessionManagerUnitTest, AFailedAcknowledgementFailsTheTargetsSession) {
    startTargetSession();
    ASSERT_TRUE(test::waitUntil([&] { return manager.state() == SessionState::Failed; }, 10s));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(log.contains("API error during session setup: "));
}

// Another device's request proves nothing: it waits beside the session being set up, which
// goes on untouched; the device asking again for its own session replaces it.
TEST_F(SessionManagerUnitTest, ANewRequestWhileHandshakingWaitsAndOnlyTheSameDeviceReplacesItsOwn) {
    startTargetSession("old");
    const QString partner = manager.remoteClientId();
    EXPECT_FALSE(manager.acceptHandshakeRequest("new", "111222333", QString(), QString(), QString()));
    EXPECT_EQ(manager.sessionId(), "old");
    EXPECT_EQ(manager.waitingRequests(), 1u);
    EXPECT_EQ(states, (std::vector<SessionState>{SessionState::Handshaking}));
    EXPECT_FALSE(log.contains("Ending previous session"));

    EXPECT_TRUE(manager.acceptHandshakeRequest("again", partner, QString(), QString(), QString()));
    EXPECT_EQ(manager.sessionId(), "again");
    EXPECT_EQ(states, (std::vector<SessionState>{SessionState::Handshaking, SessionState::Idle,
                                                 SessionState::Handshaking}));
    EXPECT_EQ(manager.waitingRequests(), 1u);
}

// The clean-up after a session removes pasted files older than an hour from every account's
// staging folder.
TEST_F(SessionManagerUnitTest, EndingASessionPurgesStalePasteStagingFolders) {
    namespace fs = std::filesystem;
    const fs::path staging = platform::paths::pasteStagingDir(1000);
    fs::create_directories(staging / "old" / "inner");
    fs::create_directories(staging / "young");
    fs::last_write_time(staging / "old", fs::file_time_type::clock::now() - std::chrono::hours(2));
    startTargetSession();
    manager.endSession("user_disconnect");
    EXPECT_FALSE(fs::exists(staging / "old"));
    EXPECT_TRUE(fs::exists(staging / "young"));
}

TEST_F(SessionManagerUnitTest, EndingAnIdleSessionDoesNothingAndAFailedOneReturnsToIdle) {
    manager.endSession("user_disconnect");
    EXPECT_TRUE(states.empty());
    EXPECT_FALSE(log.contains("Ending session"));

    // A failed session rests at Failed until someone ends it; then it is Idle, with nothing more
    // for the backend, which knows it failed.
    startTargetSession();
    manager.onSessionFailed("session-1", "busy");
    ASSERT_EQ(manager.state(), SessionState::Failed);
    states.clear();
    manager.endSession("user_disconnect");
    EXPECT_EQ(states, std::vector<SessionState>{SessionState::Idle});
    EXPECT_TRUE(log.contains("Ending failed session (reason: user_disconnect)"));
    EXPECT_FALSE(log.contains("Ending session"));
    manager.endSession("user_disconnect");
    EXPECT_EQ(states.size(), 1u);
}

TEST_F(SessionManagerUnitTest, AnnouncementsAreStoredInAnyRoleAndClampedToOne) {
    manager.advertiseMonitorCount(0);
    EXPECT_EQ(manager.advertisedMonitorCount(), 1);
    manager.advertiseCaptureResolution(0, 720);
    EXPECT_EQ(manager.advertisedCaptureWidth(), 0);
    manager.advertiseCaptureResolution(1280, 720);
    EXPECT_EQ(manager.advertisedCaptureWidth(), 1280);
    EXPECT_EQ(manager.advertisedCaptureHeight(), 720);
}

// A backend that records the path and body of every request and answers a create request with a
// new session id, everything else with 500.
class RecordingBackend {
public:
    RecordingBackend() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }
    // "PATCH /sessions/s1/close {...}" and so on, in order.
    const QStringList& requests() const { return requests_; }

private:
    void serve(QTcpSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray head = buffer->left(end);
            const qsizetype lengthAt = head.toLower().indexOf("content-length:");
            const qsizetype length = lengthAt < 0 ? 0 : head.mid(lengthAt + 15).split('\r').first().trimmed().toLongLong();
            if (buffer->size() < end + 4 + length) return;
            const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
            const QString path = QString::fromLatin1(line.value(1));
            requests_ << QString::fromLatin1(line.value(0)) + ' ' + path + ' ' + QString::fromUtf8(buffer->mid(end + 4, length));
            buffer->clear();
            const QByteArray body = path == u"/sessions/create"
                                        ? QByteArray(R"({"session_id":"created-)") + QByteArray::number(++created_) + "\"}"
                                        : QByteArray(R"({"detail":"refused"})");
            socket->write(QByteArray(path == u"/sessions/create" ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Error") +
                          "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
    QStringList requests_;
    int created_ = 0;
};

// An early end of a session sends the backend nothing (the backend has its own view of a session
// that fails); a close request carries one of the reasons the backend knows.
TEST(SessionManagerBackendCalls, EarlyEndsSendNoCloseAndClosesCarryKnownReasons) {
    test::TempInstanceRoot root;
    RecordingBackend backend;
    ApiClient api(backend.url());
    SessionManager manager(&api, nullptr);
    manager.setHandshakeTimeout(200ms);
    const auto settle = [&](SessionState state) {
        return test::waitUntil([&] { return manager.state() == state; }, 10s) && (test::runEventsFor(300ms), true);
    };

    // A Target session dropped for its own device's new request while handshaking (closed, so its
    // Master hears the Target went to another request); the new one's acknowledgement is refused,
    // which fails it.
    manager.acceptHandshakeRequest("target-1", "111222333", QString(), QString(), QString());
    manager.acceptHandshakeRequest("target-2", "111222333", QString(), QString(), QString());
    ASSERT_TRUE(settle(SessionState::Failed));
    // A Master ended before its create reply arrives, and one that times out waiting for the
    // Target's answer.
    manager.initiateSession("123456789", "password");
    manager.endSession("user_disconnect");
    manager.initiateSession("123456789", "password");
    ASSERT_TRUE(settle(SessionState::Failed));
    EXPECT_EQ(manager.sessionId(), QString());
    // A Master ended in order after its session id arrived: the close names the reason it was given.
    manager.initiateSession("123456789", "password");
    ASSERT_TRUE(test::waitUntil([&] { return manager.state() == SessionState::Handshaking; }, 10s));
    manager.endSession("user_disconnect");
    test::runEventsFor(300ms);

    QStringList closes;
    for (const QString& request : backend.requests())
        if (request.contains("/close")) closes << request;
    EXPECT_EQ(closes, (QStringList{R"(PATCH /sessions/target-1/close {"reason":"new_session_incoming","transferred_bytes":0})",
                                   R"(PATCH /sessions/created-3/close {"reason":"user_disconnect","transferred_bytes":0})"}))
        << backend.requests().join("\n").toStdString();
}

TEST(ControlMessageFormat, CommandNumbersReadLikeTheCLibrary) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    const Case cases[] = {
        {"0", 0},          {"42", 42},          {" 7", 7},       {"+3", 3},          {"-2", -2},
        {"12abc", 12},     {"", std::nullopt},  {"x", std::nullopt}, {"-", std::nullopt},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseCommandNumber(c.text), c.value) << c.text;
    EXPECT_EQ(parseCommandSize("1920x1080"), std::make_pair(1920, 1080));
    EXPECT_EQ(parseCommandSize("1920"), std::nullopt);
    EXPECT_EQ(parseCommandSize("axb"), std::nullopt);
}

TEST(ControlMessageFormat, ClipboardFilesRoundTripAndRefuseWhatDoesNotFit) {
    const std::string payload = buildClipboardFiles({"C:/a/one.txt", "/b/two.bin", "dir/"}, "C:/Stage/1");
    ClipboardFilesMessage message;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    ASSERT_EQ(parseClipboardFiles(bytes, payload.size(), message), ClipboardFilesStatus::Ok);
    EXPECT_EQ(message.paths, (QStringList{"one.txt", "two.bin"})) << "names only: the local folders stay here";
    EXPECT_EQ(payload.find("C:/a"), std::string::npos);
    EXPECT_EQ(message.stagingRoot, "C:/Stage/1");
    EXPECT_EQ(clipboardFileNames({"C:/a/one.txt", "/b/two.bin", "dir/"}), (QStringList{"one.txt", "two.bin"}));
    EXPECT_EQ(clipboardFileNames({"C:\\x\\y.doc"}), QStringList{"y.doc"});

    // Every cut short of the whole payload is malformed (or too short for a count).
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
        EXPECT_NE(parseClipboardFiles(bytes, cut, message), ClipboardFilesStatus::Ok) << cut;
    }
    EXPECT_EQ(parseClipboardFiles(bytes, 3, message), ClipboardFilesStatus::BadCount);

    const std::string empty = buildClipboardFiles({}, "C:/Stage/2");
    ASSERT_EQ(parseClipboardFiles(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size(), message),
              ClipboardFilesStatus::Ok);
    EXPECT_TRUE(message.paths.isEmpty());

    std::string tooMany = empty;
    tooMany[0] = static_cast<char>(0xe9);  // 1001
    tooMany[1] = 0x03;
    EXPECT_EQ(parseClipboardFiles(reinterpret_cast<const std::uint8_t*>(tooMany.data()), tooMany.size(), message),
              ClipboardFilesStatus::BadCount);
    const std::string noRoot = buildClipboardFiles({"a"}, QString());
    EXPECT_EQ(parseClipboardFiles(reinterpret_cast<const std::uint8_t*>(noRoot.data()), noRoot.size(), message),
              ClipboardFilesStatus::Malformed);
}

}  // namespace
}  // namespace veltrix
