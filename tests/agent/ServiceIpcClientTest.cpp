// ServiceIpcClient against a test server on the real pipe: inbound framing and its limit, the
// reconnect back-off, frames after a reconnect, input injection, the server-identity check and
// the client's view of the service after a drop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/InputForwarder.h"
#include "agent/ServiceIpcClient.h"
#include "InputFakes.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/PipeServer.h"
#include "shared/SharedFrameBuffer.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"
#include "support/UnprivilegedChild.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Prefixes raw text with the four-byte length header, unlike encodeIpcFrame, which serializes an
// IpcMessage. Tests can therefore send an empty body or text that is not a JSON object; framed("")
// is the four header bytes alone, announcing length zero.
std::string framed(const std::string& text) {
    std::string frame(4, '\0');
    encodeIpcLength(static_cast<std::uint32_t>(text.size()), frame.data());
    return frame + text;
}

// Each test starts with a pipe-server instance under the client's pipe name and a client already
// linked to it. Members are built in declaration order and destroyed in reverse, so the temporary
// root and the log capture outlive both the server and the client.
class ClientLink : public ::testing::Test {
protected:
    void SetUp() override { connectBoth(); }

    // The server instance must exist before the client connects, and the server accepts only
    // afterwards. The client connects only when it is not already connected, so the helper can be
    // called again after dropLink to build a fresh link.
    void connectBoth() {
        platform::SystemError error;
        ASSERT_TRUE(server.createInstance(error)) << error.text();
        if (!client.isConnected()) ASSERT_TRUE(client.connectToService());
        ASSERT_EQ(server.connectClient(error), platform::PipeConnectStatus::Connected);
    }

    // Writes to the client and lets it poll once.
    void deliver(const std::string& bytes) {
        // Calling onPipePoll directly handles each delivery before the helper returns, so a test
        // can check signals and logs right after it without a running event loop.
        ASSERT_EQ(server.client().write(bytes).status, platform::PipeStatus::Ok);
        client.onPipePoll();
    }
    void deliver(const IpcMessage& message) { deliver(encodeIpcFrame(message)); }

    // The peer's end closes; the client notices on its next poll.
    void dropLink() {
        server.disconnectClient();
        client.onPipePoll();
        ASSERT_FALSE(client.isConnected());
    }

    test::TempInstanceRoot root;
    test::LogCapture logs;
    platform::PipeServer server{ServiceIpcClient::kPipeName};
    ServiceIpcClient client;
};

TEST_F(ClientLink, LengthOfExactly64MiBIsReadAndOneMoreDisconnects) {
    std::vector<QString> errors;
    QObject::connect(&client, &ServiceIpcClient::sessionError, [&](QString e) { errors.push_back(e); });

    const std::string head = R"({"type":"BIG","pad":")";
    const std::string tail = R"("})";
    // The text is exactly 0x4000000 bytes (64 MiB): head and tail plus padding sized to fill the
    // rest, as the next assertion checks. This shows that the limit is inclusive.
    std::string text = head + std::string(0x4000000 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), 0x4000000u);
    const std::string big = framed(text);
    text.clear();
    // The write runs on its own thread because one 64 MiB write cannot finish until the client
    // drains the pipe, and the client reads only when this thread polls. The ERROR frame behind it
    // proves the big message was consumed exactly, leaving the stream aligned on the next header.
    std::thread writer([&] { server.client().write(big + encodeIpcFrame({{"type", "ERROR"}, {"message", "after"}})); });
    // Polling stops at the first error signal, at a disconnect or after 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (errors.empty() && client.isConnected() && std::chrono::steady_clock::now() < deadline) client.onPipePoll();
    writer.join();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "after");
    EXPECT_TRUE(client.isConnected());

    // A bare header announcing 0x4000001 bytes, one over the limit (67108865 in the log); the
    // client disconnects on the header alone, with no body sent.
    std::string tooLong(4, '\0');
    encodeIpcLength(0x4000001, tooLong.data());
    deliver(tooLong);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(logs.contains("ServiceIpcClient: message length 67108865 exceeds 64 MB limit, disconnecting"));
}

TEST_F(ClientLink, EmptyMessageIsAParseErrorAndTheNextIsHandled) {
    std::vector<QString> errors;
    QObject::connect(&client, &ServiceIpcClient::sessionError, [&](QString e) { errors.push_back(e); });
    // An empty message, a split one, and two in one read.
    const std::string second = encodeIpcFrame({{"type", "ERROR"}, {"message", "one"}});
    // One write carries an empty message and the first five bytes of the next frame: its four-byte
    // header plus one byte of body. The partial frame must wait for the rest of its bytes and emit
    // nothing yet.
    deliver(framed("") + second.substr(0, 5));
    EXPECT_TRUE(logs.contains("ServiceIpcClient: JSON parse error"));
    EXPECT_TRUE(errors.empty());
    // This write carries the rest of the split frame and an ERROR without a message, reported as
    // "Unknown error". It also carries a message whose type is a number, which is logged and
    // dropped without a signal. All three arrive in one read and none disconnects.
    deliver(second.substr(5) + encodeIpcFrame({{"type", "ERROR"}}) + framed("{\"type\":7}"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "one");
    EXPECT_EQ(errors[1], "Unknown error");
    EXPECT_TRUE(logs.contains("ServiceIpcClient: missing or non-string 'type' field"));
    EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientLink, BackOffDoublesToSixteenSecondsAndStopsAfterThirtyAttempts) {
    // Closing the server makes the next poll see the link gone and schedule a reconnect.
    server.close();
    client.onPipePoll();
    ASSERT_FALSE(client.isConnected());
    std::vector<int> waits;
    // The loop ends only when the client stops scheduling reconnects, and each wait is read before
    // the attempt it precedes. The waits double 1000, 2000, 4000, 8000, 16000 ms and then stay at
    // 16000 for the rest of the thirty attempts.
    while (client.isReconnectPending()) {
        waits.push_back(client.reconnectIntervalMs());
        client.onReconnectTimer();  // the pipe is gone: each attempt fails
    }
    ASSERT_EQ(waits.size(), 30u);
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 6), (std::vector<int>{1000, 2000, 4000, 8000, 16000, 16000}));
    EXPECT_EQ(waits.back(), 16000);
    EXPECT_EQ(client.reconnectAttempts(), 30);
    EXPECT_TRUE(logs.contains("ServiceIpcClient: max reconnect attempts reached, giving up"));
}

TEST_F(ClientLink, FramesAreNewByIdAndCountAgainAfterAReconnect) {
    SharedFrameBuffer section;
    // The client reads the pixels from this shared section; the FRAME message only gives the id
    // and the size.
    ASSERT_TRUE(section.create(kFrameSectionName, kFrameSectionSize, false, std::string()));
    // A 4 x 3 picture: three luma rows, one chroma row written (odd height).
    std::vector<std::uint8_t> block(4 * 3 + 4, 0);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(section.writeFrame(4, 3, 4, 4, block.data(), block.size()));

    std::vector<std::shared_ptr<DecodedFrame>> frames;
    QObject::connect(&client, &ServiceIpcClient::frameDecoded, [&](auto frame) { frames.push_back(frame); });
    const IpcMessage frame{{"type", "FRAME"}, {"frame_id", 5}, {"width", 4}, {"height", 3}};
    deliver(frame);
    // Id 5 again is not above the last id, so no second frame is emitted.
    deliver(frame);  // not above the last id
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->y, std::vector<std::uint8_t>(block.begin(), block.begin() + 12));
    ASSERT_EQ(frames[0]->uv.size(), 8u);
    EXPECT_EQ(frames[0]->uv[0], 13);
    EXPECT_EQ(frames[0]->uv[7], 0x80);  // the chroma row the service does not write

    // Too large for what the section holds: dropped, and not read again.
    deliver(IpcMessage{{"type", "FRAME"}, {"frame_id", 6}, {"width", 4000}, {"height", 4000}});
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(client.lastFrameId(), 6u);

    // The drop resets the last id to zero. After reconnecting, frame id 1, below the 6 seen
    // before, is accepted.
    dropLink();
    EXPECT_EQ(client.lastFrameId(), 0u);
    connectBoth();
    deliver(IpcMessage{{"type", "FRAME"}, {"frame_id", 1}, {"width", 4}, {"height", 3}});
    EXPECT_EQ(frames.size(), 2u);
}

// Pictures are read into the buffers of the last one once every receiver has let it go, and never
// into one that a receiver still holds.
TEST_F(ClientLink, APictureIsReadIntoTheLastOnesBuffersOnlyWhenNobodyHoldsIt) {
    // A picture of height h fills 4*h luma bytes and 4*(h/2) chroma bytes, with integer division.
    // Height 4 writes both chroma rows (24 bytes), height 3 only one (16 bytes).
    SharedFrameBuffer section;
    ASSERT_TRUE(section.create(kFrameSectionName, kFrameSectionSize, false, std::string()));
    const auto writePicture = [&](int height, std::uint8_t first) {
        std::vector<std::uint8_t> block(4 * height + 4 * (height / 2));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(first + i);
        ASSERT_TRUE(section.writeFrame(4, height, 4, 4, block.data(), block.size()));
    };
    std::vector<std::shared_ptr<DecodedFrame>> frames;
    QObject::connect(&client, &ServiceIpcClient::frameDecoded, [&](auto frame) { frames.push_back(frame); });
    const auto announce = [&](int id, int height) {
        deliver(IpcMessage{{"type", "FRAME"}, {"frame_id", id}, {"width", 4}, {"height", height}});
    };

    writePicture(4, 1);  // both chroma rows written
    announce(1, 4);
    ASSERT_EQ(frames.size(), 1u);
    // The raw pointer is kept for identity checks only; clearing the vector drops the test's
    // reference so nothing outside the client holds the frame.
    const DecodedFrame* first = frames[0].get();
    frames.clear();

    writePicture(3, 100);  // odd height: the last chroma row is not written
    announce(2, 3);
    ASSERT_EQ(frames.size(), 1u);
    // The same object as the first picture, refilled: luma from 100, chroma 112 to 115, and the
    // unwritten chroma row reset to 0x80 rather than left with the first picture's bytes.
    EXPECT_EQ(frames[0].get(), first);
    EXPECT_EQ(frames[0]->height, 3);
    EXPECT_EQ(frames[0]->y[0], 100);
    EXPECT_EQ(frames[0]->uv, (std::vector<std::uint8_t>{112, 113, 114, 115, 0x80, 0x80, 0x80, 0x80}));

    // frames[0] is still held here, so the third picture must go into a different object while the
    // held one keeps its content.
    writePicture(3, 50);
    announce(3, 3);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NE(frames[1].get(), first);
    EXPECT_EQ(frames[0]->y[0], 100);  // still the picture its receiver holds
    EXPECT_EQ(frames[1]->y[0], 50);
}

TEST_F(ClientLink, InputIsInjectedOnlyWhileConnected) {
    auto record = std::make_shared<test::InputRecord>();
    auto factories = CaptureAgentFactories::system();
    factories.makeInputBackend = [record] { return std::make_unique<test::RecordingInputBackend>(record); };
    client.setCaptureAgentFactories(factories);
    // The event has type 2 and an out-of-range wheel delta. The test expects 99999 to arrive as
    // 32767, and mouse_button, absent from the message, to arrive as 1.
    const IpcMessage inject{{"type", "INPUT_INJECT"}, {"event", {{"type", 2}, {"mouse_x", 0.5}, {"wheel_delta", 99999}}}};
    deliver(inject);  // no forwarder yet
    // No capture section exists: the start ends early, but the forwarder is there.
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    ASSERT_NE(client.inputForwarder(), nullptr);
    EXPECT_TRUE(logs.contains("Failed to open capture shared memory (service may not have created it yet)"));
    // A forwarder exists now, but the session is not in the Connected state, so this injection is
    // still dropped.
    deliver(inject);
    // A reference, so the checks below see events recorded after this point.
    const std::vector<InputEvent>& injected = record->injected;
    EXPECT_TRUE(injected.empty());
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", "Connected"}});
    deliver(inject);
    // An INPUT_INJECT without an event is ignored, which leaves exactly one recorded event.
    deliver(IpcMessage{{"type", "INPUT_INJECT"}});
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].type, 2);
    EXPECT_EQ(injected[0].mouse_button, 1);
    EXPECT_EQ(injected[0].mouse_x, 0.5);
    EXPECT_EQ(injected[0].wheel_delta, 32767);
}

// The service's messages are handled when they arrive, and its departure is noticed at once: the
// periodic poll, here an hour apart, is needed for neither.
TEST_F(ClientLink, MessagesAndADropAreHandledWithoutWaitingForThePoll) {
    // With an hour between polls, only the client's own reaction to pipe activity can handle the
    // message and notice the drop within the 5 s waits below.
    client.setPollInterval(1h);
    std::vector<QString> errors;
    QObject::connect(&client, &ServiceIpcClient::sessionError, [&](QString e) { errors.push_back(e); });
    ASSERT_EQ(server.client().write(encodeIpcFrame({{"type", "ERROR"}, {"message", "now"}})).status,
              platform::PipeStatus::Ok);
    EXPECT_TRUE(test::waitUntil([&] { return !errors.empty(); }, 5s));
    server.disconnectClient();
    EXPECT_TRUE(test::waitUntil([&] { return !client.isConnected(); }, 5s));
}

TEST_F(ClientLink, StateAfterAReconnectIsReportedAnew) {
    std::vector<QString> ids;
    std::vector<SessionState> states;
    QObject::connect(&client, &ServiceIpcClient::authenticated, [&](QString id) { ids.push_back(id); });
    QObject::connect(&client, &ServiceIpcClient::stateChanged, [&](SessionState s) { states.push_back(s); });
    const IpcMessage state{{"type", "STATE"}, {"session_state", "Idle"}, {"client_id", "123456789"},
                           {"authenticated", false}, {"session_role", "target"}};
    // The first STATE reports the stored ID through authenticated and Idle through stateChanged,
    // even though the service says it is not logged in.
    deliver(state);
    EXPECT_FALSE(client.isAuthenticated());  // a stored ID before log-in
    EXPECT_EQ(client.sessionRole(), SessionRole::Target);
    deliver(state);  // nothing new
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(states.size(), 1u);

    IpcMessage loggedIn = state;
    loggedIn["authenticated"] = true;
    // "Bogus" is read as Idle, the same state as before, so only the authentication change is
    // news.
    loggedIn["session_state"] = "Bogus";
    deliver(loggedIn);
    EXPECT_TRUE(client.isAuthenticated());
    EXPECT_EQ(ids.size(), 2u);  // logging in with the stored ID is news
    EXPECT_EQ(states.size(), 1u);  // "Bogus" reads as Idle
    deliver(loggedIn);
    EXPECT_EQ(ids.size(), 2u);

    // After the drop the client forgets authentication and the last reported state, but it keeps
    // the client ID.
    dropLink();
    EXPECT_FALSE(client.isAuthenticated());
    EXPECT_EQ(client.clientId(), "123456789");
    platform::SystemError error;
    // The instance must exist before the reconnect timer fires, or the attempt fails; the server
    // accepts the client only after the client connects.
    ASSERT_TRUE(server.createInstance(error));
    client.onReconnectTimer();
    ASSERT_TRUE(client.isConnected());
    ASSERT_EQ(server.connectClient(error), platform::PipeConnectStatus::Connected);
    // The message that was old news before the drop counts again: a third authenticated signal and
    // a second stateChanged for Idle.
    deliver(loggedIn);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(states.size(), 2u);
}

TEST_F(ClientLink, WrongKindsAreReadAsMissing) {
    std::vector<int> counts;
    std::vector<QString> errors;
    std::vector<QStringList> clipboard;
    QObject::connect(&client, &ServiceIpcClient::remoteMonitorCountReceived, [&](int c) { counts.push_back(c); });
    QObject::connect(&client, &ServiceIpcClient::fileError, [&](QString e) { errors.push_back(e); });
    QObject::connect(&client, &ServiceIpcClient::remoteClipboardFiles,
                     [&](QString, QStringList names) { clipboard.push_back(names); });
    // A count that is not a number is read as missing and arrives as 1. A count beyond the int
    // range, 1e40, arrives as INT32_MAX.
    deliver(IpcMessage{{"type", "REMOTE_MONITOR_COUNT"}, {"count", "three"}});
    deliver(IpcMessage{{"type", "REMOTE_MONITOR_COUNT"}, {"count", 1e40}});
    // The error field is an array, not a string, so the generic "Unknown file error" text is
    // emitted.
    deliver(IpcMessage{{"type", "FILE_ERROR"}, {"error", {1}}});
    // Non-string names are dropped from the list. A list left empty emits nothing, while {1, "a"}
    // emits just "a".
    deliver(IpcMessage{{"type", "REMOTE_CLIPBOARD_FILES"}, {"staging_root", "C:\\S"}, {"file_names", {1, 2}}});
    deliver(IpcMessage{{"type", "REMOTE_CLIPBOARD_FILES"}, {"staging_root", "C:\\S"}, {"file_names", {1, "a"}}});
    // Neither of these wrong-kind messages disconnects; a numeric session_state leaves the state
    // at Idle.
    deliver(IpcMessage{{"type", "CHAT_MSG"}, {"timestamp", -1e300}, {"text", 5}});
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", 4}, {"client_id", nullptr}, {"has_secure_password", "yes"}});
    EXPECT_EQ(counts, (std::vector<int>{1, INT32_MAX}));
    EXPECT_EQ(errors, (std::vector<QString>{"Unknown file error"}));
    ASSERT_EQ(clipboard.size(), 1u);
    EXPECT_EQ(clipboard[0], QStringList{"a"});
    EXPECT_EQ(client.sessionState(), SessionState::Idle);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientLink, FailedWriteOnAnotherThreadDisconnectsOnTheOwningThread) {
    int disconnects = 0;
    QObject::connect(&client, &ServiceIpcClient::disconnected, [&] { ++disconnects; });
    server.disconnectClient();
    // The write fails on the capture thread because the server end is already gone.
    std::thread capture([&] { client.sendCommand({{"type", "DESKTOP_CHANGED"}, {"new", "Winlogon"}}); });
    capture.join();
    EXPECT_EQ(disconnects, 0);  // not torn down on the capture thread
    // Processing events on this thread runs the teardown the failed write deferred. The
    // disconnected signal fires here, once, and a reconnect is scheduled.
    QCoreApplication::processEvents();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(client.isReconnectPending());
}

TEST(ClientIdentity, RefusesAPipeServerOfAnotherUser) {
    test::TempInstanceRoot root;
    test::LogCapture logs;
    // The temporary root is opened for traversal and the run directory for everyone, so the
    // unprivileged child, running as another user, can create its socket there.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_TRUE(platform::paths::ensureDirectory(platform::paths::runDir()));
    std::filesystem::permissions(platform::paths::runDir(), std::filesystem::perms::all);
    const auto socket = platform::paths::pipePath(ServiceIpcClient::kPipeName);

    // The child serves the client's pipe name as another user and reports how its accept loop
    // ended through result(), which the last assertion prints on failure.
    test::UnprivilegedChild impostor([] {
        platform::PipeServer fake(ServiceIpcClient::kPipeName);
        platform::SystemError error;
        if (!fake.createInstance(error)) return std::string("create failed: ") + error.text();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fake.connectClient(error) == platform::PipeConnectStatus::Connected) return std::string("connected");
            std::this_thread::sleep_for(5ms);
        }
        return std::string("timed out");
    });
    // Waits up to 3 s for the child's socket file to appear; the retry loop below shares this
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ServiceIpcClient client;
    // The socket may exist a moment before it listens: retry until the client has met the server.
    while (!logs.contains("ServiceIpcClient: refusing pipe server") && std::chrono::steady_clock::now() < deadline) {
        // The refusal happens at connect time, so connectToService fails on every try while the
        // impostor listens.
        EXPECT_FALSE(client.connectToService());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(client.isConnected());
    // A refused server is not retried by timer: no reconnect is pending.
    EXPECT_FALSE(client.isReconnectPending());
    EXPECT_TRUE(logs.contains("ServiceIpcClient: refusing pipe server")) << impostor.result();
}

}  // namespace
}  // namespace veltrix
