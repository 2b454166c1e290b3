#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/AV1Encoder.h"
#include "agent/FrameConverter.h"
#include "agent/FrameEncodeStep.h"
#include "core/AV1Decoder.h"

namespace veltrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 320;
constexpr int kHeight = 192;
constexpr DirtyRect kCorner{kWidth - 48, 0, 48, 32};

// A desktop-like picture: bands of text-like strokes on a light background; inside `corner` a
// pattern that is different in every frame.
CapturedFrame desktop(int frame, std::vector<DirtyRect> changes) {
    CapturedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    f.stride = kWidth * 4;
    f.pixels.resize(static_cast<std::size_t>(f.stride) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
            const bool stroke = (y / 12) % 2 == 0 && ((x * 7 + y * 3) % 23) < 5;
            std::uint8_t value = stroke ? 40 : 230;
            std::uint8_t blue = value;
            if (x >= kCorner.x && y < kCorner.y + kCorner.height) {
                // A period of 11 frames: the hundredth differs from the first everywhere here.
                value = static_cast<std::uint8_t>(((x / 8 + y / 8 * 3 + frame * 7) % 11) * 23);
                blue = static_cast<std::uint8_t>(255 - value);
            }
            p[0] = blue, p[1] = value, p[2] = value, p[3] = 255;
        }
    f.dirtyRects = std::move(changes);
    f.timestampMs = frame;
    return f;
}

EncoderConfig config() {
    EncoderConfig c;
    c.width = kWidth;
    c.height = kHeight;
    c.fps = 30;
    c.bitrateKbps = 8000;
    c.crf = 18;
    c.preset = "7";
    return c;
}

// PSNR of the decoded luma against the converted source inside (or outside) a rectangle.
double lumaPsnr(const DecodedFrame& decoded, const Bytes& source, const DirtyRect& area, bool inside) {
    double error = 0;
    long count = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool in = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
            if (in != inside) continue;
            const double d = decoded.y[static_cast<std::size_t>(y) * decoded.strideY + x] - source[static_cast<std::size_t>(y) * kWidth + x];
            error += d * d;
            ++count;
        }
    return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * count / error);
}

class FrameEncodeStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(encoder.initialize(config()));
        ASSERT_TRUE(decoder.initialize(0, 0));
    }

    std::unique_ptr<DecodedFrame> run(const CapturedFrame& frame, bool restarted = false) {
        step.convert(frame, {kWidth, kHeight});
        const auto packet = step.encode(encoder, frame.timestampMs, frame.fullFrame, restarted);
        if (!packet) return nullptr;
        lastKey = packet->keyFrame;
        return decoder.decode(packet->data.data(), packet->data.size(), packet->timestamp);
    }

    Bytes converted(const CapturedFrame& frame) {
        Bytes nv12 = FrameConverter::allocateNv12Buffer(kWidth, kHeight);
        reference.convert(frame.pixels.data(), kWidth, kHeight, frame.stride, nv12.data(), 0);
        return nv12;
    }

    FrameConverter converter;
    FrameConverter reference;
    FrameEncodeStep step{converter};
    AV1Encoder encoder;
    AV1Decoder decoder;
    bool lastKey = false;
};

TEST_F(FrameEncodeStepTest, ACornerChangeReachesTheViewerAndTheRestStaysAfterAHundredPartialFrames) {
    auto first = run(desktop(0, {{0, 0, kWidth, kHeight}}), true);
    ASSERT_TRUE(first);
    const double restBefore = lumaPsnr(*first, converted(desktop(0, {})), kCorner, false);
    std::unique_ptr<DecodedFrame> last;
    for (int f = 1; f <= 100; ++f) {
        last = run(desktop(f, {kCorner}));
        ASSERT_TRUE(last) << "frame " << f;
    }
    const Bytes source = converted(desktop(100, {}));
    EXPECT_GE(lumaPsnr(*last, source, kCorner, true), 35.0) << "the corner shows the last frame's pattern";
    EXPECT_GE(lumaPsnr(*last, source, kCorner, false), std::min(restBefore, 40.0)) << "the rest still shows the desktop";
    if (AV1Encoder::skipsUnchangedBlocks(AV1Encoder::cpuUsedForPreset(config().preset))) {
        // Blocks away from the corner (the loop filter may touch its neighbours) are the first
        // frame's, to the sample.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kCorner.x - 16; ++x)
                ASSERT_EQ(last->y[y * last->strideY + x], first->y[y * first->strideY + x]) << x << "," << y;
    }
}

TEST_F(FrameEncodeStepTest, AKeyFrameRequestAfterPartialFramesGivesAWholeKeyFrame) {
    ASSERT_TRUE(run(desktop(0, {{0, 0, kWidth, kHeight}}), true));
    for (int f = 1; f <= 10; ++f) ASSERT_TRUE(run(desktop(f, {kCorner})));
    CapturedFrame request = desktop(11, {});
    request.fullFrame = true;
    step.convert(request, {kWidth, kHeight});
    const auto packet = step.encode(encoder, 11, true, false);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->keyFrame);
    // A viewer that joins here needs nothing before it.
    AV1Decoder fresh;
    ASSERT_TRUE(fresh.initialize(0, 0));
    const auto decoded = fresh.decode(packet->data.data(), packet->data.size(), packet->timestamp);
    ASSERT_TRUE(decoded);
    const Bytes source = converted(request);
    EXPECT_GE(lumaPsnr(*decoded, source, kCorner, true), 35.0);
    EXPECT_GE(lumaPsnr(*decoded, source, kCorner, false), 35.0);
}

TEST_F(FrameEncodeStepTest, DamageOverTheWholeScreenEncodesAsBefore) {
    // The same pictures through a whole conversion and encode() give the same stream, byte for byte.
    AV1Encoder plain;
    ASSERT_TRUE(plain.initialize(config()));
    for (int f = 0; f < 6; ++f) {
        const CapturedFrame frame = desktop(f, {{-10, -10, kWidth + 20, kHeight + 20}});
        step.convert(frame, {kWidth, kHeight});
        const auto packet = step.encode(encoder, f, false, f == 0);
        const Bytes nv12 = converted(frame);
        const auto expected = plain.encode(nv12.data(), kWidth, kHeight, f, false);
        ASSERT_TRUE(packet && expected);
        EXPECT_EQ(packet->data, expected->data) << "frame " << f;
    }
}

// An encoder that records which call each picture took.
class RecordingEncoder final : public IVideoEncoder {
public:
    bool initialize(const EncoderConfig&) override { return true; }
    void shutdown() override {}
    std::unique_ptr<EncodedFrame> encode(const std::uint8_t*, int, int, std::int64_t, bool key) override {
        calls.push_back(key ? "key" : "whole");
        return answer();
    }
    std::unique_ptr<EncodedFrame> encodeChanged(const std::uint8_t*, int, int, std::int64_t,
                                                const ChangedBlocks& changed) override {
        calls.push_back("changed " + std::to_string(changed.changedCount()));
        return answer();
    }
    bool isInitialized() const override { return true; }
    void updateBitrate(int) override {}
    QSize configuredSize() const override { return {kWidth, kHeight}; }

    std::unique_ptr<EncodedFrame> answer() { return fail ? nullptr : std::make_unique<EncodedFrame>(); }

    std::vector<std::string> calls;
    bool fail = false;
};

TEST(FrameEncodeStepCallsTest, ChoosesWholeOrChangedPicturesAndKeepsChangesTheEncoderMissed) {
    FrameConverter converter;
    FrameEncodeStep step(converter);
    RecordingEncoder encoder;
    const auto send = [&](CapturedFrame frame, bool restarted = false) {
        step.convert(frame, {kWidth, kHeight});
        step.encode(encoder, frame.timestampMs, frame.fullFrame, restarted);
    };
    send(desktop(0, {kCorner}), true);             // the first picture: whole
    send(desktop(1, {kCorner}));                    // 3 x 2 blocks
    send(desktop(2, {}));                           // changes unknown: whole
    encoder.fail = true;
    send(desktop(3, {{0, 0, 16, 16}}));             // missed by the encoder ...
    encoder.fail = false;
    send(desktop(4, {kCorner}));                    // ... so handed on with the next
    CapturedFrame key = desktop(5, {});
    key.fullFrame = true;
    send(key);
    send(desktop(6, {kCorner}), true);              // a re-initialised encoder: whole
    step.setPartialEncoding(false);
    send(desktop(7, {kCorner}));                    // switched off: whole
    const std::vector<std::string> expected{"whole", "changed 6", "whole", "changed 1", "changed 7",
                                            "key", "whole", "whole"};
    EXPECT_EQ(encoder.calls, expected);
}

TEST(FrameEncodeStepCallsTest, AShrunkPictureMarksTheBlocksTheChangeReachesAfterScaling) {
    FrameConverter converter;
    FrameEncodeStep step(converter);
    RecordingEncoder encoder;
    const QSize half{kWidth / 2, kHeight / 2};
    step.convert(desktop(0, {}), half);
    step.encode(encoder, 0, false, true);
    // Source rows 50..59 and columns 100..109 shrink into rows 25..29 and columns 50..54: one block.
    const CapturedFrame changed = desktop(1, {{100, 50, 10, 10}});
    step.convert(changed, half);
    EXPECT_EQ(step.pendingChanges().changedCount(), 1);
    EXPECT_TRUE(step.pendingChanges().isChanged(3, 1));
    // The picture itself is shrunk whole every time.
    Bytes expected = FrameConverter::allocateNv12Buffer(half.width(), half.height());
    FrameConverter reference;
    reference.convertScaled(changed.pixels.data(), kWidth, kHeight, changed.stride, half.width(), half.height(),
                            expected.data(), 0);
    EXPECT_EQ(step.picture(), expected);
}

}  // namespace
}  // namespace veltrix
