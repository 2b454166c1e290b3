// Who the Agent is, tried as the accounts that would gain from a wrong answer: the Agent is the
// agent the service launched into the console session (or the console user's own client), never
// an agent launched into another account's session nor a client of another account that holds
// the pipe or races for it at a hand-off. With it the lower faults of the same boundary: a root
// viewing session's pictures, a client whose terminal session ended, an administrator that gave up
// its rights after connecting.
#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ServiceOnPipeFixture.h"
#include "core/FileTransferWire.h"
#include "core/ImpersonationScope.h"
#include "core/TransferPath.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/SharedSection.h"
#include "platform/processes/TerminalSessions.h"
#include "shared/SharedFrameBuffer.h"
#include "support/SharedFlag.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using filetransfer::SubType;
using filetransfer::WireWriter;
using test::SharedFlag;
using test::UnprivilegedChild;

// What a client reads in `duration`, one JSON text a line, and "closed" when the service closed
// the connection (the reading ends there).
std::string readFor(PipeConnection& connection, std::chrono::milliseconds duration) {
    IpcFrameReader reader(1 << 24);
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        char buffer[65536];
        const auto result = connection.read(buffer, sizeof buffer);
        if (result.status == PipeStatus::Closed) return seen + "closed\n";
        reader.append(buffer, result.bytes);
        IpcMessage message;
        std::string error;
        while (reader.next(message, error) == IpcFrameReader::Status::Message) seen += message.dump() + "\n";
        if (result.bytes == 0) std::this_thread::sleep_for(2ms);
    }
    return seen;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConsoleAgentTest : public ServiceOnPipeFixture {
protected:
    // The fixture's sessions: uid 1000 on the console (session 1), "nobody" in session 2. The
    // clients run the test program itself, forked as the account each case needs.
    void SetUp() override {
        ServiceOnPipeFixture::SetUp();
        server_.setClientProgramPath(platform::process::ownProgramPath());
    }

    static void writeSessionsText(const std::string& console, const std::string& second) {
        std::ofstream(platform::sessions::sessionsFilePath()) << R"({"sessions": [)" << console << "," << second << "]}";
    }

    // The device viewed by the partner, who has proven the password (so the Agent may capture).
    bool viewedByProvenPartner(const char* sessionId) {
        if (session_.state() != SessionState::Idle) session_.endSession("test");
        test::HostilePartner::runUntil([&] { return session_.state() == SessionState::Idle; }, 5s);
        if (!partner_.connectVictimAsTarget(QString::fromLatin1(sessionId))) return false;
        partner_.sendControl(MSG_KEY_FRAME_REQUEST, {});
        return test::HostilePartner::runUntil([&] { return session_.partnerProven(); });
    }
};

// In service mode the service may have launched an agent into another account's session (that
// account logged on beside the console). That agent is not the Agent: it gets no START_CAPTURE and
// no key-frame request, cannot write the capture section nor make a new device password, its
// desktop reports swap nothing, and the partner's files do not act as its user; at the log-on
// screen and with the console's user logged on alike.
TEST_F(ConsoleAgentTest, AnAgentLaunchedIntoAnotherAccountsSessionGetsNothingOfTheSession) {
    std::atomic<pid_t> launched{0};
    server_.setLaunchedAgentLookup([&](pid_t pid) {
        return pid != 0 && pid == launched.load() ? std::optional<LaunchedAgent>(LaunchedAgent{2, false, kNobody})
                                                  : std::nullopt;
    });
    int desktopReports = 0;
    QObject::connect(&server_, &ServiceIpcServer::desktopChanged, [&] { ++desktopReports; });
    const std::string nobodysSession = R"({"id": 2, "user": "nobody", "uid": 65534, "state": "active", "console": false})";
    struct Case {
        const char* name;
        const char* console;
        const char* sessionId;
    };
    for (const Case& c : {
             Case{"at the log-on screen", R"({"id": 1, "user": "", "uid": 0, "state": "connected", "console": true})",
                  "session-logon"},
             Case{"with the console's user logged on",
                  R"({"id": 1, "user": "user1000", "uid": 1000, "state": "active", "console": true})", "session-user"},
         }) {
        SCOPED_TRACE(c.name);
        writeSessionsText(c.console, nobodysSession);
        ASSERT_TRUE(viewedByProvenPartner(c.sessionId));
        SharedFlag go, connected;
        UnprivilegedChild agent([&] {
            go.waitSet();
            PipeConnection connection = connectClient();
            if (!connection.isOpen()) return std::string("not admitted");
            connection.write(frameOf(R"({"type":"DESKTOP_CHANGED","new":"Winlogon","old":"Default"})"));
            connection.write(frameOf(R"({"type":"REGENERATE_PASSWORD"})"));
            connected.set();
            std::string seen = readFor(connection, 1500ms);
            SharedFrameBuffer capture;
            seen += capture.openReadWrite(kCaptureSectionName) ? "capture section opened\n" : "capture section refused\n";
            return seen;
        });
        launched = agent.pid();
        go.set();
        ASSERT_TRUE(pollUntil([&] { return connected.isSet() && server_.isAgentConnected(); }));
        const std::uint32_t filesActAs = agentSessionId();
        partner_.sendControl(MSG_KEY_FRAME_REQUEST, {});
        pollUntil([&] { return agent.finished(); });
        const std::string seen = agent.result();
        EXPECT_TRUE(contains(seen, R"("type":"STATE")")) << seen;
        EXPECT_FALSE(contains(seen, "START_CAPTURE")) << seen;
        EXPECT_FALSE(contains(seen, "REQUEST_KEY_FRAME")) << seen;
        EXPECT_TRUE(contains(seen, "capture section refused")) << seen;
        EXPECT_TRUE(contains(seen, "REGENERATE_PASSWORD is not permitted for this account")) << seen;
        EXPECT_EQ(desktopReports, 0);
        EXPECT_EQ(filesActAs, 0u) << "the partner's files would act as the user of session " << filesActAs;
        pollUntil([&] { return !server_.isAgentConnected(); });
        launched = 0;
    }
}

// While the partner views this device, a client of another account holds the pipe (it is not
// Party and gets nothing of the session). The partner's file requests still act as the console's
// user: the other account's private folder is not listed, and an upload to the paste folder lands
// in the console user's staging folder, not in the other account's.
TEST_F(ConsoleAgentTest, APartnersFilesActAsTheConsoleUserWhoeverHoldsThePipe) {
    const fs::path privateFolder = root_.path() / "nobody-only";
    fs::create_directories(privateFolder);
    std::ofstream(privateFolder / "diary.txt") << "nobody's own";
    ASSERT_EQ(::chown(privateFolder.c_str(), kNobody, kNobody), 0);
    fs::permissions(privateFolder, fs::perms(0700));
    ASSERT_TRUE(viewedByProvenPartner("session-files"));
    partner_.takeFileTransfer();

    SharedFlag connected, done;
    UnprivilegedChild other([&] {
        PipeConnection connection = connectClient();
        if (!connection.isOpen() || !awaitMessage(connection, "STATE")) return std::string("not admitted");
        connected.set();
        done.waitSet();
        return std::string("held the pipe");
    });
    ASSERT_TRUE(pollUntil([&] { return connected.isSet() && server_.isAgentConnected(); }));

    partner_.sendFileTransfer(WireWriter(SubType::List).string(QString::fromStdString(privateFolder.string())).take());
    const auto listed = partner_.takeFileTransfer();
    const QString pasted = QString::fromLatin1(transferpath::kWirePasteFolder) + "/pasted.txt";
    partner_.sendFileTransfer(WireWriter(SubType::UploadStart).string(pasted).u64(5).take());
    partner_.sendFileTransfer(WireWriter(SubType::UploadChunk).u32(0).raw("hello", 5).take());
    partner_.sendFileTransfer(WireWriter(SubType::UploadDone).string(pasted).take());
    const fs::path consoleUsers = platform::paths::pasteStagingDir(kInteractiveUser) / "pasted.txt";
    const fs::path othersCopy = platform::paths::pasteStagingDir(kNobody) / "pasted.txt";
    pollUntil([&] { return fs::exists(consoleUsers) || fs::exists(othersCopy); }, 5s);
    done.set();
    EXPECT_EQ(other.result(), "held the pipe");

    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(SubType(listed[0][0]), SubType::TransferError) << "the other account's folder was listed";
    EXPECT_TRUE(fs::exists(consoleUsers));
    EXPECT_FALSE(fs::exists(othersCopy));
}

// At an agent hand-off another account's client retries connect() in a tight loop to take the
// replacement's place. It never gets the pipe (the kernel keeps it out while the hand-off waits,
// and the service would refuse it), and the hand-off completes with the replacement the service
// launched.
TEST_F(ConsoleAgentTest, AHandoffCompletesOnlyWithTheReplacementTheServiceLaunched) {
    // This process stands for the headless agent the service launched into the console session,
    // before the swap and after it.
    server_.setLaunchedAgentLookup([](pid_t pid) {
        return pid == getpid() ? std::optional<LaunchedAgent>(LaunchedAgent{1, true, 0}) : std::nullopt;
    });
    PipeConnection oldAgent = connectClient();
    ASSERT_TRUE(pollUntil([&] { return server_.isAgentConnected(); }));
    ASSERT_TRUE(server_.clientSubject().agent);
    server_.beginAgentHandoff();
    oldAgent.close();
    ASSERT_TRUE(pollUntil([&] { return !server_.isAgentConnected(); }));

    SharedFlag stop;
    UnprivilegedChild racer([&] {
        int tries = 0;
        while (!stop.isSet()) {
            PipeConnection connection = connectClient();
            ++tries;
            if (connection.isOpen() && contains(readFor(connection, 50ms), R"("type":"STATE")"))
                return std::string("took the pipe");
        }
        return "kept out (" + std::to_string(tries) + " tries)";
    });
    pollUntil([] { return false; }, 300ms);  // it races while the service listens for the replacement

    // The replacement connects as the client program does, retrying until it is in.
    std::optional<PipeConnection> replacement;
    auto lastTry = std::chrono::steady_clock::now() - 1s;
    const bool completed = pollUntil([&] {
        if (server_.isAgentConnected() && !server_.isAgentHandoffInProgress()) return true;
        if (std::chrono::steady_clock::now() - lastTry > 500ms) {
            lastTry = std::chrono::steady_clock::now();
            if (PipeConnection attempt = connectClient(); attempt.isOpen()) replacement = std::move(attempt);
        }
        return false;
    }, 8s);
    stop.set();
    const std::string raced = racer.result();
    EXPECT_EQ(raced.rfind("kept out", 0), 0u) << raced;
    EXPECT_TRUE(completed);
    ASSERT_TRUE(server_.agentPeer());
    EXPECT_EQ(server_.agentPeer()->pid, getpid());
    EXPECT_TRUE(logs_.contains("Agent handoff completed — new agent connected"));
}

// Root's client starts a viewing session while another account ("nobody") is the console's user:
// the partner's pictures are root's alone, and the console's user cannot open them.
TEST_F(ConsoleAgentTest, ARootViewingSessionsPicturesAreRootsAlone) {
    test::writeSessions({kNobody, kInteractiveUser});
    PipeConnection rootsClient = connectClient();
    ASSERT_TRUE(pollUntil([&] { return server_.isAgentConnected(); }));
    rootsClient.write(frameOf(R"({"type":"CONNECT","target_id":"123456789","password":"pass-1"})"));
    ASSERT_TRUE(pollUntil([&] { return session_.state() == SessionState::Initiating; }));
    session_.onSessionCreated(nlohmann::json{{"session_id", test::HostilePartner::kSessionId}});
    ASSERT_TRUE(partner_.answerAsTarget("pass-1", QString::fromLatin1(test::HostilePartner::kSessionId)));
    ASSERT_TRUE(pollUntil([&] { return session_.state() == SessionState::Connected; }));
    auto frame = std::make_shared<DecodedFrame>();
    frame->width = frame->height = frame->strideY = frame->strideUV = 16;
    frame->y.assign(256, 0x55);
    frame->uv.assign(128, 0x55);
    server_.forwardDecodedFrame(frame);
    ASSERT_GT(server_.frameSection().readHeader().sequence, 0u);

    UnprivilegedChild consoleUser([] {
        SystemError error;
        const auto section = platform::openSection(kFrameSectionName, platform::SectionMode::ReadOnly, error);
        return section.isValid() ? std::string("opened") : std::string("refused");
    });
    EXPECT_EQ(consoleUser.result(), "refused");
}

// A client keeps the pipe only while the terminal session it acts for is its own: when that
// session ends, the service drops it.
TEST_F(ConsoleAgentTest, AClientLosesThePipeWhenItsTerminalSessionEnds) {
    SharedFlag admitted;
    UnprivilegedChild other([&] {
        PipeConnection connection = connectClient();
        if (!connection.isOpen() || !awaitMessage(connection, "STATE")) return std::string("not admitted");
        admitted.set();
        return contains(readFor(connection, 8s), "closed") ? std::string("dropped") : std::string("kept the pipe");
    });
    ASSERT_TRUE(pollUntil([&] { return admitted.isSet(); }));
    test::writeSessions({kInteractiveUser});  // nobody's session has ended
    pollUntil([&] { return other.finished(); }, 12s);
    EXPECT_EQ(other.result(), "dropped");
    EXPECT_TRUE(logs_.contains("the terminal session 2 it acts for has ended"));
}

// STATE carries the saved secure password to administrators only, judged when it is sent: a root
// process that connected and then gave up its rights (keeping the connection) reads it no longer.
TEST_F(ConsoleAgentTest, AClientThatGaveUpItsAdministratorRightsReadsNoSecurePassword) {
    ASSERT_TRUE(auth_.setSecurePassword("Unattended#42").isEmpty());
    PipeConnection connection;  // the child's, made while it is still root
    std::string asAdministrator;
    UnprivilegedChild client(
        [&] {
            connection = connectClient();
            if (connection.isOpen()) awaitMessage(connection, "STATE", &asAdministrator);
        },
        [&] {
            if (!connection.isOpen()) return std::string("not admitted");
            std::string seen;
            connection.write(frameOf(R"({"type":"GET_STATE"})"));
            if (!awaitMessage(connection, "STATE", &seen)) return std::string("no STATE");
            const bool first = contains(asAdministrator, "Unattended#42");
            return std::string(first ? "read it as root" : "not read as root") + ", " +
                   (contains(seen, "Unattended#42") ? "read it as nobody" : "not read as nobody");
        });
    pollUntil([&] { return client.finished(); });
    EXPECT_EQ(client.result(), "read it as root, not read as nobody");
}

}  // namespace
}  // namespace veltrix
