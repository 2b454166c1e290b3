/*
 * Builds and owns the service's core objects and wires them together with Qt connections. The
 * build steps read pointers that earlier steps set: the API client needs the settings, the
 * heartbeat needs the API client, and the auth controller dereferences the API client, signaling
 * client, heartbeat and settings. So these steps must run in that order. The wiring and admission
 * steps check the pointers they use and do nothing when one is missing. The destructor deletes the
 * objects in built_ in reverse order, while the admission object is owned by its unique_ptr. Mode
 * decides whether the server URL is logged and how session requests are admitted.
 */
#include "service/ServiceObjects.h"

#include <spdlog/spdlog.h>

#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/HeartbeatService.h"
#include "core/SessionManager.h"
#include "core/SettingsController.h"
#include "service/ServiceIpcServer.h"
#include "service/SessionAdmission.h"
#include "transport/SignalingClient.h"

namespace veltrix {

ServiceObjects::ServiceObjects(Mode mode) : mode_(mode) {}

ServiceObjects::~ServiceObjects() {
    // Reverse order of construction: the pipe server first (its destructor stops it), the
    // settings controller last.
    for (auto it = built_.rbegin(); it != built_.rend(); ++it) delete *it;
}

void ServiceObjects::buildSettingsController() {
    // Must come first, because buildApiClient reads the server URL from it and the auth controller
    // takes it by reference.
    settings_ = keep(new SettingsController);
    if (mode_ == Mode::Service) spdlog::info("Server URL: {}", settings_->serverUrl().toString().toStdString());
}

// Dereferences settings_, so buildSettingsController must already have run.
void ServiceObjects::buildApiClient() { apiClient_ = keep(new ApiClient(settings_->serverUrl())); }

void ServiceObjects::buildSignalingClient() { signalingClient_ = keep(new SignalingClient); }

// Dereferences apiClient_, so buildApiClient must already have run.
void ServiceObjects::buildHeartbeatService() { heartbeat_ = keep(new HeartbeatService(*apiClient_)); }

void ServiceObjects::buildAuthController() {
    // All four are dereferenced here, so each of their build steps must have run before this one.
    auth_ = keep(new AuthController(*apiClient_, *signalingClient_, *heartbeat_, *settings_));
}

void ServiceObjects::buildSessionManager() {
    sessionManager_ = keep(new SessionManager(apiClient_, signalingClient_));
    sessionManager_->setHeartbeatService(heartbeat_);
}

void ServiceObjects::wireSessionPasswords() {
    if (!auth_ || !sessionManager_) return;
    AuthController* auth = auth_;
    SessionManager* session = sessionManager_;
    // The lambda captures the two pointers, not this, and reads both passwords again on each call,
    // so a change to either one pushes the pair together.
    const auto update = [auth, session] { session->setSessionPasswords(auth->securePassword(), auth->ephemeralPassword()); };
    // The session manager is the connection's context object, so Qt drops the connection when the
    // session manager is destroyed.
    QObject::connect(auth, &AuthController::ephemeralPasswordChanged, session, update);
    QObject::connect(auth, &AuthController::securePasswordChanged, session, update);
    // Called once now so that the session manager holds the current passwords before any change
    // signal fires.
    update();
}

void ServiceObjects::applyClipboardSetting() {
    // Reads the setting once, at the time of the call.
    if (sessionManager_ && settings_) sessionManager_->setClipboardSharingEnabled(settings_->clipboardSharingEnabled());
}

void ServiceObjects::wireRelayCandidates() {
    if (auth_ && sessionManager_) {
        // Every successful authentication triggers a new fetch of relay candidates.
        QObject::connect(auth_, &AuthController::authenticated, sessionManager_, &SessionManager::fetchRelayCandidates);
    }
}

void ServiceObjects::buildSessionAdmission(service::AgentSupervisor& agents) {
    if (!signalingClient_ || !sessionManager_) return;
    SessionManager* session = sessionManager_;
    ApiClient* api = apiClient_;
    const SettingsController* settings = settings_;
    // The admission object gets the agent supervisor and three callbacks. The first reads
    // unattended access from the settings at each request and gives false without settings. The
    // second accepts through the session manager's handshake. The third declines by closing the
    // session through the API, and does nothing without an API client.
    admission_ = std::make_unique<service::SessionAdmission>(
        agents, [settings] { return settings && settings->unattendedAccessEnabled(); },
        [session](const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                  const QString& relayToken, const QString& masterSpake2Element) {
            return session->acceptHandshakeRequest(sessionId, masterClientId, masterEcdhPublicKey, relayToken,
                                                   masterSpake2Element);
        },
        [api](const QString& sessionId, const QString& reason) {
            if (api) api->closeSession(sessionId, reason, 0);
        });

    // The lambdas capture this raw pointer, which stays valid for as long as admission_ owns the
    // object. Their connections use the session manager as context.
    service::SessionAdmission* admission = admission_.get();
    // In console mode only auto-accept requests are connected, and they go to the console path.
    // The taken-up and handshake-request signals stay unconnected.
    if (mode_ == Mode::Console) {
        QObject::connect(signalingClient_, &SignalingClient::sessionAutoAccept, session,
                         [admission](const QString& sessionId, const QString& masterClientId,
                                     const QString& masterEcdhPublicKey, const QString& relayToken,
                                     const QString& masterSpake2Element) {
                             admission->onConsoleSessionRequest(sessionId, masterClientId, masterEcdhPublicKey,
                                                                relayToken, masterSpake2Element);
                         });
        return;
    }
    QObject::connect(signalingClient_, &SignalingClient::sessionAutoAccept, session,
                     [admission](const QString& sessionId, const QString& masterClientId,
                                 const QString& masterEcdhPublicKey, const QString& relayToken,
                                 const QString& masterSpake2Element) {
                         admission->onSessionAutoAccept(sessionId, masterClientId, masterEcdhPublicKey, relayToken,
                                                        masterSpake2Element);
                     });
    // A request that the session manager kept waiting and took up later still goes through
    // admission, which may launch an agent for it.
    QObject::connect(session, &SessionManager::requestTakenUp, session,
                     [admission](const QString& sessionId, const QString& masterClientId) {
                         admission->onRequestTakenUp(sessionId, masterClientId);
                     });
    // Handshake requests carry no keys or relay token, so admission accepts them with empty
    // strings.
    QObject::connect(signalingClient_, &SignalingClient::sessionHandshakeRequest, session,
                     [admission](const QString& sessionId, const QString& masterClientId, const QString& purpose) {
                         admission->onSessionHandshakeRequest(sessionId, masterClientId, purpose);
                     });
}

void ServiceObjects::buildIpcServer() {
    // Receives whichever pointers exist; auth_ may be null, which is why the connections below are
    // conditional.
    ipcServer_ = keep(new ServiceIpcServer(auth_, sessionManager_, settings_, apiClient_, signalingClient_));
    if (auth_) {
        // The agent learns of every log-in (with the company name) and of every new pairing code,
        // which the controller renews on its own every few minutes.
        QObject::connect(auth_, &AuthController::authenticated, ipcServer_, &ServiceIpcServer::onServiceAuthenticated);
        // A new pairing hash only makes the server resend its state.
        QObject::connect(auth_, &AuthController::pairingHashChanged, ipcServer_, &ServiceIpcServer::sendState);
    }
    // Started only after its signal connections are in place.
    ipcServer_->start();
}

void ServiceObjects::startAuthentication() {
    // Does nothing when no auth controller was built; logout below follows the same rule.
    if (auth_) auth_->tryAuthenticate();
}

void ServiceObjects::logout() {
    if (auth_) auth_->logout();
}

}  // namespace veltrix
