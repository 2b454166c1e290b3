#pragma once

#include <QString>

#include <functional>

#include "core/DeclineLogThrottle.h"
#include "service/AgentSupervisor.h"

namespace veltrix::service {

// Whether an incoming session request is taken, and which agent is started for it.
//
// Service mode: a user is logged in when the console session has one. With nobody logged in and
// unattended access off the request is declined ("unattended_access_disabled" to the backend);
// otherwise it is accepted, and unless the desktop client already runs (its mutex exists) a
// user-session agent is started in the console session, or the headless agent there when nobody
// is logged in. Another session's user never gets an agent.
// Console mode accepts under the same condition but never starts an agent.
class SessionAdmission {
public:
    static constexpr const char* kDeclineReason = "unattended_access_disabled";

    enum class Launch { None, ConsoleUserAgent, HeadlessAgent };
    struct Decision {
        bool accept = false;
        Launch launch = Launch::None;
        bool operator==(const Decision&) const = default;
    };
    enum class Mode { Service, Console };

    static Decision decide(Mode mode, bool userLoggedIn, bool unattendedAccess, bool clientMutexExists);

    // Accepts a request: the session manager's acceptHandshakeRequest with (session id, master
    // client id, master ECDH public key, relay token, master SPAKE2 element); false when the
    // session manager declined it after all (a live session holds this side), and no agent starts.
    using Accept = std::function<bool(const QString&, const QString&, const QString&, const QString&, const QString&)>;
    // Declines one: the backend's closeSession(session id, reason).
    using Decline = std::function<void(const QString&, const QString&)>;

    SessionAdmission(AgentSupervisor& agents, std::function<bool()> unattendedAccess, Accept accept,
                     Decline decline);

    void onSessionAutoAccept(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                             const QString& relayToken, const QString& masterSpake2Element);
    void onSessionHandshakeRequest(const QString& sessionId, const QString& masterClientId, const QString& purpose);
    // A request that waited beside a session being set up became the session: its agent starts
    // as for a request taken at once.
    void onRequestTakenUp(const QString& sessionId, const QString& masterClientId);
    void onConsoleSessionRequest(const QString& sessionId, const QString& masterClientId,
                                 const QString& masterEcdhPublicKey, const QString& relayToken,
                                 const QString& masterSpake2Element);

private:
    bool userLoggedIn();
    void launch(Launch launch);
    void admit(const char* requestName, const QString& sessionId, const QString& masterClientId,
               const std::function<bool()>& acceptRequest);

    AgentSupervisor& agents_;
    std::function<bool()> unattendedAccess_;
    Accept accept_;
    Decline decline_;
    DeclineLogThrottle declineLog_;
};

}  // namespace veltrix::service
