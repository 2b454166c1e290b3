// Who may do what through the pipe, tried against the real server: every message type in both
// directions, as each kind of local account (real processes, "nobody" for the unprivileged ones),
// with the device idle, viewing a partner and viewed by one. The expected verdicts are written out
// here, row by row, as an administrator would read them.
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ServiceOnPipeFixture.h"
#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/HeartbeatService.h"
#include "core/SessionManager.h"
#include "core/SettingsController.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/SharedSection.h"
#include "platform/processes/TerminalSessions.h"
#include "service/LocalAccessPolicy.h"
#include "support/HostilePartner.h"
#include "support/ServiceDevice.h"
#include "support/SessionsFile.h"
#include "support/UnprivilegedChild.h"
#include "transport/SignalingClient.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::UnprivilegedChild;

// The kinds of client, in the order of the verdict columns below.
enum class Client { Administrator, ConsoleUser, LaunchedAgent, OtherAccount, NoSession };
constexpr Client kColumns[] = {Client::Administrator, Client::ConsoleUser, Client::LaunchedAgent,
                               Client::OtherAccount};
enum class Device { Idle, Viewing, Viewed };

// One verdict per column (Y: allowed), for the idle, the viewing and the viewed device. While the
// device views, nobody here started the session (the owner's own rights are tried on their own).
struct Row {
    const char* type;
    const char* idle;
    const char* viewing;
    const char* viewed;
};

// Client to service, with a body that is harmless when allowed. DISCONNECT and CONNECT come late:
// they change the session the rows before them are tried in.
const std::vector<std::pair<Row, std::string>> kRequests{
    {{"GET_STATE", "YYYY", "YYYY", "YYYY"}, R"({"type":"GET_STATE"})"},
    {{"INPUT", "YYYY", "NNNN", "YYYN"}, R"({"type":"INPUT","event":{}})"},
    {{"CHAT_SEND", "YYYY", "NNNN", "YYYN"}, R"({"type":"CHAT_SEND","text":"hello"})"},
    {{"FILE_LIST_DIR", "YYYY", "NNNN", "YYYN"}, R"({"type":"FILE_LIST_DIR","path":"/"})"},
    {{"FILE_DOWNLOAD", "YYYY", "NNNN", "YYYN"}, R"({"type":"FILE_DOWNLOAD","remote_path":"a","local_path":"/nonexistent/a"})"},
    {{"FILE_UPLOAD", "YYYY", "NNNN", "YYYN"}, R"({"type":"FILE_UPLOAD","local_path":"/nonexistent/a","remote_path":"a"})"},
    {{"FILE_CREATE_DIR", "YYYY", "NNNN", "YYYN"}, R"({"type":"FILE_CREATE_DIR","remote_path":"d"})"},
    {{"SWITCH_REMOTE_MONITOR", "YYYY", "NNNN", "YYYN"}, R"({"type":"SWITCH_REMOTE_MONITOR","monitor_index":0})"},
    {{"SEND_SAS_TO_REMOTE", "YYYY", "NNNN", "YYYN"}, R"({"type":"SEND_SAS_TO_REMOTE"})"},
    {{"SET_REMOTE_ENCODE_RESOLUTION", "YYYY", "NNNN", "YYYN"}, R"({"type":"SET_REMOTE_ENCODE_RESOLUTION"})"},
    {{"SET_REMOTE_CLIPBOARD_FILES", "YYYY", "NNNN", "YYYN"}, R"({"type":"SET_REMOTE_CLIPBOARD_FILES"})"},
    {{"REGENERATE_PASSWORD", "YYYN", "YYYN", "YYYN"}, R"({"type":"REGENERATE_PASSWORD"})"},
    {{"CLEAR_SECURE_PASSWORD", "YYYN", "YYYN", "YYYN"}, R"({"type":"CLEAR_SECURE_PASSWORD"})"},
    {{"SET_MONITOR", "YYYN", "YYYN", "YYYN"}, R"({"type":"SET_MONITOR","monitor_index":0})"},
    {{"SET_DISPLAY_MODE", "YYYN", "YYYN", "YYYN"}, R"({"type":"SET_DISPLAY_MODE","mode":0})"},
    {{"SET_CLIPBOARD_SHARING", "YYYN", "YYYN", "YYYN"}, R"({"type":"SET_CLIPBOARD_SHARING","enabled":true})"},
    {{"SET_SECURE_PASSWORD", "YNNN", "YNNN", "YNNN"}, R"({"type":"SET_SECURE_PASSWORD","password":"x"})"},
    {{"SET_UNATTENDED_ACCESS", "YNNN", "YNNN", "YNNN"}, R"({"type":"SET_UNATTENDED_ACCESS","enabled":false})"},
    {{"CAPTURE_INITIALIZED", "YYYN", "YYYN", "YYYN"}, R"({"type":"CAPTURE_INITIALIZED","width":64,"height":64})"},
    {{"DESKTOP_CHANGED", "YYYN", "YYYN", "YYYN"}, R"({"type":"DESKTOP_CHANGED","new":"Default","old":"Default"})"},
    {{"DISCONNECT", "YYYY", "YNNN", "YYYN"}, R"({"type":"DISCONNECT"})"},
    {{"CONNECT", "YYYY", "YYYY", "YYYY"}, R"({"type":"CONNECT","target_id":"123456789","password":"pass-1"})"},
    // Answered at once for everyone: the probe reads until its reply.
    {{"GET_COMPANY_CLIENTS", "YYYY", "YYYY", "YYYY"}, R"({"type":"GET_COMPANY_CLIENTS"})"},
};

// Service to client.
const std::vector<Row> kNotifications{
    {"STATE", "YYYY", "YYYY", "YYYY"},
    {"ERROR", "YYYY", "YYYY", "YYYY"},
    {"AUTH_STATUS", "YYYY", "YYYY", "YYYY"},
    {"AUTH_FAILED", "YYYY", "NNNN", "YYYN"},
    {"FRAME", "YYYY", "NNNN", "YYYN"},
    {"CHAT_MSG", "YYYY", "NNNN", "YYYN"},
    {"FILE_DIR_LISTED", "YYYY", "NNNN", "YYYN"},
    {"FILE_DOWNLOAD_PROGRESS", "YYYY", "NNNN", "YYYN"},
    {"FILE_DOWNLOAD_COMPLETE", "YYYY", "NNNN", "YYYN"},
    {"FILE_UPLOAD_PROGRESS", "YYYY", "NNNN", "YYYN"},
    {"FILE_UPLOAD_COMPLETE", "YYYY", "NNNN", "YYYN"},
    {"FILE_ERROR", "YYYY", "NNNN", "YYYN"},
    {"REMOTE_MONITOR_COUNT", "YYYY", "NNNN", "YYYN"},
    {"REMOTE_CAPTURE_RESOLUTION", "YYYY", "NNNN", "YYYN"},
    {"REMOTE_CLIPBOARD_FILES", "YYYY", "NNNN", "YYYN"},
    {"START_CAPTURE", "YYYN", "YYYN", "YYYN"},
    {"STOP_CAPTURE", "YYYN", "YYYN", "YYYN"},
    {"REQUEST_KEY_FRAME", "YYYN", "YYYN", "YYYN"},
    {"SET_VIDEO_BITRATE", "YYYN", "YYYN", "YYYN"},
    {"SWITCH_CAPTURE_MONITOR", "YYYN", "YYYN", "YYYN"},
    {"SET_ENCODE_RESOLUTION", "YYYN", "YYYN", "YYYN"},
    {"INPUT_INJECT", "YYYN", "YYYN", "YYYN"},
    {"NOT_A_NOTIFICATION", "NNNN", "NNNN", "NNNN"},
    // Last: the probe reads until it.
    {"COMPANY_CLIENTS", "YYYY", "YYYY", "YYYY"},
};

bool allowed(const Row& row, Device device, std::size_t column) {
    const char* verdicts = device == Device::Idle ? row.idle : device == Device::Viewing ? row.viewing : row.viewed;
    return verdicts[column] == 'Y';
}

const char* nameOf(Client client) {
    switch (client) {
    case Client::Administrator: return "administrator";
    case Client::ConsoleUser: return "console user";
    case Client::LaunchedAgent: return "agent the service launched";
    case Client::OtherAccount: return "another session's user";
    case Client::NoSession: return "account without a session";
    }
    return "";
}

const char* nameOf(Device device) {
    return device == Device::Idle ? "idle" : device == Device::Viewing ? "viewing" : "viewed";
}

class AccessTableTest : public ServiceOnPipeFixture {
protected:
    // The probe as `client`, sending `messages` and reading until COMPANY_CLIENTS (at most
    // `readMs`); `whileConnected` runs once it holds the pipe. Gives the messages it read.
    std::vector<IpcMessage> runAs(Client client, const std::vector<std::string>& messages,
                                  const std::function<void()>& whileConnected = {}, int readMs = 5000) {
        test::writeSessions(client == Client::ConsoleUser  ? std::vector<uid_t>{kNobody, kInteractiveUser}
                            : client == Client::NoSession ? std::vector<uid_t>{kInteractiveUser}
                                                          : std::vector<uid_t>{kInteractiveUser, kNobody});
        std::vector<std::string> arguments;
        for (const std::string& message : messages) arguments.insert(arguments.end(), {"--send", message});
        arguments.insert(arguments.end(), {"--read-ms", std::to_string(readMs), "--until", "COMPANY_CLIENTS"});
        const std::string environment = "VELTRIX_ROOT=" + root_.path().string();
        std::string output;
        if (client == Client::Administrator) {
            QProcess root;
            QStringList list;
            for (const std::string& argument : arguments) list << QString::fromStdString(argument);
            root.start(QString::fromStdString(probe_.string()), list);
            root.waitForStarted();
            awaitConnection(whileConnected, [&] { return root.state() == QProcess::NotRunning || root.waitForFinished(0); });
            pollUntil([&] { return root.state() == QProcess::NotRunning; });
            output = root.readAllStandardOutput().toStdString();
        } else {
            UnprivilegedChild child(probe_.string(), arguments, {environment});
            launchedAgent_ = client == Client::LaunchedAgent ? child.pid() : 0;
            awaitConnection(whileConnected, [&] { return child.finished(); });
            pollUntil([&] { return child.finished(); });
            output = child.result();
        }
        pollUntil([&] { return !server_.isAgentConnected(); });
        launchedAgent_ = 0;
        return test::messagesOf(QByteArray::fromStdString(output));
    }

    void awaitConnection(const std::function<void()>& whileConnected, const std::function<bool()>& ended) {
        if (!whileConnected) return;
        if (pollUntil([&] { return server_.isAgentConnected() || ended(); }) && server_.isAgentConnected())
            whileConnected();
    }

    // The device idle, viewing the partner or viewed by it; true once so.
    bool bring(Device device) {
        if (session_.state() != SessionState::Idle) session_.endSession("test");
        test::HostilePartner::runUntil([&] { return session_.state() == SessionState::Idle; }, 5s);
        if (session_.state() != SessionState::Idle) return false;
        switch (device) {
        case Device::Idle: return true;
        case Device::Viewing: return partner_.connectVictimAsMaster();
        case Device::Viewed: return partner_.connectVictimAsTarget();
        }
        return false;
    }

    // The one client the service counts as launched by it: another account's, into the console session.
    std::atomic<pid_t> launchedAgent_{0};
};

bool wasRefused(const std::vector<IpcMessage>& read, const std::string& type) {
    const std::string refusal = LocalAccessPolicy::refusalText(type);
    return std::any_of(read.begin(), read.end(), [&](const IpcMessage& m) {
        return m.value("type", "") == "ERROR" && m.value("message", "") == refusal;
    });
}

// Who is the Agent, and who completes a hand-off, from the facts the service has of a client: its
// account (as the kernel reported it), the service's own launch record, the console session.
TEST(LocalAccessPolicyAgent, TheAgentIsTheConsoleSessionsLaunchOrTheConsoleUsersClient) {
    using Facts = LocalAccessPolicy::AgentFacts;
    constexpr uid_t kNobody = UnprivilegedChild::kNobody;
    struct Case {
        const char* name;
        Facts facts;
        bool agent, completesHandoff;
    };
    const auto launched = [](std::uint32_t session, bool headless, uid_t uid) {
        return std::optional<LaunchedAgent>(LaunchedAgent{session, headless, uid});
    };
    for (const Case& c : {
             Case{"the user-session agent of the console", {1000, launched(1, false, 1000), 1, false}, true, true},
             Case{"the headless agent at the log-on screen", {0, launched(1, true, 0), 1, false}, true, true},
             Case{"an agent launched into another session", {kNobody, launched(2, false, kNobody), 1, false}, false, false},
             Case{"the headless agent in another session", {0, launched(2, true, 0), 1, false}, false, false},
             Case{"a record of another account than the client's", {kNobody, launched(1, false, 1000), 1, false}, false, false},
             Case{"a launch with no console session", {0, launched(1, true, 0), platform::sessions::kNoSession, false}, false, false},
             Case{"the console user's own client", {1000, std::nullopt, 1, true}, true, true},
             Case{"root's own client for the console", {0, std::nullopt, 1, true}, true, false},
             Case{"another account's client", {kNobody, std::nullopt, 1, false}, false, false},
         }) {
        EXPECT_EQ(LocalAccessPolicy::isAgent(c.facts), c.agent) << c.name;
        EXPECT_EQ(LocalAccessPolicy::completesHandoff(c.facts), c.completesHandoff) << c.name;
    }
}

TEST_F(AccessTableTest, EveryMessageTypeAsEachClientGetsTheTablesVerdict) {
    server_.setLaunchedAgentLookup([this](pid_t pid) {
        // Launched into the console session: the Agent, though not the console's user.
        return pid != 0 && pid == launchedAgent_.load() ? std::optional<LaunchedAgent>(LaunchedAgent{1, false, kNobody})
                                                        : std::nullopt;
    });
    std::vector<std::string> requests;
    for (const auto& [row, body] : kRequests) requests.push_back(body);

    for (const Device device : {Device::Idle, Device::Viewing, Device::Viewed}) {
        for (std::size_t column = 0; column < std::size(kColumns); ++column) {
            const Client client = kColumns[column];
            SCOPED_TRACE(std::string(nameOf(client)) + ", device " + nameOf(device));

            ASSERT_TRUE(bring(device));
            const auto replies = runAs(client, requests);
            ASSERT_FALSE(replies.empty());
            for (const auto& [row, body] : kRequests) {
                EXPECT_EQ(wasRefused(replies, row.type), !allowed(row, device, column)) << "request " << row.type;
            }

            ASSERT_TRUE(bring(device));
            const auto notices = runAs(client, {R"({"type":"GET_STATE"})"}, [&] {
                for (const Row& row : kNotifications) server_.sendMessage(IpcMessage{{"type", row.type}, {"tried", true}});
            });
            for (const Row& row : kNotifications) {
                const bool arrived = std::any_of(notices.begin(), notices.end(), [&](const IpcMessage& m) {
                    return m.value("type", "") == row.type && m.contains("tried");
                });
                EXPECT_EQ(arrived, allowed(row, device, column)) << "notification " << row.type;
            }
            // STATE shows the session, with its role, to whom its traffic goes; others see an idle device.
            const IpcMessage state = test::firstOf(notices, "STATE");
            ASSERT_FALSE(state.is_null());
            const Row& frameRow = *std::find_if(kNotifications.begin(), kNotifications.end(),
                                                [](const Row& row) { return std::string_view(row.type) == "FRAME"; });
            const bool seesSession = device != Device::Idle && allowed(frameRow, device, column);
            EXPECT_EQ(state.value("session_role", "") != "none", seesSession);
            EXPECT_EQ(state.value("session_password", "") != "", client != Client::OtherAccount &&
                                                                     client != Client::LaunchedAgent);
        }
    }

    // An account without a terminal session is never admitted and hears nothing.
    SCOPED_TRACE(nameOf(Client::NoSession));
    EXPECT_TRUE(runAs(Client::NoSession, requests).empty());
}

// Console mode: a viewing session is its owner's. When the owner's client leaves, the session
// ends (the partner hears the end) once the grace for that client to come back has passed, and at
// once when a client of another account takes the pipe; the owner's own client, back in time,
// finds its session with its role.
TEST_F(AccessTableTest, AViewingSessionEndsWhenItsOwnersClientLeaves) {
    struct Case {
        const char* name;
        std::chrono::milliseconds grace;
        std::optional<Client> next;  // the client that takes the pipe next
        bool goesOn;
    };
    for (const Case& c : {Case{"nobody comes back", 200ms, std::nullopt, false},
                          Case{"another account's client comes", 60s, Client::Administrator, false},
                          Case{"the owner's client comes back", 60s, Client::OtherAccount, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bring(Device::Idle));
        server_.setOwnerReturnGrace(c.grace);
        runAs(Client::OtherAccount, {R"({"type":"CONNECT","target_id":"123456789","password":"pass-1"})"}, [&] {
            ASSERT_TRUE(pollUntil([&] { return session_.state() == SessionState::Initiating; }));
            session_.onSessionCreated(nlohmann::json{{"session_id", test::HostilePartner::kSessionId}});
            ASSERT_TRUE(partner_.answerAsTarget("pass-1", QString::fromLatin1(test::HostilePartner::kSessionId)));
        }, 300);
        if (c.next) {
            ASSERT_EQ(session_.state(), SessionState::Connected);
            const auto read = runAs(*c.next, {R"({"type":"GET_STATE"})", R"({"type":"GET_COMPANY_CLIENTS"})"});
            const IpcMessage state = test::firstOf(read, "STATE");
            ASSERT_FALSE(state.is_null());
            EXPECT_EQ(state.value("session_role", ""), c.goesOn ? "master" : "none");
        }
        if (c.goesOn) {
            EXPECT_EQ(session_.state(), SessionState::Connected);
        } else {
            EXPECT_TRUE(pollUntil([&] { return session_.state() == SessionState::Idle; }, 5s));
            EXPECT_TRUE(logs_.contains("The client that started the viewing session has gone — ending it"));
        }
    }
}

// With nobody logged on at the console (the log-on screen) no account but root may read the
// decoded pictures: not the user of another terminal session either.
TEST_F(AccessTableTest, WithNobodyLoggedOnTheFrameSectionIsRootsAlone) {
    std::ofstream(platform::sessions::sessionsFilePath())
        << R"({"sessions": [{"id": 1, "user": "", "uid": 0, "state": "connected", "console": true},)"
        << R"({"id": 2, "user": "other", "uid": 65534, "state": "active", "console": false}]})";
    server_.stop();
    server_.start();
    UnprivilegedChild reader([] {
        SystemError error;
        const auto section = platform::openSection(kFrameSectionName, platform::SectionMode::ReadOnly, error);
        return section.isValid() ? std::string("opened") : std::string("refused");
    });
    EXPECT_EQ(reader.result(), "refused");
}

}  // namespace
}  // namespace veltrix
