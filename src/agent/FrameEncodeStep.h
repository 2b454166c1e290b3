#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QSize>

#include "agent/BlockRefinement.h"
#include "agent/CapturedFrame.h"
#include "agent/ChangedBlocks.h"
#include "agent/EncodedFrame.h"

namespace veltrix {

class FrameConverter;
class IVideoEncoder;

// The picture a capture run keeps between frames and what changed in it since the encoder saw it
// last. Each captured frame refreshes only the blocks its changed rectangles touch (all of it when
// the capture names none, on a key-frame request or a new size), and the encoder is told which
// blocks those were, together with the blocks that changed in the last few encodes and may still
// be coded more finely (see BlockRefinement). Used on the capture thread only.
class FrameEncodeStep {
public:
    explicit FrameEncodeStep(FrameConverter& converter, int refinementEncodes = BlockRefinement::kDefaultEncodes);

    // Off: every frame is converted and encoded whole, as if no capture named its changes.
    void setPartialEncoding(bool enabled) { partial_ = enabled; }
    bool partialEncoding() const { return partial_; }

    // Brings the kept picture to `frame` at `size` (even, not larger than the frame; a smaller
    // size is box-shrunk).
    void convert(const CapturedFrame& frame, QSize size);

    // The kept NV12 picture, of the size of the last convert().
    const std::vector<std::uint8_t>& picture() const { return picture_; }
    QSize size() const { return size_; }
    // Every block of the kept picture holds a conversion (it can be encoded again as it is).
    bool hasPicture() const { return pictureValid_ && !picture_.empty(); }

    // Encodes the kept picture: whole for a key frame, for an encoder that was (re)initialised
    // since the last call, or when more than a quarter of the picture is to be coded (see
    // ChangedBlocks::small()); otherwise as a change of the last encoded picture, in which the
    // blocks changed since the last call and those still being refined are marked. Null as the
    // encoder's encode; the changes then wait for the next call.
    std::unique_ptr<EncodedFrame> encode(IVideoEncoder& encoder, std::int64_t timestampMs, bool forceKeyFrame,
                                         bool encoderRestarted);

    // The blocks that changed since the last encode().
    const ChangedBlocks& pendingChanges() const { return pending_; }

private:
    void markScaled(const CapturedFrame& frame, QSize size);

    FrameConverter& converter_;
    bool partial_ = true;
    std::vector<std::uint8_t> picture_;
    QSize size_;
    bool pictureValid_ = false;  // every block of the picture holds a conversion
    ChangedBlocks current_;      // this frame's changes
    ChangedBlocks pending_;      // changes the encoder has not seen yet
    ChangedBlocks coded_;        // the pending changes and the blocks still being refined
    BlockRefinement refinement_;
};

}  // namespace veltrix
