// The identity objects on their own: reply readers, request bodies, the STUN parser and NAT
// judgement, the signaling message rules and back-off, the password and pairing generators.
#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/HeartbeatService.h"
#include "core/SettingsController.h"
#include "core/StunBinding.h"
#include "platform/trust/DataProtection.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "transport/SignalingClient.h"

namespace veltrix {
namespace {

using test::waitUntil;

using Json = nlohmann::json;

// --- REST bodies and replies ----------------------------------------------------------------------

TEST(ApiClientBodies, SortedCompactAndEmptyStringsLeftOutExceptAlways) {
    // Keys come out sorted whatever the input order, and the output is compact with no spaces.
    // "alpha" is left out for being empty, while "mid" stays because its third member asks for it
    // always. The "ü" appears as itself rather than as an escape sequence.
    EXPECT_EQ(ApiClient::requestBody({{"zeta", "z"}, {"alpha", ""}, {"mid", "", true}, {"beta", "ü"}}).toStdString(),
              "{\"beta\":\"ü\",\"mid\":\"\",\"zeta\":\"z\"}");
    // closeSession with an empty reason sends only the byte count.
    EXPECT_EQ(ApiClient::requestBody({{"reason", ""}}, Json{{"transferred_bytes", 42}}).toStdString(),
              "{\"transferred_bytes\":42}");
}

// Each case pairs a raw body with whether the device secret is required and whether readIdentity
// should succeed. client_id, token and, when asked for, device_secret must each be JSON strings;
// any other kind fails the whole reply. A company_name of the wrong kind is only dropped.
TEST(ApiClientReplies, IdentityMembersOfAnotherKindMakeAFailedReply) {
    const struct {
        const char* body;
        bool withSecret;
        bool ok;
    } cases[] = {
        {R"({"client_id":"123456789","token":"t"})", false, true},
        {R"({"client_id":123456789,"token":"t"})", false, false},
        {R"({"client_id":"123456789","token":null})", false, false},
        {R"({"client_id":"123456789","token":["t"]})", false, false},
        {R"({"client_id":"123456789","token":"t"})", true, false},
        {R"({"client_id":"123456789","token":"t","device_secret":7})", true, false},
        {R"({"client_id":"123456789","token":"t","device_secret":"s","company_name":5})", true, true},
        {R"(["client_id","token"])", false, false},
        {"not json", false, false},
    };
    // When a case succeeds, the company name is always expected empty, because no successful case
    // carries company_name as a string.
    for (const auto& c : cases) {
        const auto identity = ApiClient::readIdentity(ApiClient::parseBody(c.body), c.withSecret);
        EXPECT_EQ(identity.has_value(), c.ok) << c.body;
        if (identity) {
            EXPECT_EQ(identity->companyName, "");
        }
    }
    // detailOr falls back when "detail" is present but is an object rather than a string. Only a
    // string detail is handed back.
    EXPECT_EQ(ApiClient::detailOr(ApiClient::parseBody(R"({"detail":{"x":1}})"), "fallback"), "fallback");
    EXPECT_EQ(ApiClient::detailOr(ApiClient::parseBody(R"({"detail":"Client not found"})"), "x"), "Client not found");
    // An empty body parses to JSON null rather than failing, which is why callers check the kind
    // of value they get.
    EXPECT_TRUE(ApiClient::parseBody("").is_null());
}

// An HTTP server that records the raw requests and answers each with the responder's status and
// body (one request per connection).
struct RecordingServer {
    using Responder = std::function<std::pair<int, QByteArray>(const QByteArray& request)>;
    // The server listens on an ephemeral loopback port (port 0), so url() must be read after
    // construction to learn where to send requests.
    QTcpServer server;
    QByteArray request;            // the last complete request
    std::vector<QByteArray> requests;
    explicit RecordingServer(int status, QByteArray body = "{}")
        : RecordingServer([status, body](const QByteArray&) { return std::make_pair(status, body); }) {}
    // A responder that answers status 0 holds the request back until release().
    explicit RecordingServer(Responder responder) {
        // The listen result is not checked here; a failed listen would show up as a request error
        // in the test using it.
        server.listen(QHostAddress::LocalHost, 0);
        // Each connection gets its own accumulation buffer. The buffer is shared through a
        // shared_ptr so it outlives each readyRead call and gathers a request that arrives in
        // pieces.
        QObject::connect(&server, &QTcpServer::newConnection, [this, responder] {
            QTcpSocket* socket = server.nextPendingConnection();
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, responder, buffer] {
                *buffer += socket->readAll();
                // Until the blank line ending the headers has arrived, nothing can be judged, so
                // the handler waits for more bytes.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                // The header name is searched in a lowered copy so any capitalisation matches.
                // Lowering keeps byte positions unchanged, so the index also works on the original
                // buffer.
                const qsizetype at = buffer->toLower().indexOf("content-length:");
                // The value starts 15 bytes after the match, the length of "content-length:", and
                // runs to the next CRLF. With no such header the body length is taken as 0.
                const int length = at < 0 ? 0 : buffer->mid(at + 15, buffer->indexOf("\r\n", at) - at - 15).trimmed().toInt();
                // The request is complete once it holds the headers, the 4-byte blank line and the
                // body. For example, end = 100 with Content-Length 42 needs 146 bytes before the
                // responder runs.
                if (buffer->size() < end + 4 + length) return;
                request = *buffer;
                requests.push_back(*buffer);
                // Both `request` and `requests` hold the whole raw text, request line and headers
                // included. That is why tests can look for "Authorization:" or check the end of
                // the body.
                const auto [status, body] = responder(*buffer);
                // Status 0 is reserved for holding a request back. No real HTTP status is 0, so it
                // cannot collide with an answer a test wants to send.
                if (status == 0) {
                    held.push_back(socket);  // answered later by release()
                } else {
                    answer(socket, status, body);
                }
            });
        });
    }
    // The reply always claims JSON and sets a matching Content-Length, so the client reads exactly
    // `body` and no more.
    static void answer(QTcpSocket* socket, int status, const QByteArray& body) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // "Connection: close" plus the disconnect means each connection carries one request. The
        // client opens a new connection for the next one, which is also why the buffer is never
        // cleared.
        socket->disconnectFromHost();
    }
    // Answers the requests that the responder held back (status 0).
    void release(int status, const QByteArray& body) {
        // std::exchange empties `held` before answering, so a responder that holds a new request
        // during release() is kept for a later release.
        for (QTcpSocket* socket : std::exchange(held, {})) answer(socket, status, body);
    }
    std::vector<QTcpSocket*> held;
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
};

// Answers log-ins with the token "new" and every other request with 401 unless it bears "new"
// (or always, with `refuseAll`).
RecordingServer::Responder tokenServer(bool refuseAll = false) {
    // Only the log-in path is matched on the request line; every other request is judged by its
    // bearer header alone.
    return [refuseAll](const QByteArray& request) {
        if (request.startsWith("POST /auth/auto-login")) {
            return std::make_pair(200, QByteArray(R"({"client_id":"123456789","token":"new"})"));
        }
        if (!refuseAll && request.contains("Authorization: Bearer new")) return std::make_pair(200, QByteArray("[]"));
        return std::make_pair(401, QByteArray(R"({"detail":"Token expired"})"));
    };
}

// 201 is not treated as success for /sessions/create: it reaches requestError and sessionCreated
// never fires. The body also shows that an empty master_client_id is sent while the other empty
// arguments are left out.
TEST(ApiClientRequests, CreateSessionBeforeLogInHasNoBearerAndA201IsAnError) {
    RecordingServer server(201, R"({"session_id":"s"})");
    ApiClient api(server.url());
    std::vector<std::pair<QString, int>> errors;
    int created = 0;
    QObject::connect(&api, &ApiClient::requestError,
                     [&](const QString& endpoint, int status, const QString&) { errors.emplace_back(endpoint, status); });
    QObject::connect(&api, &ApiClient::sessionCreated, [&] { ++created; });
    // No autoLogin has run, so the client holds no token yet.
    api.createSession("987654321", "", "remote_desktop", "", "");
    ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors[0], std::make_pair(QStringLiteral("/sessions/create"), 201));
    EXPECT_EQ(created, 0);
    // The header name is looked for in lowered text so no spelling of "Authorization" slips past.
    EXPECT_FALSE(server.request.toLower().contains("authorization:"));
    EXPECT_TRUE(server.request.endsWith(R"({"master_client_id":"","purpose":"remote_desktop","target_client_id":"987654321"})"))
        << server.request.toStdString();
}

// An HTTP answer, 404 included, is the server's word, not a network error; a POST that gets no
// answer at all is one.
TEST(ApiClientRequests, OnlyAPostWithoutAnHttpAnswerIsLoggedAsANetworkError) {
    test::LogCapture logs;
    RecordingServer server(404, R"({"detail":"Target not found"})");
    ApiClient api(server.url());
    std::vector<int> statuses;
    QObject::connect(&api, &ApiClient::requestError,
                     [&](const QString&, int status, const QString&) { statuses.push_back(status); });
    api.createSession("987654321", "", "remote_desktop", "", "");
    ASSERT_TRUE(waitUntil([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], 404);
    EXPECT_FALSE(logs.contains("Network error"));

    // Port 1 on loopback is expected to refuse the connection, so the POST gets no HTTP answer at
    // all.
    ApiClient nowhere(QUrl(QStringLiteral("http://127.0.0.1:1")));
    QObject::connect(&nowhere, &ApiClient::requestError,
                     [&](const QString&, int status, const QString&) { statuses.push_back(status); });
    nowhere.createSession("987654321", "", "remote_desktop", "", "");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }));
    // A request with no HTTP answer reports status 0. Unlike the 404 above, it is logged as a
    // network error with method and full URL.
    EXPECT_EQ(statuses[1], 0);
    EXPECT_TRUE(logs.contains("Network error on POST http://127.0.0.1:1/sessions/create"));
}

// A 401 does not fail the request at once. The request is parked, tokenExpired is raised once, and
// the callback stays silent until a log-in settles it.
TEST(ApiClientRequests, ParkedRequestsFailWithTheLogInsDetail) {
    RecordingServer server(401, R"({"detail":"expired"})");
    ApiClient api(server.url());
    int expired = 0;
    QObject::connect(&api, &ApiClient::tokenExpired, [&] { ++expired; });
    std::vector<std::pair<int, Json>> results;
    api.getRelayCandidates([&](int status, const Json& body) { results.emplace_back(status, body); });
    ASSERT_TRUE(waitUntil([&] { return api.pendingRequestCount() == 1; }));
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(results.empty());
    // Failing the parked requests hands each callback a 401 whose body is {"detail": reason}, so
    // callers read the log-in's reason through detailOr as usual.
    api.failPendingRequests("Invalid client_id");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 401);
    // The body is built fresh from the reason passed in, not taken from the server's "expired"
    // reply.
    EXPECT_EQ(results[0].second, (Json{{"detail", "Invalid client_id"}}));
    EXPECT_FALSE(api.awaitingReauthentication());
}

// Three requests refused together raise tokenExpired only once. All three are replayed with the
// token from the one log-in.
TEST(ApiClientRequests, ParkedRequestsAreSentAgainWithTheNewTokenOnceTheLogInSucceeds) {
    test::LogCapture logs;
    RecordingServer server(tokenServer());
    ApiClient api(server.url());
    // The short re-authentication wait lets the later 400 ms pause prove its timer was stopped
    // when the log-in succeeded.
    api.setReauthTimeout(300);
    int expired = 0;
    QObject::connect(&api, &ApiClient::tokenExpired, [&] { ++expired; });
    std::vector<int> statuses;
    // Each callback pushes to the same vector, so its size counts how many of the three have
    // finished.
    for (int i = 0; i < 3; ++i) api.getRelayCandidates([&](int status, const Json&) { statuses.push_back(status); });
    ASSERT_TRUE(waitUntil([&] { return api.pendingRequestCount() == 3; }));
    EXPECT_EQ(expired, 1);
    // tokenServer answers the log-in with token "new", which every later request must carry to get
    // 200.
    api.autoLogin("123456789", "secret", "pc");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_FALSE(api.awaitingReauthentication());
    // runEventsFor keeps the event loop turning, so a timer left running would have fired and
    // logged during the pause.
    test::runEventsFor(std::chrono::milliseconds(400));  // past the re-authentication wait
    EXPECT_FALSE(logs.contains("re-auth timeout"));
    EXPECT_EQ(expired, 1);
}

// With refuseAll the replay gets 401 again even with the new token. That second refusal goes
// straight to the callback.
TEST(ApiClientRequests, ARequestRefusedAgainWithTheNewTokenEndsWithoutAnotherLogIn) {
    RecordingServer server(tokenServer(/*refuseAll=*/true));
    ApiClient api(server.url());
    int expired = 0;
    QObject::connect(&api, &ApiClient::tokenExpired, [&] { ++expired; });
    std::vector<int> statuses;
    api.getRelayCandidates([&](int status, const Json&) { statuses.push_back(status); });
    ASSERT_TRUE(waitUntil([&] { return api.pendingRequestCount() == 1; }));
    api.autoLogin("123456789", "secret", "pc");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }));
    // The final status is the server's 401. The client neither parks the request again nor raises
    // tokenExpired a second time.
    EXPECT_EQ(statuses[0], 401);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(api.pendingRequestCount(), 0);
}

// A 401 that arrives after the token changed is blamed on the old token. The request is resent
// with the new one, and no log-in is started.
TEST(ApiClientRequests, A401ForARequestSentWithAnOlderTokenIsSentAgainWithoutALogIn) {
    int logins = 0;
    RecordingServer server([&logins](const QByteArray& request) {
        if (request.startsWith("POST /auth/auto-login")) {
            const QByteArray token = ++logins == 1 ? "old" : "new";
            return std::make_pair(200, R"({"client_id":"123456789","token":")" + token + "\"}");
        }
        // Requests still carrying "old" are held unanswered. This lets the test swap the token
        // while the request is out.
        if (request.contains("Authorization: Bearer old")) return std::make_pair(0, QByteArray());  // held
        return std::make_pair(200, QByteArray("[]"));
    });
    ApiClient api(server.url());
    int expired = 0;
    QObject::connect(&api, &ApiClient::tokenExpired, [&] { ++expired; });
    api.autoLogin("123456789", "secret", "pc");
    ASSERT_TRUE(waitUntil([&] { return api.token() == "old"; }));
    std::vector<int> statuses;
    api.getRelayCandidates([&](int status, const Json&) { statuses.push_back(status); });
    ASSERT_TRUE(waitUntil([&] { return server.held.size() == 1; }));
    // The second log-in returns "new" because the responder counts log-ins.
    api.autoLogin("123456789", "secret", "pc");  // a new token while the request is out
    ASSERT_TRUE(waitUntil([&] { return api.token() == "new"; }));
    // Only now does the held request, sent with "old", get its 401.
    server.release(401, R"({"detail":"Token expired"})");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }));
    // The resend carries "new", which the responder answers with 200.
    EXPECT_EQ(statuses[0], 200);
    EXPECT_EQ(expired, 0);
    EXPECT_FALSE(api.awaitingReauthentication());
}

// The silent server accepts the TCP connection but never reads or writes. Only the transfer
// timeout can end these requests.
TEST(ApiClientRequests, AServerThatNeverAnswersFailsTheRequestAfterTheTransferTimeOut) {
    QTcpServer silent;  // accepts connections and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    ApiClient api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())));
    // 300 ms is far below the 5000 ms the test waits, so one timeout per request is enough to
    // finish.
    api.setTransferTimeout(300);
    std::vector<QString> errors;
    QObject::connect(&api, &ApiClient::authError, [&](const QString& e) { errors.push_back(e); });
    std::vector<int> statuses;
    api.autoLogin("123456789", "secret", "pc");
    api.getRelayCandidates([&](int status, const Json&) { statuses.push_back(status); });
    // Both the log-in and the relay request must fail. The log-in failure surfaces as authError
    // text, and the request surfaces as status 0.
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 1 && statuses.size() == 1; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(errors[0], "Auto-login failed");
    EXPECT_EQ(statuses[0], 0);
}

// A backend that lies: it answers every request with `head`, then `body` bytes of filler, written
// `step` bytes at a time every `interval` (0: as fast as the client takes them).
class LyingHttpServer {
public:
    // The server listens on an ephemeral loopback port. head_ is sent verbatim, so it can claim
    // any status, length or connection mode.
    LyingHttpServer(QByteArray head, qint64 body, qint64 step, std::chrono::milliseconds interval)
        : head_(std::move(head)), body_(body), step_(step), interval_(interval) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }
    qint64 written() const { return written_; }

private:
    void serve(QTcpSocket* socket) {
        // The socket is the context object, so the handler is removed when the socket is
        // destroyed.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            socket->readAll();
            // The "answered" dynamic property makes each socket get the head and body only once,
            // however many more request bytes arrive.
            if (socket->property("answered").toBool()) return;
            socket->setProperty("answered", true);
            socket->write(head_);
            // The pacing timer is parented to the socket, so it stops with the socket. An interval
            // of 0 makes it fire on every pass of the event loop.
            auto* pace = new QTimer(socket);
            QObject::connect(pace, &QTimer::timeout, socket, [this, socket] { feed(socket); });
            pace->start(interval_);
        });
    }
    // Keeps at most a little in the socket's own buffer, so what was written is what the client
    // has been made to take.
    void feed(QTcpSocket* socket) {
        if (socket->state() != QAbstractSocket::ConnectedState) return;
        // Writing stops while 256 KiB or more waits in the socket's own buffer. New filler is only
        // produced as fast as the client drains it.
        while (sent_ < body_ && socket->bytesToWrite() < 256 * 1024) {
            const qint64 chunk = std::min(step_, body_ - sent_);
            socket->write(QByteArray(chunk, 'x'));
            sent_ += chunk;
            written_ += chunk;
            // With a nonzero interval each tick writes a single chunk. For example, step 1 every
            // 50 ms trickles one byte per tick.
            if (interval_.count() > 0) break;
        }
    }

    QTcpServer server_;
    QByteArray head_;
    qint64 body_;
    qint64 step_;
    std::chrono::milliseconds interval_;
    // sent_ and written_ are counted across every connection this server serves, not per socket.
    qint64 sent_ = 0;
    qint64 written_ = 0;
};

// The first two cases push far past ApiClient's reply cap and must be cut off by size. The third
// stays small but arrives too slowly and must be cut off by the overall deadline.
TEST(ApiClientRequests, AnOversizedOrTricklingReplyFailsItsRequestWithinBounds) {
    using namespace std::chrono_literals;
    constexpr qint64 kGiB = 1024LL * 1024 * 1024;
    struct Case {
        const char* name;
        QByteArray head;
        qint64 body, step;
        std::chrono::milliseconds interval;
        const char* logged;
    };
    const Case cases[] = {
        {"a 1 GiB Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", kGiB, 64 * 1024, 0ms,
         "is larger than 1048576 bytes — request failed"},
        {"an endless body without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kGiB, 64 * 1024, 0ms,
         "is larger than 1048576 bytes — request failed"},
        {"a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 100000, 1, 50ms,
         "did not complete within 1500 ms — request failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        LyingHttpServer server(c.head, c.body, c.step, c.interval);
        ApiClient api(server.url());
        // Bytes arrive every 50 ms in the trickle case, so this 400 ms inactivity timeout never
        // fires. The 1500 ms deadline ends that request instead.
        api.setTransferTimeout(400);  // the trickle is never silent that long
        // At one byte per 50 ms, the trickle's 100000 bytes would take about 5000 seconds, far
        // past this deadline.
        api.setRequestDeadline(1500);
        std::vector<std::pair<int, Json>> results;
        api.getRelayCandidates([&](int status, const Json& body) { results.emplace_back(status, body); });
        ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, 10s));
        EXPECT_EQ(results[0].first, 0);
        EXPECT_TRUE(results[0].second.is_null());
        EXPECT_TRUE(log.contains(c.logged));
        // The client stopped taking bytes soon after the cap: no more than the cap and what the
        // socket buffers hold on both sides was ever made to arrive.
        EXPECT_LT(server.written(), 16 * 1024 * 1024);
    }
}

// The public-address echo is a stranger's server too: an endless answer is given up as it
// arrives, never held.
TEST(HeartbeatPublicAddress, AnEndlessEchoIsGivenUpAsItArrives) {
    using namespace std::chrono_literals;
    test::LogCapture log;
    // This is the same endless, length-less body as the second case above, aimed at the public-IP
    // fetch instead of an API request.
    LyingHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1024LL * 1024 * 1024, 64 * 1024, 0ms);
    ApiClient api(server.url());
    HeartbeatService heartbeat(api);
    heartbeat.setPublicIpUrl(server.url());
    heartbeat.fetchPublicIp();
    ASSERT_TRUE(waitUntil([&] { return log.contains("HeartbeatService: public IP request failed"); }, 10s));
    EXPECT_LT(server.written(), 16 * 1024 * 1024);
}

TEST(ApiClientRequests, AReplyJustUnderTheCapIsRead) {
    // Wrapping the text as {"detail":"..."} adds 13 bytes, so the body comes to kMaxReplyBytes - 3
    // and stays under the cap.
    const std::string text(ApiClient::kMaxReplyBytes - 16, 'a');
    const QByteArray body = QByteArray::fromStdString(Json{{"detail", text}}.dump());
    // This guards the arithmetic above: if the wrapping grew, the test would stop proving a reply
    // just under the cap is read.
    ASSERT_LE(body.size(), ApiClient::kMaxReplyBytes);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body] {
            socket->readAll();
            // A 404 is used so that a non-success reply still has its full body parsed and
            // delivered.
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: " + QByteArray::number(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    });
    ApiClient api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())));
    std::vector<std::pair<int, Json>> results;
    api.getRelayCandidates([&](int status, const Json& reply) { results.emplace_back(status, reply); });
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(results[0].first, 404);
    EXPECT_EQ(ApiClient::detailOr(results[0].second, "none").size(), static_cast<qsizetype>(text.size()));
}

// --- STUN ---------------------------------------------------------------------------------------

QByteArray response(std::uint16_t type, const stun::TransactionId& id, const QByteArray& attributes,
                    std::uint32_t cookie = stun::kMagicCookie) {
    // This builds a 20-byte STUN header followed by the attributes: type, attribute length, the
    // magic cookie as two 16-bit halves, then the 12-byte transaction id.
    QByteArray out;
    const auto put16 = [&out](std::uint16_t v) { out.append(char(v >> 8)).append(char(v & 0xFF)); };
    put16(type);
    put16(static_cast<std::uint16_t>(attributes.size()));
    // The cookie is a parameter so a test can send a header whose cookie differs from
    // stun::kMagicCookie.
    put16(static_cast<std::uint16_t>(cookie >> 16));
    put16(static_cast<std::uint16_t>(cookie & 0xFFFF));
    out.append(reinterpret_cast<const char*>(id.data()), 12);
    return out + attributes;
}

QByteArray attribute(std::uint16_t type, std::uint8_t family, std::uint16_t port, std::uint32_t address) {
    const bool xored = type == stun::kXorMappedAddress;
    port ^= xored ? 0x2112 : 0;
    address ^= xored ? stun::kMagicCookie : 0;
    const char value[] = {0, char(family), char(port >> 8), char(port & 0xFF), char(address >> 24),
                          char((address >> 16) & 0xFF), char((address >> 8) & 0xFF), char(address & 0xFF)};
    // This writes the attribute type as 4 hex digits, then a value length of 8: a zero byte,
    // family, port and a 4-byte address.
    return QByteArray::fromHex(QByteArray::number(type, 16).rightJustified(4, '0')) + QByteArray::fromHex("0008") +
           QByteArray(value, 8);
}

TEST(StunBinding, ParsesOnlyMatchingSuccessResponses) {
    const stun::TransactionId id = stun::randomTransactionId();
    stun::TransactionId other = id;
    // Flipping one bit of the last byte gives a transaction id that differs from `id` in exactly
    // one place.
    other[11] ^= 1;
    const std::uint32_t addr = 0xC0A80102;  // 192.168.1.2
    const QByteArray xorMapped = attribute(stun::kXorMappedAddress, 1, 40000, addr);
    const QByteArray mapped = attribute(stun::kMappedAddress, 1, 40001, addr);
    // Family 2 with only a 4-byte address is not a usable IPv4 mapping. The parser is expected to
    // skip it and take the plain mapping that follows.
    const QByteArray ipv6 = attribute(stun::kXorMappedAddress, 2, 1, 1);
    const QByteArray software = QByteArray::fromHex("802200056162636465000000");

    const stun::MappedAddress expectXor{"192.168.1.2", 40000};
    const stun::MappedAddress expectPlain{"192.168.1.2", 40001};
    EXPECT_EQ(stun::parseBindingResponse(response(0x0101, id, xorMapped), id), expectXor);
    EXPECT_EQ(stun::parseBindingResponse(response(0x0101, id, mapped), id), expectPlain);
    // When the XOR attribute is unusable, the MAPPED-ADDRESS after it is used, giving port 40001.
    EXPECT_EQ(stun::parseBindingResponse(response(0x0101, id, ipv6 + mapped), id), expectPlain);
    EXPECT_EQ(stun::parseBindingResponse(response(0x0101, id, software + xorMapped), id), expectXor);
    // 0x0111 is the binding error response type, so it yields nothing even with a valid address
    // inside.
    EXPECT_FALSE(stun::parseBindingResponse(response(0x0111, id, xorMapped), id));
    EXPECT_FALSE(stun::parseBindingResponse(response(0x0101, other, xorMapped), id));
    // This cookie differs from the magic cookie only in its last bit, and that alone rejects the
    // reply.
    EXPECT_FALSE(stun::parseBindingResponse(response(0x0101, id, xorMapped, 0x2112A443), id));
    // Cutting to 30 bytes leaves the 20-byte header and a partial 12-byte attribute. The truncated
    // attribute must not be read past the data.
    EXPECT_FALSE(stun::parseBindingResponse(response(0x0101, id, xorMapped).left(30), id));
    // 19 bytes is one short of a full header.
    EXPECT_FALSE(stun::parseBindingResponse(response(0x0101, id, {}).left(19), id));
    EXPECT_EQ(stun::bindingRequest(id).size(), 20);
    // A binding request is a bare header: type 0x0001, length 0, then the cookie.
    EXPECT_EQ(stun::bindingRequest(id).left(8).toHex(), "000100002112a442");
}

TEST(HeartbeatNat, OneMappingForBothServersIsNotSymmetric) {
    // What the two servers saw of the one probe socket.
    const stun::MappedAddress a{"203.0.113.5", 40000}, b{"203.0.113.5", 40001}, c{"198.51.100.7", 40000};
    // A cone NAT that rewrites the local port still maps the socket to one public port.
    EXPECT_EQ(HeartbeatService::judgeNat(a, a), "PortRestricted");
    // A new public port per destination is symmetric.
    EXPECT_EQ(HeartbeatService::judgeNat(a, b), "SymmetricNAT");
    // Only the public port decides: a different address with the same port is still judged
    // PortRestricted.
    EXPECT_EQ(HeartbeatService::judgeNat(a, c), "PortRestricted");
    // Loopback, IPv6 loopback and a link-local IPv6 address are all passed over. With nothing else
    // left, the result is an empty string.
    EXPECT_EQ(HeartbeatService::firstLocalIpv4({QHostAddress::LocalHost, QHostAddress::LocalHostIPv6,
                                                QHostAddress("fe80::1")}),
              "");
    EXPECT_EQ(HeartbeatService::firstLocalIpv4({QHostAddress::LocalHost, QHostAddress("10.1.2.3")}), "10.1.2.3");
}

// A STUN server on loopback that ignores the first request it gets from each client, as a
// datagram lost on the way (or sent before the server listened) would be.
TEST(HeartbeatNat, AnUnansweredProbeIsSentAgainBeforeTheDetectionGivesUp) {
    QUdpSocket server;
    ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
    int requests = 0;
    QObject::connect(&server, &QUdpSocket::readyRead, [&] {
        while (server.hasPendingDatagrams()) {
            QByteArray datagram(static_cast<int>(server.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 fromPort = 0;
            server.readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
            // The first datagram is dropped on purpose, as is anything under 20 bytes, which
            // cannot hold a STUN header.
            if (++requests == 1 || datagram.size() < 20) continue;
            stun::TransactionId id{};
            // The transaction id sits at byte 8, right after type, length and cookie. Echoing it
            // back lets the client match the reply to its request.
            std::copy_n(reinterpret_cast<const std::uint8_t*>(datagram.constData()) + 8, 12, id.begin());
            server.writeDatagram(response(stun::kBindingSuccess, id,
                                          attribute(stun::kXorMappedAddress, 1, fromPort, 0x7F000001)),
                                 from, fromPort);
        }
    });
    ApiClient api(QUrl("http://127.0.0.1:9"));
    HeartbeatService heartbeat(api);
    // Both STUN servers point at the same socket, so both see the same mapping and the judgement
    // is PortRestricted.
    heartbeat.setStunServers("127.0.0.1", "127.0.0.1", server.localPort());
    heartbeat.setDetectionTimeout(2500);
    heartbeat.detectNatType();
    ASSERT_TRUE(waitUntil([&] { return !heartbeat.natType().isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(heartbeat.natType(), "PortRestricted");
    // At least three requests are needed: the dropped first probe, its resend, and the probe to
    // the second server.
    EXPECT_GE(requests, 3);
}

// --- signaling --------------------------------------------------------------------------------------

struct SignalingEvents {
    // These counters let tests check which signals a signaling message produced.
    int messages = 0, acceptances = 0, acks = 0;
    QString element;
    explicit SignalingEvents(SignalingClient& client) {
        QObject::connect(&client, &SignalingClient::messageReceived, [this] { ++messages; });
        QObject::connect(&client, &SignalingClient::sessionAutoAccept,
                         [this](auto&&, auto&&, auto&&, auto&&, const QString& e) { ++acceptances; element = e; });
        QObject::connect(&client, &SignalingClient::sessionHandshakeAck, [this] { ++acks; });
    }
};

TEST(SignalingMessages, WrongMemberTypesAreDroppedWithoutThrowing) {
    test::LogCapture logs;
    SignalingClient client;
    SignalingEvents events(client);
    // A message without the optional fifth field is still accepted, and that field comes through
    // as empty.
    client.onTextMessageReceived(R"({"type":"SESSION_AUTO_ACCEPT","session_id":"s","master_client_id":"m"})");
    EXPECT_EQ(events.acceptances, 1);
    EXPECT_EQ(events.element, "");
    client.onTextMessageReceived(R"({"type":"SESSION_HANDSHAKE_ACK","session_id":"s","state":7})");
    client.onTextMessageReceived(R"({"type":"SESSION_AUTO_ACCEPT","session_id":{"a":1}})");
    client.onTextMessageReceived(R"({"type":5})");
    EXPECT_EQ(events.acks, 0);
    EXPECT_EQ(events.acceptances, 1);
    // Each of the three messages with a known type but a member of the wrong kind is logged once
    // as a parse failure, and no exception leaves the handler.
    EXPECT_EQ(logs.count("Failed to parse signaling message"), 3u);
    client.onTextMessageReceived(R"({"no_type":true})");
    client.onTextMessageReceived("{broken");
    client.onTextMessageReceived("[1,2]");
    // messageReceived counted five of the seven inputs.
    EXPECT_EQ(events.messages, 5);
}

TEST(SignalingReconnect, BacksOffTenTimesThenReportsTheLoss) {
    SignalingClient client;
    // The delay doubles from 1000 ms per attempt and is capped at 30000. Attempt 4 gives 16000,
    // while attempt 5 would be 32000 and is held at 30000.
    EXPECT_EQ(client.reconnectDelay(0), 1000);
    EXPECT_EQ(client.reconnectDelay(4), 16000);
    EXPECT_EQ(client.reconnectDelay(5), 30000);
    EXPECT_EQ(client.reconnectDelay(200), 30000);

    test::LogCapture logs;
    // Shrinking the base to 1 ms and the cap to 30 ms keeps the ten real attempts short while
    // keeping the same doubling shape.
    client.setReconnectDelays(1, 30);
    std::vector<QString> errors;
    int exhausted = 0;
    QObject::connect(&client, &SignalingClient::connectionError, [&](const QString& e) { errors.push_back(e); });
    QObject::connect(&client, &SignalingClient::reconnectAttemptsExhausted, [&] { ++exhausted; });
    client.connectToServer(QUrl("https://127.0.0.1:1"), "123456789", "token");
    ASSERT_TRUE(waitUntil([&] { return exhausted == 1; }, std::chrono::milliseconds(40000))) << [&] {
        std::string all;
        for (const auto& l : logs.lines()) all += l + "\n";
        return all;
    }();
    // These delays are the doubling from 1 ms, capped at 30 from the sixth attempt on.
    const int delays[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(logs.contains(fmt::format("Reconnecting in {} ms (attempt {}/10)", delays[i], i + 1)));
    }
    // After ten failed attempts no eleventh is scheduled. The loss is reported once through
    // connectionError and reconnectAttemptsExhausted.
    EXPECT_FALSE(logs.contains("(attempt 11/10)"));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Signaling connection lost: 10 reconnect attempts failed"), 1);
    EXPECT_FALSE(client.reconnectPending());
}

TEST(SignalingWatchdog, AServerThatNeverAnswersAuthIsLeftAndTriedAgain) {
    test::TempInstanceRoot root;
    test::LogCapture logs;
    const test::TestCertificates certificates = test::makeTestCertificates(root.path() / "certs");
    // The extra_ca_file entry makes the client accept the test server's certificate, signed by the
    // test CA, for the TLS handshake.
    std::ofstream(root.path() / "instance.ini") << "[tls]\nextra_ca_file=" << certificates.caCertificate.string() << "\n";

    // A signaling server that completes the WebSocket handshake, reads AUTH and never replies.
    QWebSocketServer server(QStringLiteral("silent"), QWebSocketServer::SecureMode);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate::fromPath(QString::fromStdString(certificates.serverCertificate.string())).value(0));
    QFile keyFile(QString::fromStdString(certificates.serverKey.string()));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    // The test key is loaded as an elliptic-curve key; it must match the algorithm
    // makeTestCertificates uses.
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int auths = 0;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        sockets.emplace_back(server.nextPendingConnection());
        // Only messages containing "AUTH" are counted. A second count proves the client
        // reconnected and authenticated again.
        QObject::connect(sockets.back().get(), &QWebSocket::textMessageReceived, [&](const QString& text) {
            if (text.contains("\"AUTH\"")) ++auths;
        });
    });

    SignalingClient client;
    // With a 300 ms wait for the AUTH reply, the watchdog gives up on the silent connection well
    // within the 10 s wait.
    client.setAuthReplyTimeout(300);
    // A 10 ms first reconnect delay lets the second AUTH arrive quickly.
    client.setReconnectDelays(10, 20);
    int connected = 0;
    QObject::connect(&client, &SignalingClient::connected, [&] { ++connected; });
    client.connectToServer(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort())), "123456789", "token");
    ASSERT_TRUE(waitUntil([&] { return auths >= 2; }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(logs.contains("Signaling: connection is not answering (no answer to AUTH)"));
    EXPECT_TRUE(logs.contains("Reconnecting in 10 ms (attempt 1/10)"));
    // The connected signal needs an answer to AUTH, so a server that never answers yields no
    // connection.
    EXPECT_EQ(connected, 0);
    EXPECT_FALSE(client.isAuthenticated());
}

// A signaling server whose every connection gets one text message of the given size, sent in frames
// of at most `frameBytes` each.
TEST(SignalingLimits, AMessageOverOneMebibyteEndsTheConnectionWhetherInOneFrameOrMany) {
    struct Case {
        const char* name;
        qint64 messageBytes;
        quint64 frameBytes;
        bool delivered;
    };
    const Case cases[] = {
        {"just under the cap, in one frame", SignalingClient::kMaxIncomingMessageBytes - 64,
         2 * SignalingClient::kMaxIncomingMessageBytes, true},
        {"twice the cap, in one frame", 2 * SignalingClient::kMaxIncomingMessageBytes,
         4 * SignalingClient::kMaxIncomingMessageBytes, false},
        {"twice the cap, in 64 KiB frames", 2 * SignalingClient::kMaxIncomingMessageBytes, 64 * 1024, false},
    };
    test::TempInstanceRoot root;
    const test::TestCertificates certificates = test::makeTestCertificates(root.path() / "certs");
    std::ofstream(root.path() / "instance.ini") << "[tls]\nextra_ca_file=" << certificates.caCertificate.string() << "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWebSocketServer server(QStringLiteral("lying"), QWebSocketServer::SecureMode);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(
            QSslCertificate::fromPath(QString::fromStdString(certificates.serverCertificate.string())).value(0));
        QFile keyFile(QString::fromStdString(certificates.serverKey.string()));
        ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
        tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        server.setSslConfiguration(tls);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // The JSON wrapper around the pad is 23 characters, so each message is one character under
        // messageBytes.
        const std::string pad(static_cast<std::size_t>(c.messageBytes) - 24, 'x');
        const QString message = QString::fromStdString(R"({"type":"PAD","pad":")" + pad + R"("})");
        std::vector<std::unique_ptr<QWebSocket>> sockets;
        QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
            sockets.emplace_back(server.nextPendingConnection());
            // A frame size below the message size splits it into several frames. The cap must then
            // hold across the frames of one message, not only within a single frame.
            sockets.back()->setOutgoingFrameSize(c.frameBytes);
            sockets.back()->sendTextMessage(message);
        });

        SignalingClient client;
        // A 60-second reconnect delay keeps the client from reconnecting during the case, so
        // `lost` counts exactly one disconnection.
        client.setReconnectDelays(60000, 60000);
        SignalingEvents events(client);
        int lost = 0;
        QObject::connect(&client, &SignalingClient::disconnected, [&] { ++lost; });
        client.connectToServer(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort())), "123456789",
                               "token");
        if (c.delivered) {
            ASSERT_TRUE(waitUntil([&] { return events.messages == 1; }, std::chrono::seconds(20)));
            EXPECT_EQ(lost, 0);
        } else {
            // An oversized message ends the connection without ever being delivered as a message.
            ASSERT_TRUE(waitUntil([&] { return lost == 1; }, std::chrono::seconds(20)));
            EXPECT_EQ(events.messages, 0);
        }
        client.disconnectFromServer();
    }
}

// --- authentication ---------------------------------------------------------------------------------

std::function<std::uint32_t()> sequence(std::vector<std::uint32_t> values) {
    // Values are handed out in order, and 0 is returned once the list runs out, so a test only
    // lists the draws it cares about.
    return [values, i = std::size_t{0}]() mutable { return i < values.size() ? values[i++] : 0u; };
}

TEST(AuthGenerators, EphemeralPasswordsFollowTheTables) {
    // 7 characters: 'a', 'A', '2', then four of the union table's first entry; no swaps (j == i).
    EXPECT_EQ(AuthController::generateEphemeralPassword(
                  sequence({0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF})),
              "aA2aaaa");
    // 8 characters from the last entry of each table.
    EXPECT_EQ(AuthController::generateEphemeralPassword(sequence(
                  {0x80000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                   0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})),
              "zZ999999");
    // Real random input must always give 7 or 8 characters with each class present and none of l,
    // I, O, 0 or 1.
    for (int i = 0; i < 200; ++i) {
        const QString p = AuthController::generateEphemeralPassword(
            [] { return static_cast<std::uint32_t>(QRandomGenerator::global()->generate()); });
        ASSERT_TRUE(p.size() == 7 || p.size() == 8);
        EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](QChar c) { return c.isLower(); })) << p.toStdString();
        EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](QChar c) { return c.isUpper(); })) << p.toStdString();
        EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](QChar c) { return c.isDigit(); })) << p.toStdString();
        for (QChar c : QStringLiteral("lIO01")) EXPECT_FALSE(p.contains(c)) << p.toStdString();
    }
}

TEST(AuthGenerators, PairingCodesAreSixDigitsWithoutBias) {
    // An empty optional means the strong source has no value to give. pairingCodeFrom then falls
    // back to its second generator.
    const auto strong = [](std::vector<std::optional<std::uint32_t>> values) {
        return [values, i = std::size_t{0}]() mutable { return i < values.size() ? values[i++] : std::nullopt; };
    };
    const auto none = [] { return 0u; };
    // 0 maps to the bottom of the range and 899999 to the top: value % 900000 + 100000.
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({0u}), none), "100000");
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({899999u}), none), "999999");
    // 0xFFFD7280 is 4294800000, 4772 times 900000. It and every larger value are drawn again so no
    // remainder is favoured. Here the third draw, 5, gives 100005.
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({0xFFFD7280u, 0xFFFFFFFFu, 5u}), none), "100005");
    // 0xFFFD727F is the largest value still accepted, and it is reduced directly.
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({0xFFFD727Fu}), none), QString::number(0xFFFD727Fu % 900000 + 100000));
    // With no strong value, the fallback generator's extremes still map to the ends of the
    // six-digit range.
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({}), [] { return 0xFFFFFFFFu; }), "999999");
    EXPECT_EQ(AuthController::pairingCodeFrom(strong({}), [] { return 0u; }), "100000");
}

TEST(AuthPolicy, SecurePasswordRulesInOrder) {
    const struct {
        const char* password;
        const char* message;
    } cases[] = {
        {"Abcdef1!", ""},
        {"Abc def1!", ""},
        {" Abcdef1!", "Secure password must not have leading or trailing whitespace."},
        {"Abcdef1!\t", "Secure password must not have leading or trailing whitespace."},
        {"Abcde1!", "Secure password must be at least 8 characters."},
        {"abcdef1!", "Secure password must contain at least one uppercase letter."},
        {"ABCDEF1!", "Secure password must contain at least one lowercase letter."},
        {"Abcdefg!", "Secure password must contain at least one digit."},
        {"Abcdefg1", "Secure password must contain at least one special character (!@#$%^&* etc.)."},
    };
    // Rules are checked in order and only the first failure is reported. For example, " Abcdef1!"
    // fails on whitespace before any other rule is tried, and an inner space is allowed.
    for (const auto& c : cases) {
        EXPECT_EQ(AuthController::validateSecurePassword(QString::fromUtf8(c.password)), c.message) << c.password;
    }
    // The match ignores case and may sit anywhere inside a longer backend message.
    EXPECT_TRUE(AuthController::isCredentialError("backend says: INVALID DEVICE CREDENTIALS for you"));
    EXPECT_TRUE(AuthController::isCredentialError("client NOT found"));
    EXPECT_FALSE(AuthController::isCredentialError("Connection refused"));
}

class AuthControllerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the temporary instance root exists before the
    // settings and the other members read anything from disk.
    test::TempInstanceRoot root;
    test::LogCapture logs;
    SettingsController settings;
    // The backend points at loopback port 1, so any request a test triggers fails without reaching
    // a real server.
    ApiClient api{QUrl("https://127.0.0.1:1")};
    SignalingClient signaling;
    HeartbeatService heartbeat{api};
    AuthController auth{api, signaling, heartbeat, settings};
    // A ten-minute retry interval keeps the retry timer from firing inside a test; tests only
    // check whether it is pending.
    AuthControllerTest() { auth.setRetryInterval(600000); }
};

TEST_F(AuthControllerTest, AStoreFailureIsReportedAndNoSecurePasswordRemains) {
    std::vector<bool> changes;
    QObject::connect(&auth, &AuthController::securePasswordChanged, [&](bool set) { changes.push_back(set); });
    EXPECT_EQ(auth.setSecurePassword("Abcdef1!"), "");
    EXPECT_EQ(settings.savedSecurePassword(), "Abcdef1!");
    // Replacing the machine key file with a directory of the same name makes the next store fail.
    std::filesystem::remove(platform::protection::machineKeyPath());
    // Storing the second password then fails, and the stored password is dropped rather than left
    // as the old one.
    std::filesystem::create_directories(platform::protection::machineKeyPath());
    EXPECT_EQ(auth.setSecurePassword("Other#Pass2"), "Secure password could not be stored.");
    EXPECT_EQ(auth.securePassword(), "");
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    auth.clearSecurePassword();  // nothing stored any more: nothing to announce
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(AuthControllerTest, CredentialErrorsCountTowardsFailOverWithoutClearingAMissingIdentity) {
    const QUrl first = settings.serverUrl();
    // There is no stored identity to clear, so the credential error only counts as a failure.
    auth.onAuthError("Invalid client_id");
    EXPECT_FALSE(logs.contains("Credential error — clearing client ID"));
    EXPECT_EQ(auth.failureCount(), 1);
    // The second failure switches servers and resets the count to 0. The API client's base URL
    // moves along with the settings.
    auth.onAuthError("Connection refused");
    EXPECT_EQ(auth.failureCount(), 0);
    EXPECT_TRUE(logs.contains("Server failover: switched to"));
    EXPECT_EQ(api.baseUrl(), settings.serverUrl());
    EXPECT_NE(settings.serverUrl(), first);
    // The third failure counts as the first on the new server.
    auth.onAuthError("Connection refused");
    EXPECT_EQ(auth.failureCount(), 1);
}

TEST_F(AuthControllerTest, PairingCodeBeforeLogInHasAnEmptyHashAndIsNotSent) {
    std::vector<QString> hashes;
    QObject::connect(&auth, &AuthController::pairingHashChanged, [&](const QString& h) { hashes.push_back(h); });
    // Before a log-in there is no client id, so the announced hash is empty and nothing is sent
    // over signaling.
    auth.regeneratePairingCode();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], "");
    EXPECT_EQ(auth.pairingCode().size(), 6);
    EXPECT_FALSE(logs.contains("Cannot send message"));
}

TEST_F(AuthControllerTest, ALogInStopsTheRetryTimerAndNeverOverlapsAnother) {
    // A connection failure schedules a retry, which tryAuthenticate then cancels.
    auth.onAuthError("Connection refused");
    EXPECT_TRUE(auth.retryPending());
    auth.tryAuthenticate();
    EXPECT_FALSE(auth.retryPending());
    EXPECT_TRUE(auth.isLoggingIn());
    // A second call while the first log-in is unanswered is refused with a log line, and no second
    // registration starts.
    auth.tryAuthenticate();  // the first is not answered yet
    EXPECT_EQ(logs.count("Auto-registering..."), 1u);
    EXPECT_TRUE(logs.contains("a log-in is already under way"));
}

// A backend that admits the log-in but whose signaling refuses the token: the next log-in waits
// as signaling's reconnects do, longer with each refusal, until signaling accepts a token again.
TEST(AuthControllerSignaling, ATokenRefusedBySignalingIsFollowedByLogInsWithABackOff) {
    test::TempInstanceRoot root;
    // api_url points at loopback port 1, so each log-in fails at once and the loop moves on to the
    // next refusal.
    std::ofstream(root.path() / "instance.ini") << "[backend]\napi_url=https://127.0.0.1:1\n";  // refuses at once
    test::LogCapture logs;
    SettingsController settings;
    ApiClient api{settings.serverUrl()};
    SignalingClient signaling;
    HeartbeatService heartbeat{api};
    AuthController auth{api, signaling, heartbeat, settings};
    auth.setRetryInterval(600000);
    // The log-in back-off borrows signaling's reconnect delays, which double from 20 ms to a cap
    // of 80: 20, 40, 80, 80.
    signaling.setReconnectDelays(20, 80);
    for (const int delay : {20, 40, 80, 80}) {
        SCOPED_TRACE(delay);
        const std::size_t logIns = logs.count("Auto-registering...");
        const std::string waiting = fmt::format("signaling refused the token — logging in again in {} ms", delay);
        const std::size_t waits = logs.count(waiting);
        // The second refusal comes before any wait ends, so it adds no second wait and does not
        // stretch the delay.
        emit signaling.authenticationRejected();
        emit signaling.authenticationRejected();  // refusals that arrive together wait once
        EXPECT_EQ(logs.count(waiting), waits + 1);
        EXPECT_FALSE(auth.isLoggingIn());
        EXPECT_TRUE(auth.signalingRetryPending());
        ASSERT_TRUE(waitUntil([&] { return logs.count("Auto-registering...") > logIns; }));
        // Each refused log-in must finish before the next round, or the next refusal would find a
        // log-in still under way.
        ASSERT_TRUE(waitUntil([&] { return !auth.isLoggingIn(); }));  // the refused log-in
    }
    // A successful signaling connection resets the back-off, so the next refusal waits 20 ms
    // again.
    auth.onSignalingConnected();
    emit signaling.authenticationRejected();
    // Two waits of 20 ms are now logged: the first round and the one after the reset.
    EXPECT_EQ(logs.count("logging in again in 20 ms"), 2u);
    auth.logout();
    EXPECT_FALSE(auth.signalingRetryPending());
}

TEST_F(AuthControllerTest, TokenExpiryTwiceStartsOneLogIn) {
    // The second expiry arrives while the first re-authentication is still running and does not
    // start another.
    auth.onTokenExpired();
    auth.onTokenExpired();
    EXPECT_EQ(logs.count("Token expired — re-authenticating..."), 1u);
    EXPECT_EQ(logs.count("Auto-registering..."), 1u);
}

}  // namespace
}  // namespace veltrix
