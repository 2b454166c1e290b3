/*
 * Decides which agent process serves the shared session when session events and desktop switches
 * arrive. A notification may come from both the control handler and the window receiver;
 * isFirstCopy lets only one copy through, and handleEvent routes it. Work that reads the session
 * manager is posted to the host's thread. Lock, unlock and secure-desktop changes run one hand-off
 * at a time: takeInFlight claims a generation, and runHandoff raises the pipe server's hand-off
 * flag, then after swapDelayMs terminates one agent and launches the other, and
 * scheduleTimeoutCheck ends the session if no replacement connected. pipeHandoffGeneration_ names
 * the hand-off that currently owns that flag.
 */
#include "service/AgentHandoffs.h"

#include <QTimer>

#include <spdlog/spdlog.h>

#include "service/LocalAccessPolicy.h"

namespace veltrix::service {
namespace {

namespace sessions = platform::sessions;
using sessions::SessionEvent;

// Desktop names as the desktop-change callback reports them. secureDesktopHandoff treats
// kNoDesktop as the old name when an agent reports its first desktop.
constexpr const char* kSecureDesktop = "Winlogon";
constexpr const char* kDefaultDesktop = "Default";
constexpr const char* kNoDesktop = "(none)";

// Idle and Failed are the only states with no session to end. Every other state counts, so
// endActiveSession and the timeout check act on it.
bool sessionActive(SessionState state) { return state != SessionState::Idle && state != SessionState::Failed; }

// Both copies of a notification are logged, including the one isFirstCopy later drops; only the
// wording differs by receiver.
void logReceived(const sessions::SessionNotification& n, AgentHandoffs::Receiver receiver) {
    const bool control = receiver == AgentHandoffs::Receiver::ControlHandler;
    const std::uint32_t id = n.sessionId;
    switch (n.event) {
    case SessionEvent::RemoteDisconnect:
        if (control) spdlog::info("RDP disconnect detected (session {})", id);
        else spdlog::info("WM_WTSSESSION_CHANGE: remote disconnect session {}", id);
        break;
    case SessionEvent::Logon:
        if (control) spdlog::info("User logon detected (session {})", id);
        else spdlog::info("WM_WTSSESSION_CHANGE: logon session {}", id);
        break;
    case SessionEvent::Logoff:
        if (control) spdlog::info("User logoff detected (session {})", id);
        else spdlog::info("WM_WTSSESSION_CHANGE: logoff session {}", id);
        break;
    case SessionEvent::Lock:
        if (control) spdlog::info("Session lock detected (session {})", id);
        else spdlog::info("WM_WTSSESSION_CHANGE: lock session {}", id);
        break;
    case SessionEvent::Unlock:
        if (control) spdlog::info("Session unlock detected (session {})", id);
        else spdlog::info("WM_WTSSESSION_CHANGE: unlock session {}", id);
        break;
    default:
        break;
    }
}

}  // namespace

AgentHandoffs::AgentHandoffs(IHandoffHost& host, AgentSupervisor& agents, Timing timing, QObject* parent)
    : QObject(parent), host_(host), agents_(agents), timing_(timing) {}

// --- Session events ---------------------------------------------------------------------------

void AgentHandoffs::onSessionEvent(const sessions::SessionNotification& notification, Receiver receiver) {
    // Unhandled event types return before logging or counting, so they add no entry to copies_.
    switch (notification.event) {
    case SessionEvent::RemoteDisconnect:
    case SessionEvent::Logon:
    case SessionEvent::Logoff:
    case SessionEvent::Lock:
    case SessionEvent::Unlock:
        break;
    default:
        return;  // other event types are ignored
    }
    logReceived(notification, receiver);
    if (isFirstCopy(notification, receiver)) handleEvent(notification);
}

// Counts copies per session and event, with one counter per receiver, and passes a copy only when
// its receiver's count overtakes the other's. Example: control arrives first, 1 against window's
// 0, so it is handled; window follows, 1 against 1, so it is dropped. On the next lock window
// comes first, 2 against 1, and is handled; control's 2 against 2 is then dropped. If only one
// receiver ever delivers, every copy passes. The counters are never reset.
bool AgentHandoffs::isFirstCopy(const sessions::SessionNotification& notification, Receiver receiver) {
    std::lock_guard lock(copiesMutex_);
    Copies& copies = copies_[{notification.sessionId, static_cast<std::uint32_t>(notification.event)}];
    std::uint64_t& mine = receiver == Receiver::ControlHandler ? copies.control : copies.window;
    const std::uint64_t other = receiver == Receiver::ControlHandler ? copies.window : copies.control;
    ++mine;
    return mine > other;
}

void AgentHandoffs::handleEvent(const sessions::SessionNotification& notification) {
    const std::uint32_t sessionId = notification.sessionId;
    switch (notification.event) {
    case SessionEvent::RemoteDisconnect:
        // Only the shared session matters. While the agent stays connected over the pipe, the
        // session survives the disconnect; otherwise the session is ended on the host's thread.
        if (!isSharedSession(sessionId)) break;
        if (host_.hasPipeServer() && host_.isAgentConnected()) {
            spdlog::info("Agent still connected after RDP disconnect — session continues");
        } else if (host_.hasSessionManager()) {
            host_.post([this] { endActiveSession("desktop_unavailable"); });
        }
        break;
    case SessionEvent::Logon:
        // The local access policy decides which logons move agents, from the session and the
        // active console.
        if (!LocalAccessPolicy::logonMovesAgents(sessionId, agents_.platform().activeConsoleSession())) {
            spdlog::info("Logon session {}: not the console session — the agents stay as they are", sessionId);
            break;
        }
        if (agents_.headlessAgentRunning()) {
            // If post returns false, or there is no pipe server, no swap will run. The headless
            // agent is therefore terminated at once with a zero wait.
            if (!host_.hasPipeServer() || !host_.post([this, sessionId] { logonSwap(sessionId); })) {
                // Shutting down: nothing will swap, the headless agent goes now.
                agents_.terminateHeadlessAgent(0);
            }
        } else {
            host_.post([this, sessionId] {
                // With no headless agent to replace, a user-session agent is launched after
                // logonLaunchDelayMs, unless the client mutex shows one already runs.
                QTimer::singleShot(timing_.logonLaunchDelayMs, this, [this, sessionId] {
                    if (agents_.platform().clientMutexExists()) {
                        spdlog::info("Logon session {}: agent already running", sessionId);
                        return;
                    }
                    spdlog::info("Logon session {}: launching agent via CreateProcessAsUserW", sessionId);
                    agents_.launchAgentInUserSession(sessionId);
                });
            });
        }
        break;
    case SessionEvent::Logoff:
        if (isSharedSession(sessionId) && host_.hasSessionManager()) host_.post([this] { endActiveSession("user_logoff"); });
        break;
    case SessionEvent::Lock:
        sessionLockHandoff(sessionId);
        break;
    case SessionEvent::Unlock:
        sessionUnlockHandoff(sessionId);
        break;
    default:
        break;
    }
}

// The shared session is the recorded agent session, or the active console when none is recorded
// (0). It has a user only if the platform lists it as Active.
bool AgentHandoffs::sharedSessionHasUser() {
    const std::uint32_t recorded = agents_.agentSessionId();
    const std::uint32_t shared = recorded != 0 ? recorded : agents_.platform().activeConsoleSession();
    for (const auto& session : agents_.platform().sessions()) {
        if (session.id == shared && session.state == sessions::ConnectState::Active) return true;
    }
    return false;
}

bool AgentHandoffs::isSharedSession(std::uint32_t sessionId) {
    const std::uint32_t recorded = agents_.agentSessionId();
    return sessionId == (recorded != 0 ? recorded : agents_.platform().activeConsoleSession());
}

void AgentHandoffs::endActiveSession(const char* reason) {
    if (host_.hasSessionManager() && sessionActive(host_.sessionState())) host_.endSession(reason);
}

// Takes a generation but not the in-flight claim, so a logon swap neither waits for nor blocks
// lock, unlock or desktop hand-offs. Without a pipe server the swap still runs, and its timeout
// check returns at once.
void AgentHandoffs::logonSwap(std::uint32_t sessionId) {
    const std::uint64_t generation = nextGeneration_++;
    if (host_.hasPipeServer()) {
        host_.beginAgentHandoff();
        pipeHandoffGeneration_ = generation;
    }
    QTimer::singleShot(timing_.swapDelayMs, this, [this, sessionId, generation] {
        if (const auto headless = agents_.headlessAgent(); headless && agents_.headlessAgentRunning()) {
            spdlog::info("Force-killing headless agent (PID {})", headless->pid);
        }
        agents_.terminateHeadlessAgent(timing_.terminateWaitMs);
        agents_.launchAgentInUserSession(sessionId);
        scheduleTimeoutCheck(generation, "Agent handoff timed out");
    });
}

// --- Hand-offs --------------------------------------------------------------------------------

std::uint64_t AgentHandoffs::takeInFlight() {
    // Every call consumes a generation, even one that fails; 0 means another hand-off holds the
    // claim. Example: with inFlight_ at 0, a call drawing 7 stores and returns 7; a second call
    // drawing 8 finds 7 there and returns 0.
    const std::uint64_t generation = nextGeneration_++;
    std::uint64_t expected = 0;
    return inFlight_.compare_exchange_strong(expected, generation) ? generation : 0;
}

// Clears the claim only if it still holds this generation, so a late release cannot free a newer
// hand-off's claim.
void AgentHandoffs::releaseInFlight(std::uint64_t generation) {
    std::uint64_t expected = generation;
    inFlight_.compare_exchange_strong(expected, 0);
}

// Takes over the claimed generation and releases it on every path: immediately when there is no
// pipe server, otherwise after the swap runs. The release comes before the timeout check, so a new
// hand-off may start while this one's replacement is still awaited.
void AgentHandoffs::runHandoff(std::uint64_t generation, std::function<void()> swap, const char* timeoutText) {
    if (!host_.hasPipeServer()) {
        releaseInFlight(generation);
        return;
    }
    host_.beginAgentHandoff();
    pipeHandoffGeneration_ = generation;
    QTimer::singleShot(timing_.swapDelayMs, this, [this, generation, swap = std::move(swap), timeoutText] {
        swap();
        releaseInFlight(generation);
        scheduleTimeoutCheck(generation, timeoutText);
    });
}

void AgentHandoffs::scheduleTimeoutCheck(std::uint64_t generation, const char* timeoutText) {
    QTimer::singleShot(timing_.replacementTimeoutMs, this, [this, generation, timeoutText] {
        // A later hand-off owns the pipe server's flag now: not this one's to clear.
        if (pipeHandoffGeneration_ != generation || !host_.hasPipeServer() || !host_.isAgentHandoffInProgress()) return;
        spdlog::warn("{}", timeoutText);
        host_.clearAgentHandoff();
        // No replacement came: a session left without an agent would show no picture forever.
        if (host_.hasSessionManager() && sessionActive(host_.sessionState()) && !host_.isAgentConnected()) {
            spdlog::info("Agent disconnected — ending active session");
            host_.endSession("agent_disconnected");
        }
    });
}

// entering is a switch to the secure desktop and leaving a switch off it. For example, Default to
// Winlogon enters, Winlogon to Default leaves, and Default to Default does nothing.
void AgentHandoffs::secureDesktopHandoff(const QString& newName, const QString& oldName) {
    if (!host_.hasPipeServer()) return;
    const bool headless = agents_.headlessAgentRunning();
    bool entering = newName == kSecureDesktop;
    bool leaving = oldName == kSecureDesktop && newName != kSecureDesktop;
    if (oldName == kNoDesktop) {
        // From no desktop (an agent's first look) only these two changes mean anything; and the
        // headless agent's first look at the default desktop hands back only to a user who is
        // logged on there: at the log-on screen there is nobody to hand back to.
        entering = newName == kSecureDesktop && !headless;
        leaving = newName == kDefaultDesktop && headless && sharedSessionHasUser();
    }
    if (!entering && !leaving) return;

    // A second change that arrives during a hand-off is dropped, not queued.
    const std::uint64_t generation = takeInFlight();
    if (generation == 0) {
        spdlog::debug("SecureDesktopHandoff: already in flight, ignoring {} -> {}", oldName.toStdString(),
                      newName.toStdString());
        return;
    }
    spdlog::info("SecureDesktopHandoff: {} -> {} (entering={}, leaving={})", oldName.toStdString(),
                 newName.toStdString(), entering, leaving);
    // Entering replaces the user-session agent with a headless one; leaving does the reverse. Both
    // target the recorded agent session or, when none is recorded, the active console.
    auto swap = [this, entering] {
        if (entering) {
            if (const auto user = agents_.userAgent()) {
                spdlog::info("SecureDesktopHandoff: terminating user-session agent (PID {}) in session {}", user->pid,
                             agents_.agentSessionId());
                agents_.terminateUserAgent(timing_.terminateWaitMs);
            }
            const std::uint32_t recorded = agents_.agentSessionId();
            const std::uint32_t target = recorded != 0 ? recorded : agents_.platform().activeConsoleSession();
            // No session to go to: the launch reports that there is no console session.
            if (!agents_.launchHeadlessAgentInSession(target == sessions::kNoSession ? -1 : std::int64_t{target})) {
                spdlog::error("SecureDesktopHandoff: failed to launch headless agent in session {}", target);
            }
            return;
        }
        if (const auto headlessAgent = agents_.headlessAgent(); headlessAgent && agents_.headlessAgentRunning()) {
            spdlog::info("SecureDesktopHandoff: terminating headless agent (PID {})", headlessAgent->pid);
        }
        agents_.terminateHeadlessAgent(timing_.terminateWaitMs);
        const std::uint32_t recorded = agents_.agentSessionId();
        const std::uint32_t target = recorded != 0 ? recorded : agents_.platform().activeConsoleSession();
        if (target != sessions::kNoSession && !agents_.launchAgentInUserSession(target)) {
            spdlog::error("SecureDesktopHandoff: failed to launch user-session agent in session {}", target);
        }
    };
    // If post fails, the swap will never run, so the claim is released here; otherwise runHandoff
    // owns it.
    if (!host_.post([this, generation, swap] {
            runHandoff(generation, swap, "SecureDesktopHandoff: timed out waiting for replacement agent to connect");
        })) {
        releaseInFlight(generation);
    }
}

void AgentHandoffs::sessionLockHandoff(std::uint32_t sessionId) {
    // The guards read the session manager, which belongs to the Qt thread: evaluated there.
    host_.post([this, sessionId] {
        // Hands off only when this side is the Connected target with unattended access on. In
        // every other case the lock is left to drop the session.
        if (!host_.hasPipeServer() || !host_.hasSessionManager() || !host_.hasSettings()) return;
        if (host_.sessionRole() != SessionRole::Target || host_.sessionState() != SessionState::Connected) return;
        // Only the session whose screen is shared: the console's, where the Agent was launched.
        if (sessionId != agents_.agentSessionId() || sessionId != agents_.platform().activeConsoleSession()) return;
        if (!host_.unattendedAccessEnabled()) {
            spdlog::info("SessionLockHandoff: lock on session {} but unattended access OFF — letting session drop",
                         sessionId);
            return;
        }
        const std::uint64_t generation = takeInFlight();
        if (generation == 0) {
            spdlog::debug("SessionLockHandoff: UAC handoff already in flight, skipping");
            return;
        }
        // The headless agent goes into the session that locked, whichever is on the console: a lock
        // of one user's session must not put the service's own agent on another user's desktop.
        const std::uint32_t console = agents_.platform().activeConsoleSession();
        const std::uint32_t target = sessionId;
        spdlog::info("SessionLockHandoff: locked={}, activeConsole={}, target={}", sessionId, console, target);
        runHandoff(
            generation,
            [this, sessionId, target] {
                if (const auto user = agents_.userAgent()) {
                    spdlog::info("SessionLockHandoff: terminating user-session agent (PID {}) in session {}", user->pid,
                                 sessionId);
                    agents_.terminateUserAgent(timing_.terminateWaitMs);
                }
                if (!agents_.launchHeadlessAgentInSession(target)) {
                    spdlog::error("SessionLockHandoff: failed to launch headless agent in session {}", target);
                }
            },
            "SessionLockHandoff: timed out waiting for replacement agent to connect");
    });
}

void AgentHandoffs::sessionUnlockHandoff(std::uint32_t sessionId) {
    // The reverse of the lock hand-off. It runs only while a headless agent is in the shared
    // session, which must also be the console, and the session is Connected; unattended access is
    // not checked here.
    host_.post([this, sessionId] {
        if (!host_.hasPipeServer() || !host_.hasSessionManager()) return;
        if (!agents_.headlessAgentRunning() || sessionId != agents_.agentSessionId() ||
            sessionId != agents_.platform().activeConsoleSession()) {
            return;
        }
        if (host_.sessionState() != SessionState::Connected) return;
        const std::uint64_t generation = takeInFlight();
        if (generation == 0) {
            spdlog::debug("SessionUnlockHandoff: UAC handoff already in flight, skipping");
            return;
        }
        spdlog::info("SessionUnlockHandoff: unlocked session {} — swapping headless helper back for a user-session agent",
                     sessionId);
        runHandoff(
            generation,
            [this, sessionId] {
                if (const auto headless = agents_.headlessAgent(); headless && agents_.headlessAgentRunning()) {
                    spdlog::info("SessionUnlockHandoff: terminating headless agent (PID {})", headless->pid);
                }
                agents_.terminateHeadlessAgent(timing_.terminateWaitMs);
                if (!agents_.launchAgentInUserSession(sessionId)) {
                    spdlog::error("SessionUnlockHandoff: failed to launch user-session agent in session {}", sessionId);
                }
            },
            "SessionUnlockHandoff: timed out waiting for replacement agent to connect");
    });
}

void AgentHandoffs::onAgentDisconnected() {
    // Any agent disconnect ends an active session immediately; nothing here waits for a hand-off
    // in progress.
    if (!host_.hasSessionManager() || !sessionActive(host_.sessionState())) return;
    spdlog::info("Agent disconnected — ending active session");
    host_.endSession("agent_disconnected");
}

}  // namespace veltrix::service
