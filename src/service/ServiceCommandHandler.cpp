/*
 * Routes each command a pipe client sends to one member handler, found by its type in kTable, and
 * answers it back through the same ServiceIpcServer. Handlers first read their fields from the
 * message, applying defaults and bounds, and only then check the component they need. The session
 * manager, authentication controller, settings store and REST client may each be null. When one is
 * missing, the handler logs it and replies with an ERROR that names the component. Handlers that
 * change something shown in STATE follow the change with server_.sendState(). Apart from
 * desktopChanged, no handler here looks at who sent the message.
 */
#include "service/ServiceCommandHandler.h"

#include <QPointer>
#include <QString>

#include <spdlog/spdlog.h>

#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/ChatService.h"
#include "core/FileTransferService.h"
#include "core/SessionManager.h"
#include "core/SettingsController.h"
#include "service/ServiceIpcServer.h"
#include "shared/FrameSizeLimit.h"
#include "shared/InputEventJson.h"
#include "shared/JsonFields.h"
#include "shared/Logging.h"

namespace veltrix {
namespace {

// The components a command may need, as the ERROR text names them.
constexpr std::string_view kSessionManager = "session manager";
// The component names are spliced into replyUnavailable's text, e.g. "... the service has no
// authentication controller".
constexpr std::string_view kAuthentication = "authentication controller";
constexpr std::string_view kSettings = "settings store";

// QString::fromStdString reads the bytes as UTF-8, so peer text reaches the Qt components as
// Unicode.
QString qText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Searched in this order; the first row whose type matches handles the message.
const ServiceCommandHandler::Row ServiceCommandHandler::kTable[] = {
    {"CONNECT", &ServiceCommandHandler::connectSession},
    {"DISCONNECT", &ServiceCommandHandler::disconnectSession},
    {"INPUT", &ServiceCommandHandler::sendInput},
    {"CHAT_SEND", &ServiceCommandHandler::sendChat},
    {"REGENERATE_PASSWORD", &ServiceCommandHandler::regeneratePassword},
    {"SET_SECURE_PASSWORD", &ServiceCommandHandler::setSecurePassword},
    {"CLEAR_SECURE_PASSWORD", &ServiceCommandHandler::clearSecurePassword},
    {"GET_STATE", &ServiceCommandHandler::getState},
    {"SET_MONITOR", &ServiceCommandHandler::setMonitor},
    {"SWITCH_REMOTE_MONITOR", &ServiceCommandHandler::switchRemoteMonitor},
    {"SEND_SAS_TO_REMOTE", &ServiceCommandHandler::sendSasToRemote},
    {"SET_REMOTE_ENCODE_RESOLUTION", &ServiceCommandHandler::setRemoteEncodeResolution},
    {"CAPTURE_INITIALIZED", &ServiceCommandHandler::captureInitialized},
    {"SET_DISPLAY_MODE", &ServiceCommandHandler::setDisplayMode},
    {"SET_CLIPBOARD_SHARING", &ServiceCommandHandler::setClipboardSharing},
    {"SET_UNATTENDED_ACCESS", &ServiceCommandHandler::setUnattendedAccess},
    {"GET_COMPANY_CLIENTS", &ServiceCommandHandler::getCompanyClients},
    {"FILE_LIST_DIR", &ServiceCommandHandler::listRemoteDirectory},
    {"FILE_DOWNLOAD", &ServiceCommandHandler::downloadFile},
    {"FILE_UPLOAD", &ServiceCommandHandler::uploadFile},
    {"FILE_CREATE_DIR", &ServiceCommandHandler::createRemoteDirectory},
    {"SET_REMOTE_CLIPBOARD_FILES", &ServiceCommandHandler::setRemoteClipboardFiles},
    {"DESKTOP_CHANGED", &ServiceCommandHandler::desktopChanged},
};

// Any of the four pointers may be null, and each handler checks the one it uses. The server is
// held by reference, so it must outlive this handler.
ServiceCommandHandler::ServiceCommandHandler(ServiceIpcServer& server, AuthController* auth,
                                             SessionManager* sessionManager, SettingsController* settings,
                                             ApiClient* apiClient)
    : server_(server), auth_(auth), sessionManager_(sessionManager), settings_(settings), apiClient_(apiClient) {}

// This is a linear scan, so a type listed twice is only ever handled by its first row. The handler
// runs to completion before process returns.
void ServiceCommandHandler::process(const std::string& type, const IpcMessage& command) {
    for (const Row& row : kTable) {
        if (row.type == type) {
            (this->*row.handler)(command);
            return;
        }
    }
    // An unknown type is not an error of the pipe. It is logged and answered "Unknown command:
    // <type>", and the connection carries on.
    spdlog::warn("IPC: unknown command type '{}'", logging::peerText(type));
    replyError("Unknown command: " + logging::peerText(type));
}

// The snapshot holds every field unfiltered, including the session password, the secure password
// and the pairing hash. Whoever turns it into a STATE must drop what a given client may not read.
// A field whose source component is null keeps the ServiceStateSnapshot default.
ServiceStateSnapshot ServiceCommandHandler::stateSnapshot() const {
    ServiceStateSnapshot state;
    // Identity and passwords come from the authentication controller, the session fields from
    // the session manager.
    state.companyName = server_.companyName().toStdString();
    if (auth_) {
        state.authenticated = auth_->isAuthenticated();
        state.clientId = auth_->clientId().toStdString();
        state.sessionPassword = auth_->ephemeralPassword().toStdString();
        // The flag is derived from emptiness, so an empty secure password counts as none.
        state.hasSecurePassword = !auth_->securePassword().isEmpty();
        state.securePassword = auth_->securePassword().toStdString();
        state.pairingHash = auth_->pairingHash().toStdString();
    }
    if (sessionManager_) {
        state.sessionState = sessionManager_->state();
        state.sessionRole = sessionManager_->role();
        state.sessionId = sessionManager_->sessionId().toStdString();
        state.remoteClientId = sessionManager_->remoteClientId().toStdString();
        state.transportMethod = sessionManager_->transportMethod().toStdString();
    }
    if (settings_) {
        state.clipboardSharing = settings_->clipboardSharingEnabled();
        state.displayMode = settings_->displayMode();
        state.captureMonitor = settings_->monitorIndex();
        state.unattendedAccess = settings_->unattendedAccessEnabled();
    }
    return state;
}

// Every plain refusal in this file goes out as the message buildErrorMessage makes from the text.
void ServiceCommandHandler::replyError(std::string_view text) { server_.sendMessage(buildErrorMessage(text)); }

// For example, ("CONNECT", kSessionManager) logs a warning and answers "CONNECT is not available:
// the service has no session manager".
void ServiceCommandHandler::replyUnavailable(std::string_view command, std::string_view component) {
    spdlog::warn("IPC: {} refused: the service has no {}", command, component);
    replyError(fmt::format("{} is not available: the service has no {}", command, component));
}

// The file commands answer a missing transfer with FILE_ERROR rather than ERROR, so the reply
// lands where the client expects file replies.
void ServiceCommandHandler::replyNoFileTransfer() {
    server_.sendMessage(IpcMessage{{"type", "FILE_ERROR"}, {"error", "No active session"}});
}

// Returns true when settings_ exists. Otherwise it has already replied, and the caller only needs
// to return.
bool ServiceCommandHandler::requireSettings(std::string_view command) {
    if (settings_) return true;
    replyUnavailable(command, kSettings);
    return false;
}

void ServiceCommandHandler::connectSession(const IpcMessage& command) {
    const std::string target = json::stringOr(command, "target_id");
    const std::string password = json::stringOr(command, "password");
    // A missing target_id is refused even before the manager check. An empty password is passed on
    // as is.
    if (target.empty()) {
        spdlog::warn("CONNECT command missing target_id");
        replyError("Missing target_id");
        return;
    }
    spdlog::info("IPC CONNECT -> target={}", logging::peerText(target));
    if (!sessionManager_) {
        replyUnavailable("CONNECT", kSessionManager);
        return;
    }
    // The client's account owns what it starts; STATE follows each of the session's state changes.
    server_.claimViewingSession();
    // This runs only after the claim, so the account that sent CONNECT is recorded as owner before
    // any state change of the new session is reported.
    sessionManager_->initiateSession(qText(target), qText(password));
}

void ServiceCommandHandler::disconnectSession(const IpcMessage& command) {
    // With no reason field, the session ends with "user_disconnect".
    const std::string reason = json::stringOr(command, "reason", "user_disconnect");
    spdlog::info("IPC DISCONNECT (reason={})", logging::peerText(reason));
    if (!sessionManager_) {
        replyUnavailable("DISCONNECT", kSessionManager);
        return;
    }
    sessionManager_->endSession(qText(reason));
}

void ServiceCommandHandler::sendInput(const IpcMessage& command) {
    const json::Json* event = json::member(command, "event");
    // A message without an event member is dropped with no reply at all, even when the session
    // manager is missing.
    if (!event) return;
    const InputEvent input = inputEventFromJson(*event);
    if (!sessionManager_) {
        replyUnavailable("INPUT", kSessionManager);
        return;
    }
    sessionManager_->sendInputEvent(input);
}

void ServiceCommandHandler::sendChat(const IpcMessage& command) {
    const std::string text = json::stringOr(command, "text");
    // Empty chat text is ignored silently and never reaches the chat service.
    if (text.empty()) return;
    if (!sessionManager_) {
        replyUnavailable("CHAT_SEND", kSessionManager);
        return;
    }
    // Without a session there is no chat service and the text goes nowhere.
    if (ChatService* chat = sessionManager_->chatService()) chat->sendMessage(qText(text));
}

void ServiceCommandHandler::regeneratePassword(const IpcMessage&) {
    if (!auth_) {
        replyUnavailable("REGENERATE_PASSWORD", kAuthentication);
        return;
    }
    auth_->regenerateEphemeralPassword();
    spdlog::info("IPC: ephemeral password regenerated by agent");
    // STATE is pushed so clients see the new session password at once.
    server_.sendState();
}

void ServiceCommandHandler::setSecurePassword(const IpcMessage& command) {
    const std::string password = json::stringOr(command, "password");
    if (!auth_) {
        replyUnavailable("SET_SECURE_PASSWORD", kAuthentication);
        return;
    }
    // A refusal (the policy's text, or why it could not be stored) is only logged. A store that
    // failed has also dropped the old secure password, and the agent must not go on showing one.
    const bool hadSecurePassword = !auth_->securePassword().isEmpty();
    const QString refusal = auth_->setSecurePassword(qText(password));
    if (!refusal.isEmpty()) {
        spdlog::warn("IPC: SET_SECURE_PASSWORD rejected: {}", refusal.toStdString());
        // Compares "had one" before with "has one" now. If the policy refused and nothing changed
        // (true vs true), no STATE goes out. If a failed store dropped the old password (true vs
        // false), STATE goes out so the agent stops showing one.
        if (hadSecurePassword != !auth_->securePassword().isEmpty()) server_.sendState();
        return;
    }
    spdlog::info("IPC: secure password updated by agent");
    // A successful set always pushes STATE, even when a secure password existed before.
    server_.sendState();
}

void ServiceCommandHandler::clearSecurePassword(const IpcMessage&) {
    if (!auth_) {
        replyUnavailable("CLEAR_SECURE_PASSWORD", kAuthentication);
        return;
    }
    auth_->clearSecurePassword();
    spdlog::info("IPC: secure password cleared by agent");
    server_.sendState();
}

void ServiceCommandHandler::getState(const IpcMessage&) { server_.sendState(); }

void ServiceCommandHandler::setMonitor(const IpcMessage& command) {
    // A missing monitor_index becomes 0, and the value is kept within 0..kMaxMonitorIndex before
    // it is stored.
    const int index = json::intOr<int>(command, "monitor_index", 0, 0, kMaxMonitorIndex);
    if (!requireSettings("SET_MONITOR")) return;
    // The next START_CAPTURE carries it.
    settings_->setMonitorIndex(index);
}

void ServiceCommandHandler::switchRemoteMonitor(const IpcMessage& command) {
    const int index = json::intOr<int>(command, "monitor_index", 0, 0, kMaxMonitorIndex);
    spdlog::info("IPC SWITCH_REMOTE_MONITOR -> {}", index);
    if (!sessionManager_) {
        replyUnavailable("SWITCH_REMOTE_MONITOR", kSessionManager);
        return;
    }
    // The same bounds apply here, but the index goes to the partner through the session manager
    // rather than into the settings.
    sessionManager_->requestMonitorSwitch(index);
}

void ServiceCommandHandler::sendSasToRemote(const IpcMessage&) {
    spdlog::info("IPC SEND_SAS_TO_REMOTE");
    if (!sessionManager_) {
        replyUnavailable("SEND_SAS_TO_REMOTE", kSessionManager);
        return;
    }
    sessionManager_->sendSas();
}

void ServiceCommandHandler::setRemoteEncodeResolution(const IpcMessage& command) {
    // Missing width and height default to 0 and are bounded by kMaxEncodeWidth and
    // kMaxEncodeHeight.
    int width = json::intOr<int>(command, "width", 0, 0, kMaxEncodeWidth);
    int height = json::intOr<int>(command, "height", 0, 0, kMaxEncodeHeight);
    spdlog::info("IPC SET_REMOTE_ENCODE_RESOLUTION -> {}x{}", width, height);
    // The partner never encodes more than this side's decoded-frame section holds.
    if (width > 0 && height > 0) {
        const auto [fitWidth, fitHeight] = fitToFrameSection(width, height);
        if (fitWidth != width || fitHeight != height) {
            spdlog::info("IPC SET_REMOTE_ENCODE_RESOLUTION: {}x{} exceeds the frame section, asking for {}x{}", width,
                         height, fitWidth, fitHeight);
            // The fitted size replaces the asked one, and the log keeps both.
            width = fitWidth;
            height = fitHeight;
        }
    }
    if (!sessionManager_) {
        replyUnavailable("SET_REMOTE_ENCODE_RESOLUTION", kSessionManager);
        return;
    }
    // 0 x 0 asks for the capture size.
    sessionManager_->requestEncodeResolution(width, height);
}

void ServiceCommandHandler::captureInitialized(const IpcMessage& command) {
    const int width = json::intOr<int>(command, "width", 0, 0, kMaxEncodeWidth);
    const int height = json::intOr<int>(command, "height", 0, 0, kMaxEncodeHeight);
    // monitor_count defaults to 1 and is never below 1, so a report always advertises at least one
    // monitor.
    const int monitors = json::intOr<int>(command, "monitor_count", 1, 1, kMaxMonitorCount);
    spdlog::info("IPC CAPTURE_INITIALIZED -> {}x{}, {} monitor(s)", width, height, monitors);
    if (!sessionManager_) {
        replyUnavailable("CAPTURE_INITIALIZED", kSessionManager);
        return;
    }
    // The resolution is advertised before the monitor count, in that order, on every report.
    sessionManager_->advertiseCaptureResolution(width, height);
    sessionManager_->advertiseMonitorCount(monitors);
}

void ServiceCommandHandler::setDisplayMode(const IpcMessage& command) {
    // The mode is stored as sent, with default 0 and no bounds checked here.
    const int mode = json::intOr<int>(command, "mode", 0);
    if (!requireSettings("SET_DISPLAY_MODE")) return;
    // The next START_CAPTURE carries the encoder values derived from it.
    settings_->setDisplayMode(mode);
}

void ServiceCommandHandler::setClipboardSharing(const IpcMessage& command) {
    // A missing enabled field turns clipboard sharing on.
    const bool enabled = json::boolOr(command, "enabled", true);
    if (!requireSettings("SET_CLIPBOARD_SHARING")) return;
    // Stored for every later session, and applied to the running one.
    settings_->setClipboardSharingEnabled(enabled);
    // With no session manager, the setting is still stored and no error is sent, because there is
    // no running session to update.
    if (sessionManager_) sessionManager_->setClipboardSharingEnabled(enabled);
}

void ServiceCommandHandler::setUnattendedAccess(const IpcMessage& command) {
    // A missing enabled field turns unattended access off, and the STATE that follows shows the
    // stored value.
    const bool enabled = json::boolOr(command, "enabled", false);
    if (!requireSettings("SET_UNATTENDED_ACCESS")) return;
    settings_->setUnattendedAccessEnabled(enabled);
    spdlog::info("IPC: unattended access set to {}", enabled);
    server_.sendState();
}

void ServiceCommandHandler::getCompanyClients(const IpcMessage&) {
    // With a company name (known after log-in), ApiClient::fetchCompanyClients answers through
    // ServiceIpcServer::forwardCompanyClients. Before log-in the device belongs to no company.
    if (server_.companyName().isEmpty()) {
        // An empty company name is answered with the not-in-company message before the REST client
        // is even checked.
        server_.sendMessage(buildNotInCompanyMessage());
        return;
    }
    if (!apiClient_) {
        replyUnavailable("GET_COMPANY_CLIENTS", "REST client");
        return;
    }
    // The reply may come after the pipe server is gone (shutdown): then it is dropped.
    QPointer<ServiceIpcServer> server(&server_);
    // The QPointer becomes null if the server is destroyed first, so a late reply never touches a
    // freed server.
    apiClient_->fetchCompanyClients([server](int status, const nlohmann::json& reply) {
        if (server) server->forwardCompanyClients(status, reply);
    });
}

// The four file commands go to the session's file-transfer service; the service has one only
// while a session streams.

FileTransferService* ServiceCommandHandler::fileTransfer() {
    // Returns null when there is no manager or no transfer service. In that case FILE_ERROR has
    // already been sent, and callers do nothing further.
    FileTransferService* files = sessionManager_ ? sessionManager_->fileTransferService() : nullptr;
    if (!files) replyNoFileTransfer();
    return files;
}

void ServiceCommandHandler::listRemoteDirectory(const IpcMessage& command) {
    const QString path = qText(json::stringOr(command, "path"));
    // An empty path is passed on unchanged; how the partner reads it is up to the transfer
    // service.
    if (FileTransferService* files = fileTransfer()) files->requestListing(path);
}

void ServiceCommandHandler::downloadFile(const IpcMessage& command) {
    const QString remote = qText(json::stringOr(command, "remote_path"));
    const QString local = qText(json::stringOr(command, "local_path"));
    // The account from server_.clientUser() goes with the download, along with both paths.
    if (FileTransferService* files = fileTransfer()) files->requestDownload(remote, local, server_.clientUser());
}

void ServiceCommandHandler::uploadFile(const IpcMessage& command) {
    const QString local = qText(json::stringOr(command, "local_path"));
    const QString remote = qText(json::stringOr(command, "remote_path"));
    // Runs until the file is sent (the event loop keeps turning meanwhile); touch nothing after.
    if (FileTransferService* files = fileTransfer()) files->sendFile(local, remote, server_.clientUser());
}

void ServiceCommandHandler::createRemoteDirectory(const IpcMessage& command) {
    const QString remote = qText(json::stringOr(command, "remote_path"));
    // Like the listing, only the remote path is taken, and an empty one is forwarded as is.
    if (FileTransferService* files = fileTransfer()) files->requestCreateDirectory(remote);
}

void ServiceCommandHandler::setRemoteClipboardFiles(const IpcMessage& command) {
    QStringList paths;
    // A missing or non-array source_paths gives an empty list, and non-string entries are skipped.
    // The list is still sent even when it ends up empty.
    if (const json::Json* list = json::member(command, "source_paths"); list && list->is_array()) {
        for (const auto& element : *list) {
            if (element.is_string()) paths.append(qText(element.get_ref<const std::string&>()));
        }
    }
    // The staging root may be empty; it is forwarded unchecked with the paths.
    const QString stagingRoot = qText(json::stringOr(command, "staging_root"));
    if (!sessionManager_) {
        replyUnavailable("SET_REMOTE_CLIPBOARD_FILES", kSessionManager);
        return;
    }
    sessionManager_->sendClipboardFiles(paths, stagingRoot);
}

void ServiceCommandHandler::desktopChanged(const IpcMessage& command) {
    const QString newName = qText(json::stringOr(command, "new"));
    const QString oldName = qText(json::stringOr(command, "old"));
    spdlog::info("IPC DESKTOP_CHANGED: {} -> {}", logging::peerText(oldName.toStdString()),
                 logging::peerText(newName.toStdString()));
    // A report swaps agents (and starts one with the service's own rights): only the agent the
    // service launched for its session may make it, never another client that got the pipe.
    if (!server_.launchesAgents()) {
        // Console mode: no agent is ever swapped, and every client's own report is expected.
        spdlog::debug("IPC DESKTOP_CHANGED ignored: this service launches no agents");
        // Returns before any check of the sender, so in console mode no report ever reaches
        // desktopChanged listeners.
        return;
    }
    // Only a client the server recognises as its own launched agent gets past this check. Any
    // other holder of the pipe is logged and given no reply.
    if (!server_.isLaunchedAgentConnected()) {
        const auto peer = server_.agentPeer();
        spdlog::warn("IPC DESKTOP_CHANGED refused: pipe client pid={} is not the agent the service launched for "
                     "its session",
                     peer ? peer->pid : 0);
        return;
    }
    // The signal is emitted on the server object, so whoever swaps agents listens there, with the
    // new name first and the old one second.
    emit server_.desktopChanged(newName, oldName);
}

}  // namespace veltrix
