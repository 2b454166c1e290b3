/*
 * Chooses the interactive Windows session, which is the connected agent's session when one is set
 * and the active console session otherwise. It returns that session's user SID or token.
 * ImpersonationScope makes the calling thread act as that user, or as a given token, for its
 * lifetime. If the user token cannot be had or impersonation fails, the scope holds no token and
 * the thread keeps its own identity.
 */
#include "core/ImpersonationScope.h"

#include <atomic>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "platform/processes/TerminalSessions.h"

namespace veltrix {
namespace {

// 0 means no agent is connected. Being atomic lets it be set and read from different threads.
std::atomic<std::uint32_t> agentSession{0};

// The agent's session while one is connected, else the active console session.
std::uint32_t interactiveSession() {
    const std::uint32_t agent = agentSession.load();
    return agent != 0 ? agent : platform::sessions::activeConsoleSessionId();
}

}  // namespace

void setAgentSessionId(std::uint32_t sessionId) { agentSession.store(sessionId); }

void clearAgentSessionId() { agentSession.store(0); }

std::uint32_t agentSessionId() { return agentSession.load(); }

QString interactiveUserSid() {
    const std::uint32_t session = interactiveSession();
    if (session == platform::sessions::kNoSession) return {};
    platform::SystemError error;
    const auto token = platform::impersonation::queryUserToken(session, error);
    // An empty string means there was no session or no token; callers cannot tell these two apart.
    if (!token) return {};
    return QString::fromStdString(platform::impersonation::userIdText(*token));
}

std::optional<platform::impersonation::UserToken> interactiveUserToken() {
    const std::uint32_t session = interactiveSession();
    if (session == platform::sessions::kNoSession) return std::nullopt;
    platform::SystemError error;
    return platform::impersonation::queryUserToken(session, error);
}

ImpersonationScope::ImpersonationScope() {
    const std::uint32_t session = interactiveSession();
    if (session == platform::sessions::kNoSession) {
        spdlog::warn("Impersonation: no active console session");
        return;
    }
    platform::SystemError error;
    token_ = platform::impersonation::queryUserToken(session, error);
    if (!token_) {
        spdlog::warn("Impersonation: WTSQueryUserToken(session {}) failed (err {})", session, error.code);
        return;
    }
    impersonate();
}

ImpersonationScope::ImpersonationScope(const platform::impersonation::UserToken& user) : token_(user) {
    impersonate();
}

void ImpersonationScope::impersonate() {
    platform::SystemError error;
    if (!platform::impersonation::impersonateLoggedOnUser(*token_, error)) {
        spdlog::error("Impersonation: ImpersonateLoggedOnUser failed (err {})", error.code);
        // A failed scope ends holding no token, so close() later has nothing to revert.
        token_.reset();
        return;
    }
    impersonating_ = true;
}

ImpersonationScope::~ImpersonationScope() { close(); }

void ImpersonationScope::close() {
    if (impersonating_) {
        platform::SystemError error;
        if (!platform::impersonation::revertToSelf(error)) {
            spdlog::critical("Impersonation: RevertToSelf failed (err {}) — aborting", error.code);
            spdlog::default_logger()->flush();
            // Going on would leave this thread acting as the user, so the process stops instead.
            // Flushing first keeps this log line.
            std::abort();
        }
        impersonating_ = false;
    }
    // close() may run more than once; after the first call it only resets an empty token.
    token_.reset();
}

}  // namespace veltrix
