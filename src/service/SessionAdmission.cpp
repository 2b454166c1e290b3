/*
 * Decides whether an incoming remote-session request is accepted or declined, and which agent to
 * launch for it, if any. decide is a pure function of mode, console login, unattended access and
 * whether the client mutex exists. admit applies that decision to service-mode requests. On a
 * decline, it logs through declineLog_ so that a device's repeated requests are summarised, then
 * calls the decline callback. On an accept, it runs the accept callback and launches an agent only
 * if the session manager took the request. Requests the session manager kept waiting return
 * through onRequestTakenUp, which decides again. Console mode accepts or declines without
 * launching anything.
 */
#include "service/SessionAdmission.h"

#include <spdlog/spdlog.h>

#include "service/LocalAccessPolicy.h"
#include "shared/Logging.h"

namespace veltrix::service {

SessionAdmission::Decision SessionAdmission::decide(Mode mode, bool userLoggedIn, bool unattendedAccess,
                                                    bool clientMutexExists) {
    // Example: (Service, false, true, no mutex) gives {true, HeadlessAgent}; (any mode, false,
    // false, any) gives {false, None}.
    if (!userLoggedIn && !unattendedAccess) return {false, Launch::None};
    // Console mode has no sessions to start agents in; a running client is or will be the agent.
    if (mode == Mode::Console || clientMutexExists) return {true, Launch::None};
    // Example: (Service, true, any, no mutex) gives {true, ConsoleUserAgent}, so the agent starts
    // in the logged-in user's session.
    return {true, userLoggedIn ? Launch::ConsoleUserAgent : Launch::HeadlessAgent};
}

SessionAdmission::SessionAdmission(AgentSupervisor& agents, std::function<bool()> unattendedAccess,
                                   Accept accept, Decline decline)
    : agents_(agents),
      unattendedAccess_(std::move(unattendedAccess)),
      accept_(std::move(accept)),
      decline_(std::move(decline)) {}

bool SessionAdmission::userLoggedIn() {
    // The console's user: a user of another session is not the one whose screen is shared.
    return agents_.consoleUserSession().has_value();
}

void SessionAdmission::onSessionAutoAccept(const QString& sessionId, const QString& masterClientId,
                                           const QString& masterEcdhPublicKey, const QString& relayToken,
                                           const QString& masterSpake2Element) {
    // The lambda captures by reference, which is sound because admit calls it before this function
    // returns.
    admit("SESSION_AUTO_ACCEPT", sessionId, masterClientId,
          [&] { return accept_(sessionId, masterClientId, masterEcdhPublicKey, relayToken, masterSpake2Element); });
}

void SessionAdmission::onSessionHandshakeRequest(const QString& sessionId, const QString& masterClientId,
                                                 const QString& /*purpose*/) {
    // The purpose is ignored, and accept receives empty strings for the key, relay token and
    // element.
    admit("SESSION_HANDSHAKE_REQUEST", sessionId, masterClientId,
          [&] { return accept_(sessionId, masterClientId, QString(), QString(), QString()); });
}

void SessionAdmission::admit(const char* requestName, const QString& sessionId, const QString& masterClientId,
                             const std::function<bool()>& acceptRequest) {
    const bool loggedIn = userLoggedIn();
    // The client mutex is checked on every request, so a client started since the previous request
    // changes the launch choice to None.
    const Decision decision = decide(Mode::Service, loggedIn, unattendedAccess_(), agents_.platform().clientMutexExists());
    if (!decision.accept) {
        // declined returns a line only when one is due; otherwise the request is just counted. The
        // decline below happens either way.
        if (const auto line = declineLog_.declined(masterClientId)) {
            spdlog::info("{} for session {} from {} — no user logged in and unattended access OFF, declining ({} "
                         "request(s) of that device declined since the last such line, {} line(s) about other "
                         "requests left out)",
                         requestName, logging::peerText(sessionId), logging::peerText(masterClientId), line->requests,
                         line->leftOut);
        }
        // Every refused request is closed with kDeclineReason, whether or not it was logged.
        decline_(sessionId, kDeclineReason);
        return;
    }
    // Logged once the session manager took it: the ones it declines or keeps waiting are logged
    // there, within the decline log's bounds.
    if (!acceptRequest()) return;
    spdlog::info("{} for session {} from {} — accepting", requestName, logging::peerText(sessionId),
                 logging::peerText(masterClientId));
    // An agent is launched only after the session manager has accepted the request.
    launch(decision.launch);
}

void SessionAdmission::onRequestTakenUp(const QString& sessionId, const QString& masterClientId) {
    // Decided again because login, settings or the client may have changed while the request
    // waited. A refusal here is silent and closes nothing.
    const Decision decision =
        decide(Mode::Service, userLoggedIn(), unattendedAccess_(), agents_.platform().clientMutexExists());
    if (!decision.accept) return;
    spdlog::info("SESSION_AUTO_ACCEPT for session {} from {} — accepting (it waited)", logging::peerText(sessionId),
                 logging::peerText(masterClientId));
    launch(decision.launch);
}

void SessionAdmission::launch(Launch launch) {
    switch (launch) {
    case Launch::ConsoleUserAgent:
        agents_.launchAgentInConsoleSession();
        break;
    case Launch::HeadlessAgent:
        agents_.launchHeadlessAgentInSession(-1);
        break;
    case Launch::None:
        break;
    }
}

void SessionAdmission::onConsoleSessionRequest(const QString& sessionId, const QString& masterClientId,
                                               const QString& masterEcdhPublicKey, const QString& relayToken,
                                               const QString& masterSpake2Element) {
    // No client mutex is passed because in console mode it cannot change the result: a refusal
    // returns before it is read, and an accept always gives Launch::None.
    if (decide(Mode::Console, userLoggedIn(), unattendedAccess_(), false).accept) {
        // The accept result is ignored, since in console mode there is no agent to launch either
        // way.
        accept_(sessionId, masterClientId, masterEcdhPublicKey, relayToken, masterSpake2Element);
        return;
    }
    if (const auto line = declineLog_.declined(masterClientId)) {
        spdlog::info("Console mode: declining session {} from {} — no user logged in and unattended access OFF ({} "
                     "request(s) of that device declined since the last such line, {} line(s) about other requests "
                     "left out)",
                     logging::peerText(sessionId), logging::peerText(masterClientId), line->requests, line->leftOut);
    }
    decline_(sessionId, kDeclineReason);
}

}  // namespace veltrix::service
