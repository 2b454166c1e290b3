// The capture agent inside ServiceIpcClient against a test pipe server and a real capture
// section: START_CAPTURE's defaults and steps, the encode size rules and encoder
// re-initialisation on the capture thread, the monitor rectangle of the input mapping, the
// agent messages without a pipeline, and the tear-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureFakes.h"
#include "InputFakes.h"
#include "agent/BlockRefinement.h"
#include "agent/InputForwarder.h"
#include "agent/ScreenCaptureManager.h"
#include "agent/ServiceIpcClient.h"
#include "platform/instance/InstancePaths.h"
#include "platform/ipc/PipeServer.h"
#include "platform/ipc/SharedSection.h"
#include "shared/SharedFrameBuffer.h"
#include "shared/WholeFrameEncoding.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Records every configuration and picture; each picture gives a 3-byte packet.
struct EncoderRecord {
    // Guards configs, pictures and bitrates. The capture thread writes them and the test thread
    // reads them. The atomic counters below are read without it.
    std::mutex mutex;
    std::vector<EncoderConfig> configs;
    std::vector<QSize> pictures;
    // Counts every call of encode, including those that come through encodeChanged, so it is the
    // total number of pictures that the waits compare against.
    std::atomic<int> encoded{0};
    std::atomic<int> changed{0};  // of those, pictures handed on as changes of the last
    std::atomic<int> keyFrames{0};  // of those, key frames asked for
    std::vector<int> bitrates;      // every updateBitrate(), in order
};

// Succeeds on every initialize and answers every encode with the same three-byte packet. The
// section's dataSize of 3 and its keyFrame flag in the tests come from here. configuredSize
// reports the size of the last initialize.
class RecordingEncoder final : public IVideoEncoder {
public:
    explicit RecordingEncoder(std::shared_ptr<EncoderRecord> record) : record_(std::move(record)) {}
    bool initialize(const EncoderConfig& config) override {
        std::lock_guard lock(record_->mutex);
        record_->configs.push_back(config);
        // shutdown leaves this size unchanged, so configuredSize still reports the last
        // configuration after a shutdown.
        size_ = {config.width, config.height};
        initialized_ = true;
        return true;
    }
    void shutdown() override { initialized_ = false; }
    // The pixels are never read; only the size, the timestamp and the key-frame request are
    // recorded.
    std::unique_ptr<EncodedFrame> encode(const std::uint8_t*, int width, int height, std::int64_t timestampMs,
                                         bool forceKeyFrame) override {
        {
            std::lock_guard lock(record_->mutex);
            // The size is pushed before encoded is raised. Once encoded reaches n, pictures
            // therefore holds at least n sizes, and pictureSizes().back() after encodedAtLeast
            // reads a size that belongs to that encode.
            record_->pictures.push_back({width, height});
        }
        ++record_->encoded;
        if (forceKeyFrame) ++record_->keyFrames;
        auto packet = std::make_unique<EncodedFrame>();
        packet->data = {1, 2, 3};
        packet->timestamp = timestampMs;
        packet->keyFrame = forceKeyFrame;
        return packet;
    }
    std::unique_ptr<EncodedFrame> encodeChanged(const std::uint8_t* nv12, int width, int height,
                                                std::int64_t timestampMs, const ChangedBlocks&) override {
        // Counts the call, then passes it to encode with no key-frame request. changed is
        // therefore a part of encoded, and a picture sent as changes never counts as a key frame.
        ++record_->changed;
        return encode(nv12, width, height, timestampMs, false);
    }
    bool isInitialized() const override { return initialized_; }
    void updateBitrate(int kbps) override {
        std::lock_guard lock(record_->mutex);
        record_->bitrates.push_back(kbps);
    }
    QSize configuredSize() const override { return size_; }

private:
    std::shared_ptr<EncoderRecord> record_;
    QSize size_;
    bool initialized_ = false;
};

// A backend whose monitors are given: monitor i is `width` x `height` at x = i * width.
class SizedBackend final : public IScreenCaptureBackend {
public:
    // opens decides whether initialize can succeed at all. smallChanges and still change what
    // later calls of captureFrame give.
    SizedBackend(int width, int height, int monitors, bool opens, bool smallChanges = false, bool still = false)
        : w_(width), h_(height), n_(monitors), opens_(opens), smallChanges_(smallChanges), still_(still) {}
    bool initialize(int index) override {
        index_ = index;
        // Fails when opening is refused or the index is not below the monitor count. With 0
        // monitors, even initialize(0) fails, because 0 < 0 is false.
        initialized_ = opens_ && index < n_;
        return initialized_;
    }
    void shutdown() override { initialized_ = false; }
    std::unique_ptr<CapturedFrame> captureFrame() override {
        // A still backend gives one frame and then nullptr on every later call.
        if (!initialized_ || (still_ && captured_ > 0)) return nullptr;
        if (still_) ++captured_;
        auto frame = std::make_unique<CapturedFrame>();
        frame->width = w_;
        frame->height = h_;
        frame->stride = w_ * 4;
        // Four bytes per pixel, all set to 0x40; for 1920 x 1080 that is 7680 x 1080 = 8,294,400
        // bytes.
        frame->pixels.assign(static_cast<std::size_t>(frame->stride) * h_, 0x40);
        frame->dirtyRects = {{0, 0, w_, h_}};
        // captured_ is read before it is raised, so the first frame keeps its whole-picture
        // rectangle, and every later frame names only the square at (10, 10).
        if (smallChanges_ && captured_++ > 0) frame->dirtyRects = {{10, 10, 20, 20}};
        return frame;
    }
    std::vector<MonitorInfo> enumerateMonitors() override {
        std::vector<MonitorInfo> list;
        for (int i = 0; i < n_; ++i) list.push_back(monitor(i));
        return list;
    }
    MonitorInfo getMonitorInfo() override { return monitor(index_); }
    bool isInitialized() override { return initialized_; }

private:
    // y is left at its default. With two 1920 x 1080 monitors this gives x = 0 and x = 1920, the
    // rectangles that the input test expects.
    MonitorInfo monitor(int i) const {
        MonitorInfo m;
        m.index = i;
        m.x = i * w_;
        m.width = w_;
        m.height = h_;
        return m;
    }
    int w_, h_, n_;
    bool opens_;
    bool smallChanges_;  // after the first frame, only a 20 x 20 square changes
    bool still_;         // after the first frame, nothing changes
    int captured_ = 0;
    int index_ = 0;
    bool initialized_ = false;
};

// Plays the service's side of the link: a pipe server, a capture section created before any start,
// and records that the agent's backends and encoder write into.
class AgentCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SystemError error;
        // The pipe instance must exist before the client connects, and the server accepts only
        // after that. Each ASSERT ends SetUp at the first failure.
        ASSERT_TRUE(server.createInstance(error)) << error.text();
        ASSERT_TRUE(client.connectToService());
        ASSERT_EQ(server.connectClient(error), platform::PipeConnectStatus::Connected);
        ASSERT_TRUE(section.create(kCaptureSectionName, kCaptureSectionSize, true, std::string()));
        // The handlers run on the test thread, so emitted keeps the order in which the signals
        // were sent.
        QObject::connect(&client, &ServiceIpcClient::captureStarted, [this] { emitted.push_back("started"); });
        QObject::connect(&client, &ServiceIpcClient::captureStopped, [this] { emitted.push_back("stopped"); });
        // The default for every test; a test that needs another screen calls useBackend again
        // before its START_CAPTURE.
        useBackend(1920, 1080, 1);
    }

    void useBackend(int width, int height, int monitors, bool duplicationOpens = true, bool smallChanges = false,
                    bool still = false) {
        // Starts from the system factories and replaces the input backend, both capture backends,
        // the encoder and the monitor count. The lambdas copy the shared records, so every backend
        // made later writes into this fixture's input and encoder records.
        auto f = CaptureAgentFactories::system();
        f.makeInputBackend = [r = input] { return std::make_unique<test::RecordingInputBackend>(r); };
        f.makeDuplicationBackend = [=] {
            return std::make_unique<SizedBackend>(width, height, monitors, duplicationOpens, smallChanges, still);
        };
        // The screen-copy backend is always willing to open, but with 0 monitors its initialize(0)
        // still fails.
        f.makeScreenCopyBackend = [=] { return std::make_unique<SizedBackend>(width, height, monitors, true); };
        f.makeEncoder = [r = encoder] { return std::make_unique<RecordingEncoder>(r); };
        f.systemMonitorCount = [monitors] { return monitors; };
        client.setCaptureAgentFactories(f);
    }

    void deliver(const IpcMessage& message) {
        // Frames the message and polls the client once. The tests check logs, signals and client
        // state right after deliver, so they rely on that single poll having handled the message.
        ASSERT_EQ(server.client().write(encodeIpcFrame(message)).status, platform::PipeStatus::Ok);
        client.onPipePoll();
    }

    // The next message the agent sent to the service.
    IpcMessage received() {
        // Finishes the messages already buffered before reading more. When a read gives nothing,
        // the event loop runs for 5 ms so the client can write. After 5 s it returns an empty
        // message, whose "type" then reads as the default.
        IpcMessage message;
        std::string error;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fromClient.next(message, error) == IpcFrameReader::Status::Message) return message;
            char buffer[4096];
            const auto read = server.client().read(buffer, sizeof buffer);
            if (read.status == platform::PipeStatus::Ok && read.bytes > 0) {
                fromClient.append(buffer, read.bytes);
            } else {
                test::runEventsFor(5ms);
            }
        }
        return {};
    }

    std::vector<QSize> pictureSizes() {
        std::lock_guard lock(encoder->mutex);
        return encoder->pictures;
    }
    // Generous: a 4K frame under the sanitizers on a busy machine takes seconds.
    bool encodedAtLeast(int n) {
        // Waits on the total encode count for at most 30 s, and returns false if the count is not
        // reached in time.
        return test::waitUntil([&] { return encoder->encoded.load() >= n; }, 30s);
    }

    test::TempInstanceRoot root;
    test::LogCapture logs;
    platform::PipeServer server{ServiceIpcClient::kPipeName};
    SharedFrameBuffer section;
    std::shared_ptr<test::InputRecord> input = std::make_shared<test::InputRecord>();
    std::shared_ptr<EncoderRecord> encoder = std::make_shared<EncoderRecord>();
    // Reads the agent's messages with the same size limit the client puts on its own inbound
    // frames.
    IpcFrameReader fromClient{ServiceIpcClient::kMaxInboundMessageBytes};
    std::vector<std::string> emitted;
    // Declared last, so it is destroyed first, before the section, the server and the records that
    // its capture and input parts use.
    ServiceIpcClient client;
};

TEST_F(AgentCaptureTest, StartWithNoKeysUsesTheDefaultsAndWritesFramesIntoTheSection) {
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    EXPECT_TRUE(logs.contains("Starting screen capture: 20fps, crf=45, preset=8, bitrate=1500kbps, monitor=0, encode=0x0"));
    EXPECT_TRUE(logs.contains("Agent input forwarder initialized"));
    EXPECT_TRUE(logs.contains("Agent capture: using DXGI backend (monitor 0)"));
    // "stopped" comes before "started" even when nothing was running, because every start first
    // stops any capture already there.
    EXPECT_EQ(emitted, (std::vector<std::string>{"stopped", "started"}));
    EXPECT_EQ(input->initializeCalls, 1);
    EXPECT_TRUE(input->monitorRects.empty());  // one monitor: no rectangle

    const IpcMessage initialized = received();
    EXPECT_EQ(initialized.value("type", ""), "CAPTURE_INITIALIZED");
    EXPECT_EQ(initialized.value("width", 0), 1920);
    EXPECT_EQ(initialized.value("height", 0), 1080);
    EXPECT_EQ(initialized.value("monitor_count", 0), 1);

    // Two encodes show that the capture thread goes on after the first picture.
    ASSERT_TRUE(encodedAtLeast(2));
    {
        std::lock_guard lock(encoder->mutex);
        ASSERT_EQ(encoder->configs.size(), 1u);
        const EncoderConfig& c = encoder->configs[0];
        // A key-frame interval of 60 at 20 fps is one key frame every three seconds.
        EXPECT_EQ(std::tie(c.width, c.height, c.fps, c.bitrateKbps, c.keyframeInterval, c.crf, c.preset),
                  std::make_tuple(1920, 1080, 20, 1500, 60, 45, std::string("8")));
    }
    ASSERT_TRUE(test::waitUntil([&] { return section.readHeader().sequence >= 1; }, 5s));
    EXPECT_EQ(section.readHeader().width, 1920u);
    // 3 is the length of the recording encoder's packet.
    EXPECT_EQ(section.readHeader().dataSize, 3u);

    // A second start stops the first one (its thread joined) before building anew.
    emitted.clear();
    deliver(IpcMessage{{"type", "START_CAPTURE"}, {"fps", 5}});
    EXPECT_EQ(emitted, (std::vector<std::string>{"stopped", "started"}));
    EXPECT_TRUE(logs.contains("Agent capture stopped"));
    deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
    EXPECT_EQ(client.captureManager(), nullptr);
    EXPECT_EQ(client.inputForwarder(), nullptr);

    // Values the encoder cannot take are held to its range.
    deliver(IpcMessage{{"type", "START_CAPTURE"}, {"fps", 0}, {"crf", 99}, {"bitrate_kbps", -5}});
    // Traced: fps 0 becomes 1, crf 99 becomes 63, and bitrate -5 becomes 1.
    EXPECT_TRUE(logs.contains("Starting screen capture: 1fps, crf=63, preset=8, bitrate=1kbps"));
    deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
}

TEST_F(AgentCaptureTest, NamedChangesReachTheEncoderAsChangesUnlessWholeFramesAreAskedFor) {
    // The variable is set or removed before the start, and in both rounds the backend gives a
    // whole first frame and only the 20 x 20 square after it.
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole frames asked for" : "default");
        if (whole) {
            ::setenv(kWholeFrameEncodingVariable, "1", 1);
        } else {
            ::unsetenv(kWholeFrameEncodingVariable);
        }
        useBackend(640, 480, 1, true, true);
        const int changedBefore = encoder->changed.load();
        const int before = encoder->encoded.load();
        deliver(IpcMessage{{"type", "START_CAPTURE"}, {"fps", 60}});
        // At 60 fps the wait covers the first picture, the kDefaultEncodes pictures that refine it
        // and four more past them.
        ASSERT_TRUE(encodedAtLeast(before + BlockRefinement::kDefaultEncodes + 4));
        deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
        const int changed = encoder->changed.load() - changedBefore;
        const int all = encoder->encoded.load() - before;
        if (whole) {
            EXPECT_EQ(changed, 0);
            EXPECT_TRUE(logs.contains("Agent capture: encoding whole frames (VELTRIX_WHOLE_FRAME_ENCODE=1)"));
        } else {
            // The first picture is whole, and so are those that refine it.
            EXPECT_EQ(changed, all - 1 - BlockRefinement::kDefaultEncodes) << "all but the first pictures";
        }
    }
    ::unsetenv(kWholeFrameEncodingVariable);
}

// A screen that does not change gives no frame to mark: a key-frame request is answered with the
// picture at hand, encoded whole again, and the rate the service advises reaches the encoder
// with it (its own bitrate again once the advice is lifted).
TEST_F(AgentCaptureTest, AStillScreenAnswersAKeyFrameRequestAndTheEncoderFollowsTheAdvisedRate) {
    useBackend(640, 480, 1, true, false, true);
    deliver(IpcMessage{{"type", "START_CAPTURE"}, {"fps", 60}});
    ASSERT_TRUE(encodedAtLeast(1));
    ASSERT_TRUE(test::waitUntil([&] { return section.readHeader().sequence >= 1; }, 5s));
    test::runEventsFor(100ms);
    // The still backend gives nullptr after its first frame, so no second picture is encoded.
    EXPECT_EQ(encoder->encoded.load(), 1);  // nothing changes, nothing more is encoded

    struct Step {
        IpcMessage advice;  // sent before the request; empty: none
        std::vector<int> bitrates;  // the encoder's updates so far
    };
    // First a request with no advice and no rate update. Then advice of 700, which reaches the
    // encoder. Then advice of 0, which lifts the advice and gives the encoder back the 1500 kbps
    // from START_CAPTURE's defaults.
    const std::vector<Step> steps = {
        {{}, {}},
        {{{"type", "SET_VIDEO_BITRATE"}, {"bitrate_kbps", 700}}, {700}},
        {{{"type", "SET_VIDEO_BITRATE"}, {"bitrate_kbps", 0}}, {700, 1500}},
    };
    int keyFrames = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.advice.dump());
        if (!step.advice.empty()) deliver(step.advice);
        // Read before the request, so the wait below can only pass on a write made after it.
        const std::uint64_t sequence = section.readHeader().sequence;
        deliver(IpcMessage{{"type", "REQUEST_KEY_FRAME"}});
        ++keyFrames;
        // keyFrames counts across the steps, so each wait asks for exactly one key frame more than
        // the step before.
        ASSERT_TRUE(test::waitUntil([&] { return encoder->keyFrames.load() == keyFrames; }, 5s));
        ASSERT_TRUE(test::waitUntil([&] { return section.readHeader().sequence > sequence; }, 5s));
        EXPECT_NE(section.readHeader().keyFrame, 0u);
        // Held until the end of the loop body, which covers the comparison of the rate list.
        std::lock_guard lock(encoder->mutex);
        EXPECT_EQ(encoder->bitrates, step.bitrates);
    }
    EXPECT_TRUE(logs.contains("a key frame of the picture at hand answers the request"));
    deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
}

TEST_F(AgentCaptureTest, EncodeSizeRules) {
    struct Case {
        int nativeW, nativeH, requestW, requestH;
        QSize expected;
    };
    // Traced: a width alone (1280 x 0) keeps the native height of 1080; a size larger than native
    // (2560 x 1440) is not scaled up; odd native sizes such as 1365 x 767 are cut to even ones,
    // 1364 x 766.
    for (const Case& c : {Case{1920, 1080, 1280, 0, {1280, 1080}}, Case{1920, 1080, 2560, 1440, {1920, 1080}},
                          Case{1365, 767, 0, 0, {1364, 766}}, Case{1920, 1080, 1280, 720, {1280, 720}},
                          // More than the viewer's decoded-frame section holds: shrunk to fit.
                          Case{4096, 2732, 0, 0, {4094, 2730}}}) {
        useBackend(c.nativeW, c.nativeH, 1);
        const int before = encoder->encoded.load();
        deliver(IpcMessage{{"type", "START_CAPTURE"}, {"encode_width", c.requestW}, {"encode_height", c.requestH}});
        // before + 1 makes sure that at least one picture comes from this start and not from the
        // one before it.
        ASSERT_TRUE(encodedAtLeast(before + 1));
        deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
        EXPECT_EQ(pictureSizes().back(), c.expected) << c.nativeW << "x" << c.nativeH << " asked " << c.requestW << "x"
                                                     << c.requestH;
    }
}

// The resolution change reaches the encoder on the capture thread, so the test waits for the new
// picture size rather than checking it right after deliver.
TEST_F(AgentCaptureTest, NewEncodeResolutionReinitializesTheEncoderOnce) {
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    ASSERT_TRUE(encodedAtLeast(1));
    deliver(IpcMessage{{"type", "SET_ENCODE_RESOLUTION"}, {"width", 960}, {"height", 540}});
    EXPECT_TRUE(logs.contains("Agent: encode resolution set to 960x540 (0=native)"));
    ASSERT_TRUE(test::waitUntil([&] { return pictureSizes().back() == QSize(960, 540); }, 10s));
    const int now = encoder->encoded.load();
    // Two more encodes at the new size give any second re-initialisation time to show up in
    // configs.
    ASSERT_TRUE(encodedAtLeast(now + 2));
    deliver(IpcMessage{{"type", "STOP_CAPTURE"}});
    std::lock_guard lock(encoder->mutex);
    // One config from the start and one from the change, and no other.
    ASSERT_EQ(encoder->configs.size(), 2u);
    EXPECT_EQ(QSize(encoder->configs[1].width, encoder->configs[1].height), QSize(960, 540));
}

TEST_F(AgentCaptureTest, InputFollowsTheCapturedMonitorAcrossASwitch) {
    useBackend(1920, 1080, 2);
    // Monitor 1 of two 1920-wide monitors starts at x = 1920, so that rectangle goes to the input
    // backend.
    deliver(IpcMessage{{"type", "START_CAPTURE"}, {"monitor_index", 1}});
    ASSERT_EQ(input->monitorRects.size(), 1u);
    EXPECT_EQ(input->monitorRects[0], (test::InputRecord::Rect{1920, 0, 1920, 1080}));
    EXPECT_EQ(received().value("monitor_count", 0), 2);

    deliver(IpcMessage{{"type", "SWITCH_CAPTURE_MONITOR"}, {"monitor_index", 0}});
    EXPECT_TRUE(logs.contains("Agent: switching capture to monitor 0"));
    // The switch is done off the test thread, so the second rectangle is waited for.
    ASSERT_TRUE(test::waitUntil([&] { return input->monitorRects.size() == 2; }, 10s));
    EXPECT_EQ(input->monitorRects[1], (test::InputRecord::Rect{0, 0, 1920, 1080}));

    deliver(IpcMessage{{"type", "REQUEST_KEY_FRAME"}});
    EXPECT_TRUE(logs.contains("Key frame requested via IPC"));
    // A key frame written into the section sets its keyFrame field to 1.
    ASSERT_TRUE(test::waitUntil([&] { return section.readHeader().keyFrame == 1; }, 10s));
}

TEST_F(AgentCaptureTest, FallsBackToScreenCopyAndWithoutABackendKeepsOnlyInput) {
    // The duplication backend refuses to open, so the screen-copy backend is tried and opens.
    useBackend(800, 600, 1, false);
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    EXPECT_TRUE(logs.contains("Agent capture: DXGI unavailable, trying GDI"));
    EXPECT_TRUE(logs.contains("Agent capture: using GDI backend"));
    deliver(IpcMessage{{"type", "STOP_CAPTURE"}});

    // With 0 monitors both backends fail initialize(0), and capture has no backend.
    useBackend(800, 600, 0, false);  // no monitor at all
    emitted.clear();
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    EXPECT_TRUE(logs.contains("Agent capture: no capture backend available"));
    // Only the stop before the build; "started" is never sent.
    EXPECT_EQ(emitted, std::vector<std::string>{"stopped"});
    EXPECT_EQ(client.captureManager(), nullptr);
    ASSERT_NE(client.inputForwarder(), nullptr);
    // Input is injected only in a connected session, so the state comes before the inject.
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", "Connected"}});
    deliver(IpcMessage{{"type", "INPUT_INJECT"}, {"event", {{"type", 5}, {"vk_code", 65}}}});
    ASSERT_EQ(input->injected.size(), 1u);
    EXPECT_EQ(input->injected[0].vk_code, 65u);
}

TEST_F(AgentCaptureTest, AgentMessagesWithoutAPipeline) {
    deliver(IpcMessage{{"type", "REQUEST_KEY_FRAME"}});
    deliver(IpcMessage{{"type", "SWITCH_CAPTURE_MONITOR"}, {"monitor_index", 1}});
    EXPECT_FALSE(logs.contains("Key frame requested via IPC"));
    EXPECT_TRUE(logs.contains("SWITCH_CAPTURE_MONITOR but no capture manager running"));
    deliver(IpcMessage{{"type", "SET_ENCODE_RESOLUTION"}, {"width", 1280}});
    // The width is kept without a running capture; the missing height reads as 0.
    EXPECT_EQ(client.encodeWidth(), 1280);
    EXPECT_EQ(client.encodeHeight(), 0);
    // A lost link tears a running capture down.
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    ASSERT_NE(client.captureManager(), nullptr);
    // Losing the link and polling once is enough to tear the capture down.
    server.disconnectClient();
    client.onPipePoll();
    EXPECT_EQ(client.captureManager(), nullptr);
}

// The service goes away between START_CAPTURE and the agent's CAPTURE_INITIALIZED: the start
// stops there, and nothing captures on for a link that is gone (or reports on the next one).
TEST_F(AgentCaptureTest, ALinkLostWhileCaptureStartsLeavesNothingRunning) {
    // Written but not polled. The link is then dropped, so the same poll that reads START_CAPTURE
    // also finds the link gone.
    ASSERT_EQ(server.client().write(encodeIpcFrame(IpcMessage{{"type", "START_CAPTURE"}})).status,
              platform::PipeStatus::Ok);
    server.disconnectClient();
    client.onPipePoll();
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(logs.contains("Agent capture: the service link dropped while capture was starting, not started"));
    EXPECT_EQ(client.captureManager(), nullptr);
    EXPECT_EQ(client.inputForwarder(), nullptr);
    EXPECT_EQ(std::count(emitted.begin(), emitted.end(), "started"), 0);
    // Gives a capture thread that was started anyway time to encode, which would raise encoded
    // above 0.
    test::runEventsFor(300ms);
    EXPECT_EQ(encoder->encoded.load(), 0) << "frames were captured after the link was gone";
}

// The partner's session ends while a key it pressed is down: the agent lets go of it at once,
// and the backend (which alone knows what it pressed) again when capture stops.
TEST_F(AgentCaptureTest, TheEndOfTheSessionLetsGoOfThePartnersInput) {
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", "Connected"}});
    deliver(IpcMessage{{"type", "INPUT_INJECT"}, {"event", {{"type", 5}, {"vk_code", 0x11}}}});
    ASSERT_EQ(input->injected.size(), 1u);
    EXPECT_EQ(input->releaseCalls, 0);
    // Leaving Connected releases the partner's keys once.
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", "Closing"}});
    EXPECT_EQ(input->releaseCalls, 1);
    deliver(IpcMessage{{"type", "STATE"}, {"session_state", "Idle"}});
    EXPECT_EQ(input->releaseCalls, 1) << "once, when Connected ends";
    deliver(IpcMessage{{"type", "INPUT_INJECT"}, {"event", {{"type", 5}, {"vk_code", 0x41}}}});
    EXPECT_EQ(input->injected.size(), 1u) << "nothing is injected outside a connected session";
}

TEST_F(AgentCaptureTest, ACaptureSectionOfAnotherUserGetsNoPicture) {
    section.close();
    // The fixture's section is closed and removed, so the name is free for the child to create.
    platform::removeSection(kCaptureSectionName);
    // A child without privileges creates the section under the same name, waits 1.5 s and reports
    // whether any frame sequence was written.
    test::UnprivilegedChild impostor([] {
        SharedFrameBuffer own;
        if (!own.create(kCaptureSectionName, kCaptureSectionSize, true, std::string())) return std::string("failed");
        std::this_thread::sleep_for(1500ms);
        return std::string(own.readHeader().sequence == 0 ? "nothing written" : "screen written");
    });
    // The impostor's section is whole (created and sized) before the agent is asked to write into it.
    const auto path = platform::paths::sectionPath(kCaptureSectionName);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::error_code error;
            // A failed size query sets error and gives no size, and the wait then goes on.
            return std::filesystem::file_size(path, error) >= kCaptureSectionSize && !error;
        },
        3s));
    deliver(IpcMessage{{"type", "START_CAPTURE"}});
    EXPECT_TRUE(logs.contains("is not the service's, not writing the screen into it"));
    EXPECT_EQ(client.captureManager(), nullptr);
    // Capture is refused, but input forwarding still runs.
    EXPECT_NE(client.inputForwarder(), nullptr);
    EXPECT_EQ(impostor.result(), "nothing written");
}

}  // namespace
}  // namespace veltrix
