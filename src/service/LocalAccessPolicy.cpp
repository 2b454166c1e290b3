/*
 * Decides what local pipe clients may send and receive. Each message type maps to one Rule in one
 * of two tables, found by exact string match, and admits evaluates that rule against the Subject's
 * flags and the Session. A request of a type not listed is let through, while a notification of a
 * type not listed reaches nobody. The remaining functions each answer one question about secrets,
 * the frame reader, agent identity, keeping the pipe, hand-offs and whether a session ends.
 */
#include "service/LocalAccessPolicy.h"

#include <algorithm>
#include <array>

namespace veltrix {
namespace {

using Subject = LocalAccessPolicy::Subject;
using Session = LocalAccessPolicy::Session;

// Who a row admits (see the table in the header).
enum class Rule { Everyone, Party, PartyOrAdmin, ConsoleSide, AdminOnly, AgentOnly };

struct Row {
    std::string_view type;
    Rule rule;
};

// Matching is by exact, case-sensitive type string, and the first matching row wins.
constexpr std::array kRequests{
    Row{"CONNECT", Rule::Everyone},
    Row{"DISCONNECT", Rule::PartyOrAdmin},
    Row{"INPUT", Rule::Party},
    Row{"CHAT_SEND", Rule::Party},
    Row{"REGENERATE_PASSWORD", Rule::ConsoleSide},
    Row{"SET_SECURE_PASSWORD", Rule::AdminOnly},
    Row{"CLEAR_SECURE_PASSWORD", Rule::ConsoleSide},
    Row{"GET_STATE", Rule::Everyone},
    Row{"SET_MONITOR", Rule::ConsoleSide},
    Row{"SWITCH_REMOTE_MONITOR", Rule::Party},
    Row{"SEND_SAS_TO_REMOTE", Rule::Party},
    Row{"SET_REMOTE_ENCODE_RESOLUTION", Rule::Party},
    Row{"CAPTURE_INITIALIZED", Rule::AgentOnly},
    Row{"SET_DISPLAY_MODE", Rule::ConsoleSide},
    Row{"SET_CLIPBOARD_SHARING", Rule::ConsoleSide},
    Row{"SET_UNATTENDED_ACCESS", Rule::AdminOnly},
    Row{"GET_COMPANY_CLIENTS", Rule::Everyone},
    Row{"FILE_LIST_DIR", Rule::Party},
    Row{"FILE_DOWNLOAD", Rule::Party},
    Row{"FILE_UPLOAD", Rule::Party},
    Row{"FILE_CREATE_DIR", Rule::Party},
    Row{"SET_REMOTE_CLIPBOARD_FILES", Rule::Party},
    Row{"DESKTOP_CHANGED", Rule::AgentOnly},
};

// A notification type missing from this table is withheld from every client, root included.
constexpr std::array kNotifications{
    Row{"STATE", Rule::Everyone},
    Row{"ERROR", Rule::Everyone},
    Row{"COMPANY_CLIENTS", Rule::Everyone},
    Row{"AUTH_STATUS", Rule::Everyone},
    Row{"AUTH_FAILED", Rule::Party},
    Row{"FRAME", Rule::Party},
    Row{"CHAT_MSG", Rule::Party},
    Row{"FILE_DIR_LISTED", Rule::Party},
    Row{"FILE_DOWNLOAD_PROGRESS", Rule::Party},
    Row{"FILE_DOWNLOAD_COMPLETE", Rule::Party},
    Row{"FILE_UPLOAD_PROGRESS", Rule::Party},
    Row{"FILE_UPLOAD_COMPLETE", Rule::Party},
    Row{"FILE_ERROR", Rule::Party},
    Row{"REMOTE_MONITOR_COUNT", Rule::Party},
    Row{"REMOTE_CAPTURE_RESOLUTION", Rule::Party},
    Row{"REMOTE_CLIPBOARD_FILES", Rule::Party},
    Row{"START_CAPTURE", Rule::AgentOnly},
    Row{"STOP_CAPTURE", Rule::AgentOnly},
    Row{"REQUEST_KEY_FRAME", Rule::AgentOnly},
    Row{"SET_VIDEO_BITRATE", Rule::AgentOnly},
    Row{"SWITCH_CAPTURE_MONITOR", Rule::AgentOnly},
    Row{"SET_ENCODE_RESOLUTION", Rule::AgentOnly},
    Row{"INPUT_INJECT", Rule::AgentOnly},
};

// A linear scan; nullopt means the type is not listed.
template <std::size_t N>
std::optional<Rule> ruleOf(const std::array<Row, N>& table, std::string_view type) {
    const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.type == type; });
    if (row == table.end()) return std::nullopt;
    return row->rule;
}

bool admits(Rule rule, const Subject& subject, const Session& session) {
    switch (rule) {
    case Rule::Everyone:
        return true;
    case Rule::Party:
        return LocalAccessPolicy::isParty(subject, session);
    case Rule::PartyOrAdmin:
        return subject.admin || LocalAccessPolicy::isParty(subject, session);
    case Rule::ConsoleSide:
        // Needs no session: an admin, the console user or an agent passes whatever state the
        // session is in.
        return subject.admin || subject.console || subject.agent;
    case Rule::AdminOnly:
        return subject.admin;
    case Rule::AgentOnly:
        return subject.agent;
    }
    // Reached only by a value outside the enum, which is then refused.
    return false;
}

}  // namespace

// With no session under way every subject counts as a party. In a Master session only its owner
// does, and in a Target session only the agent does.
bool LocalAccessPolicy::isParty(const Subject& subject, const Session& session) {
    if (!session.underWay) return true;
    switch (session.role) {
    case SessionRole::Master:
        return subject.owner;
    case SessionRole::Target:
        return subject.agent;
    case SessionRole::None:
        break;
    }
    // A session on its way up whose role is not known yet belongs to whoever started it.
    return subject.owner;
}

// Root may always hold the pipe; any other account needs a terminal session.
bool LocalAccessPolicy::mayHoldPipe(uid_t uid, bool hasTerminalSession) { return uid == 0 || hasTerminalSession; }

bool LocalAccessPolicy::mayRequest(const Subject& subject, const Session& session, std::string_view type) {
    // An unknown type changes nothing: the handler answers that it does not know it.
    const auto rule = ruleOf(kRequests, type);
    return !rule || admits(*rule, subject, session);
}

bool LocalAccessPolicy::mayReceive(const Subject& subject, const Session& session, std::string_view type) {
    const auto rule = ruleOf(kNotifications, type);
    // Unlike requests, an unlisted type is refused.
    return rule && admits(*rule, subject, session);
}

bool LocalAccessPolicy::mayReadSecret(const Subject& subject, Secret secret) {
    // Only the secure password is for administrators alone.
    if (secret == Secret::SecurePassword) return subject.admin;
    // The session password and the pairing hash open the console user's screen.
    return subject.admin || subject.console;
}

bool LocalAccessPolicy::maySeeSession(const Subject& subject, const Session& session) {
    return isParty(subject, session);
}

std::string LocalAccessPolicy::refusalText(std::string_view type) {
    if (type == "SET_SECURE_PASSWORD") return "Administrator rights are required to change the secure password";
    if (type == "SET_UNATTENDED_ACCESS") return "Administrator rights are required to change unattended access";
    return std::string(type) + " is not permitted for this account";
}

// Returns an account id as a decimal string. Example: a Master session under way with owner 1000
// gives "1000". A Target session, or one without an owner, gives `interactiveUser`, and "0" when
// that is empty.
std::string LocalAccessPolicy::frameSectionReader(const Session& session, std::optional<uid_t> owner,
                                                  const std::string& interactiveUser) {
    // Root's own viewing session included: its pictures are root's, not the console user's.
    if (session.underWay && session.role != SessionRole::Target && owner) return std::to_string(*owner);
    // Nobody logged on: no account but root may read a picture.
    return interactiveUser.empty() ? std::string("0") : interactiveUser;
}

bool LocalAccessPolicy::mayStartCapture(const Subject& subject, const Session& session) {
    // Even the agent may not start capture until the partner is proven.
    return subject.agent && session.partnerProven;
}

bool LocalAccessPolicy::mayTakeFrameSection(const Subject& subject, const Session& session) {
    return isParty(subject, session);
}

// Broader than isLaunchedAgent: the console user's own client counts as well.
bool LocalAccessPolicy::isAgent(const AgentFacts& facts) { return facts.consoleUsersClient || isLaunchedAgent(facts); }

// A launch into any session but the console's does not count, even for the same account, and
// neither does any launch while the console is kNoSession.
bool LocalAccessPolicy::isLaunchedAgent(const AgentFacts& facts) {
    // The service's own launch, into the console session, as the account the kernel reports.
    return facts.launched && facts.consoleSession != platform::sessions::kNoSession &&
           facts.launched->sessionId == facts.consoleSession && facts.launched->uid == facts.uid;
}

bool LocalAccessPolicy::completesHandoff(const AgentFacts& facts) {
    // Root's client at the console does not complete a hand-off unless it matches the launch
    // record.
    return isLaunchedAgent(facts) || (facts.consoleUsersClient && facts.uid != 0);
}

bool LocalAccessPolicy::mayConnectDuringHandoff(uid_t uid, std::optional<uid_t> consoleUser) {
    // With no console user only root may connect.
    return uid == 0 || (consoleUser && *consoleUser == uid);
}

bool LocalAccessPolicy::consoleHasUser(const std::optional<platform::sessions::TerminalSession>& console) {
    // A console session that is present but Disconnected, or that has an empty user name, has no
    // user.
    return console && console->state == platform::sessions::ConnectState::Active && !console->userName.empty();
}

bool LocalAccessPolicy::mayKeepPipe(const AgentFacts& client, std::uint32_t clientSession,
                                    const std::vector<platform::sessions::TerminalSession>& sessions) {
    // Root keeps the pipe without any session check.
    if (client.uid == 0) return true;
    // A non-root client needs a session with its id, plus either a launch record or that session's
    // user; an empty session list refuses every one of them.
    return std::any_of(sessions.begin(), sessions.end(), [&](const platform::sessions::TerminalSession& s) {
        return s.id == clientSession && (client.launched || s.uid == client.uid);
    });
}

bool LocalAccessPolicy::logonMovesAgents(std::uint32_t eventSession, std::uint32_t consoleSession) {
    // A logon in any session other than the console's leaves the agents where they are.
    return eventSession == consoleSession;
}

bool LocalAccessPolicy::clientCountsAsRunningAgent(uid_t uid, std::optional<uid_t> consoleUser) {
    // Root's client acts for the console session as the console user's does.
    return consoleUser && (*consoleUser == uid || uid == 0);
}

bool LocalAccessPolicy::sessionEndsWhenClientLeaves(const Subject& leaving, const Session& session) {
    // Leaving ends only a session under way that is not Target, and only when the owner is the one
    // leaving.
    return session.underWay && session.role != SessionRole::Target && leaving.owner;
}

}  // namespace veltrix
