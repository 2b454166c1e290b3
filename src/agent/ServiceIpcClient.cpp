/*
 * Connects to the service over a named pipe, but only after the kernel-reported server uid is
 * confirmed as the service's account, then reads length-framed JSON messages and routes each by
 * its "type" to handlers that update cached session state and emit Qt signals. Both a read watch
 * and a periodic poll timer drive onPipePoll, which reads once per tick and hands complete
 * messages to parseReceived. Commands leave through sendCommand under writeMutex_ and may come
 * from another thread; a failed write there only marks the link broken by generation, and the
 * owning thread tears it down. When an open link drops, per-link state is reset and reconnects are
 * scheduled with doubling delays. FRAME messages are read from a shared memory section, also
 * owner-checked, into reusable DecodedFrame buffers.
 */
#include "agent/ServiceIpcClient.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <spdlog/spdlog.h>

#include "agent/FrameConverter.h"
#include "agent/FrameEncodeStep.h"
#include "agent/InputForwarder.h"
#include "agent/ScreenCaptureManager.h"
#include "platform/service/ServiceAccount.h"
#include "shared/InputEventJson.h"
#include "shared/JsonFields.h"
#include "shared/SharedFrameReader.h"

namespace veltrix {
namespace {

using platform::PipeStatus;
using platform::SystemError;

// Conversions between QString and std::string, both through UTF-8.
std::string utf8(const QString& text) { return text.toStdString(); }
QString qText(const std::string& text) { return QString::fromStdString(text); }

// "master"/"Master" and "target"/"Target"; anything else is no role.
SessionRole roleFromStateText(const std::string& name) {
    if (name == "master" || name == "Master") return SessionRole::Master;
    if (name == "target" || name == "Target") return SessionRole::Target;
    return SessionRole::None;
}

// Milliseconds since the epoch as QDateTime can hold them (about 292,000 years either way).
constexpr double kMaxEpochMs = 8.64e15;

}  // namespace

// The metatypes let json values and FileRequest travel through queued signal connections. The poll
// timer repeats every kPollIntervalMs and is started by openPipe; the reconnect timer is
// single-shot and is restarted with a new delay for each attempt.
ServiceIpcClient::ServiceIpcClient(QObject* parent) : QObject(parent), factories_(CaptureAgentFactories::system()) {
    qRegisterMetaType<nlohmann::json>();
    qRegisterMetaType<FileRequest>();
    pollTimer_.setInterval(kPollIntervalMs);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { onPipePoll(); });
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, [this] { onReconnectTimer(); });
}

// disconnectFromService schedules a reconnect whenever the pipe was open, so the timer is stopped
// again afterwards to cancel that attempt.
ServiceIpcClient::~ServiceIpcClient() {
    reconnectTimer_.stop();
    disconnectFromService();
    reconnectTimer_.stop();
}

// The lock is taken because pipe_ is replaced and closed under writeMutex_ while other threads may
// be writing.
bool ServiceIpcClient::isConnected() const {
    std::lock_guard lock(writeMutex_);
    return pipe_.isOpen();
}

// Doubles from one second and caps: attempt 0 gives 1000 ms, 1 gives 2000, 2 gives 4000, 3 gives
// 8000, and 4 or more gives 16000. A negative attempt counts as 0.
int ServiceIpcClient::reconnectDelayMs(int attempt) { return attempt < 4 ? 1000 << std::max(attempt, 0) : 16000; }

// An existing link is kept and counts as success; no second pipe is opened.
bool ServiceIpcClient::connectToService() {
    if (isConnected()) {
        spdlog::warn("ServiceIpcClient: already connected");
        return true;
    }
    return openPipe();
}

// Every failure returns before any member changes, so a failed attempt leaves the previous state
// as it was.
bool ServiceIpcClient::openPipe() {
    SystemError error;
    platform::PipeConnection pipe = platform::connectToPipe(kPipeName, error);
    if (!pipe.isOpen()) {
        spdlog::error("ServiceIpcClient: failed to connect to pipe, error={}", error.text());
        return false;
    }
    // The server's credentials as the kernel recorded them when it started listening.
    const auto server = pipe.peerCredentials(error);
    if (!server) {
        spdlog::error("ServiceIpcClient: cannot identify the pipe server, error={}", error.text());
        return false;
    }
    // A pipe whose server runs under any other uid is dropped here, before it is stored or read.
    if (!platform::service::isServiceAccount(server->uid)) {
        spdlog::error("ServiceIpcClient: refusing pipe server pid={} uid={}: not the service's account", server->pid,
                      server->uid);
        return false;
    }
    // The old watch was built over pipe_, so it is dropped before pipe_ is replaced.
    readWatch_.reset();
    {
        std::lock_guard lock(writeMutex_);
        pipe_ = std::move(pipe);
        // A new generation makes any broken-link mark still queued for the previous link fail its
        // generation check.
        ++linkGeneration_;
        linkBroken_ = false;
    }
    spdlog::info("ServiceIpcClient: connected to service pipe");
    // The watch calls onPipePoll when data arrives, in addition to the poll timer's ticks.
    readWatch_ = std::make_unique<platform::PipeReadWatch>(pipe_, [this] { onPipePoll(); });
    readBuffer_.clear();
    reconnectTimer_.stop();
    // A successful link restores the full budget of reconnect attempts for the next drop.
    reconnectAttempts_ = 0;
    // Makes the next STATE report every field anew through applyState.
    awaitingFirstState_ = true;
    pollTimer_.start();
    emit connected();
    return true;
}

void ServiceIpcClient::disconnectFromService() {
    // Polling and the watch stop first so onPipePoll cannot run again on a link being torn down.
    pollTimer_.stop();
    readWatch_.reset();
    stopCapture();
    closeFrameSection();
    // Only a link that was actually open produces the disconnected signal and a reconnect; calling
    // this on a closed client just resets the per-link state below.
    bool wasOpen = false;
    {
        std::lock_guard lock(writeMutex_);
        if (pipe_.isOpen()) {
            pipe_.close();
            wasOpen = true;
            spdlog::info("ServiceIpcClient: disconnected from service pipe");
        }
        // Cleared even when the pipe was already closed, so a stale broken mark cannot end the
        // next link.
        linkBroken_ = false;
    }
    readBuffer_.clear();
    // What belongs to the link is forgotten without a signal; the identity stays for the next.
    sessionState_ = SessionState::Idle;
    sessionRole_ = SessionRole::None;
    remoteClientId_.clear();
    isAuthenticated_ = false;
    // Frame ids start over on the next link, so its first FRAME is accepted by handleFrame.
    lastFrameId_ = 0;
    fileRequests_.clear();
    if (!wasOpen) return;

    emit disconnected();
    scheduleReconnect(true);
}

// The attempt counter is raised in onReconnectTimer, not here, so the delay reflects tries already
// made: after a drop the count is 0 and the wait is 1000 ms; if that try fails the count is 1 and
// the next wait is 2000 ms. At kMaxReconnectAttempts nothing more is scheduled. afterDrop only
// selects the log line.
void ServiceIpcClient::scheduleReconnect(bool afterDrop) {
    if (reconnectAttempts_ >= kMaxReconnectAttempts) {
        spdlog::error("ServiceIpcClient: max reconnect attempts reached, giving up");
        return;
    }
    const int delay = reconnectDelayMs(reconnectAttempts_);
    if (afterDrop) {
        spdlog::info("ServiceIpcClient: will attempt reconnect in {}ms (attempt {}/{})", delay, reconnectAttempts_ + 1,
                     kMaxReconnectAttempts);
    } else {
        spdlog::info("ServiceIpcClient: next reconnect in {}ms", delay);
    }
    reconnectTimer_.start(delay);
}

// Counts the attempt before trying; a successful openPipe then resets the counter to 0. On
// success, or when a link already exists, GET_STATE asks the service for a STATE message.
void ServiceIpcClient::onReconnectTimer() {
    reconnectTimer_.stop();  // when called before the timer fired
    ++reconnectAttempts_;
    spdlog::info("ServiceIpcClient: reconnect attempt {}/{}", reconnectAttempts_, kMaxReconnectAttempts);
    if (isConnected()) {
        spdlog::warn("ServiceIpcClient: already connected");
    } else if (!openPipe()) {
        scheduleReconnect(false);
        return;
    }
    spdlog::info("ServiceIpcClient: reconnected successfully");
    sendCommand(IpcMessage{{"type", "GET_STATE"}});
}

// The broken mark set by markBrokenFromOtherThread is checked first, so a failed write elsewhere
// tears the link down on this thread.
void ServiceIpcClient::onPipePoll() {
    if (linkBroken_) {
        // A write on another thread found the link broken.
        spdlog::warn("ServiceIpcClient: pipe broken, disconnecting");
        disconnectFromService();
        return;
    }
    if (!pipe_.isOpen()) return;
    const auto peek = pipe_.peek();
    if (peek.status == PipeStatus::Closed) {
        spdlog::warn("ServiceIpcClient: pipe broken, disconnecting");
        disconnectFromService();
        return;
    }
    // Any other status, or nothing waiting, leaves the link open until the next tick.
    if (peek.status != PipeStatus::Ok || peek.bytes == 0) return;

    // One read per tick, of what the peek saw.
    char* room = readBuffer_.prepare(peek.bytes);
    const auto read = pipe_.read(room, peek.bytes);
    readBuffer_.commit(read.status == PipeStatus::Ok ? read.bytes : 0);
    if (read.status == PipeStatus::Closed) {
        spdlog::warn("ServiceIpcClient: pipe broken during read, disconnecting");
        disconnectFromService();
        return;
    }
    if (read.status != PipeStatus::Ok) return;
    parseReceived();
}

// Pulls complete messages from readBuffer_ until it needs more bytes. A message that fails to
// parse is logged and skipped, and the loop goes on to the next one.
void ServiceIpcClient::parseReceived() {
    // A message may end the link (an oversized length); the buffer is then empty.
    for (;;) {
        IpcMessage message;
        std::string error;
        switch (readBuffer_.next(message, error)) {
        case IpcFrameReader::Status::NeedMore:
            return;
        case IpcFrameReader::Status::TooLarge:
            spdlog::error("ServiceIpcClient: message length {} exceeds 64 MB limit, disconnecting",
                          readBuffer_.pendingLength());
            disconnectFromService();
            return;
        case IpcFrameReader::Status::ParseError:
            spdlog::error("ServiceIpcClient: JSON parse error: {}", error);
            continue;
        case IpcFrameReader::Status::Message:
            handleMessage(message);
            // A handler may have torn the link down, which clears readBuffer_; reading stops
            // there.
            if (!pipe_.isOpen()) return;
            continue;
        }
    }
}

// The frame is encoded outside the lock; an empty result means the command could not be framed and
// nothing is sent.
void ServiceIpcClient::sendCommand(const IpcMessage& command) {
    const std::string frame = encodeIpcFrame(command);
    if (frame.empty()) {
        spdlog::error("ServiceIpcClient: command too large to frame, dropped");
        return;
    }
    // Writes are serialised under writeMutex_ so frames from different threads do not interleave
    // on the pipe.
    std::unique_lock lock(writeMutex_);
    if (!pipe_.isOpen() || linkBroken_) {
        spdlog::warn("ServiceIpcClient: cannot send command, pipe not connected");
        return;
    }
    const auto result = pipe_.write(frame);
    if (result.status == PipeStatus::Ok) return;
    // The generation is taken while still locked, so a broken mark can only apply to the link this
    // write failed on.
    const std::uint64_t generation = linkGeneration_;
    lock.unlock();

    spdlog::error("ServiceIpcClient: WriteFile failed, error={}", result.error.text());
    // On the owning thread the link is torn down at once; any other thread only marks it.
    if (QThread::currentThread() == thread()) {
        disconnectFromService();
    } else {
        markBrokenFromOtherThread(generation);
    }
}

void ServiceIpcClient::markBrokenFromOtherThread(std::uint64_t generation) {
    // Tearing the link down stops and joins the capture thread, so it must not run here: the
    // link is marked broken (no further writes) and the owner disconnects it.
    {
        std::lock_guard lock(writeMutex_);
        // A link replaced since the failed write is left alone.
        if (linkGeneration_ != generation) return;
        linkBroken_ = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            // Checked again when the queued call runs on the owning thread, since the link may
            // have been replaced or already torn down meanwhile; after the first teardown clears
            // linkBroken_, further queued calls do nothing.
            if (linkGeneration_ == generation && linkBroken_) {
                spdlog::warn("ServiceIpcClient: pipe broken, disconnecting");
                disconnectFromService();
            }
        },
        Qt::QueuedConnection);
}

// --- Commands ---------------------------------------------------------------------------------

void ServiceIpcClient::connectToTarget(const QString& targetId, const QString& password) {
    // The target id and password travel as UTF-8 strings in the command.
    sendCommand(IpcMessage{{"type", "CONNECT"}, {"target_id", utf8(targetId)}, {"password", utf8(password)}});
}

void ServiceIpcClient::sendDisconnect() { sendCommand(IpcMessage{{"type", "DISCONNECT"}}); }

void ServiceIpcClient::sendChatMessage(const QString& text) {
    sendCommand(IpcMessage{{"type", "CHAT_SEND"}, {"text", utf8(text)}});
}

void ServiceIpcClient::sendInputEvent(const InputEvent& event) {
    sendCommand(IpcMessage{{"type", "INPUT"}, {"event", inputEventToJson(event)}});
}

void ServiceIpcClient::sendSasToRemote() { sendCommand(IpcMessage{{"type", "SEND_SAS_TO_REMOTE"}}); }

void ServiceIpcClient::regeneratePassword() { sendCommand(IpcMessage{{"type", "REGENERATE_PASSWORD"}}); }

void ServiceIpcClient::requestCompanyClients() { sendCommand(IpcMessage{{"type", "GET_COMPANY_CLIENTS"}}); }

void ServiceIpcClient::setSecurePassword(const QString& password) {
    sendCommand(IpcMessage{{"type", "SET_SECURE_PASSWORD"}, {"password", utf8(password)}});
}

void ServiceIpcClient::clearSecurePassword() { sendCommand(IpcMessage{{"type", "CLEAR_SECURE_PASSWORD"}}); }

void ServiceIpcClient::setUnattendedAccess(bool enabled) {
    sendCommand(IpcMessage{{"type", "SET_UNATTENDED_ACCESS"}, {"enabled", enabled}});
}

void ServiceIpcClient::setClipboardSharing(bool enabled) {
    sendCommand(IpcMessage{{"type", "SET_CLIPBOARD_SHARING"}, {"enabled", enabled}});
}

void ServiceIpcClient::setDisplayMode(int mode) { sendCommand(IpcMessage{{"type", "SET_DISPLAY_MODE"}, {"mode", mode}}); }

void ServiceIpcClient::setMonitor(int index) {
    sendCommand(IpcMessage{{"type", "SET_MONITOR"}, {"monitor_index", index}});
}

void ServiceIpcClient::switchRemoteMonitor(int index) {
    sendCommand(IpcMessage{{"type", "SWITCH_REMOTE_MONITOR"}, {"monitor_index", index}});
}

void ServiceIpcClient::setRemoteEncodeResolution(int width, int height) {
    sendCommand(IpcMessage{{"type", "SET_REMOTE_ENCODE_RESOLUTION"}, {"width", width}, {"height", height}});
}

void ServiceIpcClient::listRemoteDirectory(const QString& path) {
    // The request is recorded in fileRequests_ before the command goes out, so the service's later
    // FILE_ replies can be matched to it.
    fileRequests_.record(FileRequest::Kind::Listing, path);
    sendCommand(IpcMessage{{"type", "FILE_LIST_DIR"}, {"path", utf8(path)}});
}

void ServiceIpcClient::createRemoteDirectory(const QString& remotePath) {
    fileRequests_.record(FileRequest::Kind::CreateFolder, remotePath);
    sendCommand(IpcMessage{{"type", "FILE_CREATE_DIR"}, {"remote_path", utf8(remotePath)}});
}

void ServiceIpcClient::downloadFile(const QString& remotePath, const QString& localPath) {
    fileRequests_.record(FileRequest::Kind::Download, remotePath, localPath);
    sendCommand(
        IpcMessage{{"type", "FILE_DOWNLOAD"}, {"remote_path", utf8(remotePath)}, {"local_path", utf8(localPath)}});
}

void ServiceIpcClient::uploadFile(const QString& localPath, const QString& remotePath) {
    fileRequests_.record(FileRequest::Kind::Upload, remotePath, localPath);
    sendCommand(IpcMessage{{"type", "FILE_UPLOAD"}, {"local_path", utf8(localPath)}, {"remote_path", utf8(remotePath)}});
}

void ServiceIpcClient::setRemoteClipboardFiles(const QStringList& sourcePaths, const QString& stagingRoot) {
    // Each source path is added to a JSON array as a UTF-8 string.
    IpcMessage paths = IpcMessage::array();
    for (const QString& path : sourcePaths) paths.push_back(utf8(path));
    sendCommand(IpcMessage{
        {"type", "SET_REMOTE_CLIPBOARD_FILES"}, {"source_paths", std::move(paths)}, {"staging_root", utf8(stagingRoot)}});
}

// --- Messages from the service ----------------------------------------------------------------

void ServiceIpcClient::handleMessage(const IpcMessage& message) {
    // A message without a string "type" is ignored. The text and integer helpers fall back to the
    // given default when a key is missing; types not listed below are only logged at debug level.
    const json::Json* typeMember = json::member(message, "type");
    if (!typeMember || !typeMember->is_string()) {
        spdlog::warn("ServiceIpcClient: missing or non-string 'type' field");
        return;
    }
    const std::string& type = typeMember->get_ref<const std::string&>();
    const auto text = [&](std::string_view key, std::string_view fallback = {}) {
        return qText(json::stringOr(message, key, fallback));
    };
    const auto integer = [&](std::string_view key, int fallback) { return json::intOr<int>(message, key, fallback); };

    if (type == "STATE") {
        applyState(message);
    } else if (type == "FRAME") {
        handleFrame(message);
    } else if (type == "CHAT_MSG") {
        handleChat(message);
    } else if (type == "START_CAPTURE") {
        startCapture(message);
    } else if (type == "STOP_CAPTURE") {
        stopCapture();
    } else if (type == "REQUEST_KEY_FRAME") {
        handleRequestKeyFrame();
    } else if (type == "SET_VIDEO_BITRATE") {
        handleVideoBitrate(message);
    } else if (type == "SWITCH_CAPTURE_MONITOR") {
        handleSwitchCaptureMonitor(message);
    } else if (type == "SET_ENCODE_RESOLUTION") {
        const int width = integer("width", 0);
        const int height = integer("height", 0);
        // A width or height of 0, also used when the field is missing, stands for native
        // resolution, as the log line says.
        setEncodeSize(width, height);
        spdlog::info("Agent: encode resolution set to {}x{} (0=native)", width, height);
    } else if (type == "INPUT_INJECT") {
        handleInputInject(message);
    } else if (type == "REMOTE_MONITOR_COUNT") {
        // A missing count is reported as one monitor.
        emit remoteMonitorCountReceived(integer("count", 1));
    } else if (type == "REMOTE_CAPTURE_RESOLUTION") {
        const int width = integer("width", 0);
        const int height = integer("height", 0);
        // Only a positive width and height are passed on; anything else is dropped without a
        // signal.
        if (width > 0 && height > 0) emit remoteCaptureResolutionChanged(width, height);
    } else if (type == "COMPANY_CLIENTS") {
        handleCompanyClients(message);
    } else if (type == "FILE_DIR_LISTED") {
        handleDirectoryListed(message);
    } else if (type == "FILE_DOWNLOAD_PROGRESS") {
        // Progress tells the ledger the download is under way before the progress signal goes out.
        fileRequests_.downloadStarted();
        emit fileDownloadProgress(text("path"), integer("percent", 0));
    } else if (type == "FILE_DOWNLOAD_COMPLETE") {
        const QString localPath = text("local_path");
        fileRequests_.downloadCompleted(localPath);
        emit fileDownloadComplete(localPath);
    } else if (type == "FILE_UPLOAD_PROGRESS") {
        emit fileUploadProgress(text("path"), integer("percent", 0));
    } else if (type == "FILE_UPLOAD_COMPLETE") {
        handleUploadComplete();
    } else if (type == "FILE_ERROR") {
        handleFileError(text("error", "Unknown file error"));
    } else if (type == "REMOTE_CLIPBOARD_FILES") {
        handleRemoteClipboardFiles(message);
    } else if (type == "ERROR") {
        const QString error = text("message", "Unknown error");
        spdlog::error("ServiceIpcClient: service error: {}", utf8(error));
        emit sessionError(error);
    } else if (type == "AUTH_FAILED") {
        spdlog::warn("ServiceIpcClient: session authentication failed (wrong password or incompatible version)");
        emit authFailed();
    } else if (type == "AUTH_STATUS") {
        handleAuthStatus(message);
    } else if (type == "STATS") {
        handleStats(message);
    } else {
        spdlog::debug("ServiceIpcClient: unhandled message type '{}'", type);
    }
}

void ServiceIpcClient::applyState(const IpcMessage& message) {
    // The first STATE of a link reports everything anew: the link's state was reset without a
    // signal when the previous link dropped, so the windows must hear it even when it matches.
    const bool fresh = awaitingFirstState_;
    awaitingFirstState_ = false;
    // Both helpers return null when the key is missing or has the wrong type, so a STATE that
    // omits a field leaves the cached value and emits nothing for it.
    const auto textMember = [&](std::string_view key) -> const std::string* {
        const json::Json* member = json::member(message, key);
        return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
    };
    const auto boolMember = [&](std::string_view key) -> const bool* {
        const json::Json* member = json::member(message, key);
        return member && member->is_boolean() ? member->get_ptr<const bool*>() : nullptr;
    };

    // The role first: a slot on stateChanged reads it, and a client that joins a running session
    // learns both from one STATE. The role of a session that ended stays known for the slots
    // that explain its end.
    if (const auto* role = textMember("session_role")) {
        sessionRole_ = roleFromStateText(*role);
        // lastSessionRole_ keeps the last real role; None never overwrites it.
        if (sessionRole_ != SessionRole::None) lastSessionRole_ = sessionRole_;
    }
    // The partner, read before the state too: the shared side names who is watching.
    if (const auto* partner = textMember("remote_client_id")) remoteClientId_ = qText(*partner);
    if (const auto* name = textMember("session_state")) {
        const SessionState state = sessionStateFromName(*name);
        // Input is injected only while Connected: what the partner held down goes up when that ends.
        if (sessionState_ == SessionState::Connected && state != SessionState::Connected && inputForwarder_)
            inputForwarder_->releaseHeldInput();
        // The session's file transfers end with it: nothing open will be answered.
        if (state == SessionState::Idle || state == SessionState::Failed) fileRequests_.clear();
        // stateChanged fires only on a change, or for the first STATE of a link; the state is
        // stored before the signal so slots read the new value.
        if (state != sessionState_ || fresh) {
            sessionState_ = state;
            emit stateChanged(state);
        }
    }
    // Logged in or not is the service's own word; a client ID alone may be one stored before the
    // device logged in.
    const bool wasAuthenticated = isAuthenticated_;
    if (const bool* loggedIn = boolMember("authenticated")) isAuthenticated_ = *loggedIn;
    if (const auto* id = textMember("client_id")) {
        const QString clientId = qText(*id);
        // The log-in of a device that restarts keeps its stored ID: the flip to logged in is news
        // too, or the window would keep Connect disabled for an ID it already showed.
        const bool loggedInNow = isAuthenticated_ && !wasAuthenticated && !clientId.isEmpty();
        // For example, on a fresh link whose STATE carries the same non-empty client_id as before,
        // the ID is still emitted because fresh is true.
        if (clientId != clientId_ || (fresh && !clientId.isEmpty()) || loggedInNow) {
            clientId_ = clientId;
            emit authenticated(clientId_);
        }
    }
    if (const auto* password = textMember("session_password")) {
        const QString value = qText(*password);
        if (value != sessionPassword_) {
            sessionPassword_ = value;
            emit ephemeralPasswordChanged(value);
        }
    }
    // The saved unattended password itself: the service sends it to administrators only.
    if (const auto* secure = textMember("secure_password")) securePassword_ = qText(*secure);
    if (const bool* hasSecure = boolMember("has_secure_password"); hasSecure && *hasSecure != hasSecurePassword_) {
        hasSecurePassword_ = *hasSecure;
        emit hasSecurePasswordChanged(hasSecurePassword_);
    }
    if (const auto* hash = textMember("pairing_hash")) {
        const QString value = qText(*hash);
        if (value != pairingHash_) {
            pairingHash_ = value;
            emit pairingHashChanged(value);
        }
    }
    if (const bool* unattended = boolMember("unattended_access")) unattendedAccess_ = *unattended;
    if (const auto* company = textMember("company_name")) {
        const QString value = qText(*company);
        if (value != companyName_) {
            companyName_ = value;
            emit companyNameChanged(value);
        }
    }
}

void ServiceIpcClient::handleFrame(const IpcMessage& message) {
    const std::uint64_t frameId = json::uint64Or(message, "frame_id", 0);
    // Ids must strictly increase. A FRAME without frame_id reads as 0 and is always dropped, since
    // 0 never exceeds lastFrameId_.
    if (frameId <= lastFrameId_) return;
    // Taken as new by its id, read or not: a frame that cannot be read is not retried.
    lastFrameId_ = frameId;
    if (auto frame = readSharedFrame(message)) emit frameDecoded(std::move(frame));
}

void ServiceIpcClient::handleChat(const IpcMessage& message) {
    // The local time is used when timestamp is missing or not a number. A number outside the range
    // is clamped first: 1e20 becomes 8.64e15 before conversion.
    QDateTime time = QDateTime::currentDateTimeUtc();
    if (const json::Json* stamp = json::member(message, "timestamp"); stamp && stamp->is_number()) {
        const double ms = std::clamp(stamp->get<double>(), -kMaxEpochMs, kMaxEpochMs);
        time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
    }
    emit chatMessageReceived(qText(json::stringOr(message, "from")), qText(json::stringOr(message, "text")), time);
}

void ServiceIpcClient::handleCompanyClients(const IpcMessage& message) {
    // Any "error" member, even an empty one, yields an empty name and an empty list.
    if (json::member(message, "error")) {
        spdlog::warn("Company clients error: {}", json::stringOr(message, "error"));
        emit companyClientsReceived(QString(), nlohmann::json::array());
        return;
    }
    const json::Json* clients = json::member(message, "clients");
    // The clients value is forwarded as given; only a missing one becomes an empty array.
    emit companyClientsReceived(qText(json::stringOr(message, "company_name")),
                                clients ? *clients : nlohmann::json::array());
}

void ServiceIpcClient::handleDirectoryListed(const IpcMessage& message) {
    QList<FileEntry> entries;
    // A missing or non-array "entries" gives an empty listing, which is still reported and still
    // closes the pending listing in the ledger.
    if (const json::Json* list = json::member(message, "entries"); list && list->is_array()) {
        for (const auto& element : *list) {
            FileEntry entry;
            entry.name = qText(json::stringOr(element, "name"));
            entry.isDir = json::boolOr(element, "is_dir", false);
            entry.size = json::int64Or(element, "size", 0);
            entries.append(entry);
        }
    }
    const QString path = qText(json::stringOr(message, "path"));
    fileRequests_.listed(path);
    emit fileDirectoryListed(path, entries);
}

void ServiceIpcClient::handleFileError(const QString& error) {
    // fileError always fires; fileRequestFailed fires only when the ledger says the failure
    // belongs to a request it should report.
    emit fileError(error);
    const FileRequestLedger::Failure failure = fileRequests_.failed(error);
    if (failure.report) emit fileRequestFailed(failure.request, error);
}

void ServiceIpcClient::handleUploadComplete() {
    emit fileUploadComplete();
    // The ledger's answer decides which follow-up goes out: a refusal is reported as a failure,
    // and otherwise only an Upload request yields fileUploadSent.
    const FileRequestLedger::UploadOutcome outcome = fileRequests_.uploadSent();
    if (outcome.refusal) {
        emit fileRequestFailed(outcome.request, *outcome.refusal);
    } else if (outcome.request.kind == FileRequest::Kind::Upload) {
        emit fileUploadSent(outcome.request);
    }
}

void ServiceIpcClient::handleRemoteClipboardFiles(const IpcMessage& message) {
    const QString root = qText(json::stringOr(message, "staging_root"));
    QStringList names;
    if (const json::Json* list = json::member(message, "file_names"); list && list->is_array()) {
        for (const auto& element : *list) {
            // Non-string names are skipped; the signal needs a staging root and at least one name.
            if (element.is_string()) names.append(qText(element.get_ref<const std::string&>()));
        }
    }
    if (!root.isEmpty() && !names.isEmpty()) emit remoteClipboardFiles(root, names);
}

void ServiceIpcClient::handleAuthStatus(const IpcMessage& message) {
    // A missing success field counts as failure.
    if (!json::boolOr(message, "success", false)) {
        isAuthenticated_ = false;
        const QString error = qText(json::stringOr(message, "error", "Unknown authentication error"));
        spdlog::error("ServiceIpcClient: authentication failed: {}", utf8(error));
        emit authenticationFailed(error);
        return;
    }
    isAuthenticated_ = true;
    clientId_ = qText(json::stringOr(message, "client_id"));
    // The session password is stored here without an ephemeralPasswordChanged signal.
    sessionPassword_ = qText(json::stringOr(message, "session_password"));
    spdlog::info("ServiceIpcClient: authenticated as {}", utf8(clientId_));
    emit authenticated(clientId_);
}

void ServiceIpcClient::handleStats(const IpcMessage& message) {
    // Fields missing from the message are reported as zero.
    ConnectionStats stats;
    stats.fps = json::doubleOr(message, "fps", 0.0);
    stats.latency_ms = json::doubleOr(message, "latency_ms", 0.0);
    stats.bandwidth_kbps = json::doubleOr(message, "bandwidth_kbps", 0.0);
    stats.total_bytes_sent = json::uint64Or(message, "total_bytes_sent", 0);
    stats.total_bytes_received = json::uint64Or(message, "total_bytes_received", 0);
    stats.dropped_frames = json::uint64Or(message, "dropped_frames", 0);
    stats.uptime_seconds = json::uint64Or(message, "uptime_seconds", 0);
    emit statsUpdated(stats);
}

void ServiceIpcClient::handleInputInject(const IpcMessage& message) {
    const json::Json* event = json::member(message, "event");
    // Events are injected only while the session is Connected, an input forwarder exists and the
    // message carries an event.
    if (!inputForwarder_ || !event || sessionState_ != SessionState::Connected) return;
    inputForwarder_->processEvent(inputEventFromJson(*event));
}

// --- Decoded frames ---------------------------------------------------------------------------

bool ServiceIpcClient::openFrameSection() {
    // The mapping is opened once and reused; a failed try stores nothing, so the next FRAME tries
    // again.
    if (frameView_.isValid()) return true;
    SystemError error;
    platform::SectionHandle section = platform::openSection(kFrameSectionName, platform::SectionMode::ReadOnly, error);
    if (!section.isValid()) {
        spdlog::error("ServiceIpcClient: OpenFileMapping failed, error={}", error.text());
        return false;
    }
    // Only the service's own section holds the partner's picture; one created by another user
    // under the same name is not read.
    if (const auto owner = section.owner(); !owner || !platform::service::isServiceAccount(*owner)) {
        spdlog::error("ServiceIpcClient: OpenFileMapping failed, error=section '{}' is not the service's",
                      kFrameSectionName);
        return false;
    }
    platform::SectionView view = platform::mapSection(section, platform::SectionMode::ReadOnly, error);
    if (!view.isValid()) {
        spdlog::error("ServiceIpcClient: MapViewOfFile failed, error={}", error.text());
        return false;
    }
    // Section and view are stored together, only after every check has passed.
    frameSection_ = std::move(section);
    frameView_ = std::move(view);
    spdlog::info("ServiceIpcClient: opened shared frame buffer '{}'", kFrameSectionName);
    return true;
}

void ServiceIpcClient::closeFrameSection() {
    // The reusable picture is dropped along with the mapping.
    lastPicture_.reset();
    frameView_.reset();
    frameSection_.reset();
}

std::shared_ptr<DecodedFrame> ServiceIpcClient::readSharedFrame(const IpcMessage& message) {
    // Picture dimensions come from the FRAME message; the shared header supplies strides and the
    // timestamp.
    const auto width = json::intOr<std::int32_t>(message, "width", 0);
    const auto height = json::intOr<std::int32_t>(message, "height", 0);
    if (width <= 0 || height <= 0) {
        spdlog::warn("ServiceIpcClient: FRAME with invalid dimensions {}x{}", width, height);
        return nullptr;
    }
    if (!openFrameSection()) return nullptr;
    if (frameView_.size() < kSharedFrameHeaderSize) {
        spdlog::warn("ServiceIpcClient: shared frame region too small ({}) — dropping", frameView_.size());
        return nullptr;
    }

    std::shared_ptr<DecodedFrame> frame;
    // Called back with the header and the number of readable plane bytes; returns where the planes
    // go, or nullopt to drop the frame. A zero stride falls back to the width.
    const auto sink = [&](const SharedFrameInfo& info, std::uint64_t readable) -> std::optional<SharedFrameDestination> {
        const std::uint64_t strideY = info.strideY ? info.strideY : static_cast<std::uint64_t>(width);
        const std::uint64_t strideUV = info.strideUV ? info.strideUV : static_cast<std::uint64_t>(width);
        // 64-bit sizes: a 31-bit height times a 32-bit stride cannot wrap.
        const std::uint64_t ySize = static_cast<std::uint64_t>(height) * strideY;
        // Chroma rows round up to cover an odd height. Example: width 1920, height 1081, strides
        // 1920: ySize 2,075,520, uvSize 541 rows or 1,038,720, uvWritten 540 rows or 1,036,800.
        const std::uint64_t uvSize = static_cast<std::uint64_t>((height + 1) / 2) * strideUV;
        // The service writes height / 2 chroma rows; an odd height's last row may be missing.
        const std::uint64_t uvWritten = static_cast<std::uint64_t>(height / 2) * strideUV;
        // Written so readable - ySize is only computed once ySize fits, so the subtraction cannot
        // wrap; the frame is accepted as soon as the written chroma rows fit, even without the
        // last one.
        if (ySize > readable || uvWritten > readable - ySize) {
            spdlog::warn("ServiceIpcClient: frame planes ({}+{}) exceed mapped capacity {} — dropping", ySize, uvSize,
                         readable);
            return std::nullopt;
        }
        // The viewer is done with the last picture once it has drawn it: its buffers are reused,
        // so a stream of pictures allocates nothing per frame.
        auto picture = lastPicture_ && lastPicture_.use_count() == 1 ? lastPicture_ : std::make_shared<DecodedFrame>();
        picture->width = width;
        picture->height = height;
        // Strides and timestamp are clamped to fit the picture's signed fields.
        picture->strideY = static_cast<std::int32_t>(std::min<std::uint64_t>(strideY, INT32_MAX));
        picture->strideUV = static_cast<std::int32_t>(std::min<std::uint64_t>(strideUV, INT32_MAX));
        picture->timestamp = static_cast<std::int64_t>(std::min<std::uint64_t>(info.timestamp, INT64_MAX));
        picture->y.resize(ySize);
        picture->uv.resize(uvSize);
        // In the 1081-row example with exactly ySize + uvWritten readable, uvCopy is 1,036,800,
        // and the remaining 1920 bytes are filled with 0x80.
        const std::uint64_t uvCopy = std::min(uvSize, readable - ySize);
        // A missing last chroma row reads as neutral grey.
        std::fill(picture->uv.begin() + static_cast<std::ptrdiff_t>(uvCopy), picture->uv.end(), 0x80);
        frame = std::move(picture);
        // The luma plane is filled in full, while the chroma destination covers only the uvCopy
        // bytes that are readable.
        return SharedFrameDestination{0, frame->y, {frame->uv.data(), uvCopy}};
    };
    // A failed read returns null and keeps the previous lastPicture_.
    if (!veltrix::readSharedFrame(frameView_.address(), frameView_.size(), sink)) return nullptr;
    // Kept so the next frame can reuse these buffers once the viewer lets go of them.
    lastPicture_ = frame;
    return frame;
}

}  // namespace veltrix
