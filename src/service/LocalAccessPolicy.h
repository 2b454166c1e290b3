#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/processes/TerminalSessions.h"
#include "service/LaunchedAgent.h"
#include "shared/SessionTypes.h"

namespace veltrix {

// Who on this machine may do what with the service: the one place that decides it. Admission,
// the sections, the command handler, the forwarders and the agent hand-offs ask here instead of
// carrying checks of their own.
//
// SUBJECTS (what a pipe client is, from facts the kernel or the service itself guarantees, never
// from what the client says):
//   Admin    root, or a member of the instance's administrators group, by the credentials the
//            kernel recorded at connect time (and, for privileged requests, still so now).
//   Console  the console session's user (the account whose screen is shared); root acting for the
//            console session counts as it.
//   Agent    one fact the service establishes itself: the agent it launched into the console
//            session (the user-session agent, or the headless agent at the log-on screen), known
//            by the pid and uid the kernel reported at connect matching its own launch record of a
//            process that still runs; or the console user's own client (in console mode it is
//            always this one that captures). An agent launched into any other session is never
//            the Agent, whatever it was launched as.
//   Owner    the account whose client started the viewing session under way (CONNECT).
//   Other    a client of another session's user: none of the above.
//   NoSess   an account with no terminal session: never admitted to the pipe.
// A client may be several at once (the console user's client is Console and Agent); it gets what
// any of them gives. "Party" is who a session's traffic belongs to: the Owner while this side
// views (Master), the Agent while it is viewed (Target), and every client while no session is
// under way (there is nothing of one to reach).
//
// REQUESTS (client to service)                      Admin Console Agent Owner Other
//   CONNECT, GET_STATE, GET_COMPANY_CLIENTS,          yes   yes    yes   yes   yes
//     unknown types (answered "Unknown command")
//   DISCONNECT                                        yes   -----  Party  -----
//   INPUT, CHAT_SEND, FILE_LIST_DIR, FILE_DOWNLOAD,   ------------ Party ---------
//     FILE_UPLOAD, FILE_CREATE_DIR, SWITCH_REMOTE_MONITOR,
//     SEND_SAS_TO_REMOTE, SET_REMOTE_ENCODE_RESOLUTION, SET_REMOTE_CLIPBOARD_FILES
//   REGENERATE_PASSWORD, CLEAR_SECURE_PASSWORD,       yes   yes    yes   no    no
//     SET_MONITOR, SET_DISPLAY_MODE, SET_CLIPBOARD_SHARING
//   SET_SECURE_PASSWORD, SET_UNATTENDED_ACCESS        yes   no     no    no    no
//   CAPTURE_INITIALIZED, DESKTOP_CHANGED              no    no     yes   no    no
//   A refused request changes nothing and is answered ERROR with refusalText.
//
// NOTIFICATIONS (service to client)                 Admin Console Agent Owner Other
//   STATE, ERROR (replies), COMPANY_CLIENTS           yes   yes    yes   yes   yes
//   AUTH_STATUS (the backend lost, or back)           yes   yes    yes   yes   yes
//   AUTH_FAILED, FRAME, CHAT_MSG, FILE_* replies and  ------------ Party ---------
//     events, REMOTE_MONITOR_COUNT, REMOTE_CAPTURE_RESOLUTION,
//     REMOTE_CLIPBOARD_FILES, a session's failure (ERROR)
//   START_CAPTURE, STOP_CAPTURE, REQUEST_KEY_FRAME,   no    no     yes   no    no
//     SET_VIDEO_BITRATE, SWITCH_CAPTURE_MONITOR, SET_ENCODE_RESOLUTION, INPUT_INJECT
//   any other type                                    no    no     no    no    no
//
// STATE CONTENTS
//   session_password, pairing_hash                   yes   yes    no*   no    no
//   secure_password                                   yes   no     no    no    no
//     (Admin is judged anew for every STATE, from the process's credentials of now)
//   session_state, session_role, session_id,          ------------ Party ---------
//     remote_client_id, transport_method (others see an idle device)
//   (*the agent reads them when it is also the console user's client)
//
// SECTIONS
//   decoded-frame section: readable by the Owner's account while this side views (root's own
//     viewing session included: root alone then; made anew as the session gets under way);
//     otherwise by the user of the session the client acts for, else the console's; with nobody
//     logged on by root alone. Made anew only for a client that is Party.
//   capture section: writable by the Agent's account alone (root's with nobody logged on).
//
// CAPTURE: START_CAPTURE goes to the Agent only once the partner has proven the password (one of
//   its packets opened with the session key): a partner that has proven nothing gets no picture.
//
// FILES (kept by the platform layer, listed here so that the table is whole):
//   machine key, device secret, saved secure password   the service's account alone (0600 files
//     in 0700 folders; an earlier version's wider files are narrowed at start)
//   machine settings without secrets                   readable by every account (the client's)
//   service, agent and client logs                     their writer's account alone
//   paste staging folder                               one per receiving account, made by the
//     service in a root-owned folder others cannot write, then private to that account
//
// VIEWING SESSION: belongs to its Owner; when the Owner's client leaves the pipe (outside an agent
//   hand-off) it ends, and the partner sees the normal end: once a short grace for a client of the
//   Owner's account to come back has passed, or at once when another account's client connects.
//
// SESSION EVENTS: a Logon moves agents only when it is the console session's; the other events
//   act only for the session whose desktop is shared. The headless agent's first desktop report
//   (from "(none)") hands back to a user-session agent only when that session has a user.
//
// LOGGED IN: a user is logged in when the console session has one (another session's user does not
//   count); the service launches agents into the console session only, and not again while the
//   agent it launched there still runs.
//
// AGENT HAND-OFF: while a hand-off waits for its replacement, only root and the console's user may
//   connect (the pipe's access list, checked by the kernel); a client that is not the Agent loses
//   the pipe when the hand-off begins; only the replacement the service launched (or the console
//   user's own client) completes it, and any other client is refused until it has.
//
// A PARTNER'S FILES: the partner's file requests and pasted files act as the account whose screen
//   is shared (the console's user, through the Agent's session), never as whoever holds the pipe.
//
// KEEPING THE PIPE: an account other than root holds it only while the terminal session it acts for
//   is still its own; when that session ends, it loses the pipe.
//
// AGENT RUNNING: only the console user's client (or root's, acting for the console session)
//   counts as an agent that already runs, and only while someone is logged on at the console;
//   another account's client never does, at start or at a hand-off.
class LocalAccessPolicy {
public:
    // What one pipe client is (see SUBJECTS).
    struct Subject {
        bool admin = false;
        bool console = false;
        bool agent = false;
        bool owner = false;
    };
    // The session under way, as far as the table needs it.
    struct Session {
        SessionRole role = SessionRole::None;
        bool underWay = false;
        bool partnerProven = false;  // a packet of the partner opened with the session key
    };
    enum class Secret { SessionPassword, PairingHash, SecurePassword };
    // What the service itself knows of a pipe client when it asks whether it is the Agent.
    struct AgentFacts {
        uid_t uid = 0;                          // as the kernel recorded it when the client connected
        std::optional<LaunchedAgent> launched;  // the service's record of the client's process, while it runs
        std::uint32_t consoleSession = platform::sessions::kNoSession;
        bool consoleUsersClient = false;  // the client is Console (the console user's, or root's for it)
    };

    // Whether an account may hold the pipe at all: root, and the users with a terminal session.
    static bool mayHoldPipe(uid_t uid, bool hasTerminalSession);
    static bool mayRequest(const Subject& subject, const Session& session, std::string_view type);
    static bool mayReceive(const Subject& subject, const Session& session, std::string_view type);
    static bool mayReadSecret(const Subject& subject, Secret secret);
    static bool maySeeSession(const Subject& subject, const Session& session);
    // Whether the subject is who the session's traffic belongs to (Party).
    static bool isParty(const Subject& subject, const Session& session);
    // The ERROR text a refused request is answered with.
    static std::string refusalText(std::string_view type);

    // The user id the decoded-frame section admits: the owner while this side views, else the
    // interactive user's; "0" (root alone) when there is none.
    static std::string frameSectionReader(const Session& session, std::optional<uid_t> owner,
                                          const std::string& interactiveUser);
    // Whether the capture may start for this client (see CAPTURE).
    static bool mayStartCapture(const Subject& subject, const Session& session);
    // Whether a client may have the frame section made anew for its account.
    static bool mayTakeFrameSection(const Subject& subject, const Session& session);

    // Whether the client is the Agent (see SUBJECTS).
    static bool isAgent(const AgentFacts& facts);
    // Whether the client is an agent the service launched that is the Agent: the one client whose
    // desktop reports count.
    static bool isLaunchedAgent(const AgentFacts& facts);
    // Whether a client completes an agent hand-off: the replacement the service launched, or the
    // console user's own client (the account a user-session replacement runs as, whose client
    // ends a second copy of itself); never another account's, nor root's that was not launched.
    static bool completesHandoff(const AgentFacts& facts);
    // Whether an account may connect while a hand-off waits: root (the headless agent) and the
    // console's user (the user-session agent).
    static bool mayConnectDuringHandoff(uid_t uid, std::optional<uid_t> consoleUser);
    // Whether a user is logged in: the console session has one.
    static bool consoleHasUser(const std::optional<platform::sessions::TerminalSession>& console);
    // Whether a connected client keeps the pipe: root always; an agent the service launched while
    // the session it was launched into is still there; anyone else while the terminal session it
    // acts for is still listed as its own.
    static bool mayKeepPipe(const AgentFacts& client, std::uint32_t clientSession,
                            const std::vector<platform::sessions::TerminalSession>& sessions);

    // Whether a session event of `eventSession` may move agents (a Logon): the console's only.
    static bool logonMovesAgents(std::uint32_t eventSession, std::uint32_t consoleSession);
    // Whether the client of `uid` counts as an agent that already runs.
    static bool clientCountsAsRunningAgent(uid_t uid, std::optional<uid_t> consoleUser);
    // Whether the viewing session ends when the client of this subject leaves.
    static bool sessionEndsWhenClientLeaves(const Subject& leaving, const Session& session);
};

}  // namespace veltrix
