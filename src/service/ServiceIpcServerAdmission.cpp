// The pipe server's admission: which local clients may hold the pipe (the interactive users and
// root, running the client program, checked from what the kernel recorded), whose account a
// client acts for, and what it may see and do.
#include "service/ServiceIpcServer.h"

#include <algorithm>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "core/ImpersonationScope.h"
#include "core/SessionManager.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/files/UserFolders.h"
#include "platform/processes/TerminalSessions.h"
#include "service/PipeClientSession.h"
#include "service/ServiceCommandHandler.h"

namespace veltrix {

using platform::SystemError;
namespace process = platform::process;

namespace {

// How often the list of users admitted to the pipe follows the terminal sessions while it listens.
constexpr std::chrono::seconds kAdmittedUsersRefresh{1};

// The users that have a terminal session: the interactive users, who may connect besides root.
std::vector<uid_t> interactiveUsers() {
    std::vector<uid_t> users;
    for (const auto& session : platform::sessions::enumerate()) users.push_back(session.uid);
    return users;
}

bool isInteractiveUser(uid_t uid) {
    const auto users = interactiveUsers();
    return std::find(users.begin(), users.end(), uid) != users.end();
}

}  // namespace

void ServiceIpcServer::refreshAdmittedUsers() {
    if (std::chrono::steady_clock::now() - admittedUsersCheckedAt_ < kAdmittedUsersRefresh) return;
    followInteractiveUsers();
}

void ServiceIpcServer::followInteractiveUsers() {
    admittedUsersCheckedAt_ = std::chrono::steady_clock::now();
    const auto sessions = platform::sessions::enumerate();
    std::vector<uid_t> users;
    for (const auto& session : sessions) users.push_back(session.uid);
    // Each interactive user's client keeps its single-instance lock in a folder of the run folder
    // that only that user may write, made here, so no other account can take or block it.
    for (const uid_t user : users) {
        SystemError error;
        // And under an instance root, the folder of its own data (the client's log).
        const auto dataFolder = platform::paths::instanceUserDataDir(user);
        const bool prepared = platform::NamedMutex::prepareUserFolder(user, error) &&
                              (dataFolder.empty() || platform::prepareUserFolder(dataFolder, user, 0700, error));
        const auto known = std::find(lockFolderFailures_.begin(), lockFolderFailures_.end(), user);
        if (prepared) {
            if (known != lockFolderFailures_.end()) lockFolderFailures_.erase(known);
        } else if (known == lockFolderFailures_.end()) {
            // Once per failure, not at every refresh.
            spdlog::warn("ServiceIpc: cannot prepare the lock or data folder of uid {} (error {})", user, error.text());
            lockFolderFailures_.push_back(user);
        }
    }
    // While a hand-off waits for its replacement, the kernel keeps every account out but root and
    // the console's user (the accounts the replacement runs as).
    if (handoffInProgress_) {
        const auto console = platform::sessions::find(platform::sessions::activeConsoleSessionId());
        const std::optional<uid_t> consoleUser =
            LocalAccessPolicy::consoleHasUser(console) ? std::optional<uid_t>(console->uid) : std::nullopt;
        std::erase_if(users, [&](uid_t uid) { return !LocalAccessPolicy::mayConnectDuringHandoff(uid, consoleUser); });
    }
    pipe_.admitUsers(users);
    if (!connected_) return;
    // The client's terminal session may have ended since it connected.
    if (agentPeer_ && !LocalAccessPolicy::mayKeepPipe(agentFacts(), clientSessionId_, sessions)) {
        spdlog::warn("ServiceIpc: dropping pipe client pid={} uid={} — the terminal session {} it acts for has ended",
                     agentPeer_->pid, agentPeer_->uid, clientSessionId_);
        disconnectAgent();
        return;
    }
    // Who is on the console may have changed since the client connected.
    takeClientStanding();
}

bool ServiceIpcServer::onAgentConnected() {
    if (!pipe_.hasClient()) return false;
    const auto connectTime = process::now();
    const auto sessionId = verifyPipeClient(pipe_.client(), connectTime, clientProgramPath_, launchedAgents_);
    if (!sessionId) {
        // A refused client never receives a byte.
        pipe_.disconnectClient();
        createPipeInstance();
        return false;
    }
    SystemError ignored;
    agentPeer_ = pipe_.client().peerCredentials(ignored);
    clientSessionId_ = *sessionId;
    takeClientStanding();
    // A hand-off is completed by the replacement the service launched, and by no other client:
    // another account's client that gets in first must not take its place.
    if (handoffInProgress_ && !LocalAccessPolicy::completesHandoff(agentFacts())) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} uid={} — an agent hand-off waits for the agent the "
                      "service launched",
                      agentPeer_ ? agentPeer_->pid : 0, agentPeer_ ? agentPeer_->uid : 0);
        agentPeer_.reset();
        clientStanding_ = {};
        clearAgentSessionId();
        pipe_.disconnectClient();
        createPipeInstance();
        return false;
    }
    connected_ = true;
    // A viewing session that waits for its owner's client: back, it goes on; any other client
    // ends it now.
    if (ownerReturnTimer_.isActive()) {
        if (clientSubject().owner) ownerReturnTimer_.stop();
        else endAbandonedViewingSession();
    }
    giveFrameSectionToInteractiveUser();
    readWatch_ = std::make_unique<platform::PipeReadWatch>(pipe_.client(), [this] { pollPipe(); });
    if (handoffInProgress_) {
        handoffInProgress_ = false;
        spdlog::info("Agent handoff completed — new agent connected");
    }
    emit agentConnected();
    sendState();
    if (serverLost_) sendServerUnreachable();
    // A replacement agent that arrives while a target session streams resumes it at once, and so
    // does the first agent when the session came up before it.
    const ServiceStateSnapshot session = commands_->stateSnapshot();
    if (session.sessionRole == SessionRole::Target && session.sessionState == SessionState::Connected &&
        clientStanding_.agent) {
        sendStartCapture();
    }
    return true;
}

std::optional<std::uint32_t> ServiceIpcServer::verifyPipeClient(const platform::PipeConnection& client,
                                                                process::ProcessTime connectTime,
                                                                const std::filesystem::path& expectedProgram,
                                                                const LaunchedAgentLookup& launchedAgents) {
    SystemError error;
    const auto peer = client.peerCredentials(error);
    if (!peer) {
        spdlog::error("ServiceIpc: GetNamedPipeClientProcessId failed (err {})", error.text());
        return std::nullopt;
    }
    const pid_t pid = peer->pid;
    if (!LocalAccessPolicy::mayHoldPipe(peer->uid, isInteractiveUser(peer->uid))) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} uid={} — not an interactive user", pid, peer->uid);
        return std::nullopt;
    }
    // Which program another account's process runs and which descriptors it holds is for root to
    // see: a service under an ordinary account cannot check such a client, so it says so.
    if (const uid_t self = ::geteuid(); self != 0 && peer->uid != self) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} uid={} — this service runs as uid {} and cannot see "
                      "another account's processes to check them (only a service run as root can)",
                      pid, peer->uid, self);
        return std::nullopt;
    }
    const auto processHandle = process::ProcessHandle::open(pid, error);
    if (!processHandle.isValid()) {
        spdlog::error("ServiceIpc: OpenProcess({}) failed (err {})", pid, error.text());
        return std::nullopt;
    }
    const auto started = processHandle.startTime(error);
    if (!started) {
        spdlog::error("ServiceIpc: GetProcessTimes({}) failed (err {})", pid, error.text());
        return std::nullopt;
    }
    if (*started >= connectTime) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} — process started after the connection (PID reuse?)",
                      pid);
        return std::nullopt;
    }
    // The client program opens its end with close-on-exec, so an exec after connecting would have
    // closed it: a process that no longer holds it that way has become another program since.
    const auto hold = client.peerEndHeldBy(pid, error);
    if (hold != platform::PeerEndHold::HeldOwn) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} — {}", pid,
                      hold == platform::PeerEndHold::HeldAcrossExec
                          ? "it holds the connection across exec (program changed since connect?)"
                          : "the connecting process no longer holds the connection (err " + error.text() + ")");
        return std::nullopt;
    }
    const auto image = processHandle.imagePath(error);
    if (!image) {
        spdlog::error("ServiceIpc: QueryFullProcessImageNameW failed (err {})", error.text());
        return std::nullopt;
    }
    // The start time again: the process read above is still the one that connected.
    const auto startedNow = processHandle.startTime(error);
    if (!startedNow || *startedNow != *started) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} — the process went away during the check", pid);
        return std::nullopt;
    }
    // Paths on this system are case-sensitive and the kernel gives the resolved path, so the
    // comparison is exact (a differently spelled name would be a different file).
    if (*image != expectedProgram.lexically_normal()) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} path='{}' (expected '{}')", pid, image->string(),
                      expectedProgram.string());
        return std::nullopt;
    }
    // The session it acts for, from the user the kernel recorded and the service's own launches.
    // A launch record still running under this id is the process checked above: ids are not
    // reused while the process that has one runs.
    PipeClientFacts facts;
    facts.uid = peer->uid;
    if (launchedAgents) facts.launched = launchedAgents(pid);
    facts.claim = platform::sessions::claimedSession(pid);
    const PipeClientSession session = decidePipeClientSession(facts, platform::sessions::enumerate());
    if (!session.sessionId) {
        spdlog::error("ServiceIpc: rejecting pipe client pid={} uid={} — {}", pid, peer->uid, session.refusal);
        return std::nullopt;
    }
    spdlog::info("ServiceIpc: accepted pipe client pid={} session={} path='{}'{}", pid, *session.sessionId,
                 image->string(), facts.launched ? " (launched by the service)" : "");
    return session.sessionId;
}

bool ServiceIpcServer::isPipeClientAdmin() const { return clientIsAdministratorNow(true); }

bool ServiceIpcServer::clientIsAdministratorNow(bool logDenial) const {
    // The decision rests on what the kernel recorded at connect time: a client cannot gain it by
    // changing its credentials afterwards (a set-user-id program exec'd by a process that kept
    // the connection).
    if (!agentPeer_) {
        spdlog::error("ServiceIpc: admin check — GetNamedPipeClientProcessId failed (err {})",
                      SystemError{ENOTCONN}.text());
        return false;
    }
    const process::Credentials atConnect{agentPeer_->uid, agentPeer_->gid, agentPeer_->groups};
    if (!process::isAdministrator(atConnect)) {
        if (logDenial) spdlog::warn("ServiceIpc: denying privileged command from non-admin pipe client pid={}", agentPeer_->pid);
        return false;
    }
    // The process as it is now may only narrow the decision: one that has dropped its rights
    // since, or can no longer be read, is not an administrator.
    SystemError error;
    const auto processHandle = process::ProcessHandle::open(agentPeer_->pid, error);
    if (!processHandle.isValid()) {
        spdlog::error("ServiceIpc: admin check — OpenProcess({}) failed (err {})", agentPeer_->pid, error.text());
        return false;
    }
    const auto credentials = processHandle.credentials(error);
    if (!credentials) {
        spdlog::error("ServiceIpc: admin check — OpenProcessToken failed (err {})", error.text());
        return false;
    }
    if (!process::isAdministrator(*credentials)) {
        if (logDenial) spdlog::warn("ServiceIpc: denying privileged command from non-admin pipe client pid={}", agentPeer_->pid);
        return false;
    }
    return true;
}

bool ServiceIpcServer::isLaunchedAgentConnected() const {
    return connected_ && LocalAccessPolicy::isLaunchedAgent(agentFacts());
}

LocalAccessPolicy::AgentFacts ServiceIpcServer::agentFacts() const {
    LocalAccessPolicy::AgentFacts facts;
    if (!agentPeer_) return facts;
    facts.uid = agentPeer_->uid;
    // The record names the process the kernel reported at connect only while that process runs:
    // ids are not reused before it has ended.
    if (launchedAgents_) {
        facts.launched = launchedAgents_(agentPeer_->pid);
        // It acts for the session it was launched into (a client naming another was refused).
        if (facts.launched && facts.launched->sessionId != clientSessionId_) facts.launched.reset();
    }
    facts.consoleSession = platform::sessions::activeConsoleSessionId();
    facts.consoleUsersClient = clientStanding_.console;
    return facts;
}

std::optional<platform::impersonation::UserToken> ServiceIpcServer::clientUser() const {
    if (!connected_ || !agentPeer_) return std::nullopt;
    if (agentPeer_->uid != 0) return platform::impersonation::UserToken{agentPeer_->uid, agentPeer_->gid, agentPeer_->groups, {}};
    // With the client's session set, the interactive user is that session's user.
    return interactiveUserToken();
}

void ServiceIpcServer::takeClientStanding() {
    clientStanding_ = {};
    if (!agentPeer_) return;
    const uid_t uid = agentPeer_->uid;
    clientStanding_.admin = process::isAdministrator(process::Credentials{uid, agentPeer_->gid, agentPeer_->groups});
    const std::uint32_t consoleId = platform::sessions::activeConsoleSessionId();
    const auto console = platform::sessions::find(consoleId);
    const bool consoleUsers = LocalAccessPolicy::consoleHasUser(console) && console->uid == uid;
    // Root without a session of its own acts for session 0, whose user is the console's.
    const bool rootForConsole = uid == 0 && (clientSessionId_ == 0 || clientSessionId_ == consoleId);
    clientStanding_.console = consoleUsers || rootForConsole;
    clientStanding_.agent = LocalAccessPolicy::isAgent(agentFacts());
    // A partner's file requests and pasted files act as the user of the Agent's session (the
    // console's), never as another client's: without the Agent, as the console's user.
    if (clientStanding_.agent) setAgentSessionId(clientSessionId_);
    else clearAgentSessionId();
}

LocalAccessPolicy::Subject ServiceIpcServer::clientSubject() const {
    if (!connected_ || !agentPeer_) return {};
    LocalAccessPolicy::Subject subject = clientStanding_;
    subject.owner = sessionOwner_ && *sessionOwner_ == agentPeer_->uid;
    return subject;
}

LocalAccessPolicy::Session ServiceIpcServer::sessionContext() const {
    if (!sessionManager_) return {};
    const SessionState state = sessionManager_->state();
    const bool underWay = state != SessionState::Idle && state != SessionState::Failed;
    SessionRole role = sessionManager_->role();
    // A session that is ending has lost its role already: the one it ran with still decides.
    if (role == SessionRole::None && underWay) role = sessionRole_;
    return {role, underWay, sessionManager_->partnerProven()};
}

void ServiceIpcServer::claimViewingSession() {
    if (!agentPeer_ || sessionContext().underWay) return;
    sessionOwner_ = agentPeer_->uid;
    endedSessionOwner_.reset();
}

}  // namespace veltrix
