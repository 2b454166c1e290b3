// The pipe server's connection: the pipe instance, the poll that reads and frames messages, the
// command table's entry, and the bounded queue of replies. Admission, the shared-memory sections
// and the forwarding of the session's events each have their own file.
#include "service/ServiceIpcServer.h"

#include <QTimer>

#include <atomic>
#include <spdlog/spdlog.h>

#include "core/AuthController.h"
#include "core/FileTransferService.h"
#include "core/ImpersonationScope.h"
#include "core/SessionManager.h"
#include "service/ServiceCommandHandler.h"
#include "shared/JsonFields.h"
#include "shared/Logging.h"
#include "transport/SignalingClient.h"

namespace veltrix {

using platform::PipeConnectStatus;
using platform::PipeStatus;
using platform::SystemError;
namespace process = platform::process;

ServiceIpcServer::ServiceIpcServer(AuthController* auth, SessionManager* sessionManager,
                                   SettingsController* settings, ApiClient* apiClient,
                                   SignalingClient* signalingClient, QObject* parent)
    : QObject(parent),
      auth_(auth),
      sessionManager_(sessionManager),
      settings_(settings),
      apiClient_(apiClient),
      signalingClient_(signalingClient),
      pipe_(kPipeName),
      clientProgramPath_(defaultClientProgramPath()) {
    qRegisterMetaType<nlohmann::json>();
    commands_ = std::make_unique<ServiceCommandHandler>(*this, auth, sessionManager, settings, apiClient);
    pollTimer_.setInterval(kPollIntervalMs);
    ownerReturnTimer_.setSingleShot(true);
    connect(&ownerReturnTimer_, &QTimer::timeout, this, &ServiceIpcServer::endAbandonedViewingSession);
    connect(&pollTimer_, &QTimer::timeout, this, &ServiceIpcServer::pollPipe);
    // The authentication controller's `authenticated` is connected by the service's object graph.
    if (sessionManager_) connectSessionManager();
    if (signalingClient_) {
        connect(signalingClient_, &SignalingClient::disconnected, this, &ServiceIpcServer::onSignalingLost);
        connect(signalingClient_, &SignalingClient::connected, this, &ServiceIpcServer::onSignalingBack);
    }
}

void ServiceIpcServer::onSignalingLost() {
    // Only a device that was online can lose its server; before the first log-in nothing was lost.
    if (serverLost_ || !auth_ || !auth_->isAuthenticated()) return;
    serverLost_ = true;
    spdlog::warn("Signaling lost: telling the client the server is unreachable");
    sendServerUnreachable();
}

void ServiceIpcServer::onSignalingBack() {
    if (!serverLost_) return;
    serverLost_ = false;
    spdlog::info("Signaling back: the server is reachable again");
    sendState();
}

void ServiceIpcServer::sendServerUnreachable() {
    sendMessage(IpcMessage{{"type", "AUTH_STATUS"}, {"success", false}, {"error", "Server unreachable"}});
}

void ServiceIpcServer::connectSessionManager() {
    SessionManager* session = sessionManager_;
    connect(session, &SessionManager::stateChanged, this, &ServiceIpcServer::handleSessionStateChange);
    connect(session, &SessionManager::partnerProvedPassword, this, &ServiceIpcServer::onPartnerProvedPassword);
    connect(session, &SessionManager::frameDecoded, this, &ServiceIpcServer::forwardDecodedFrame);
    connect(session, &SessionManager::sessionAuthFailed, this, &ServiceIpcServer::forwardAuthFailed);
    connect(session, &SessionManager::partnerSilent, this, &ServiceIpcServer::forwardPartnerSilent);
    connect(session, &SessionManager::sessionError, this, &ServiceIpcServer::forwardSessionError);
    connect(session, &SessionManager::inputEventReceived, this, &ServiceIpcServer::forwardInputEvent);
    connect(session, &SessionManager::keyFrameRequested, this, &ServiceIpcServer::forwardKeyFrameRequest);
    connect(session, &SessionManager::videoRateAdvised, this, &ServiceIpcServer::forwardVideoRate);
    connect(session, &SessionManager::monitorSwitchRequested, this, &ServiceIpcServer::forwardMonitorSwitch);
    connect(session, &SessionManager::monitorCountReceived, this, &ServiceIpcServer::forwardRemoteMonitorCount);
    connect(session, &SessionManager::encodeResolutionRequested, this, &ServiceIpcServer::forwardEncodeResolution);
    connect(session, &SessionManager::clipboardFilesReceived, this, &ServiceIpcServer::forwardRemoteClipboardFiles);
    connect(session, &SessionManager::captureResolutionReceived, this,
            &ServiceIpcServer::forwardRemoteCaptureResolution);
}

ServiceIpcServer::~ServiceIpcServer() { stop(); }

std::filesystem::path ServiceIpcServer::defaultClientProgramPath() {
    const auto own = process::ownProgramPath();
    return own.empty() ? std::filesystem::path(kClientProgramName) : own.parent_path() / kClientProgramName;
}

void ServiceIpcServer::start() {
    if (!frameSection_.isOpen()) openFrameSection();
    createPipeInstance();
    pollTimer_.start();
    spdlog::info("ServiceIpcServer started, listening on pipe");
}

void ServiceIpcServer::stop() {
    const bool wasRunning = pipe_.hasInstance() || pollTimer_.isActive() || frameSection_.isOpen();
    pollTimer_.stop();
    if (connected_ || pipe_.hasInstance()) disconnectAgent();
    pipe_.close();
    closeSections();
    connectPending_ = false;
    if (wasRunning) spdlog::info("ServiceIpcServer stopped");
}

void ServiceIpcServer::createPipeInstance() {
    readWatch_.reset();  // the instance's client goes with it
    connectPending_ = false;
    clearOutbound();
    partialSince_.reset();
    followInteractiveUsers();
    SystemError error;
    if (!pipe_.createInstance(error)) {
        spdlog::error("CreateNamedPipeW failed (error {})", error.text());
        return;
    }
    // A client that arrives is picked up by the next poll.
    connectPending_ = true;
}

void ServiceIpcServer::pollPipe() {
    pollSoonScheduled_ = false;
    if (!pipe_.hasInstance()) return;
    refreshAdmittedUsers();
    if (connectPending_) {
        SystemError error;
        switch (pipe_.connectClient(error)) {
        case PipeConnectStatus::Pending:
            return;
        case PipeConnectStatus::Failed:
            spdlog::error("GetOverlappedResult (connect) failed (error {})", error.text());
            connectPending_ = false;
            createPipeInstance();
            return;
        case PipeConnectStatus::Connected:
            connectPending_ = false;
            spdlog::info("Agent connected to pipe");
            if (!onAgentConnected()) return;
            break;
        }
    }
    if (!connected_) return;
    flushOutbound();
    if (!connected_) return;

    // Messages left over from the last poll go first; more is read only once they are handled,
    // so a client that sends faster than the service works cannot grow the buffer without end.
    PollBudget budget{pollBudgetMessages_, std::chrono::steady_clock::now() + pollBudgetTime_};
    int taken = processReceiveBuffer(budget);
    if (!connected_) return;
    if (!budget.spent()) {
        if (!readFromClient()) return;
        taken += processReceiveBuffer(budget);
        if (!connected_) return;
    }
    // The clock of a partial message starts when it began (the previous one ended), so a client
    // that trickles a byte now and then cannot hold the one pipe instance either.
    if (receiveBuffer_.buffered() == 0) partialSince_.reset();
    else if (!partialSince_ || taken > 0) partialSince_ = std::chrono::steady_clock::now();
    if (budget.spent()) {
        // More may be waiting: the rest comes after the event loop's other work, not a tick later.
        schedulePollSoon();
        return;
    }
    dropStalledPartialMessage();
}

bool ServiceIpcServer::readFromClient() {
    const auto peek = pipe_.client().peek();
    if (peek.status == PipeStatus::Closed) {
        spdlog::info("Agent disconnected (broken pipe)");
        disconnectAgent();
        return false;
    }
    if (peek.status != PipeStatus::Ok) {
        spdlog::warn("PeekNamedPipe failed (error {})", peek.error.text());
        return true;
    }
    if (peek.bytes == 0) return true;
    // One read per poll, of what the peek saw; a larger burst is read by later polls.
    char* room = receiveBuffer_.prepare(peek.bytes);
    const auto read = pipe_.client().read(room, peek.bytes);
    receiveBuffer_.commit(read.status == PipeStatus::Ok ? read.bytes : 0);
    if (read.status == PipeStatus::Closed) {
        spdlog::info("Agent disconnected during read");
        disconnectAgent();
        return false;
    }
    if (read.status != PipeStatus::Ok) spdlog::warn("ReadFile failed (error {})", read.error.text());
    return true;
}

void ServiceIpcServer::schedulePollSoon() {
    if (pollSoonScheduled_) return;
    pollSoonScheduled_ = true;
    QTimer::singleShot(0, this, &ServiceIpcServer::pollPipe);
}

void ServiceIpcServer::dropStalledPartialMessage() {
    if (!partialSince_ || std::chrono::steady_clock::now() - *partialSince_ < partialMessageTimeout_) return;
    spdlog::warn("ServiceIpc: dropping pipe client: a message stayed incomplete for {} ms ({} bytes received)",
                 partialMessageTimeout_.count(), receiveBuffer_.buffered());
    disconnectAgent();
}

void ServiceIpcServer::disconnectAgent() {
    if (connected_) {
        // Console mode: the viewing session goes with its owner's client (the service model ends
        // every session whose client leaves on agentDisconnected).
        const bool ownerLeaves = !handoffInProgress_ && !launchesAgents() && sessionManager_ &&
                                 LocalAccessPolicy::sessionEndsWhenClientLeaves(clientSubject(), sessionContext());
        connected_ = false;
        // The client's transfers act for it alone: none may finish for whoever comes next.
        if (FileTransferService* files = sessionManager_ ? sessionManager_->fileTransferService() : nullptr)
            files->cancelLocalTransfers();
        agentPeer_.reset();
        clientStanding_ = {};
        clearAgentSessionId();
        if (ownerLeaves) {
            spdlog::info("The client that started the viewing session has gone — the session ends unless it is "
                         "back within {} ms",
                         ownerReturnGrace_.count());
            ownerReturnTimer_.start(ownerReturnGrace_);
        }
        if (handoffInProgress_) {
            spdlog::info("Agent disconnected during handoff (expected)");
        } else {
            spdlog::info("Agent disconnected");
            emit agentDisconnected();
        }
    }
    readWatch_.reset();
    receiveBuffer_.clear();
    partialSince_.reset();
    clearOutbound();
    if (pipe_.hasClient()) pipe_.disconnectClient();
    createPipeInstance();
}

void ServiceIpcServer::endAbandonedViewingSession() {
    ownerReturnTimer_.stop();
    if (connected_ && clientSubject().owner) return;
    const LocalAccessPolicy::Session session = sessionContext();
    if (!sessionManager_ || !session.underWay || session.role == SessionRole::Target) return;
    spdlog::info("The client that started the viewing session has gone — ending it");
    sessionManager_->endSession("agent_disconnected");
}

void ServiceIpcServer::beginAgentHandoff() {
    handoffInProgress_ = true;
    spdlog::info("Agent handoff started — sending STOP_CAPTURE to current agent");
    if (connected_ && !clientStanding_.agent) {
        // The replacement needs the one pipe instance: a client that is not the Agent gives it up.
        spdlog::warn("ServiceIpc: dropping pipe client pid={} — the agent hand-off needs the pipe for the agent the "
                     "service launches",
                     agentPeer_ ? agentPeer_->pid : 0);
        disconnectAgent();
        return;
    }
    if (connected_) sendMessage(IpcMessage{{"type", "STOP_CAPTURE"}});
    followInteractiveUsers();
}

void ServiceIpcServer::clearAgentHandoff() {
    handoffInProgress_ = false;
    followInteractiveUsers();
}

int ServiceIpcServer::processReceiveBuffer(PollBudget& budget) {
    // A command may end the connection (a failed reply); the buffer is then empty and the loop
    // ends with it.
    int taken = 0;
    for (; !budget.spent(); --budget.messagesLeft, budget.tookOne = true) {
        IpcMessage message;
        std::string error;
        switch (receiveBuffer_.next(message, error)) {
        case IpcFrameReader::Status::NeedMore:
            return taken;
        case IpcFrameReader::Status::TooLarge:
            spdlog::error("IPC message too large ({}), disconnecting agent", receiveBuffer_.pendingLength());
            disconnectAgent();
            return taken;
        case IpcFrameReader::Status::ParseError:
            ++taken;
            spdlog::warn("IPC JSON parse error: {}", logging::peerText(error));
            continue;
        case IpcFrameReader::Status::Message:
            ++taken;
            processCommand(message);
            emit commandReceived(message);
            continue;
        }
    }
    return taken;
}

void ServiceIpcServer::processCommand(const IpcMessage& command) {
    const json::Json* type = json::member(command, "type");
    if (!type) {
        spdlog::warn("IPC command missing 'type' field");
        return;
    }
    if (!type->is_string()) {
        spdlog::warn("IPC command 'type' is not a string");
        return;
    }
    const std::string& name = type->get_ref<const std::string&>();
    LocalAccessPolicy::Subject subject = clientSubject();
    // Rights recorded at connect count only while the process still has them.
    if (subject.admin) subject.admin = isPipeClientAdmin();
    if (!LocalAccessPolicy::mayRequest(subject, sessionContext(), name)) {
        const auto peer = agentPeer();
        spdlog::warn("IPC: {} refused for pipe client pid={} uid={}", logging::peerText(name), peer ? peer->pid : 0,
                     peer ? peer->uid : 0);
        queueMessage(buildErrorMessage(LocalAccessPolicy::refusalText(logging::peerText(name))));
        return;
    }
    commands_->process(name, command);
}

void ServiceIpcServer::sendState() {
    if (!connected_) return;
    ServiceStateSnapshot state = commands_->stateSnapshot();
    // Without its server the device cannot be reached, whatever its last log-in said.
    if (serverLost_) state.authenticated = false;
    using Secret = LocalAccessPolicy::Secret;
    LocalAccessPolicy::Subject subject = clientSubject();
    // Judged for every STATE, as for a privileged command: rights recorded at connect count only
    // while the process still has them.
    if (subject.admin) subject.admin = clientIsAdministratorNow(false);
    if (!LocalAccessPolicy::mayReadSecret(subject, Secret::SessionPassword)) state.sessionPassword.clear();
    if (!LocalAccessPolicy::mayReadSecret(subject, Secret::PairingHash)) state.pairingHash.clear();
    if (!LocalAccessPolicy::mayReadSecret(subject, Secret::SecurePassword)) state.securePassword.clear();
    if (!LocalAccessPolicy::maySeeSession(subject, sessionContext())) {
        // Another account's viewing session, or the one its partner sees: this client sees an
        // idle device.
        const ServiceStateSnapshot idle;
        state.sessionState = idle.sessionState;
        state.sessionRole = idle.sessionRole;
        state.sessionId = idle.sessionId;
        state.remoteClientId = idle.remoteClientId;
        state.transportMethod = idle.transportMethod;
    }
    sendMessage(buildStateMessage(state));
}

void ServiceIpcServer::sendMessage(const IpcMessage& message) {
    if (!connected_ || !pipe_.hasClient()) return;
    const json::Json* type = json::member(message, "type");
    if (!type || !type->is_string() ||
        !LocalAccessPolicy::mayReceive(clientSubject(), sessionContext(), type->get_ref<const std::string&>())) {
        return;
    }
    queueMessage(message);
}

void ServiceIpcServer::queueMessage(const IpcMessage& message) {
    if (!connected_ || !pipe_.hasClient()) return;
    std::string frame = encodeIpcFrame(message);
    if (frame.empty()) {
        spdlog::error("ServiceIpcServer: message too large to frame, dropped");
        return;
    }
    // One message of any size may wait (outbound messages have no limit); more behind it than the
    // bound means the client has stopped reading.
    if (pendingOutboundBytes() > 0 && pendingOutboundBytes() + frame.size() > kMaxOutboundBytes) {
        spdlog::warn("ServiceIpc: dropping pipe client: it has not read {} bytes of replies",
                     pendingOutboundBytes());
        disconnectAgent();
        return;
    }
    outboundBytes_ += frame.size();
    outbound_.push_back(std::move(frame));
    flushOutbound();
}

void ServiceIpcServer::flushOutbound() {
    while (!outbound_.empty() && pipe_.hasClient()) {
        const std::string& front = outbound_.front();
        const auto result = pipe_.client().writeSome(std::string_view(front).substr(outboundFrontSent_));
        outboundFrontSent_ += result.bytes;
        outboundBytes_ -= result.bytes;
        if (outboundFrontSent_ == front.size()) {
            outbound_.pop_front();
            outboundFrontSent_ = 0;
        }
        switch (result.status) {
        case PipeStatus::Ok:
        case PipeStatus::TimedOut:
            if (result.bytes == 0) return;  // the client's buffer is full: the next poll goes on
            continue;
        case PipeStatus::Closed:
            spdlog::info("Agent disconnected during write");
            disconnectAgent();
            return;
        case PipeStatus::Failed:
            // The queue keeps what was not sent, so the stream stays whole; the next poll retries.
            spdlog::warn("WriteFile to pipe failed (error {})", result.error.text());
            return;
        }
    }
}

void ServiceIpcServer::clearOutbound() {
    outbound_.clear();
    outboundFrontSent_ = 0;
    outboundBytes_ = 0;
}

void ServiceIpcServer::onServiceAuthenticated(const QString& /*clientId*/, const QString& companyName) {
    companyName_ = companyName;
    sendState();
}

}  // namespace veltrix
