/*
 * Keeps one byte per block of a ChangedBlocks grid: resize() sets the grid and clears it,
 * recordEncode() or recordWholeEncode() after each encode restarts or counts down the blocks, and
 * addTo() marks each block with a count left so the next encode codes it again.
 */
#include "agent/BlockRefinement.h"

#include <algorithm>

namespace veltrix {

// Clamped to 0..255 because each count is one byte; 0 turns refinement off.
BlockRefinement::BlockRefinement(int encodes) : encodes_(std::clamp(encodes, 0, 255)) {}

void BlockRefinement::resize(int width, int height) {
    const ChangedBlocks grid(width, height);
    columns_ = grid.columns();
    rows_ = grid.rows();
    remaining_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0);
    pendingCount_ = 0;
}

void BlockRefinement::addTo(ChangedBlocks& blocks) const {
    // A grid of another size gets nothing added.
    if (pendingCount_ == 0 || blocks.columns() != columns_ || blocks.rows() != rows_) return;
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column) {
            const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                                   static_cast<std::size_t>(column);
            if (remaining_[at] != 0) blocks.markBlock(column, row);
        }
}

void BlockRefinement::recordEncode(const ChangedBlocks& changed, const ChangedBlocks& coded) {
    if (changed.columns() != columns_ || changed.rows() != rows_ || coded.columns() != columns_ ||
        coded.rows() != rows_) {
        // Grids of another size cannot be matched block by block, so every block restarts its
        // refinement.
        recordWholeEncode();
        return;
    }
    pendingCount_ = 0;
    const auto refinements = static_cast<std::uint8_t>(encodes_);
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column) {
            std::uint8_t& left = remaining_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                                            static_cast<std::size_t>(column)];
            // A changed block restarts; an unchanged block counts down only when the encode coded
            // it.
            if (changed.isChanged(column, row)) {
                left = refinements;
            } else if (left != 0 && coded.isChanged(column, row)) {
                --left;
            }
            pendingCount_ += left != 0;
        }
}

void BlockRefinement::recordWholeEncode() {
    std::fill(remaining_.begin(), remaining_.end(), static_cast<std::uint8_t>(encodes_));
    pendingCount_ = encodes_ == 0 ? 0 : columns_ * rows_;
}

}  // namespace veltrix
