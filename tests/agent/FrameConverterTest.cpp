/*
 * Checks the conversion of BGRA captures into NV12, a full luma plane followed by interleaved Cb
 * and Cr at half size in each direction. It covers known colours, rounding, trimming to even
 * sizes, refused arguments, each vector path against the scalar reference, box-filter shrinking,
 * the choice of encode size and the refresh of changed blocks only. Pictures come from the Picture
 * helper with row padding and varying alpha, and outputs are prefilled with a marker byte so
 * unwritten bytes show up. nv12::convertScalar is the yardstick every other route must match byte
 * for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "agent/BgraToNv12.h"
#include "agent/FrameConverter.h"
#include "support/LogCapture.h"

namespace veltrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Bgra {
    std::uint8_t b, g, r;
};

// A width x height BGRA picture with `padding` extra bytes per row; alpha is random garbage to
// show that it is ignored.
struct Picture {
    int width = 0;
    int height = 0;
    int stride = 0;
    Bytes pixels;

    // The stride is w * 4 plus the padding, so rows need not be packed; every byte, padding
    // included, starts at 0.
    Picture(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding), pixels(stride * h, 0) {}

    std::uint8_t* at(int x, int y) { return pixels.data() + y * stride + x * 4; }
    // The default alpha of 0x5A is neither 0 nor 255, so a converter that used alpha would give
    // other values.
    void set(int x, int y, Bgra c, std::uint8_t alpha = 0x5A) {
        std::uint8_t* p = at(x, y);
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = alpha;
    }
    void fill(Bgra c) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) set(x, y, c, static_cast<std::uint8_t>(x * 31 + y));
    }
    void randomize(std::mt19937& random) {
        for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    }
};

struct ColourCase {
    const char* name;
    Bgra colour;
    int y, cb, cr;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

// Expected values worked out by hand from the 15-bit full-range BT.601 weights.
const ColourCase kColours[] = {
    {"White", {255, 255, 255}, 255, 128, 128},
    {"Black", {0, 0, 0}, 0, 128, 128},
    {"Red", {0, 0, 255}, 76, 85, 255},   // Cr clamps from 256
    {"Green", {0, 255, 0}, 150, 44, 21},
    {"Blue", {255, 0, 0}, 29, 255, 107},  // Cb clamps from 256
    {"MidGrey", {128, 128, 128}, 128, 128, 128},
};

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, UniformPictureGivesTheKnownLumaAndChroma) {
    const ColourCase& c = GetParam();
    // The 12 padding bytes per row check that the stride, not the width, advances rows.
    Picture picture(34, 6, 12);  // wide enough for the vector path and its scalar tail
    picture.fill(c.colour);
    Bytes nv12 = FrameConverter::allocateNv12Buffer(34, 6);
    FrameConverter converter;
    converter.convert(picture.pixels.data(), 34, 6, picture.stride, nv12.data(), 0);
    for (int i = 0; i < 34 * 6; ++i) ASSERT_EQ(nv12[i], c.y) << "luma " << i;
    // Chroma starts after the 34 * 6 luma bytes and alternates Cb, Cr for each 2 x 2 block.
    for (int i = 34 * 6; i < static_cast<int>(nv12.size()); i += 2) {
        ASSERT_EQ(nv12[i], c.cb) << "Cb at " << i;
        ASSERT_EQ(nv12[i + 1], c.cr) << "Cr at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourTest, ::testing::ValuesIn(kColours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameConverterTest, ChromaIsTheRoundedMeanOfTheBlock) {
    // Block means B = (10 + 11 + 12 + 14 + 2) >> 2 = 12, G = 200, R = (0 + 1 + 1 + 1 + 2) >> 2 = 1.
    Picture picture(2, 2);
    picture.set(0, 0, {10, 200, 0});
    picture.set(1, 0, {11, 200, 1});
    picture.set(0, 1, {12, 200, 1});
    picture.set(1, 1, {14, 200, 1});
    Bytes nv12 = FrameConverter::allocateNv12Buffer(2, 2);
    FrameConverter().convert(picture.pixels.data(), 2, 2, picture.stride, nv12.data(), nv12.size());
    // Luma of pixel (0, 0): (3847000 + 37350 + 16384) >> 15 = 3900734 >> 15 = 119; in a 2 x 2
    // picture Cb and Cr are bytes 4 and 5.
    EXPECT_EQ(nv12[0], (9798 * 0 + 19235 * 200 + 3735 * 10 + 0x4000) >> 15);
    // Cb: (16384*12 - 10846*200 - 5538*1 + 0x4000) / 32768 = -59.87, floored to -60 (a truncation
    // would give 69).
    EXPECT_EQ(nv12[4], 68);
    // Cr: (16384*1 - 13730*200 - 2654*12 + 0x4000) / 32768 = -83.77, floored to -84.
    EXPECT_EQ(nv12[5], 44);
}

TEST(FrameConverterTest, AllocatesEvenSizedZeroedBuffers) {
    // Odd sizes are trimmed to even ones: 1920 * 1080 * 3 / 2 = 3110400; a width of 1 trims to 0,
    // and zero or negative sizes give no buffer.
    EXPECT_EQ(FrameConverter::allocateNv12Buffer(1921, 1081).size(), 3110400u);
    EXPECT_EQ(FrameConverter::allocateNv12Buffer(2, 2), Bytes(6, 0));
    EXPECT_TRUE(FrameConverter::allocateNv12Buffer(1, 1080).empty());
    EXPECT_TRUE(FrameConverter::allocateNv12Buffer(1920, 0).empty());
    EXPECT_TRUE(FrameConverter::allocateNv12Buffer(-4, 4).empty());
}

TEST(FrameConverterTest, OddPictureDropsTheLastColumnAndRow) {
    test::LogCapture log;
    std::mt19937 random(7);
    Picture odd(1921, 1081);
    odd.randomize(random);
    Bytes nv12(3110400, 0xEE);
    // The scalar reference reads the odd picture at its own stride but only 1920 x 1080, so
    // matching it shows the last column and row were skipped.
    FrameConverter().convert(odd.pixels.data(), 1921, 1081, odd.stride, nv12.data(), 3110400);
    EXPECT_TRUE(log.contains("FrameConverter: dimensions 1921x1081 not even, using 1920x1080"));

    Bytes expected(3110400);
    nv12::convertScalar(odd.pixels.data(), odd.stride, 1920, 1080, expected.data(), expected.data() + 1920 * 1080);
    EXPECT_EQ(nv12, expected);
}

TEST(FrameConverterTest, OnePixelPassesTheChecksButWritesNothing) {
    test::LogCapture log;
    Picture dot(1, 1);
    dot.fill({1, 2, 3});
    Bytes output(8, 0xEE);
    // 1 x 1 trims to 0 x 0: no bytes are written and no error is logged.
    FrameConverter().convert(dot.pixels.data(), 1, 1, 4, output.data(), output.size());
    EXPECT_EQ(output, Bytes(8, 0xEE));
    EXPECT_FALSE(log.contains("invalid dimensions"));
    EXPECT_FALSE(log.contains("too small"));
}

TEST(FrameConverterTest, RefusesBadArgumentsWithoutWriting) {
    test::LogCapture log;
    Picture picture(4, 4);
    Bytes output(24, 0xEE);
    FrameConverter converter;

    // A size of 0 in the last argument, as elsewhere in these tests, still lets a conversion
    // write, so only the null pointers stop these calls.
    converter.convert(nullptr, 4, 4, 16, output.data(), 0);
    converter.convert(picture.pixels.data(), 4, 4, 16, nullptr, 0);
    EXPECT_EQ(log.count("FrameConverter: null pointer passed to convert()"), 2u);

    converter.convert(picture.pixels.data(), 4, 0, 16, output.data(), 0);
    EXPECT_TRUE(log.contains("FrameConverter: invalid dimensions 4x0"));

    // 4 x 4 needs 16 luma and 8 chroma bytes, 24 in all.
    converter.convert(picture.pixels.data(), 4, 4, 16, output.data(), 23);
    EXPECT_TRUE(log.contains("FrameConverter: output buffer too small (23 < 24 required)"));
    EXPECT_EQ(output, Bytes(24, 0xEE));

    converter.convert(picture.pixels.data(), 4, 4, 16, output.data(), 24);
    // A black picture gives luma 0 and neutral chroma 128 at byte 16, the first chroma byte.
    EXPECT_EQ(output[0], 0);  // black picture written in full
    EXPECT_EQ(output[16], 128);
}

// The vector paths, each of which must give the scalar reference's bytes exactly.
struct VectorPath {
    const char* name;
    // Arguments are source, source stride, width, height, luma output, chroma output and output
    // stride; 0 for the output stride writes rows packed at the width.
    void (*convert)(const std::uint8_t*, int, int, int, std::uint8_t*, std::uint8_t*, int);
    bool (*available)();
};

void PrintTo(const VectorPath& path, std::ostream* out) { *out << path.name; }

bool always() { return true; }

// Paths the processor lacks are skipped in SetUp rather than run.
const VectorPath kVectorPaths[] = {
    {"Sse2", nv12::convertSse2, always},
    {"Avx2", nv12::convertAvx2, nv12::avx2Available},
    {"Chosen", nv12::convertSimd, always},  // what FrameConverter runs on this processor
};

class VectorPathTest : public ::testing::TestWithParam<VectorPath> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " does not run on this processor";
    }

    // Converts with the reference and the path under test into buffers pre-filled differently,
    // so that a byte the path fails to write shows up too.
    void expectEqualToReference(const Picture& picture) {
        const int width = picture.width, height = picture.height;
        // The reference and the path start from different bytes (0x11 and 0xEE), so a byte left
        // unwritten by either differs.
        Bytes reference(width * height * 3 / 2, 0x11);
        nv12::convertScalar(picture.pixels.data(), picture.stride, width, height, reference.data(),
                            reference.data() + width * height);
        Bytes vector(reference.size(), 0xEE);
        GetParam().convert(picture.pixels.data(), picture.stride, width, height, vector.data(),
                           vector.data() + width * height, 0);
        ASSERT_EQ(vector, reference) << width << "x" << height << " stride " << picture.stride;
    }
};

TEST_P(VectorPathTest, EqualsTheScalarReferenceOnRandomPicturesWithOddStrides) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round) {
        // 2..140 columns: every mix of 32-column, 16-column and scalar steps in a row.
        const int width = 2 * static_cast<int>(1 + random() % 70);
        const int height = 2 * static_cast<int>(1 + random() % 12);
        // The "| 1" makes the padding odd, 1..15 bytes.
        const int padding = static_cast<int>(random() % 16) | 1;  // odd strides misalign every other row
        Picture picture(width, height, padding);
        picture.randomize(random);
        expectEqualToReference(picture);
        // The assertion inside the helper only leaves the helper, so the loop stops here on the
        // first mismatch.
        if (HasFatalFailure()) return;
    }
}

TEST_P(VectorPathTest, EqualsTheScalarReferenceOnExtremeChannels) {
    // Saturated and mixed channels exercise the clamps and the negative shifts in every lane; 94
    // columns take a 32-column, a 16-column and a scalar step in each row.
    std::mt19937 random(3);
    Picture picture(94, 8, 3);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 94; ++x) {
            // Half the draws give 255 and the rest 0, 1 or 2, which piles values at both ends of
            // the range.
            const auto pick = [&] { return static_cast<std::uint8_t>(random() % 2 ? 255 : random() % 3); };
            picture.set(x, y, {pick(), pick(), pick()}, pick());
        }
    expectEqualToReference(picture);
    const Bgra corners[] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 0}, {255, 255, 255}};
    for (const Bgra corner : corners) {
        picture.fill(corner);  // whole blocks at the clamps, alpha varying
        expectEqualToReference(picture);
    }
}

TEST_P(VectorPathTest, EqualsTheScalarReferenceAtFullHd) {
    std::mt19937 random(11);
    Picture picture(1920, 1080, 5);
    picture.randomize(random);
    expectEqualToReference(picture);
}

TEST_P(VectorPathTest, WritesIntoAWiderPictureOnlyTheRectanglesRowsAtItsStride) {
    std::mt19937 random(17);
    for (int round = 0; round < 50; ++round) {
        const int width = 2 * static_cast<int>(1 + random() % 40);
        const int height = 2 * static_cast<int>(1 + random() % 8);
        // The extra output width is even, 0..38 bytes, and the same stride is used for the chroma
        // rows.
        const int outputStride = width + 2 * static_cast<int>(random() % 20);
        Picture picture(width, height, 3);
        picture.randomize(random);
        Bytes reference(width * height * 3 / 2);
        nv12::convertScalar(picture.pixels.data(), picture.stride, width, height, reference.data(),
                            reference.data() + width * height);
        Bytes wide(static_cast<std::size_t>(outputStride) * height * 3 / 2, 0xEE);
        std::uint8_t* chroma = wide.data() + static_cast<std::size_t>(outputStride) * height;
        GetParam().convert(picture.pixels.data(), picture.stride, width, height, wide.data(), chroma, outputStride);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = wide.data() + static_cast<std::size_t>(y) * outputStride;
            ASSERT_EQ(Bytes(row, row + width), Bytes(reference.begin() + y * width, reference.begin() + (y + 1) * width));
            // The bytes after each row's width must keep their 0xEE, so the path writes nothing
            // past the rectangle.
            ASSERT_EQ(Bytes(row + width, row + outputStride), Bytes(outputStride - width, 0xEE)) << "past the rectangle";
        }
        // The chroma plane has height / 2 rows, each holding width bytes of interleaved Cb and Cr.
        for (int y = 0; y < height / 2; ++y) {
            const std::uint8_t* row = chroma + static_cast<std::size_t>(y) * outputStride;
            const auto expected = reference.begin() + width * height + y * width;
            ASSERT_EQ(Bytes(row, row + width), Bytes(expected, expected + width));
            ASSERT_EQ(Bytes(row + width, row + outputStride), Bytes(outputStride - width, 0xEE));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPathTest, ::testing::ValuesIn(kVectorPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameConverterTest, ConvertsWithTheChosenVectorPathOnRandomPictures) {
    std::mt19937 random(5);
    FrameConverter converter;
    for (int round = 0; round < 20; ++round) {
        const int width = 2 * static_cast<int>(1 + random() % 70);
        const int height = 2 * static_cast<int>(1 + random() % 12);
        Picture picture(width, height, 7);
        picture.randomize(random);
        Bytes reference(width * height * 3 / 2);
        nv12::convertScalar(picture.pixels.data(), picture.stride, width, height, reference.data(),
                            reference.data() + width * height);
        Bytes viaConverter(reference.size(), 0xEE);
        converter.convert(picture.pixels.data(), width, height, picture.stride, viaConverter.data(), 0);
        ASSERT_EQ(viaConverter, reference) << width << "x" << height;
    }
}

// The box rule written out plainly: rows y*sh/TH .. (y+1)*sh/TH, columns likewise, rounded mean.
Picture boxReference(Picture& source, int targetWidth, int targetHeight) {
    Picture out(targetWidth, targetHeight);
    for (int y = 0; y < targetHeight; ++y) {
        // 64-bit products keep y * source height from overflowing; e.g. 1920 to 1280 gives column
        // 0 from source 0..0 and column 1 from 1..2.
        const int r0 = static_cast<int>(std::int64_t{y} * source.height / targetHeight);
        const int r1 = static_cast<int>(std::int64_t{y + 1} * source.height / targetHeight);
        for (int x = 0; x < targetWidth; ++x) {
            const int c0 = static_cast<int>(std::int64_t{x} * source.width / targetWidth);
            const int c1 = static_cast<int>(std::int64_t{x + 1} * source.width / targetWidth);
            std::uint32_t sum[3] = {0, 0, 0};
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c)
                    for (int k = 0; k < 3; ++k) sum[k] += source.at(c, r)[k];
            // A span can be empty only when the target is larger than the source; max(1, ...)
            // avoids dividing by zero then, and adding n / 2 rounds the mean to nearest.
            const std::uint32_t n = std::max(1, r1 - r0) * std::max(1, c1 - c0);
            out.set(x, y,
                    {static_cast<std::uint8_t>((sum[0] + n / 2) / n), static_cast<std::uint8_t>((sum[1] + n / 2) / n),
                     static_cast<std::uint8_t>((sum[2] + n / 2) / n)},
                    255);
        }
    }
    return out;
}

Bytes scalarNv12(Picture& picture) {
    // Trims to even sizes the way the converter does, so the reference has the converter's shape.
    const int w = picture.width & ~1, h = picture.height & ~1;
    Bytes nv12(w * h * 3 / 2);
    nv12::convertScalar(picture.pixels.data(), picture.stride, w, h, nv12.data(), nv12.data() + w * h);
    return nv12;
}

TEST(FrameConverterScaledTest, FullHdToHdAlternatesBoxesOfOneAndTwoSourcePixels) {
    // Grey columns: 0 where c % 3 == 0, else 255. Target column 2k covers source column 3k alone
    // (0), column 2k+1 covers 3k+1 and 3k+2 (255).
    Picture columns(1920, 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            const std::uint8_t v = x % 3 == 0 ? 0 : 255;
            columns.set(x, y, {v, v, v});
        }
    Bytes nv12 = FrameConverter::allocateNv12Buffer(1280, 720);
    FrameConverter converter;
    converter.convertScaled(columns.pixels.data(), 1920, 1080, columns.stride, 1280, 720, nv12.data(), nv12.size());
    // Grey weights add up to 32768, so grey v gives luma (v * 32768 + 0x4000) >> 15 = v, and the
    // box means 0 and 255 show up unchanged.
    for (int x = 0; x < 1280; ++x) ASSERT_EQ(nv12[x], x % 2 ? 255 : 0) << "column " << x;

    Picture rows(1920, 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            const std::uint8_t v = y % 3 == 0 ? 0 : 255;
            rows.set(x, y, {v, v, v});
        }
    converter.convertScaled(rows.pixels.data(), 1920, 1080, rows.stride, 1280, 720, nv12.data(), 0);
    for (int y = 0; y < 720; ++y) ASSERT_EQ(nv12[y * 1280 + 7], y % 2 ? 255 : 0) << "row " << y;
}

TEST(FrameConverterScaledTest, MatchesThePlainBoxRuleOnRandomPictures) {
    std::mt19937 random(99);
    // The source and target sizes differ from case to case, so the reused buffer meets both growth
    // and reuse.
    FrameConverter converter;  // one converter: its scratch buffer grows and is reused
    const struct {
        int sw, sh, tw, th;
    } cases[] = {{1920, 1080, 1280, 720}, {64, 48, 10, 10}, {37, 29, 36, 28}, {300, 7, 2, 2},
                 {17, 300, 8, 100},       {640, 480, 639, 479}, {256, 256, 16, 16}};
    for (const auto& c : cases) {
        Picture source(c.sw, c.sh, 5);
        source.randomize(random);
        // Odd targets round down, e.g. 639 x 479 becomes 638 x 478, so the reference is built at
        // the even size.
        Picture shrunk = boxReference(source, c.tw & ~1, c.th & ~1);
        const Bytes expected = scalarNv12(shrunk);
        Bytes nv12(expected.size(), 0xEE);
        converter.convertScaled(source.pixels.data(), c.sw, c.sh, source.stride, c.tw, c.th, nv12.data(),
                                nv12.size());
        ASSERT_EQ(nv12, expected) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    }
}

TEST(FrameConverterScaledTest, TargetNotSmallerThanTheSourceConvertsAtTheSourceSize) {
    std::mt19937 random(5);
    Picture source(40, 30, 4);
    source.randomize(random);
    const Bytes expected = scalarNv12(source);
    FrameConverter converter;
    // Larger targets in both directions (41 x 31, 400 x 300) as well as equal ones give the
    // unscaled picture.
    for (const auto& [tw, th] : {std::pair{40, 30}, std::pair{41, 31}, std::pair{400, 300}}) {
        Bytes nv12(expected.size(), 0xEE);
        converter.convertScaled(source.pixels.data(), 40, 30, source.stride, tw, th, nv12.data(), 0);
        EXPECT_EQ(nv12, expected) << tw << "x" << th;
    }
}

TEST(FrameConverterScaledTest, TargetOfOnePixelInADirectionKeepsTheSourceSizeThere) {
    // A target of 1 rounds down to 0; every frame would fail. It keeps the source size instead.
    std::mt19937 random(11);
    Picture source(64, 48);
    source.randomize(random);
    FrameConverter converter;

    Picture expectedHalfHeight = boxReference(source, 64, 24);
    Bytes nv12(64 * 24 * 3 / 2, 0xEE);
    // Width 1 keeps the source width of 64, while height 24 halves the rows.
    converter.convertScaled(source.pixels.data(), 64, 48, source.stride, 1, 24, nv12.data(), nv12.size());
    EXPECT_EQ(nv12, scalarNv12(expectedHalfHeight));

    Bytes full(64 * 48 * 3 / 2, 0xEE);
    converter.convertScaled(source.pixels.data(), 64, 48, source.stride, 1, 1, full.data(), full.size());
    EXPECT_EQ(full, scalarNv12(source));
}

TEST(FrameConverterScaledTest, TargetLargerInOneDirectionOnlyKeepsTheSourceSizeThere) {
    std::mt19937 random(13);
    Picture source(64, 48);
    source.randomize(random);
    Picture expected = boxReference(source, 64, 24);
    Bytes nv12(64 * 24 * 3 / 2, 0xEE);
    // A target width of 200 exceeds the source's 64 and keeps it, while the height still shrinks
    // to 24.
    FrameConverter().convertScaled(source.pixels.data(), 64, 48, source.stride, 200, 24, nv12.data(), nv12.size());
    EXPECT_EQ(nv12, scalarNv12(expected));
}

TEST(FrameConverterScaledTest, RefusesBadArgumentsWithoutWriting) {
    test::LogCapture log;
    Picture source(64, 48);
    Bytes output(32 * 24 * 3 / 2, 0xEE);
    FrameConverter converter;

    converter.convertScaled(nullptr, 64, 48, 256, 32, 24, output.data(), 0);
    EXPECT_TRUE(log.contains("FrameConverter::convertScaled: null pointer"));
    converter.convertScaled(source.pixels.data(), 64, 48, 256, 0, 24, output.data(), 0);
    EXPECT_TRUE(log.contains("FrameConverter::convertScaled: invalid dims src=64x48 dst=0x24"));
    // 33 x 25 rounds to 32 x 24, which needs 32 * 24 * 3 / 2 = 1152 bytes; one fewer is refused.
    converter.convertScaled(source.pixels.data(), 64, 48, 256, 33, 25, output.data(), output.size() - 1);
    EXPECT_TRUE(log.contains("FrameConverter::convertScaled: output buffer too small (1151 < 1152 required)"));
    // No refused call wrote a byte.
    EXPECT_EQ(output, Bytes(output.size(), 0xEE));
}

struct EncodeSizeCase {
    int frameWidth, frameHeight;
    QSize requested, expected;
};

void PrintTo(const EncodeSizeCase& c, std::ostream* out) {
    *out << c.frameWidth << "x" << c.frameHeight << " asked " << c.requested.width() << "x" << c.requested.height();
}

class EncodeSizeTest : public ::testing::TestWithParam<EncodeSizeCase> {};

TEST_P(EncodeSizeTest, PicksTheRequestWithinTheFrameRoundedToEven) {
    const EncodeSizeCase& c = GetParam();
    EXPECT_EQ(FrameConverter::encodeSize(c.frameWidth, c.frameHeight, c.requested), c.expected);
}

// A requested 0, 1 or negative size keeps the frame's size in that direction, a larger one is
// clamped to the frame, and odd values round down, e.g. 1281 to 1280 and a 1365 x 767 frame to
// 1364 x 766.
INSTANTIATE_TEST_SUITE_P(Cases, EncodeSizeTest,
                         ::testing::Values(EncodeSizeCase{1920, 1080, {0, 0}, {1920, 1080}},
                                           EncodeSizeCase{1920, 1080, {1280, 0}, {1280, 1080}},
                                           EncodeSizeCase{1920, 1080, {1280, 720}, {1280, 720}},
                                           EncodeSizeCase{1920, 1080, {1281, 721}, {1280, 720}},
                                           EncodeSizeCase{1920, 1080, {2560, 1440}, {1920, 1080}},
                                           EncodeSizeCase{1920, 1080, {1, 720}, {1920, 720}},
                                           EncodeSizeCase{1920, 1080, {1280, 1}, {1280, 1080}},
                                           EncodeSizeCase{1920, 1080, {-5, 2}, {1920, 2}},
                                           EncodeSizeCase{1365, 767, {0, 0}, {1364, 766}}));

struct ChangedCase {
    const char* name;
    int width, height;
    std::vector<DirtyRect> changes;
};

void PrintTo(const ChangedCase& c, std::ostream* out) { *out << c.name; }

class ConvertChangedTest : public ::testing::TestWithParam<ChangedCase> {};

// The kept picture, refreshed in the changed blocks only, equals a whole conversion of the new
// source; and what lies outside them is not touched even where the source differs there.
TEST_P(ConvertChangedTest, RefreshesExactlyTheChangedBlocks) {
    const ChangedCase& c = GetParam();
    std::mt19937 random(11);
    Picture before(c.width, c.height, 8);
    before.randomize(random);
    Picture after = before;
    // The new picture differs from the old only inside the rectangles, clipped to the picture.
    for (const DirtyRect& r : c.changes)
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, c.height); ++y)
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, c.width); ++x)
                after.set(x, y, {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                                 static_cast<std::uint8_t>(random())});

    FrameConverter converter;
    Bytes kept = FrameConverter::allocateNv12Buffer(c.width, c.height);
    converter.convert(before.pixels.data(), c.width, c.height, before.stride, kept.data(), 0);
    Bytes expected(kept.size());
    converter.convert(after.pixels.data(), c.width, c.height, after.stride, expected.data(), 0);

    // The grid covers the even, trimmed size, the size that is converted.
    ChangedBlocks changed(c.width & ~1, c.height & ~1);
    for (const DirtyRect& r : c.changes) changed.mark(r);
    converter.convertChanged(after.pixels.data(), c.width, c.height, after.stride, changed, kept.data());
    EXPECT_EQ(kept, expected);

    // A source changed everywhere: only the marked blocks follow it.
    Picture elsewhere(c.width, c.height, 8);
    elsewhere.randomize(random);
    Bytes partial = kept;
    converter.convertChanged(elsewhere.pixels.data(), c.width, c.height, elsewhere.stride, changed, partial.data());
    Bytes whole(kept.size());
    converter.convert(elsewhere.pixels.data(), c.width, c.height, elsewhere.stride, whole.data(), 0);
    const int w = c.width & ~1;
    const int h = c.height & ~1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A pixel's block is its position divided by the block size.
            const bool inside = changed.isChanged(x / ChangedBlocks::kBlockSize, y / ChangedBlocks::kBlockSize);
            const std::size_t luma = static_cast<std::size_t>(y) * w + x;
            // Chroma row y / 2 holds interleaved Cb and Cr, so byte x of that row belongs to the
            // block of column x as well.
            const std::size_t chroma = static_cast<std::size_t>(w) * h + static_cast<std::size_t>(y / 2) * w + x;
            ASSERT_EQ(partial[luma], inside ? whole[luma] : kept[luma]) << "luma at " << x << "," << y;
            ASSERT_EQ(partial[chroma], inside ? whole[chroma] : kept[chroma]) << "chroma at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ConvertChangedTest,
    ::testing::Values(ChangedCase{"Corner", 200, 120, {{180, 0, 20, 20}}},
                      ChangedCase{"TwoRunsInARow", 200, 120, {{0, 40, 20, 8}, {100, 44, 70, 3}}},
                      ChangedCase{"OddSizeLastBlocks", 201, 121, {{150, 100, 51, 21}}},
                      ChangedCase{"NarrowColumn", 96, 64, {{33, 0, 1, 64}}},
                      ChangedCase{"Nothing", 64, 64, {}},
                      ChangedCase{"Everything", 64, 48, {{0, 0, 64, 48}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameConverterTest, ConvertChangedRefusesAGridOfAnotherSize) {
    test::LogCapture log;
    Picture source(64, 64);
    FrameConverter converter;
    Bytes nv12 = FrameConverter::allocateNv12Buffer(64, 64);
    ChangedBlocks changed(32, 32);
    changed.markAll();
    source.fill({255, 255, 255});
    converter.convertChanged(source.pixels.data(), 64, 64, source.stride, changed, nv12.data());
    // The grid is refused, so the buffer keeps the zeros it was allocated with, although the
    // source is white.
    EXPECT_EQ(nv12, Bytes(nv12.size(), 0));
    EXPECT_TRUE(log.contains("FrameConverter: changed blocks of 32x32 do not fit a 64x64 picture"));
}

}  // namespace
}  // namespace veltrix
