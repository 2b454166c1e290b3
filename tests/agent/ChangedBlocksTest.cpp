/*
 * Checks the grid of 16-pixel blocks that records where a picture changed: how a rectangle is
 * clipped and mapped onto blocks, how two grids merge, when a change counts as small, and how
 * marked blocks widen to whole aligned squares. Each test builds a grid from a picture size, marks
 * it, and reads it back through changedCount, isChanged, all and none.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <ostream>
#include <string>

#include "agent/ChangedBlocks.h"

namespace veltrix {
namespace {

// One row of the parameter table; the block size of 16 gives ceil(100 / 16) = 7 columns and
// ceil(40 / 16) = 3 rows.
struct MarkCase {
    const char* name;
    DirtyRect rect;
    int changed;        // blocks marked on a 100 x 40 picture (7 x 3 blocks)
    int column, row;    // one block that must be marked (-1: none)
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

class ChangedBlocksMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(ChangedBlocksMarkTest, MarksTheBlocksTheRectangleTouches) {
    ChangedBlocks blocks(100, 40);
    ASSERT_EQ(blocks.columns(), 7);
    ASSERT_EQ(blocks.rows(), 3);
    blocks.mark(GetParam().rect);
    EXPECT_EQ(blocks.changedCount(), GetParam().changed);
    if (GetParam().column >= 0) {
        EXPECT_TRUE(blocks.isChanged(GetParam().column, GetParam().row));
    }
}

// Worked cases: {17, 33} lies in column 17 / 16 = 1, row 33 / 16 = 2; {15, 15, 2, 2} spans pixels
// 15..16, so columns 0-1 and rows 0-1 give 4 blocks; {-50, -50, 60, 60} clips to 0..9, only block
// (0, 0); INT_MIN plus INT_MAX ends at -1, before the picture; {90, 30} huge reaches columns 5-6
// and rows 1-2, 4 blocks.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, ChangedBlocksMarkTest,
    ::testing::Values(MarkCase{"one pixel", {17, 33, 1, 1}, 1, 1, 2},
                      MarkCase{"across a block edge", {15, 15, 2, 2}, 4, 1, 1},
                      MarkCase{"the last partial block", {99, 39, 1, 1}, 1, 6, 2},
                      MarkCase{"all of it", {0, 0, 100, 40}, 21, 6, 2},
                      MarkCase{"reaching out of the picture", {-50, -50, 60, 60}, 1, 0, 0},
                      MarkCase{"far larger than the picture", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 0, -1, -1},
                      MarkCase{"huge from inside", {90, 30, INT_MAX, INT_MAX}, 4, 6, 2},
                      MarkCase{"empty", {10, 10, 0, 5}, 0, -1, -1},
                      MarkCase{"negative size", {10, 10, -5, 5}, 0, -1, -1},
                      MarkCase{"right of the picture", {100, 0, 10, 10}, 0, -1, -1}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so spaces become
        // underscores.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// a holds block (0, 0) and b holds (0, 0) and (1, 0), so their union has 2 blocks and the shared
// one is counted once.
TEST(ChangedBlocksTest, MergeAddsTheOtherGridsBlocksOnce) {
    ChangedBlocks a(64, 64);
    ChangedBlocks b(64, 64);
    a.mark({0, 0, 16, 16});
    b.mark({0, 0, 32, 16});
    a.merge(b);
    EXPECT_EQ(a.changedCount(), 2);
    a.markAll();
    EXPECT_TRUE(a.all());
    a.clear();
    EXPECT_TRUE(a.none());
    ChangedBlocks other(32, 32);
    a.merge(other);
    EXPECT_TRUE(a.all()) << "a grid of another size says nothing: everything counts as changed";
}

// 128 x 32 gives 8 x 2 = 16 blocks, so a quarter is 4: four marked blocks are still small and a
// fifth is not.
TEST(ChangedBlocksTest, SmallMeansAtMostAQuarterOfTheBlocks) {
    ChangedBlocks blocks(128, 32);  // 8 x 2 blocks
    EXPECT_TRUE(blocks.small());
    blocks.mark({0, 0, 64, 16});  // 4 of 16
    EXPECT_TRUE(blocks.small());
    blocks.mark({64, 0, 16, 16});  // 5 of 16
    EXPECT_FALSE(blocks.small());
}

TEST(ChangedBlocksTest, WideningMarksWholeAlignedSquaresAroundMarkedBlocksOnly) {
    // 200 x 136: 13 x 9 blocks, squares of 8 x 8 blocks (128 samples), the last ones cut short.
    ChangedBlocks blocks(200, 136);
    blocks.mark({130, 130, 1, 1});  // block (8, 8), in the bottom right square of 5 x 1 blocks
    blocks.mark({17, 17, 1, 1});    // block (1, 1), in the top left square of 8 x 8 blocks
    blocks.widenToSquares(8);
    // 13 columns and 9 rows leave the bottom-right square with columns 8..12 of row 8 only, so 5
    // blocks join the 64 of the full top-left square.
    EXPECT_EQ(blocks.changedCount(), 64 + 5);
    EXPECT_TRUE(blocks.isChanged(0, 0));
    EXPECT_TRUE(blocks.isChanged(7, 7));
    EXPECT_TRUE(blocks.isChanged(12, 8));
    EXPECT_FALSE(blocks.isChanged(8, 0)) << "the top right square has no marked block";
    EXPECT_FALSE(blocks.isChanged(0, 8)) << "nor has the bottom left one";

    // Widening marks squares only around blocks already marked, so an empty grid stays empty, and
    // squares of one block leave a single mark as it is.
    ChangedBlocks none(200, 136);
    none.widenToSquares(8);
    EXPECT_TRUE(none.none());
    ChangedBlocks one(200, 136);
    one.mark({0, 0, 1, 1});
    one.widenToSquares(1);
    EXPECT_EQ(one.changedCount(), 1);
}

}  // namespace
}  // namespace veltrix
