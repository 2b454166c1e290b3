/*
 * Launches the two kinds of capture agent through IAgentPlatform and, under one mutex, keeps a
 * record of the last one of each kind: its process, its session and its account id. The launch
 * methods check the record and the platform before starting a second copy, and they write the
 * record only after createProcess succeeds. The terminate methods swap the record out under the
 * lock and end the process outside it, so the platform's wait never runs while the mutex is held.
 * launchedAgentOf copies every record in one locked step and checks liveness afterwards.
 */
#include "service/AgentSupervisor.h"

#include <spdlog/spdlog.h>

#include "service/LocalAccessPolicy.h"

namespace veltrix::service {
namespace {

// Only this error moves the ladder to its next rung; any other failure ends the ladder with the
// result it has.
constexpr int kElevationRequired = IAgentPlatform::kErrorElevationRequired;

}  // namespace

AgentSupervisor::AgentSupervisor(std::shared_ptr<IAgentPlatform> platform) : platform_(std::move(platform)) {}

bool AgentSupervisor::launchAgentInUserSession(std::uint32_t sessionId) {
    int error = 0;
    const auto userToken = platform_->userToken(sessionId, error);
    if (!userToken) {
        spdlog::warn("WTSQueryUserToken failed for session {} (error {})", sessionId, error);
        return false;
    }
    // Its presence decides where the ladder starts: with a linked token at [A], without one
    // straight at [B].
    const auto linked = platform_->linkedToken(*userToken);
    std::string label = "linked-token (CreateProcessAsUser)";

    ProcessLaunch result;
    // Set only by a [B] attempt, so [C] is reached only when [B] was tried and also asked for
    // elevation.
    bool lastWasB = false;
    if (linked) {
        spdlog::info("launchAgentInUserSession: [A] trying elevated linked token via CreateProcessAsUser (session {})",
                     sessionId);
        result = platform_->createProcess(*linked, AgentKind::UserSession, false);
        // Example: an administrator whose program asks for elevation gets 740 at [A]. That leads
        // to [B] with the user token, and another 740 there leads to [C]. A 5 at [A] returns false
        // without trying [B].
        if (!result.ok && result.lastError == kElevationRequired) {
            spdlog::info("launchAgentInUserSession: [B] Strategy A hit ERROR_ELEVATION_REQUIRED (binary has uiAccess "
                         "manifest) — retrying CreateProcessAsUser with filtered user token");
            result = platform_->createProcess(*userToken, AgentKind::UserSession, false);
            label = "filtered + CreateProcessAsUser (uiAccess)";
            lastWasB = true;
        }
    } else {
        spdlog::info("launchAgentInUserSession: [B] no linked token (non-admin user) — launching with filtered token "
                     "via CreateProcessAsUser");
        result = platform_->createProcess(*userToken, AgentKind::UserSession, false);
        label = "filtered + CreateProcessAsUser (non-admin)";
        lastWasB = true;
    }
    if (!result.ok && lastWasB && result.lastError == kElevationRequired) {
        spdlog::info("launchAgentInUserSession: [C] Strategy B still hit ERROR_ELEVATION_REQUIRED — falling back to "
                     "CreateProcessWithTokenW (SeImpersonatePrivilege path)");
        result = platform_->createProcess(*userToken, AgentKind::UserSession, true);
        label = "filtered + CreateProcessWithToken (uiAccess service path)";
        // [C+] needs the linked token, so a non-admin user's ladder ends at [C].
        if (!result.ok && result.lastError == kElevationRequired && linked) {
            spdlog::info("launchAgentInUserSession: [C+] last-resort CreateProcessWithTokenW with linked token");
            result = platform_->createProcess(*linked, AgentKind::UserSession, true);
            label = "linked + CreateProcessWithToken";
        }
    }

    // `result` and `label` describe the last rung tried, so the logged error is that rung's.
    if (!result.ok) {
        spdlog::warn("All launch strategies failed for '{}' (last error {})", platform_->agentProgram(), result.lastError);
        return false;
    }
    spdlog::info("Launched agent (PID {}) in session {} via {}", result.process.pid, sessionId, label);
    // Only the record update is locked; the launches above run without the mutex.
    std::lock_guard lock(mutex_);
    // The agent recorded before is not terminated; only the record moves on.
    user_ = result.process;
    agentSessionId_ = sessionId;
    userAgentUid_ = userToken->uid;  // the linked token is the same account
    return true;
}

// A console id of kNoSession, or a console whose session is not Active or has no user name,
// matches no qualifying entry and gives nullopt.
std::optional<std::uint32_t> AgentSupervisor::consoleUserSession() {
    const std::uint32_t console = platform_->activeConsoleSession();
    for (const auto& session : platform_->sessions()) {
        if (session.id == console && LocalAccessPolicy::consoleHasUser(session)) return console;
    }
    return std::nullopt;
}

bool AgentSupervisor::launchAgentInConsoleSession() {
    // Counts as success without launching and without touching the record.
    if (platform_->clientMutexExists()) {
        spdlog::debug("Agent already running, skipping launch");
        return true;
    }
    // Only the console's user is logged in as far as sharing goes: another session's user gets
    // no agent (an agent there would be shown to the partner as this device's screen).
    const auto console = consoleUserSession();
    if (!console) {
        spdlog::info("No user is logged on at the console — no user-session agent to launch");
        return false;
    }
    // A terminated agent's record is cleared, so it never matches here, even though agentSessionId
    // still names its session.
    if (const auto running = userAgent(); running && agentSessionId() == *console && platform_->isRunning(*running)) {
        // A second launch would move the record away from the agent that may hold the pipe now.
        spdlog::info("Agent (PID {}) already runs in session {}, skipping launch", running->pid, *console);
        return true;
    }
    spdlog::info("Launching agent in user session {}", *console);
    return launchAgentInUserSession(*console);
}

bool AgentSupervisor::launchHeadlessAgentInSession(std::int64_t sessionId) {
    std::uint32_t target = static_cast<std::uint32_t>(sessionId);
    // Any negative id, not only -1, selects the active console session.
    if (sessionId < 0) {
        target = platform_->activeConsoleSession();
        if (target == platform::sessions::kNoSession) {
            spdlog::warn("launchHeadlessAgentInSession: no console session available");
            return false;
        }
    }
    // The record is copied under the lock so that isRunning can be asked without holding the
    // mutex.
    std::optional<platform::agents::LaunchedProcess> running;
    std::uint32_t runningIn = 0;
    {
        std::lock_guard lock(mutex_);
        running = headless_;
        runningIn = headlessSessionId_;
    }
    if (running && runningIn == target && platform_->isRunning(*running)) {
        // A second launch would move the record away from the agent that may hold the pipe now.
        spdlog::info("Headless agent (PID {}) already runs in session {}, skipping launch", running->pid, target);
        return true;
    }
    int error = 0;
    const auto token = platform_->serviceTokenInSession(target, error);
    if (!token) {
        spdlog::warn("SetTokenInformation(TokenSessionId={}) failed (error {})", target, error);
        return false;
    }
    const ProcessLaunch result = platform_->createProcess(*token, AgentKind::Headless, false);
    if (!result.ok) {
        spdlog::warn("Failed to launch headless agent in session {} (error {})", target, result.lastError);
        return false;
    }
    spdlog::info("Launched headless SYSTEM agent (PID {}) in session {}", result.process.pid, target);
    // Set only after a successful launch, replacing any earlier record.
    std::lock_guard lock(mutex_);
    headless_ = result.process;
    headlessSessionId_ = target;
    headlessUid_ = token->uid;
    return true;
}

// False both with no record and with a recorded process that has ended.
bool AgentSupervisor::headlessAgentRunning() {
    const auto agent = headlessAgent();
    return agent && platform_->isRunning(*agent);
}

// Stays true after the agent exits on its own; only terminateUserAgent clears the record.
bool AgentSupervisor::userAgentRecorded() { return userAgent().has_value(); }

std::optional<platform::agents::LaunchedProcess> AgentSupervisor::headlessAgent() {
    std::lock_guard lock(mutex_);
    return headless_;
}

std::optional<platform::agents::LaunchedProcess> AgentSupervisor::userAgent() {
    std::lock_guard lock(mutex_);
    return user_;
}

std::uint32_t AgentSupervisor::agentSessionId() {
    std::lock_guard lock(mutex_);
    return agentSessionId_;
}

std::optional<LaunchedAgent> AgentSupervisor::launchedAgentOf(pid_t pid) {
    // A zero or negative pid never names a recorded agent.
    if (pid <= 0) return std::nullopt;
    std::optional<platform::agents::LaunchedProcess> user;
    std::optional<platform::agents::LaunchedProcess> headless;
    // The headless flag is fixed per kind; the session and the uid are filled from the records.
    LaunchedAgent userAgent{0, false, 0};
    LaunchedAgent headlessAgent{0, true, 0};
    {
        std::lock_guard lock(mutex_);
        user = user_;
        headless = headless_;
        userAgent.sessionId = agentSessionId_;
        userAgent.uid = userAgentUid_;
        headlessAgent.sessionId = headlessSessionId_;
        headlessAgent.uid = headlessUid_;
    }
    // A record whose process has ended names nobody, even when its id was given to another.
    if (user && user->pid == pid && platform_->isRunning(*user)) return userAgent;
    if (headless && headless->pid == pid && platform_->isRunning(*headless)) return headlessAgent;
    return std::nullopt;
}

void AgentSupervisor::terminateHeadlessAgent(int waitMs) {
    std::optional<platform::agents::LaunchedProcess> agent;
    {
        std::lock_guard lock(mutex_);
        // From here on the record is empty, even while terminate waits up to `waitMs`, so a second
        // call finds nothing to end.
        agent.swap(headless_);
    }
    if (agent) platform_->terminate(*agent, waitMs);
}

void AgentSupervisor::terminateUserAgent(int waitMs) {
    std::optional<platform::agents::LaunchedProcess> agent;
    {
        std::lock_guard lock(mutex_);
        agent.swap(user_);
    }
    if (agent) platform_->terminate(*agent, waitMs);
}

}  // namespace veltrix::service
