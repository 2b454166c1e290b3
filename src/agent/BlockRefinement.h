#pragma once

#include <cstdint>
#include <vector>

#include "agent/ChangedBlocks.h"

namespace veltrix {

// Which blocks of the picture the encoder still has to code again although they did not change.
// A real-time encoder codes a block that just changed at a quality below what it reaches once the
// block has stood still for a few frames: coded whole, every later frame refines it. An encoder
// told to copy unchanged blocks from the last frame would keep that first, coarse coding for as
// long as the block stays the same, so a block is handed on as changed for `encodes` further
// encodes after the one that coded it last, and then left alone.
class BlockRefinement {
public:
    // Enough for libaom's real-time encoder to bring a block that changed to the quality the same
    // block reaches when every picture is coded whole (with 8 a still desktop beside a changing
    // square stayed 0.04 dB PSNR-Y below it, with 16 within 0.01 dB).
    static constexpr int kDefaultEncodes = 16;

    explicit BlockRefinement(int encodes = kDefaultEncodes);

    // A grid for a width x height picture with nothing to refine.
    void resize(int width, int height);

    // Adds to `blocks` (a grid of this size) the blocks still to be refined.
    void addTo(ChangedBlocks& blocks) const;

    // After an encode that coded `coded` (this grid's size): the blocks in `changed` start their
    // refinement again, the other coded blocks are one step closer to done.
    void recordEncode(const ChangedBlocks& changed, const ChangedBlocks& coded);
    // After an encode that coded the whole picture anew (a key frame, a new encoder, changes
    // everywhere): every block starts its refinement.
    void recordWholeEncode();

    int encodes() const { return encodes_; }
    // Blocks still to be refined.
    int pendingCount() const { return pendingCount_; }

private:
    int encodes_;
    int columns_ = 0;
    int rows_ = 0;
    int pendingCount_ = 0;
    std::vector<std::uint8_t> remaining_;  // per block, row by row: encodes of refinement left
};

}  // namespace veltrix
