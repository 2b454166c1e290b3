#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "platform/processes/Impersonation.h"

namespace veltrix {

// The session whose user is the interactive user while the Agent is connected (0: none): the
// account whose screen is shared, which a partner's file requests and pasted files act as. The
// pipe server sets it only for the Agent (the agent in the console session, or the console user's
// own client), never for another client that holds the pipe, and clears it when the Agent goes;
// without it the interactive user is the user of the active console session.
void setAgentSessionId(std::uint32_t sessionId);
void clearAgentSessionId();
std::uint32_t agentSessionId();

// The interactive user's identity as access lists name it (the decimal uid), or empty when no
// user is logged on in the interactive session.
QString interactiveUserSid();

// The interactive user as impersonation acts for it now; nothing when nobody is logged on in the
// interactive session. A caller that acts later for the user of now keeps this token.
std::optional<platform::impersonation::UserToken> interactiveUserToken();

// Makes the calling thread act as the interactive user for as long as the scope lives, so that
// file-system access is checked against that user's rights. Other threads are not affected.
// `isImpersonating` tells whether it worked; the caller answers a failure itself. A failed revert
// ends the process: the thread would otherwise go on with the user's rights. Scopes nest: the end
// of an inner scope gives the thread back the outer scope's user. A thread started while a scope
// is open keeps the user's identity for its whole life, so start none inside one.
class ImpersonationScope {
public:
    ImpersonationScope();
    // Acts as `user` (an identity taken earlier), whoever the interactive user is now.
    explicit ImpersonationScope(const platform::impersonation::UserToken& user);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

    bool isImpersonating() const { return impersonating_; }

    // Reverts early (for example right after a file was opened), so the rest runs as the service.
    void close();

private:
    void impersonate();

    bool impersonating_ = false;
    std::optional<platform::impersonation::UserToken> token_;
};

}  // namespace veltrix
