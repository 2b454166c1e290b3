/*
 * Starts and stops a private backend by running scripts/backend against folder_, reads the
 * endpoints.json it writes, and provides two Qt test clients that trust that backend's CA.
 * HttpsClient sends one request at a time and blocks until its reply finishes. SignalingTestClient
 * opens a WebSocket per client ID, appends each incoming JSON message to `inbox`, and waitFor
 * takes matching messages out by type. Both block by polling through waitUntil. registerDevice
 * combines HttpsClient with the auto-register endpoint.
 */
#include "RunningBackend.h"

#include <QFile>
#include <QJsonArray>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdlib>

#include "WaitUntil.h"

namespace veltrix::test {

RunningBackend::RunningBackend(QStringList extraArguments) : extra_(std::move(extraArguments)) {}

RunningBackend::~RunningBackend() {
    if (running_) stop();
}

bool RunningBackend::runScript(const QStringList& arguments) {
    // Environment variables override the compiled-in directories; the build directory is passed on
    // to the script.
    const char* source = std::getenv("VELTRIX_SOURCE_DIR");
    const char* build = std::getenv("VELTRIX_BUILD_DIR");
    if (!source) source = VELTRIX_TEST_SOURCE_DIR;
    if (!build) build = VELTRIX_TEST_BUILD_DIR;
    QProcess script;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELTRIX_BUILD_DIR", build);
    script.setProcessEnvironment(environment);
    // stdout and stderr merged, so output_ captures both.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QString(source) + "/scripts/backend", arguments);
    // A start runs a few dozen short programs (certificates, free ports, coturn's readiness),
    // each of which waits its turn on a machine that is busy with other tests.
    const bool finished = script.waitForFinished(60000);
    // output_ accumulates across start and stop runs; RemoteSessionRig quotes it when the backend
    // fails to start.
    output_ += QString::fromUtf8(script.readAll());
    if (!finished || script.exitCode() != 0) output_ += "\n(" + script.program() + ": " + script.errorString() + ")";
    // A crash counts as failure even when its exit code reads 0.
    return finished && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

bool RunningBackend::start() {
    if (!runScript(QStringList{"start", "--dir", folder_.path()} + extra_)) return false;
    // Set once the script succeeded, before endpoints are read, so the destructor still stops a
    // backend whose endpoints.json is missing or lacks an API port.
    running_ = true;
    QFile file(folder_.path() + "/endpoints.json");
    if (!file.open(QIODevice::ReadOnly)) return false;
    endpoints_ = QJsonDocument::fromJson(file.readAll()).object();
    return apiPort() != 0;
}

bool RunningBackend::stop() {
    // Cleared first so the destructor does not run stop again, even when this stop fails.
    running_ = false;
    return runScript({"stop", "--dir", folder_.path()});
}

// The first relay port; an empty or absent array gives an undefined value and so 0.
quint16 RunningBackend::relayPort() const { return quint16(endpoints_["relay_ports"].toArray().at(0).toInt()); }

namespace {

QSslConfiguration trusting(const std::filesystem::path& caFile) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The given CA replaces the default CA list, so only certificates it signed pass VerifyPeer.
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

}  // namespace

HttpsClient::HttpsClient(const std::filesystem::path& caFile) : tls_(trusting(caFile)) {}

Reply HttpsClient::send(const QByteArray& method, const QString& url, const QByteArray& body, const QString& token) {
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(tls_);
    // Any body, or any method other than GET, is sent as JSON.
    if (!body.isEmpty() || method != "GET") request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = manager_.sendCustomRequest(request, method, body);
    // Blocks by polling; status and body are read only after this.
    waitUntil([reply] { return reply->isFinished(); });
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.raw = reply->readAll();
    out.body = QJsonDocument::fromJson(out.raw);
    // The reply belongs to the caller of sendCustomRequest; deleteLater frees it once the event
    // loop runs.
    reply->deleteLater();
    return out;
}

Reply HttpsClient::post(const QString& url, const QJsonObject& body, const QString& token) {
    return send("POST", url, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

SignalingTestClient::SignalingTestClient(const std::filesystem::path& caFile)
    : socket_(QString(), QWebSocketProtocol::VersionLatest) {
    socket_.setSslConfiguration(trusting(caFile));
    QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { inbox.append(QJsonDocument::fromJson(text.toUtf8()).object()); });
}

bool SignalingTestClient::open(quint16 port, const QString& clientId) {
    socket_.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws/clients/%2").arg(port).arg(clientId)));
    // Waits for either outcome so a refused connection returns early; isOpen then gives the
    // result.
    return waitUntil([this] {
               return socket_.state() == QAbstractSocket::ConnectedState ||
                      socket_.state() == QAbstractSocket::UnconnectedState;
           }) &&
           isOpen();
}

void SignalingTestClient::send(const QJsonObject& message) {
    socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

bool SignalingTestClient::authenticate(quint16 port, const QString& clientId, const QString& token) {
    if (!open(port, clientId)) return false;
    send({{"type", "AUTH"}, {"token", token}});
    // waitFor removes the AUTH_OK from the inbox.
    return !waitFor("AUTH_OK").isEmpty();
}

QJsonObject SignalingTestClient::waitFor(const QString& type, std::chrono::milliseconds limit) {
    QJsonObject found;
    waitUntil(
        [&] {
            for (qsizetype i = 0; i < inbox.size(); ++i) {
                if (inbox[i].value("type").toString() == type) {
                    // Removes only the first match, so repeated waits get successive messages of a
                    // type and others stay queued; on timeout `found` stays empty.
                    found = inbox.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

bool SignalingTestClient::waitForClose(std::chrono::milliseconds limit) {
    return waitUntil([this] { return socket_.state() == QAbstractSocket::UnconnectedState; }, limit);
}

QJsonObject registerDevice(HttpsClient& http, quint16 port, const QString& name, const QString& fingerprint,
                           const QString& deviceSecret) {
    QJsonObject body{{"client_name", name}, {"agent_version", "0.1.0"}};
    // Optional fields are sent only when given.
    if (!fingerprint.isEmpty()) body["machine_fingerprint"] = fingerprint;
    if (!deviceSecret.isEmpty()) body["device_secret"] = deviceSecret;
    // An empty object when the reply is not a JSON object.
    return http.post(QStringLiteral("https://127.0.0.1:%1/auth/auto-register").arg(port), body).body.object();
}

}  // namespace veltrix::test
