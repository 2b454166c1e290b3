/*
 * Tests BlockRefinement, which keeps a countdown of further encodes for each block of a picture
 * once that block has changed or been coded whole. Each step below follows one pattern: codedWith
 * adds the blocks still being refined to the blocks that changed, and that union is what the
 * encoder would code; recordEncode then takes both the changes and the coded grid. A block that
 * changes starts its count again, and a coded block that did not change counts down. The 64 x 32
 * picture splits into 4 x 2 blocks, which makes each block 16 pixels square and gives 8 blocks in
 * all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent/BlockRefinement.h"

namespace veltrix {
namespace {

// A 64 x 32 picture: 4 x 2 blocks.
constexpr int kWidth = 64;
constexpr int kHeight = 32;

// Marks each rectangle on a fresh grid of the test size; an empty list gives a grid in which no
// block is marked.
ChangedBlocks blocks(std::vector<DirtyRect> rects) {
    ChangedBlocks grid(kWidth, kHeight);
    for (const DirtyRect& rect : rects) grid.mark(rect);
    return grid;
}

// The grid the step hands to the encoder: the changes and what is still being refined.
ChangedBlocks codedWith(const BlockRefinement& refinement, const ChangedBlocks& changed) {
    ChangedBlocks coded = changed;
    refinement.addTo(coded);
    return coded;
}

TEST(BlockRefinementTest, ABlockThatChangedOnceIsCodedAgainForTheGivenEncodesAndThenLeftAlone) {
    // A count of 3: the corner change starts three refining encodes of block (0,0), and every
    // encode after those codes nothing.
    BlockRefinement refinement(3);
    refinement.resize(kWidth, kHeight);
    const ChangedBlocks corner = blocks({{0, 0, 16, 16}});
    refinement.recordEncode(corner, corner);
    std::vector<int> coded;
    for (int encode = 0; encode < 5; ++encode) {
        const ChangedBlocks none = blocks({});
        const ChangedBlocks grid = codedWith(refinement, none);
        coded.push_back(grid.changedCount());
        if (grid.changedCount() == 1) {
            EXPECT_TRUE(grid.isChanged(0, 0));
        }
        refinement.recordEncode(none, grid);
    }
    // Traced: the change sets the count to 3, and each of the first three empty steps codes the
    // corner once and lowers the count (3, 2, 1, 0), so the last two steps code nothing.
    EXPECT_EQ(coded, (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(refinement.pendingCount(), 0);
}

TEST(BlockRefinementTest, AChangeDuringRefinementStartsItAgain) {
    BlockRefinement refinement(2);
    refinement.resize(kWidth, kHeight);
    const ChangedBlocks corner = blocks({{0, 0, 16, 16}});
    refinement.recordEncode(corner, corner);
    // After the change the count is 2; this step codes the corner without a change, which leaves
    // 1. The next step marks the corner again and sets the count back to 2.
    refinement.recordEncode(blocks({}), codedWith(refinement, blocks({})));  // one left
    refinement.recordEncode(corner, codedWith(refinement, corner));          // two again
    refinement.recordEncode(blocks({}), codedWith(refinement, blocks({})));
    EXPECT_EQ(codedWith(refinement, blocks({})).changedCount(), 1);
    refinement.recordEncode(blocks({}), codedWith(refinement, blocks({})));
    EXPECT_EQ(codedWith(refinement, blocks({})).changedCount(), 0);
}

TEST(BlockRefinementTest, AWholeEncodeRefinesEveryBlockAndOnlyCodedBlocksCountDown) {
    BlockRefinement refinement(1);
    refinement.resize(kWidth, kHeight);
    // A whole encode puts all 8 blocks under refinement with the count of 1.
    refinement.recordWholeEncode();
    EXPECT_EQ(refinement.pendingCount(), 8);
    // An encode that coded only the left half: the right half still waits for its refinement.
    refinement.recordEncode(blocks({}), blocks({{0, 0, 32, 32}}));
    const ChangedBlocks left = codedWith(refinement, blocks({}));
    EXPECT_EQ(left.changedCount(), 4);
    EXPECT_TRUE(left.isChanged(3, 1));
    EXPECT_FALSE(left.isChanged(0, 0));
}

TEST(BlockRefinementTest, NoRefinementAndForeignGridsAreHarmless) {
    // With a count of 0, a whole encode leaves nothing pending, and addTo marks no block.
    BlockRefinement none(0);
    none.resize(kWidth, kHeight);
    none.recordWholeEncode();
    EXPECT_EQ(none.pendingCount(), 0);
    EXPECT_EQ(codedWith(none, blocks({})).changedCount(), 0);

    BlockRefinement refinement(2);
    refinement.resize(kWidth, kHeight);
    // A grid of another size says nothing about this one's blocks: all of them are refined.
    const ChangedBlocks other(128, 128);
    refinement.recordEncode(other, other);
    EXPECT_EQ(refinement.pendingCount(), 8);
    ChangedBlocks foreign(128, 128);
    // addTo marks nothing on a grid whose size differs from the one set by resize.
    refinement.addTo(foreign);
    EXPECT_EQ(foreign.changedCount(), 0);
}

}  // namespace
}  // namespace veltrix
