#pragma once

#include <cstdint>
#include <vector>

#include "agent/CapturedFrame.h"

namespace veltrix {

// Which 16 x 16 blocks of a picture changed since the picture the encoder saw last. The converter
// refreshes only these blocks of the kept NV12 picture, and the encoder may skip the others. One
// byte per block, row by row (1 = changed), which is also the layout libaom's active map takes.
// The last row and column of blocks may reach past the picture's edge.
class ChangedBlocks {
public:
    static constexpr int kBlockSize = 16;

    ChangedBlocks() = default;
    ChangedBlocks(int width, int height) { resize(width, height); }

    // A grid for a width x height picture with no block changed.
    void resize(int width, int height);
    void clear();
    void markAll();
    // Marks every block the rectangle touches; the part outside the picture is ignored.
    void mark(const DirtyRect& rect);
    // Marks one block of the grid.
    void markBlock(int column, int row) {
        std::uint8_t& block = blocks_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                                     static_cast<std::size_t>(column)];
        changedCount_ += block == 0;
        block = 1;
    }
    // Marks every block of each aligned square of `blocksPerSide` x `blocksPerSide` blocks that
    // holds a marked block.
    void widenToSquares(int blocksPerSide);
    // Marks what `other` marks; both grids have the same size.
    void merge(const ChangedBlocks& other);

    int width() const { return width_; }
    int height() const { return height_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    bool isChanged(int column, int row) const {
        const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_);
        return blocks_[index + static_cast<std::size_t>(column)] != 0;
    }
    int changedCount() const { return changedCount_; }
    bool none() const { return changedCount_ == 0; }
    bool all() const { return changedCount_ == columns_ * rows_; }
    // At most a quarter of the blocks changed. An encoder told to copy the rest of the picture
    // codes a larger change more coarsely than it codes it in a whole picture (libaom 3.12: a
    // scrolling document at 38 against 48 dB PSNR-Y) and saves little time on it.
    bool small() const {
        return std::int64_t{changedCount_} * 4 <= std::int64_t{columns_} * std::int64_t{rows_};
    }
    // One byte per block, `columns()` per row.
    const std::uint8_t* data() const { return blocks_.data(); }

private:
    int width_ = 0;
    int height_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    int changedCount_ = 0;
    std::vector<std::uint8_t> blocks_;
};

}  // namespace veltrix
