/*
 * Keeps one change flag per 16 x 16 block plus a running count of set flags, which none(), all()
 * and small() read instead of scanning the grid. Each method that sets a flag adds to the count
 * only when that flag was 0, so the count always equals the number of set bytes. resize() must
 * come first, because mark() clips rectangles to the size it stores.
 */
#include "agent/ChangedBlocks.h"

#include <algorithm>
#include <cstring>

namespace veltrix {

void ChangedBlocks::resize(int width, int height) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    // Rounds up so that a partial block at the edge gets its own column: a width of 1921 gives
    // (1921 + 15) / 16 = 121 columns.
    columns_ = (width_ + kBlockSize - 1) / kBlockSize;
    rows_ = (height_ + kBlockSize - 1) / kBlockSize;
    blocks_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0);
    changedCount_ = 0;
}

void ChangedBlocks::clear() {
    std::fill(blocks_.begin(), blocks_.end(), std::uint8_t{0});
    changedCount_ = 0;
}

void ChangedBlocks::markAll() {
    std::fill(blocks_.begin(), blocks_.end(), std::uint8_t{1});
    changedCount_ = columns_ * rows_;
}

void ChangedBlocks::mark(const DirtyRect& rect) {
    // In 64 bits: a rectangle from the capture may lie anywhere, with any size.
    const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
    const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
    // The sum is taken in 64 bits so that a large x plus width cannot overflow int; for x = -10
    // and width 30, left clips to 0 and right to 20.
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width_);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height_);
    // A rectangle wholly outside the picture, or of zero or negative size, ends up empty here and
    // marks nothing.
    if (right <= left || bottom <= top) return;
    const int firstColumn = static_cast<int>(left / kBlockSize);
    // Rounds up so that a partly covered block counts: right = 20 gives endColumn 2, marking
    // columns 0 and 1.
    const int endColumn = static_cast<int>((right + kBlockSize - 1) / kBlockSize);
    const int firstRow = static_cast<int>(top / kBlockSize);
    const int endRow = static_cast<int>((bottom + kBlockSize - 1) / kBlockSize);
    for (int row = firstRow; row < endRow; ++row) {
        std::uint8_t* block = blocks_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_);
        for (int column = firstColumn; column < endColumn; ++column) {
            // Counting only 0 to 1 changes keeps the count right when overlapping rectangles mark
            // the same block again.
            changedCount_ += block[column] == 0;
            block[column] = 1;
        }
    }
}

void ChangedBlocks::widenToSquares(int blocksPerSide) {
    // With no block or every block marked, widening cannot change anything.
    if (blocksPerSide <= 1 || none() || all()) return;
    for (int top = 0; top < rows_; top += blocksPerSide)
        for (int left = 0; left < columns_; left += blocksPerSide) {
            // Squares at the right and bottom edges are cut to the grid, so they may hold fewer
            // blocks.
            const int bottom = std::min(top + blocksPerSide, rows_);
            const int right = std::min(left + blocksPerSide, columns_);
            bool any = false;
            for (int row = top; row < bottom && !any; ++row)
                for (int column = left; column < right && !any; ++column) any = isChanged(column, row);
            if (!any) continue;
            for (int row = top; row < bottom; ++row)
                for (int column = left; column < right; ++column) markBlock(column, row);
        }
}

void ChangedBlocks::merge(const ChangedBlocks& other) {
    // Grids of different sizes cannot be matched block by block, so every block of this grid is
    // marked instead.
    if (other.blocks_.size() != blocks_.size()) {
        markAll();
        return;
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        changedCount_ += blocks_[i] == 0 && other.blocks_[i] != 0;
        blocks_[i] |= other.blocks_[i];
    }
}

}  // namespace veltrix
