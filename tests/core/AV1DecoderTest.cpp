/*
 * Tests the AV1 decoder wrapper with streams from a test encoder that makes uniform-colour
 * pictures. The fixture initializes one decoder per test in SetUp. Each test feeds packets through
 * the decode helper and checks the returned NV12 frame, or a null result, along with the log lines
 * captured meanwhile. Parameterized suites cover repacking at several picture sizes and the
 * refusal of unsupported pixel formats. Single tests cover packets the library holds back, corrupt
 * and truncated input, warning throttling per burst, the picture-size limit, and calls with no
 * data or on a closed decoder. Most failure tests then show the same decoder still decoding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "core/AV1Decoder.h"
#include "support/LogCapture.h"
#include "support/RawAomStream.h"

namespace veltrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The encoder is near-lossless on uniform pictures, not exact.
constexpr int kTolerance = 2;

// Passes when the two values are at most kTolerance apart, so for an expected 100, both 98 and 102
// pass and 97 fails. It is written as a free function so ASSERT_PRED2 can print both values on
// failure.
bool near(int actual, int expected) { return std::abs(actual - expected) <= kTolerance; }

class AV1DecoderTest : public ::testing::Test {
protected:
    // Every test starts from an initialized decoder. The two arguments are the expected width and
    // height, as the last test's log line shows; here both are zero.
    void SetUp() override { ASSERT_TRUE(decoder.initialize(0, 0)); }

    // Hands over the packet's pointer and length. The default timestamp of 0 serves the tests that
    // never check it.
    std::unique_ptr<DecodedFrame> decode(const Bytes& packet, std::int64_t timestamp = 0) {
        return decoder.decode(packet.data(), packet.size(), timestamp);
    }

    // Declared before the decoder, so it is constructed first and destroyed last. Anything the
    // decoder logs while being built or torn down still lands in the capture.
    test::LogCapture log;
    AV1Decoder decoder;
};

struct SizeCase {
    int width, height;
};

// Lets gtest show a parameter as "33x17" in failure messages instead of raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.width << "x" << c.height; }

class AV1DecoderRepackTest : public AV1DecoderTest, public ::testing::WithParamInterface<SizeCase> {};

// The decoded frame must be tight NV12: both strides equal the width, with no padding. Each chroma
// row holds U then V for every pair of pixels. On odd widths the spare last byte is zero. For
// example, 33x17 gives 8 chroma rows of 33 bytes (264 in all); 16 pairs fill bytes 0 to 31 and
// byte 32 must be 0.
TEST_P(AV1DecoderRepackTest, GivesTightNv12WithUThenVAndAZeroTailOnOddWidths) {
    const auto [width, height] = GetParam();
    // One frame with luma 100, U 60 and V 200, so each plane's bytes can be told apart.
    const auto packets = test::encodeUniformStream({.width = width, .height = height}, 1, 100, 60, 200);
    ASSERT_EQ(packets.size(), 1u);
    const auto frame = decode(packets[0], 4242);
    ASSERT_NE(frame, nullptr);

    EXPECT_EQ(frame->width, width);
    EXPECT_EQ(frame->height, height);
    EXPECT_EQ(frame->strideY, width);
    EXPECT_EQ(frame->strideUV, width);
    EXPECT_EQ(frame->timestamp, 4242);
    ASSERT_EQ(frame->y.size(), static_cast<std::size_t>(width) * height);
    // Chroma rows are height / 2 with integer division, so 1081 gives 540 rows of 1921 bytes.
    ASSERT_EQ(frame->uv.size(), static_cast<std::size_t>(width) * (height / 2));

    for (std::size_t i = 0; i < frame->y.size(); ++i) ASSERT_PRED2(near, frame->y[i], 100) << "luma " << i;
    for (int row = 0; row < height / 2; ++row) {
        const std::uint8_t* uv = frame->uv.data() + static_cast<std::size_t>(row) * width;
        for (int pair = 0; pair < width / 2; ++pair) {
            ASSERT_PRED2(near, uv[2 * pair], 60) << "U at row " << row << " pair " << pair;
            ASSERT_PRED2(near, uv[2 * pair + 1], 200) << "V at row " << row << " pair " << pair;
        }
        // Only an odd width leaves a byte after the last full U/V pair.
        if (width % 2) {
            ASSERT_EQ(uv[width - 1], 0) << "row " << row;
        }
    }
}

// Odd and even sizes: 1921x1081 is just past 1080p, 35x2 has a single chroma row, and 3x3 has one
// pair and one tail byte per row. The name generator gives suffixes such as "33x17".
INSTANTIATE_TEST_SUITE_P(Sizes, AV1DecoderRepackTest,
                         ::testing::Values(SizeCase{1921, 1081}, SizeCase{33, 17}, SizeCase{34, 18}, SizeCase{35, 2},
                                           SizeCase{3, 3}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// One refused format: a readable name for the test, the encoder options that produce it, and the
// exact log line expected once per refused packet.
struct FormatCase {
    const char* name;
    test::RawStreamOptions options;
    const char* logged;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class AV1DecoderFormatTest : public AV1DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

// All three packets must give null and log the line once each. A key frame of a plain 8-bit stream
// must then decode on the same decoder.
TEST_P(AV1DecoderFormatTest, RefusesEveryPictureAndStaysUsable) {
    const auto packets = test::encodeUniformStream(GetParam().options, 3, 90, 100, 110);
    ASSERT_EQ(packets.size(), 3u);
    for (const Bytes& packet : packets) EXPECT_EQ(decode(packet), nullptr);
    EXPECT_EQ(log.count(GetParam().logged), 3u);

    // A key frame of a supported stream starts over on the same decoder.
    const auto good = test::encodeUniformStream({.width = 32, .height = 32}, 1, 90, 100, 110);
    const auto frame = decode(good[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 32);
}

// The 4:4:4 stream needs profile 1 from the encoder. The 10-bit case sets a 16-bit-per-sample
// 4:2:0 image with bitDepth 10. Each expected log line carries the layout and bits-per-component
// numbers the decoder reports.
INSTANTIATE_TEST_SUITE_P(
    Formats, AV1DecoderFormatTest,
    ::testing::Values(FormatCase{"FourFourFour", {.format = AOM_IMG_FMT_I444, .profile = 1},
                                 "AV1Decoder: unsupported pixel format (layout=3, bpc=8)"},
                      FormatCase{"TenBit", {.format = AOM_IMG_FMT_I42016, .bitDepth = 10},
                                 "AV1Decoder: unsupported pixel format (layout=1, bpc=10)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AV1DecoderTest, APacketSentWhileTheLibraryStillHoldsDataIsSentAgainNotDropped) {
    // Frames of luma 40, 80, 120 ... Two of them arrive as one packet: dav1d decodes the first,
    // keeps the rest and answers "try again" to the next packet. Dropping that packet would show
    // the wrong picture and decode the next one against a missing reference.
    const std::vector<test::PlaneValues> values = {{40, 128, 128}, {80, 128, 128}, {120, 128, 128},
                                                   {160, 128, 128}, {200, 128, 128}};
    const auto packets = test::encodeUniformFrames({.width = 64, .height = 64}, values);
    ASSERT_EQ(packets.size(), values.size());
    // Joins packets 0 and 1 into a single buffer, so one decode call carries two frames.
    Bytes firstTwo = packets[0];
    firstTwo.insert(firstTwo.end(), packets[1].begin(), packets[1].end());

    // Only the first picture (luma 40) comes back from this call. The loop below starts at index
    // 2, so packet 1 is never sent alone. Each later packet must still give its own picture, e.g.
    // packet 2 gives luma 120 with timestamp 2.
    const auto first = decode(firstTwo, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_PRED2(near, first->y[0], 40);
    for (std::size_t i = 2; i < packets.size(); ++i) {
        const auto frame = decode(packets[i], static_cast<std::int64_t>(i));
        ASSERT_NE(frame, nullptr) << "packet " << i;
        EXPECT_EQ(frame->timestamp, static_cast<std::int64_t>(i));
        for (const std::uint8_t luma : frame->y) ASSERT_PRED2(near, luma, values[i].y) << "packet " << i;
    }
    // Neither failure line may appear: the held-back data is handled without reporting an error.
    EXPECT_FALSE(log.contains("dav1d_send_data failed"));
    EXPECT_FALSE(log.contains("dav1d_get_picture failed"));
}

TEST_F(AV1DecoderTest, CorruptDataIsAnErrorAndTheDecoderStaysUsable) {
    const auto packets = test::encodeUniformStream({.width = 32, .height = 32}, 2, 70, 120, 130);
    // 64 bytes of 0xFF, which the library rejects at send time, as the next check shows.
    Bytes garbage(64, 0xFF);
    EXPECT_EQ(decode(garbage), nullptr);
    EXPECT_TRUE(log.contains("AV1Decoder: dav1d_send_data failed (error "));
    // The library's own words go to our log, not to standard error.
    EXPECT_TRUE(log.contains("AV1Decoder: dav1d: "));

    // A truncated key frame: whatever the library makes of it, the next whole key frame works.
    Bytes truncated(packets[0].begin(), packets[0].begin() + static_cast<std::ptrdiff_t>(packets[0].size() / 2));
    decode(truncated);
    const auto frame = decode(packets[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_PRED2(near, frame->y[0], 70);
}

// A lost frame makes every later one that refers to it unusable until the next key frame: the
// library refuses each. The burst is one warning, and the next burst after a picture is another.
TEST_F(AV1DecoderTest, RefusedPacketsAreOneWarningPerBurst) {
    const auto packets = test::encodeUniformStream({.width = 32, .height = 32}, 2, 70, 120, 130);
    const Bytes garbage(64, 0xFF);
    // The common prefix of every refused-packet line. The counts below are by log level.
    const std::string refused = "AV1Decoder: dav1d_send_data failed (error ";
    ASSERT_NE(decode(packets[0]), nullptr);
    // Three refusals in a row form one burst: the first logs a warning and the other two log at
    // debug level.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decode(garbage), nullptr);
    EXPECT_EQ(log.countAt(spdlog::level::warn, refused), 1u);
    EXPECT_EQ(log.countAt(spdlog::level::debug, refused), 2u);
    // A decoded picture ends the burst, so the next refusal warns again. No refusal is ever logged
    // as an error.
    ASSERT_NE(decode(packets[1]), nullptr);
    EXPECT_EQ(decode(garbage), nullptr);
    EXPECT_EQ(log.countAt(spdlog::level::warn, refused), 2u);
    EXPECT_EQ(log.countAt(spdlog::level::err, refused), 0u);
}

TEST_F(AV1DecoderTest, AStreamLargerThanTheFrameSectionCanCarryIsRefused) {
    // Just above the most pixels whose NV12 fits the decoded-frame section.
    const auto packets = test::encodeUniformStream({.width = 4096, .height = 2732}, 1, 50, 128, 128);
    // 4096 x 2732 is 11,190,272 pixels, above the limit. 3840 x 2160 (8,294,400) fits, and the
    // same decoder then decodes it.
    ASSERT_GT(4096u * 2732u, AV1Decoder::kMaxPicturePixels);
    EXPECT_EQ(decode(packets[0]), nullptr);
    EXPECT_TRUE(log.contains("AV1Decoder: dav1d_send_data failed (error "));

    const auto fits = test::encodeUniformStream({.width = 3840, .height = 2160}, 1, 50, 128, 128);
    EXPECT_NE(decode(fits[0]), nullptr);
}

TEST_F(AV1DecoderTest, DecodeNeedsAnOpenDecoderAndData) {
    const auto packets = test::encodeUniformStream({.width = 16, .height = 16}, 1, 10, 20, 30);
    // A null pointer and a zero length are both treated as empty input, and each logs one line.
    EXPECT_EQ(decoder.decode(nullptr, 10, 0), nullptr);
    EXPECT_EQ(decoder.decode(packets[0].data(), 0, 0), nullptr);
    EXPECT_EQ(log.count("AV1Decoder: empty input data"), 2u);

    // After shutdown, decode refuses and logs. initialize reopens the decoder, logs the expected
    // size, and decoding works again.
    decoder.shutdown();
    EXPECT_FALSE(decoder.isInitialized());
    EXPECT_EQ(decode(packets[0]), nullptr);
    EXPECT_TRUE(log.contains("AV1Decoder: decode called before initialization"));

    ASSERT_TRUE(decoder.initialize(1920, 1080));
    EXPECT_TRUE(log.contains("AV1Decoder: initialized using dav1d (expected 1920x1080)"));
    EXPECT_NE(decode(packets[0]), nullptr);
}

}  // namespace
}  // namespace veltrix
