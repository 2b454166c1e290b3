#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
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
    Bytes refined;  // luma of the first picture after the last key frame's refinement
    int lastKeyFrame = 0;
    for (int f = 1; f <= 100; ++f) {
        last = run(desktop(f, {kCorner}));
        ASSERT_TRUE(last) << "frame " << f;
        const Bytes source = converted(desktop(f, {}));
        EXPECT_GE(lumaPsnr(*last, source, kCorner, true), 35.0)
            << "frame " << f << " shows the corner's pattern";
        if (lastKey) lastKeyFrame = f;  // the encoder's own, at its interval
        if (f == lastKeyFrame + BlockRefinement::kDefaultEncodes + 1) refined = last->y;
    }
    const Bytes source = converted(desktop(100, {}));
    EXPECT_GE(lumaPsnr(*last, source, kCorner, true), 35.0) << "the corner shows the last frame's pattern";
    EXPECT_GE(lumaPsnr(*last, source, kCorner, false), std::min(restBefore, 40.0)) << "the rest still shows the desktop";
    if (AV1Encoder::skipsUnchangedBlocks(AV1Encoder::cpuUsedForPreset(config().preset))) {
        // Once the key frame is refined, superblocks away from the corner's (the loop filter may
        // touch their neighbours) are copied to the sample.
        ASSERT_FALSE(refined.empty());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kCorner.x / 128 * 128 - 16; ++x)
                ASSERT_EQ(last->y[y * last->strideY + x], refined[y * last->strideY + x]) << x << "," << y;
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

    std::unique_ptr<EncodedFrame> answer() {
        if (fail) return nullptr;
        auto packet = std::make_unique<EncodedFrame>();
        packet->keyFrame = keyFrame;
        return packet;
    }

    std::vector<std::string> calls;
    bool fail = false;
    bool keyFrame = false;  // the packets say they are key frames
};

TEST(FrameEncodeStepCallsTest, ChoosesWholeOrChangedPicturesAndKeepsChangesTheEncoderMissed) {
    FrameConverter converter;
    FrameEncodeStep step(converter, 0);  // no refinement: only what changed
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
    send(desktop(7, {{0, 0, 80, kHeight}}));        // a quarter of the picture: a change
    send(desktop(8, {{0, 0, 96, kHeight}}));        // more than a quarter: whole
    step.setPartialEncoding(false);
    send(desktop(9, {kCorner}));                    // switched off: whole
    const std::vector<std::string> expected{"whole", "changed 6", "whole", "changed 1", "changed 7",
                                            "key", "whole", "changed 60", "whole", "whole"};
    EXPECT_EQ(encoder.calls, expected);
}

TEST(FrameEncodeStepCallsTest, RecentlyChangedBlocksAreCodedAgainUntilTheirRefinementIsDone) {
    FrameConverter converter;
    FrameEncodeStep step(converter, 2);
    RecordingEncoder encoder;
    const auto send = [&](CapturedFrame frame, bool restarted = false) {
        step.convert(frame, {kWidth, kHeight});
        step.encode(encoder, frame.timestampMs, frame.fullFrame, restarted);
    };
    const DirtyRect topLeft{0, 0, 16, 16};
    send(desktop(0, {kCorner}), true);  // whole: every block is refined twice
    send(desktop(1, {kCorner}));        // all of them, once more ...
    send(desktop(2, {kCorner}));        // ... and the last time
    send(desktop(3, {topLeft}));        // the new block and the corner's 6 still being refined
    send(desktop(4, {topLeft}));        // the corner's last refinement
    send(desktop(5, {topLeft}));
    encoder.keyFrame = true;            // the encoder's own key frame codes everything anew ...
    send(desktop(6, {topLeft}));
    encoder.keyFrame = false;
    send(desktop(7, {topLeft}));        // ... so everything is refined again
    const std::vector<std::string> expected{"whole",     "whole",     "whole",     "changed 7",
                                            "changed 7", "changed 1", "changed 1", "whole"};
    EXPECT_EQ(encoder.calls, expected);
}

// An encoder that honours the map as a real-time encoder does: a block coded for the first time
// since it changed comes out coarse, and every further coding of the same content refines it,
// until it settles after kSettlingCodings codings. An unmarked block keeps what the viewer has,
// stale if the block changed meanwhile.
class SettlingEncoder final : public IVideoEncoder {
public:
    static constexpr int kSettlingCodings = 4;

    bool initialize(const EncoderConfig&) override { return true; }
    void shutdown() override {}
    std::unique_ptr<EncodedFrame> encode(const std::uint8_t* nv12, int, int, std::int64_t, bool) override {
        ChangedBlocks all(kWidth, kHeight);
        all.markAll();
        return code(nv12, all);
    }
    std::unique_ptr<EncodedFrame> encodeChanged(const std::uint8_t* nv12, int, int, std::int64_t,
                                                const ChangedBlocks& changed) override {
        return code(nv12, changed);
    }
    bool isInitialized() const override { return true; }
    void updateBitrate(int) override {}
    QSize configuredSize() const override { return {kWidth, kHeight}; }

    // Per block, row by row: how finely the viewer's picture shows the current content (0: it
    // shows something else).
    std::vector<int> quality(const Bytes& nv12) const {
        std::vector<int> levels;
        for (std::size_t block = 0; block < shown_.size(); ++block)
            levels.push_back(shown_[block] == content(nv12, block) ? codings_[block] : 0);
        return levels;
    }
    int codedBlocks() const { return codedBlocks_; }

private:
    static constexpr int kColumns = kWidth / 16;
    static constexpr int kBlocks = kColumns * (kHeight / 16);

    static Bytes content(const Bytes& nv12, std::size_t block) { return content(nv12.data(), block); }
    static Bytes content(const std::uint8_t* nv12, std::size_t block) {
        const int x = static_cast<int>(block) % kColumns * 16;
        const int y = static_cast<int>(block) / kColumns * 16;
        Bytes samples;
        for (int row = 0; row < 16; ++row) {
            const std::uint8_t* luma = nv12 + static_cast<std::size_t>(y + row) * kWidth + x;
            samples.insert(samples.end(), luma, luma + 16);
        }
        for (int row = 0; row < 8; ++row) {
            const std::uint8_t* chroma = nv12 + static_cast<std::size_t>(kWidth) * kHeight +
                                         static_cast<std::size_t>(y / 2 + row) * kWidth + x;
            samples.insert(samples.end(), chroma, chroma + 16);
        }
        return samples;
    }

    std::unique_ptr<EncodedFrame> code(const std::uint8_t* nv12, const ChangedBlocks& changed) {
        for (int block = 0; block < kBlocks; ++block) {
            if (!changed.isChanged(block % kColumns, block / kColumns)) continue;
            ++codedBlocks_;
            Bytes now = content(nv12, static_cast<std::size_t>(block));
            if (now == shown_[block]) {
                codings_[block] = std::min(codings_[block] + 1, kSettlingCodings);
            } else {
                shown_[block] = std::move(now);
                codings_[block] = 1;
            }
        }
        return std::make_unique<EncodedFrame>();
    }

    std::vector<Bytes> shown_ = std::vector<Bytes>(kBlocks);
    std::vector<int> codings_ = std::vector<int>(kBlocks, 0);
    int codedBlocks_ = 0;
};

TEST(FrameEncodeStepCallsTest, ChangedRegionsSettleAtTheQualityOfWholePicturesOnceTheScreenIsStill) {
    // Each step drives its own encoder; one hands on changes, the other every picture whole.
    FrameConverter partialConverter, wholeConverter, reference;
    FrameEncodeStep partial(partialConverter);
    FrameEncodeStep whole(wholeConverter);
    whole.setPartialEncoding(false);
    SettlingEncoder partialEncoder, wholeEncoder;
    ASSERT_LE(SettlingEncoder::kSettlingCodings, BlockRefinement::kDefaultEncodes + 1);
    const DirtyRect caret{16, 16, 2, 16};  // drawn again without a visible change
    const auto send = [&](const CapturedFrame& frame, bool first) {
        partial.convert(frame, {kWidth, kHeight});
        whole.convert(frame, {kWidth, kHeight});
        ASSERT_TRUE(partial.encode(partialEncoder, frame.timestampMs, false, first));
        ASSERT_TRUE(whole.encode(wholeEncoder, frame.timestampMs, false, first));
    };
    send(desktop(0, {}), true);
    for (int f = 1; f <= 20; ++f) send(desktop(f, {kCorner, caret}), false);  // the corner animates
    CapturedFrame still = desktop(20, {caret});
    for (int f = 21; f <= 21 + BlockRefinement::kDefaultEncodes; ++f) {
        still.timestampMs = f;
        send(still, false);
    }
    Bytes nv12 = FrameConverter::allocateNv12Buffer(kWidth, kHeight);
    reference.convert(still.pixels.data(), kWidth, kHeight, still.stride, nv12.data(), 0);
    const std::vector<int> settled(static_cast<std::size_t>(kWidth / 16 * kHeight / 16),
                                   SettlingEncoder::kSettlingCodings);
    EXPECT_EQ(wholeEncoder.quality(nv12), settled);
    EXPECT_EQ(partialEncoder.quality(nv12), settled) << "every block, the corner's too, is settled";
    // Once settled, only the caret's block is coded again.
    const int partialBefore = partialEncoder.codedBlocks();
    const int wholeBefore = wholeEncoder.codedBlocks();
    send(still, false);
    EXPECT_EQ(partialEncoder.codedBlocks() - partialBefore, 1);
    EXPECT_EQ(wholeEncoder.codedBlocks() - wholeBefore, kWidth / 16 * kHeight / 16);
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
