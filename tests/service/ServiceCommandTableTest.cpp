// The pipe's command table over a real pipe, with the service's own objects behind it (an idle
// session manager, an identity never logged in): each command's reply and effect, the clamps,
// the administrator-only commands, unknown types and wrongly typed members.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/HeartbeatService.h"
#include "core/SessionManager.h"
#include "support/SessionManagerTestPeer.h"
#include "core/SettingsController.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/PipeConnection.h"
#include "platform/processes/ProcessInfo.h"
#include "platform/processes/TerminalSessions.h"
#include "platform/trust/DataProtection.h"
#include "service/IpcServiceMessages.h"
#include "service/ServiceIpcServer.h"
#include "shared/IpcFrameReader.h"
#include "support/HostilePartner.h"
#include "support/LogCapture.h"
#include "support/SessionsFile.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"
#include "support/WaitUntil.h"
#include "transport/SignalingClient.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Reads every complete message that is waiting on a client connection.
std::vector<IpcMessage> drain(platform::PipeConnection& connection, IpcFrameReader& reader) {
    // Loops while peek reports waiting bytes, so it never blocks and returns only what has already
    // arrived; each read goes straight into room the reader reserved for exactly the peeked count.
    std::vector<IpcMessage> messages;
    for (;;) {
        const auto peek = connection.peek();
        if (peek.status != platform::PipeStatus::Ok || peek.bytes == 0) break;
        char* room = reader.prepare(peek.bytes);
        const auto read = connection.read(room, peek.bytes);
        // A failed read commits zero bytes, so the room reserved by prepare is not counted as
        // data, and the next check ends the loop.
        reader.commit(read.status == platform::PipeStatus::Ok ? read.bytes : 0);
        if (read.status != platform::PipeStatus::Ok) break;
    }
    IpcMessage message;
    std::string error;
    while (reader.next(message, error) == IpcFrameReader::Status::Message) messages.push_back(message);
    return messages;
}

// Builds the service's objects, starts the pipe server, connects this test process as the client
// and consumes the greeting, so each test starts with an empty pipe.
class CommandTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipe client is this same test process, so the program path given is the test's own
        // executable.
        server.setClientProgramPath(platform::process::ownProgramPath());
        server.start();
        platform::SystemError error;
        client = platform::connectToPipe(ServiceIpcServer::kPipeName, error);
        ASSERT_TRUE(client.isOpen()) << error.text();
        // The server accepts and reads only inside pollPipe, so the fixture polls it, up to 50
        // times without sleeping, until the connection is taken.
        for (int i = 0; i < 50 && !server.isAgentConnected(); ++i) server.pollPipe();
        ASSERT_TRUE(server.isAgentConnected());
        // Exactly one STATE greets a new client; draining it here means later exchanges see only
        // replies to their own command.
        const auto greeting = drain(client, reader);
        ASSERT_EQ(greeting.size(), 1u);
        EXPECT_EQ(greeting[0]["type"], "STATE");
    }

    // Sends one raw JSON text and gives the replies.
    std::vector<IpcMessage> exchangeText(const std::string& text) {
        // A frame is a 4-byte length prefix followed by the text, so the two-character text {}
        // goes out as 6 bytes.
        std::string frame(4, '\0');
        encodeIpcLength(static_cast<std::uint32_t>(text.size()), frame.data());
        frame += text;
        EXPECT_EQ(client.write(frame).status, platform::PipeStatus::Ok);
        // One poll reads and handles the command; only replies written during that poll are
        // drained, so answers that arrive later (backend calls, session failures) must be drained
        // again by the test.
        server.pollPipe();
        return drain(client, reader);
    }
    std::vector<IpcMessage> exchange(const IpcMessage& command) { return exchangeText(command.dump()); }

    // A new connection of the client, greeted with STATE.
    void reconnect() {
        client.close();
        // Polling until the server sees the old client gone makes the next connect a new client
        // rather than a race with the old one.
        for (int i = 0; i < 200 && server.isAgentConnected(); ++i) server.pollPipe(), QThread::msleep(1);
        platform::SystemError error;
        client = platform::connectToPipe(ServiceIpcServer::kPipeName, error);
        ASSERT_TRUE(client.isOpen()) << error.text();
        for (int i = 0; i < 200 && !server.isAgentConnected(); ++i) server.pollPipe(), QThread::msleep(1);
        ASSERT_TRUE(server.isAgentConnected());
        // The new connection's STATE greeting is discarded, as in SetUp.
        drain(client, reader);
    }

    // The device's identity objects, never logged in: the backend address leads nowhere.
    test::TempInstanceRoot root;
    test::LogCapture logs;
    SettingsController settings;
    ApiClient api{QUrl("https://127.0.0.1:1")};
    SignalingClient signaling;
    HeartbeatService heartbeat{api};
    // Members are built in declaration order and these take earlier members by reference or
    // pointer, so the root, the log capture and the objects they use must stay declared above
    // them; destruction runs in reverse, taking the server down first.
    AuthController auth{api, signaling, heartbeat, settings};
    SessionManager session{&api, &signaling};
    ServiceIpcServer server{&auth, &session, &settings, &api, &signaling};
    platform::PipeConnection client;
    IpcFrameReader reader{0x4000000};
};

// One row of the command table; an empty string or an empty effect means that check is skipped for
// the row.
struct Case {
    const char* name;
    std::string command;                   // JSON text sent
    std::string replyType;                 // "" = no reply
    std::string replyText;                 // expected "message" or "error" of the reply, when given
    std::function<bool(SettingsController&)> effect;  // checked after the reply, when given
    std::string logLine;                   // a log line the command must write, when given
};

TEST_F(CommandTable, EachCommandRepliesAndActsAsListed) {
    // Unattended access starts off so that the SET_UNATTENDED_ACCESS row shows a real change to
    // true.
    settings.setUnattendedAccessEnabled(false);
    // Rows run in order over one connection and share one SettingsController, so effects carry
    // over: after monitor 99 leaves 15, the text "4" row still expects 0, which shows a wrongly
    // typed member falls back to the default instead of keeping the old value. Clamps are pinned
    // exactly: 10000x5000 becomes 7680x4320 with each side capped on its own, height -1 becomes 0
    // and monitor_count 0 becomes 1. A size too big for the frame section is shrunk to 4458x2508,
    // close to the 16:9 it asked for, while 3840x2160 is kept unchanged.
    const std::vector<Case> cases = {
        {"connect without target", R"({"type":"CONNECT"})", "ERROR", "Missing target_id", {},
         "CONNECT command missing target_id"},
        {"connect with a numeric target", R"({"type":"CONNECT","target_id":123456789})", "ERROR", "Missing target_id"},
        // Without a session these reach the idle session manager and change nothing.
        {"disconnect", R"({"type":"DISCONNECT"})", "", "", {}, "IPC DISCONNECT (reason=user_disconnect)"},
        {"input without event", R"({"type":"INPUT"})", ""},
        {"input with a wrongly typed event", R"({"type":"INPUT","event":[1,2]})", ""},
        {"chat with empty text", R"({"type":"CHAT_SEND","text":""})", ""},
        {"chat with a numeric text", R"({"type":"CHAT_SEND","text":7})", ""},
        {"get state", R"({"type":"GET_STATE"})", "STATE"},
        {"monitor 99 is 15", R"({"type":"SET_MONITOR","monitor_index":99})", "", "",
         [](SettingsController& s) { return s.monitorIndex() == 15; }},
        {"monitor -3 is 0", R"({"type":"SET_MONITOR","monitor_index":-3})", "", "",
         [](SettingsController& s) { return s.monitorIndex() == 0; }},
        {"monitor 1e300 is 15", R"({"type":"SET_MONITOR","monitor_index":1e300})", "", "",
         [](SettingsController& s) { return s.monitorIndex() == 15; }},
        {"monitor as text is the default 0", R"({"type":"SET_MONITOR","monitor_index":"4"})", "", "",
         [](SettingsController& s) { return s.monitorIndex() == 0; }},
        {"remote monitor switch clamped", R"({"type":"SWITCH_REMOTE_MONITOR","monitor_index":40})", "", "", {},
         "IPC SWITCH_REMOTE_MONITOR -> 15"},
        {"secure attention sequence", R"({"type":"SEND_SAS_TO_REMOTE"})", "", "", {}, "IPC SEND_SAS_TO_REMOTE"},
        {"encode resolution clamped", R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":10000,"height":5000})",
         "", "", {}, "IPC SET_REMOTE_ENCODE_RESOLUTION -> 7680x4320"},
        {"encode resolution fitted to the frame section", R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":7680,"height":4320})",
         "", "", {}, "IPC SET_REMOTE_ENCODE_RESOLUTION: 7680x4320 exceeds the frame section, asking for 4458x2508"},
        {"encode resolution that fits is kept", R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":3840,"height":2160})",
         "", "", {}, "IPC SET_REMOTE_ENCODE_RESOLUTION -> 3840x2160"},
        {"capture initialized with 0 monitors", R"({"type":"CAPTURE_INITIALIZED","width":1920,"height":-1,"monitor_count":0})",
         "", "", {}, "IPC CAPTURE_INITIALIZED -> 1920x0, 1 monitor(s)"},
        {"display mode", R"({"type":"SET_DISPLAY_MODE","mode":1})", "", "",
         [](SettingsController& s) { return s.displayMode() == 1 && s.encoderFps() == 20; }},
        {"clipboard sharing off", R"({"type":"SET_CLIPBOARD_SHARING","enabled":false})", "", "",
         [](SettingsController& s) { return !s.clipboardSharingEnabled(); }},
        {"clipboard sharing defaults to on", R"({"type":"SET_CLIPBOARD_SHARING","enabled":"no"})", "", "",
         [](SettingsController& s) { return s.clipboardSharingEnabled(); }},
        {"unattended access by an administrator", R"({"type":"SET_UNATTENDED_ACCESS","enabled":true})", "STATE", "",
         [](SettingsController& s) { return s.unattendedAccessEnabled(); }, "IPC: unattended access set to true"},
        {"regenerate password", R"({"type":"REGENERATE_PASSWORD"})", "STATE", "", {},
         "IPC: ephemeral password regenerated by agent"},
        {"clear secure password", R"({"type":"CLEAR_SECURE_PASSWORD"})", "STATE", "", {},
         "IPC: secure password cleared by agent"},
        {"secure password against the policy", R"({"type":"SET_SECURE_PASSWORD","password":"short"})", "", "", {},
         "IPC: SET_SECURE_PASSWORD rejected: Secure password must be at least 8 characters."},
        {"company clients before log-in", R"({"type":"GET_COMPANY_CLIENTS"})", "COMPANY_CLIENTS",
         "Not part of a company"},
        {"list without a session", R"({"type":"FILE_LIST_DIR","path":"C:\\"})", "FILE_ERROR", "No active session"},
        {"download without a session", R"({"type":"FILE_DOWNLOAD"})", "FILE_ERROR", "No active session"},
        {"upload without a session", R"({"type":"FILE_UPLOAD","local_path":1})", "FILE_ERROR", "No active session"},
        {"create dir without a session", R"({"type":"FILE_CREATE_DIR"})", "FILE_ERROR", "No active session"},
        {"clipboard files", R"({"type":"SET_REMOTE_CLIPBOARD_FILES","source_paths":"x"})", ""},
        {"unknown type", R"({"type":"FOO"})", "ERROR", "Unknown command: FOO", {}, "IPC: unknown command type 'FOO'"},
        {"type not a string", R"({"type":5})", "", "", {}, "IPC command 'type' is not a string"},
        {"no type", R"({"target_id":"1"})", "", "", {}, "IPC command missing 'type' field"},
        {"not an object", R"([1,2,3])", "", "", {}, "IPC command missing 'type' field"},
        // Last: it starts a session (towards a backend that is not there).
        {"connect", R"({"type":"CONNECT","target_id":"123456789","password":"pw"})", "STATE", "", {},
         "IPC CONNECT -> target=123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the capture per row means a logLine must come from this row's command, not an
        // earlier one.
        logs.clear();
        const auto replies = exchangeText(c.command);
        if (c.replyType.empty()) {
            // Google Test evaluates the streamed message only on failure, that is, only when
            // replies is non-empty, so front() has an element to read.
            EXPECT_TRUE(replies.empty()) << replies.front().dump();
        } else {
            // An ASSERT here leaves the whole test, so rows after a wrong reply count are not run.
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0]["type"], c.replyType);
            if (!c.replyText.empty()) {
                // The expected text sits under message in some replies and under error in others;
                // the key is chosen by which one the reply holds.
                const char* key = replies[0].contains("message") ? "message" : "error";
                EXPECT_EQ(replies[0][key], c.replyText);
            }
        }
        if (c.effect) {
            EXPECT_TRUE(c.effect(settings));
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
        }
        // No row, including the malformed ones, may make the server drop the client.
        EXPECT_TRUE(server.isAgentConnected());
    }
}

TEST_F(CommandTable, StateReportsTheSettingsTheIdentityAndNoSession) {
    // Both values differ from the zero the monitor index starts at, so the STATE reply visibly
    // reflects the settings rather than defaults.
    settings.setMonitorIndex(2);
    settings.setDisplayMode(1);
    const auto replies = exchange({{"type", "GET_STATE"}});
    ASSERT_EQ(replies.size(), 1u);
    const IpcMessage& state = replies[0];
    EXPECT_EQ(state["authenticated"], false);
    EXPECT_EQ(state["session_password"], auth.ephemeralPassword().toStdString());
    // The ephemeral password is at least seven characters; the next test relies on it being seven
    // or eight.
    EXPECT_GE(state["session_password"].get<std::string>().size(), 7u);
    EXPECT_EQ(state["has_secure_password"], false);
    EXPECT_EQ(state["session_state"], "Idle");
    EXPECT_EQ(state["session_role"], "none");
    EXPECT_EQ(state["capture_monitor"], 2);
    EXPECT_EQ(state["display_mode"], 1);
    // These keys have no fixed value for an identity that never logged in, so only their presence
    // is checked.
    for (const char* key : {"client_id", "session_password", "has_secure_password", "pairing_hash", "session_id",
                            "remote_client_id", "transport_method", "company_name", "clipboard_sharing",
                            "unattended_access"}) {
        EXPECT_TRUE(state.contains(key)) << key;
    }
}

TEST_F(CommandTable, PasswordCommandsChangeWhatStateReports) {
    const std::string before = auth.ephemeralPassword().toStdString();
    // REGENERATE_PASSWORD answers with STATE carrying the new ephemeral password, which must match
    // what the auth controller now holds.
    auto replies = exchange({{"type", "REGENERATE_PASSWORD"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["session_password"], auth.ephemeralPassword().toStdString());
    // Two draws of a seven- or eight-character password practically never agree twice in a row.
    if (replies[0]["session_password"] == before) {
        // One retry is enough to tell a regeneration that changes nothing from a rare repeat draw.
        replies = exchange({{"type", "REGENERATE_PASSWORD"}});
        EXPECT_NE(replies.at(0)["session_password"], before);
    }

    // An accepted secure password answers with STATE showing has_secure_password true and writes
    // its own log line.
    replies = exchange({{"type", "SET_SECURE_PASSWORD"}, {"password", "Secret#123"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["has_secure_password"], true);
    EXPECT_EQ(auth.securePassword(), "Secret#123");
    EXPECT_TRUE(logs.contains("IPC: secure password updated by agent"));

    // Refused by the policy: nothing on the pipe, the old password stays.
    EXPECT_TRUE(exchange({{"type", "SET_SECURE_PASSWORD"}, {"password", "alllowercase1!"}}).empty());
    // A refusal by policy gets no reply, like the short password in the table, and leaves the
    // stored secure password as it was.
    EXPECT_EQ(auth.securePassword(), "Secret#123");

    // A store that fails drops the old secure password too; the agent hears of it.
    std::filesystem::remove(platform::protection::machineKeyPath());
    // Putting a directory where the machine key file belongs makes storing fail; the directory is
    // removed afterwards so the CLEAR step runs without it.
    std::filesystem::create_directories(platform::protection::machineKeyPath());
    replies = exchange({{"type", "SET_SECURE_PASSWORD"}, {"password", "Other#Pass2"}});
    ASSERT_EQ(replies.size(), 1u);
    // Unlike a policy refusal, a failed store does answer, with STATE, because the old secure
    // password is gone too.
    EXPECT_EQ(replies[0]["type"], "STATE");
    EXPECT_EQ(replies[0]["has_secure_password"], false);
    EXPECT_TRUE(logs.contains("IPC: SET_SECURE_PASSWORD rejected: Secure password could not be stored."));
    std::filesystem::remove_all(platform::protection::machineKeyPath());

    replies = exchange({{"type", "CLEAR_SECURE_PASSWORD"}});
    ASSERT_EQ(replies.size(), 1u);
    // Clearing reports has_secure_password false even when no secure password is left after the
    // failed store.
    EXPECT_EQ(replies[0]["has_secure_password"], false);
}

TEST_F(CommandTable, CompanyClientsAfterLogInGoToTheBackend) {
    // Marking the service as logged in pushes one STATE carrying the company name, which is
    // drained before the request.
    server.onServiceAuthenticated("123456789", "Acme");
    auto replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["company_name"], "Acme");
    // The backend here is unreachable: the answer comes later, with an error text.
    EXPECT_TRUE(exchange({{"type", "GET_COMPANY_CLIENTS"}}).empty());
    // Keeps draining until the delayed answer arrives or 10 s pass; replies already holds the
    // login STATE, so two messages means the answer is in.
    test::waitUntil([&] {
        for (auto& message : drain(client, reader)) replies.push_back(message);
        return replies.size() >= 2;
    }, 10s);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["type"], "COMPANY_CLIENTS");
    // The failure answer carries an error text and no clients list.
    EXPECT_FALSE(replies[1].contains("clients"));
    EXPECT_TRUE(replies[1]["error"].is_string());
}

TEST_F(CommandTable, DesktopChangedIsLoggedAndSignalledOnlyFromTheAgentTheServiceLaunched) {
    std::vector<std::pair<QString, QString>> changes;
    // Records each emitted desktopChanged pair so the test can count what the server accepted.
    QObject::connect(&server, &ServiceIpcServer::desktopChanged,
                     [&](QString newName, QString oldName) { changes.emplace_back(newName, oldName); });
    const IpcMessage report{{"type", "DESKTOP_CHANGED"}, {"new", "Winlogon"}, {"old", "Default"}};
    // Console mode: the service launches no agent, so no client's report swaps anything, and the
    // report every client makes is no intrusion worth a warning.
    EXPECT_TRUE(exchange(report).empty());
    EXPECT_TRUE(changes.empty());
    // In console mode the report is silently ignored: no signal and no refusal in the log.
    EXPECT_FALSE(logs.contains("refused"));

    // A service that launches agents, and a client that is not one of them.
    server.setLaunchedAgentLookup([](pid_t) { return std::optional<LaunchedAgent>(); });
    // A lookup that knows no launched agent refuses every pid, so this client's report is refused
    // and logged with the test's own pid.
    EXPECT_TRUE(exchange(report).empty());
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(logs.contains("IPC DESKTOP_CHANGED refused: pipe client pid=" + std::to_string(getpid())));

    // The headless agent at the log-on screen: launched into the console session, it counts; one
    // launched into another session does not.
    std::filesystem::create_directories(platform::paths::runDir());
    // Session 1 is the console session and session 2 is not, so only an agent launched into
    // session 1 sits at the console.
    std::ofstream(platform::sessions::sessionsFilePath())
        << R"({"sessions": [{"id": 1, "user": "", "uid": 0, "state": "connected", "console": true},)"
        << R"({"id": 2, "user": "other", "uid": 65534, "state": "active", "console": false}]})";
    // Session 2 runs first, so the count is still zero when it is refused, and then session 1 adds
    // exactly one change.
    for (const std::uint32_t launchedInto : {2u, 1u}) {
        // Only the test's own pid is reported as launched, into the session of this round; any
        // other pid is unknown.
        server.setLaunchedAgentLookup([launchedInto](pid_t pid) {
            return pid == getpid() ? std::optional<LaunchedAgent>(LaunchedAgent{launchedInto, true, 0}) : std::nullopt;
        });
        // A new connection is made for each lookup, so every round starts with a freshly greeted
        // client.
        reconnect();
        // Not the Agent: the table refuses the report with an ERROR.
        EXPECT_EQ(exchange(report).empty(), launchedInto == 1) << "launched into session " << launchedInto;
        // Session 2 is answered with an ERROR (a non-empty reply) and no signal; session 1 gets no
        // reply and emits the change.
        EXPECT_EQ(changes.size(), launchedInto == 1 ? 1u : 0u) << "launched into session " << launchedInto;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, "Winlogon");
    EXPECT_EQ(changes[0].second, "Default");
    EXPECT_TRUE(logs.contains("IPC DESKTOP_CHANGED: Default -> Winlogon"));
}

TEST_F(CommandTable, TargetSessionStartsAndStopsCaptureAndForgetsTheEncodeSize) {
    settings.setDisplayMode(1);
    // Forwarding an encode size sends SET_ENCODE_RESOLUTION at once and is remembered for the next
    // START_CAPTURE.
    server.forwardEncodeResolution(1280, 720);
    auto replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "SET_ENCODE_RESOLUTION");

    // A partner that has proven nothing gets no capture.
    server.applySessionStateChange(SessionState::Connected, SessionRole::Target);
    // Without a proven partner, becoming a connected Target yields only the STATE, with no
    // START_CAPTURE.
    replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "STATE");

    // The test peer sets the session's proven-partner flag, which the server checks before
    // starting capture.
    SessionManagerTestPeer::markPartnerProven(session);
    server.applySessionStateChange(SessionState::Connected, SessionRole::Target);
    replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["type"], "STATE");
    // The capture message combines fps 20 from display mode 1 (as in the table row), monitor 0
    // from the settings and the 1280x720 remembered from the earlier forward.
    EXPECT_EQ(replies[1], IpcMessage::parse(R"({"type":"START_CAPTURE","fps":20,"crf":45,"preset":"13",
        "bitrate_kbps":1500,"monitor_index":0,"encode_width":1280,"encode_height":720})"));

    // Closing sends STATE and then STOP_CAPTURE, and clears the remembered encode size, so a later
    // session starts without 1280x720.
    server.applySessionStateChange(SessionState::Closing, SessionRole::Target);
    replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["type"], "STOP_CAPTURE");
    EXPECT_EQ(server.startCaptureMessage()["encode_width"], 0);

    // A master session never drives the agent's capture.
    server.applySessionStateChange(SessionState::Connected, SessionRole::Master);
    // A Master session gets only the STATE, with no capture message.
    replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "STATE");
}

// A Target session that fails after its clean-up (here: the handshake times out) is reported
// with the role already reset; the agent must still be told to stop capturing.
TEST(CommandTableWithSession, EveryEndOfATargetSessionStopsTheAgentsCapture) {
    // Built without the fixture because the server here has no auth controller, only a session
    // that can really reach Failed.
    test::TempInstanceRoot root;
    test::LogCapture logs;
    SettingsController settings;
    ApiClient api{QUrl("https://127.0.0.1:1")};
    SignalingClient signaling;
    SessionManager session{&api, &signaling};
    ServiceIpcServer server{nullptr, &session, &settings, &api, &signaling};
    server.setClientProgramPath(platform::process::ownProgramPath());
    server.start();
    platform::SystemError error;
    platform::PipeConnection client = platform::connectToPipe(ServiceIpcServer::kPipeName, error);
    ASSERT_TRUE(client.isOpen()) << error.text();
    for (int i = 0; i < 50 && !server.isAgentConnected(); ++i) server.pollPipe();
    ASSERT_TRUE(server.isAgentConnected());
    IpcFrameReader reader{0x400000};
    drain(client, reader);

    server.forwardEncodeResolution(1280, 720);
    // A 50 ms handshake time-out makes the failure come within the test's five-second wait.
    session.setHandshakeTimeout(50ms);
    // No ECDH key from the master: the Target waits in Handshaking for the time-out.
    session.acceptHandshakeRequest("session-1", "123456789", QString(), QString(), QString());
    ASSERT_EQ(session.role(), SessionRole::Target);
    ASSERT_TRUE(test::waitUntil([&] { return session.state() == SessionState::Failed; }, 5s));
    EXPECT_EQ(session.role(), SessionRole::None);
    std::vector<std::string> types;
    // value with a default gives "" for a message without type, so such messages are skipped
    // rather than throwing.
    for (const IpcMessage& message : drain(client, reader)) types.push_back(message.value("type", ""));
    EXPECT_NE(std::find(types.begin(), types.end(), "STOP_CAPTURE"), types.end());
    // The failed end clears the remembered encode size just as Closing does.
    EXPECT_EQ(server.startCaptureMessage()["encode_width"], 0);
}

// A viewing session whose partner connects with the right keys and then sends nothing fails
// with its own text, which the client hears as ERROR; it is no wrong password (no AUTH_FAILED).
TEST(CommandTableWithSession, ASilentPartnerReachesTheViewerAsItsOwnErrorNotAsAWrongPassword) {
    test::TempInstanceRoot root;
    test::LogCapture logs;
    SettingsController settings;
    // The session has no API or signaling client; the hostile partner drives it directly instead.
    SessionManager session{nullptr, nullptr};
    test::HostilePartner partner{session};
    ServiceIpcServer server{nullptr, &session, &settings, nullptr, nullptr};
    server.setClientProgramPath(platform::process::ownProgramPath());
    server.start();
    platform::SystemError error;
    platform::PipeConnection client = platform::connectToPipe(ServiceIpcServer::kPipeName, error);
    ASSERT_TRUE(client.isOpen()) << error.text();
    for (int i = 0; i < 50 && !server.isAgentConnected(); ++i) server.pollPipe();
    ASSERT_TRUE(server.isAgentConnected());
    IpcFrameReader reader{0x400000};
    drain(client, reader);

    // The partner stays silent after connecting, so the session fails once this 200 ms window for
    // the first packet passes.
    session.setPacketOpenTimeout(200ms);
    // The client starts the viewing session: its failure is this client's to hear.
    ASSERT_EQ(client.write(encodeIpcFrame(IpcMessage{{"type", "CONNECT"}, {"target_id", "123456789"}, {"password", "pass-1"}})).status,
              platform::PipeStatus::Ok);
    // The frame is written by hand and polled in a loop because nothing comes back at once; the
    // loop ends when the CONNECT has put the session in Initiating.
    ASSERT_TRUE(test::waitUntil([&] {
        server.pollPipe();
        return session.state() == SessionState::Initiating;
    }, 5s));
    // Stands in for the backend's reply, giving the session the partner's session id.
    session.onSessionCreated(nlohmann::json{{"session_id", test::HostilePartner::kSessionId}});
    ASSERT_TRUE(partner.answerAsTarget("pass-1", QString::fromLatin1(test::HostilePartner::kSessionId)));
    ASSERT_TRUE(test::waitUntil([&] { return session.state() == SessionState::Failed; }, 10s));
    std::vector<IpcMessage> errors;
    bool authFailed = false;
    for (const IpcMessage& message : drain(client, reader)) {
        if (message.value("type", "") == "ERROR") errors.push_back(message);
        if (message.value("type", "") == "AUTH_FAILED") authFailed = true;
    }
    EXPECT_FALSE(authFailed);
    ASSERT_EQ(errors.size(), 1u);
    // The text is compared exactly, dash included, so any change to the session's wording shows
    // here.
    EXPECT_EQ(errors[0]["message"], "Remote side sent nothing — its screen cannot be shared right now");

    // The shared side's user started nothing and is told nothing.
    drain(client, reader);
    // Here the local session is the shared side; its failure must reach this client as neither
    // ERROR nor AUTH_FAILED.
    ASSERT_TRUE(partner.connectVictimAsTarget());
    ASSERT_TRUE(test::waitUntil([&] { return session.state() == SessionState::Failed; }, 10s));
    for (const IpcMessage& message : drain(client, reader)) {
        EXPECT_NE(message.value("type", ""), "ERROR");
        EXPECT_NE(message.value("type", ""), "AUTH_FAILED");
    }
}

// A viewing session that fails to start (here the backend cannot be reached) tells the client
// why, after its Failed state, as ERROR with the session's own text.
TEST_F(CommandTable, AViewingSessionThatFailsToStartReachesTheClientWithItsReason) {
    QString reason;
    // The session's own error text is captured so the client's ERROR can be compared with it.
    QObject::connect(&session, &SessionManager::sessionError, [&](const QString& error) { reason = error; });
    std::vector<IpcMessage> replies =
        exchange(IpcMessage{{"type", "CONNECT"}, {"target_id", "111222333"}, {"password", "secret"}});
    // Both conditions are awaited because the state can turn Failed before the error signal has
    // delivered its text.
    ASSERT_TRUE(test::waitUntil([&] { return session.state() == SessionState::Failed && !reason.isEmpty(); }, 20s));
    // Later messages are appended after the replies that came back at once, keeping the order they
    // were sent in.
    for (IpcMessage& reply : drain(client, reader)) replies.push_back(std::move(reply));
    std::vector<std::string> sequence;
    std::string message;
    for (const IpcMessage& reply : replies) {
        const std::string type = reply.value("type", "");
        if (type == "STATE") sequence.push_back(reply.value("session_state", ""));
        if (type == "ERROR") {
            sequence.push_back("ERROR");
            message = reply.value("message", "");
        }
    }
    // Exactly two STATE messages are expected, Initiating then Failed, with the ERROR only after
    // Failed.
    EXPECT_EQ(sequence, (std::vector<std::string>{"Initiating", "Failed", "ERROR"}));
    EXPECT_EQ(message, reason.toStdString());
}

TEST_F(CommandTable, ForwardersCarryTheSessionsEvents) {
    InputEvent event;
    event.type = InputEvent::MouseDown;
    event.mouse_x = 0.25;
    event.mouse_button = 2;
    // Forwarders write to the client without any command, one message per call, so five calls give
    // five messages in call order.
    server.forwardInputEvent(event);
    server.forwardRemoteClipboardFiles("C:\\Stage", {"a.txt", "b.txt"});
    // A 200 answer copies the company name and clients list into the message.
    server.forwardCompanyClients(200, IpcMessage{{"company_name", "Acme"}, {"clients", {1, 2}}});
    // A 403 body's detail becomes the message's error.
    server.forwardCompanyClients(403, IpcMessage{{"detail", "Forbidden"}});
    // A body that is a plain string, here with status 500, gives the fixed error text instead.
    server.forwardCompanyClients(500, IpcMessage("oops"));
    const auto replies = drain(client, reader);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0]["type"], "INPUT_INJECT");
    EXPECT_EQ(replies[0]["event"]["mouse_button"], 2);
    EXPECT_EQ(replies[0]["event"]["mouse_x"], 0.25);
    EXPECT_EQ(replies[1]["file_names"], IpcMessage({"a.txt", "b.txt"}));
    EXPECT_EQ(replies[2]["company_name"], "Acme");
    EXPECT_EQ(replies[2]["clients"], IpcMessage({1, 2}));
    EXPECT_EQ(replies[3]["error"], "Forbidden");
    EXPECT_EQ(replies[4]["error"], "Failed to load company clients");
}

TEST(CommandTableAdmin, PrivilegedCommandsAreRefusedForAnotherUser) {
    test::TempInstanceRoot root;
    // Mode 0755 lets a process of another user traverse and read the root.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    // The sessions file names the user the child runs as.
    test::writeSessions({test::UnprivilegedChild::kNobody});
    SettingsController settings;
    settings.setUnattendedAccessEnabled(false);
    // The server gets only the settings, so refusing the commands must not need the other service
    // objects.
    ServiceIpcServer server{nullptr, nullptr, &settings, nullptr, nullptr};
    server.setClientProgramPath(platform::process::ownProgramPath());
    server.start();

    // The lambda runs as another user and returns its result as one string, either the replies or
    // a connect error.
    test::UnprivilegedChild child([] {
        platform::SystemError error;
        auto connection = platform::connectToPipe(ServiceIpcServer::kPipeName, error);
        if (!connection.isOpen()) return std::string("connect failed: ") + error.text();
        // Both commands are written back to back without waiting for replies.
        for (const char* command : {R"({"type":"SET_UNATTENDED_ACCESS","enabled":true})",
                                    R"({"type":"SET_SECURE_PASSWORD","password":"Secret#123"})"}) {
            connection.write(encodeIpcFrame(IpcMessage::parse(command)));
        }
        // STATE on connecting, then one ERROR per command.
        IpcFrameReader reader(0x4000000);
        std::string replies;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& message : drain(connection, reader)) replies += message.dump() + "\n";
            // Three lines mean the STATE greeting plus one reply per command; otherwise it stops
            // at the 3 s deadline.
            if (std::count(replies.begin(), replies.end(), '\n') >= 3) break;
            std::this_thread::sleep_for(5ms);
        }
        return replies;
    });
    // The server reads only inside pollPipe, so the parent keeps polling until the child finishes;
    // without it the child would get no replies.
    while (!child.finished()) {
        server.pollPipe();
        std::this_thread::sleep_for(2ms);
    }
    const std::string replies = child.result();
    EXPECT_NE(replies.find(R"("type":"STATE")"), std::string::npos) << replies;
    EXPECT_NE(replies.find("Administrator rights are required to change unattended access"), std::string::npos)
        << replies;
    EXPECT_NE(replies.find("Administrator rights are required to change the secure password"), std::string::npos)
        << replies;
    // The refusal leaves unattended access off, as set before the server started.
    EXPECT_FALSE(settings.unattendedAccessEnabled());
}

}  // namespace
}  // namespace veltrix
