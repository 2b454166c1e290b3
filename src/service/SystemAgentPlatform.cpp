/*
 * Gives the agent supervisor its view of this machine: the terminal sessions, which one is the
 * console, whether a client that counts as the console user's agent already holds the client
 * mutex, the account token an agent runs under, and the launch, liveness check and stop of agent
 * processes. Tokens come from userToken (the session's account) or serviceTokenInSession (this
 * process's own ids). Both carry the session's display and X authority, which createProcess turns
 * into the agent's environment.
 */
#include "service/SystemAgentPlatform.h"

#include <cerrno>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "platform/instance/InstancePaths.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/processes/ProcessInfo.h"
#include "service/LocalAccessPolicy.h"
#include "shared/WholeFrameEncoding.h"

namespace veltrix::service {
namespace {

namespace sessions = platform::sessions;

// Copies what createProcess needs to reach the session's desktop; the id later becomes the session
// variable of the agent.
void addSessionDisplay(AgentToken& token, const sessions::TerminalSession& session) {
    token.sessionId = session.id;
    token.display = session.display;
    token.xauthority = session.xauthority;
}

}  // namespace

std::string SystemAgentPlatform::agentProgram() {
    return (platform::process::ownProgramPath().parent_path() / "VeltrixClient").string();
}

std::vector<sessions::TerminalSession> SystemAgentPlatform::sessions() { return sessions::enumerate(); }

std::uint32_t SystemAgentPlatform::activeConsoleSession() { return sessions::activeConsoleSessionId(); }

bool SystemAgentPlatform::clientMutexExists() {
    // Each account's client holds its own mutex, in a folder only that account can make. Only the
    // console user's client (or root's) can be the agent; another account's running client never is.
    const auto console = sessions::find(sessions::activeConsoleSessionId());
    // With nobody at the console no client counts, so no mutex is looked at and the answer is
    // false.
    if (!LocalAccessPolicy::consoleHasUser(console)) return false;
    std::vector<uid_t> users;
    // Root comes first, then each session's account; an account with several sessions is listed
    // more than once.
    std::vector<uid_t> candidates{0};
    for (const auto& session : sessions::enumerate()) candidates.push_back(session.uid);
    for (const uid_t uid : candidates) {
        if (LocalAccessPolicy::clientCountsAsRunningAgent(uid, console->uid)) users.push_back(uid);
    }
    return platform::NamedMutex::isHeldByAnyOf(kClientMutexName, users);
}

std::optional<AgentToken> SystemAgentPlatform::userToken(std::uint32_t sessionId, int& error) {
    const auto session = sessions::find(sessionId);
    // A session that is missing or not Active has no user to run as.
    if (!session || session->state != sessions::ConnectState::Active) {
        error = ENOENT;  // no user logged on there
        return std::nullopt;
    }
    AgentToken token;
    token.uid = session->uid;
    token.groups = platform::agents::accountGroups(session->uid, &token.gid);
    // A gid of -1 left by the group lookup marks an account that could not be resolved.
    if (token.gid == static_cast<gid_t>(-1)) {
        error = ESRCH;  // the session names an account this machine does not have
        return std::nullopt;
    }
    addSessionDisplay(token, *session);
    return token;
}

std::optional<AgentToken> SystemAgentPlatform::linkedToken(const AgentToken& userToken) {
    platform::process::Credentials credentials{userToken.uid, userToken.gid, userToken.groups};
    // No separate elevated token is made: an administrator's own token is returned, and anyone
    // else gets none.
    if (!platform::process::isAdministrator(credentials)) return std::nullopt;
    return userToken;
}

std::optional<AgentToken> SystemAgentPlatform::serviceTokenInSession(std::uint32_t sessionId, int& error) {
    AgentToken token;
    token.uid = geteuid();
    token.gid = getegid();
    // The first call only counts the supplementary groups; the second fills them. A count of 0
    // skips the second call.
    const int count = getgroups(0, nullptr);
    if (count < 0) {
        error = errno;
        return std::nullopt;
    }
    token.groups.resize(static_cast<std::size_t>(count));
    if (count > 0 && getgroups(count, token.groups.data()) < 0) {
        error = errno;
        return std::nullopt;
    }
    token.sessionId = sessionId;
    // An unknown session still yields a token with its id set, just without display or X
    // authority.
    if (const auto session = sessions::find(sessionId)) addSessionDisplay(token, *session);
    return token;
}

ProcessLaunch SystemAgentPlatform::createProcess(const AgentToken& token, AgentKind kind, bool /*withToken*/) {
    platform::agents::LaunchSpec spec;
    spec.program = agentProgram();
    // A headless agent gets --headless, and a user-session agent gets --minimized.
    spec.arguments = {kind == AgentKind::Headless ? "--headless" : "--minimized"};
    spec.workingDirectory = platform::process::ownProgramPath().parent_path().string();
    spec.uid = token.uid;
    spec.gid = token.gid;
    spec.groups = token.groups;
    // For session 3 this gives the session variable's name followed by "=3"; DISPLAY and
    // XAUTHORITY are added only when known.
    std::vector<std::string> extras{std::string(sessions::kSessionVariable) + "=" + std::to_string(token.sessionId)};
    if (!token.display.empty()) extras.push_back("DISPLAY=" + token.display);
    if (!token.xauthority.empty()) extras.push_back("XAUTHORITY=" + token.xauthority);
    if (const auto root = platform::paths::instanceRoot(); !root.empty()) {
        extras.push_back(std::string(platform::paths::kRootVariable) + "=" + root.string());
    }
    if (wholeFrameEncodingRequested()) extras.push_back(std::string(kWholeFrameEncodingVariable) + "=1");
    spec.environment = platform::agents::accountEnvironment(token.uid, extras);
    if (kind == AgentKind::UserSession) {
        // The user-session agent is the desktop client: its single-instance lock goes in its
        // user's folder, which must exist before it starts.
        platform::SystemError folderError;
        // A failure here is only logged and the launch still goes ahead.
        if (!platform::NamedMutex::prepareUserFolder(token.uid, folderError)) {
            spdlog::warn("SystemAgentPlatform: cannot prepare the lock folder of uid {} (error {})", token.uid,
                         folderError.text());
        }
    }

    ProcessLaunch result;
    platform::SystemError error;
    if (const auto launched = platform::agents::launch(spec, error)) {
        result.ok = true;
        result.process = *launched;
    } else {
        // On failure ok stays false and only the system error code is reported.
        result.lastError = error.code;
    }
    return result;
}

bool SystemAgentPlatform::isRunning(const platform::agents::LaunchedProcess& process) {
    return platform::agents::isRunning(process);
}

void SystemAgentPlatform::terminate(const platform::agents::LaunchedProcess& process, int waitMs) {
    platform::agents::terminate(process, waitMs);
}

AgentSupervisor& systemAgentSupervisor() {
    // Built on the first call and shared by every later caller for the life of the process.
    static AgentSupervisor supervisor(std::make_shared<SystemAgentPlatform>());
    return supervisor;
}

}  // namespace veltrix::service
