#include "agent/FrameEncodeStep.h"

#include <algorithm>
#include <cstdint>

#include "agent/FrameConverter.h"
#include "agent/IVideoEncoder.h"

namespace veltrix {

FrameEncodeStep::FrameEncodeStep(FrameConverter& converter, int refinementEncodes)
    : converter_(converter), refinement_(refinementEncodes) {}

void FrameEncodeStep::convert(const CapturedFrame& frame, QSize size) {
    if (size != size_ || picture_.empty()) {
        picture_ = FrameConverter::allocateNv12Buffer(size.width(), size.height());
        size_ = size;
        current_.resize(size.width(), size.height());
        pending_.resize(size.width(), size.height());
        coded_.resize(size.width(), size.height());
        refinement_.resize(size.width(), size.height());
        pictureValid_ = false;
    }
    if (picture_.empty()) return;
    // No named changes means unknown changes.
    const bool everything = !partial_ || !pictureValid_ || frame.fullFrame || frame.dirtyRects.empty();
    const bool native = size.width() == (frame.width & ~1) && size.height() == (frame.height & ~1);

    if (!native) {
        // A shrunk block depends on a box of source pixels around it: the whole picture is shrunk
        // again, and the blocks it can differ in are the ones the rectangles reach after scaling.
        converter_.convertScaled(frame.pixels.data(), frame.width, frame.height, frame.stride, size.width(),
                                 size.height(), picture_.data(), 0);
        if (everything) {
            pending_.markAll();
        } else {
            markScaled(frame, size);
        }
    } else if (everything) {
        converter_.convert(frame.pixels.data(), frame.width, frame.height, frame.stride, picture_.data(), 0);
        pending_.markAll();
    } else {
        current_.clear();
        for (const DirtyRect& rect : frame.dirtyRects) current_.mark(rect);
        converter_.convertChanged(frame.pixels.data(), frame.width, frame.height, frame.stride, current_,
                                  picture_.data());
        pending_.merge(current_);
    }
    pictureValid_ = true;
}

void FrameEncodeStep::markScaled(const CapturedFrame& frame, QSize size) {
    // Target column x averages source columns [x * sw / tw, (x + 1) * sw / tw): a source range
    // reaches at most one target column beyond its scaled bounds on either side.
    const auto scaled = [](std::int64_t value, std::int64_t target, std::int64_t source) {
        return value * target / std::max<std::int64_t>(source, 1);
    };
    for (const DirtyRect& rect : frame.dirtyRects) {
        const std::int64_t left = scaled(rect.x, size.width(), frame.width) - 1;
        const std::int64_t top = scaled(rect.y, size.height(), frame.height) - 1;
        const std::int64_t right = scaled(std::int64_t{rect.x} + rect.width, size.width(), frame.width) + 2;
        const std::int64_t bottom = scaled(std::int64_t{rect.y} + rect.height, size.height(), frame.height) + 2;
        const auto clamp = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -1, INT32_MAX));
        };
        pending_.mark({clamp(left), clamp(top), clamp(right - left), clamp(bottom - top)});
    }
}

std::unique_ptr<EncodedFrame> FrameEncodeStep::encode(IVideoEncoder& encoder, std::int64_t timestampMs,
                                                      bool forceKeyFrame, bool encoderRestarted) {
    if (picture_.empty()) return nullptr;
    const int width = size_.width();
    const int height = size_.height();
    if (encoderRestarted) pending_.markAll();
    std::unique_ptr<EncodedFrame> packet;
    const bool whole = forceKeyFrame || !partial_ || pending_.all();
    if (whole) {
        packet = encoder.encode(picture_.data(), width, height, timestampMs, forceKeyFrame);
    } else {
        coded_ = pending_;
        refinement_.addTo(coded_);
        if (coded_.small()) {
            packet = encoder.encodeChanged(picture_.data(), width, height, timestampMs, coded_);
        } else {
            packet = encoder.encode(picture_.data(), width, height, timestampMs, false);
        }
    }
    if (!packet) return nullptr;
    // A key frame at the encoder's own interval also codes every block anew.
    if (whole || packet->keyFrame) {
        refinement_.recordWholeEncode();
    } else {
        refinement_.recordEncode(pending_, coded_);
    }
    pending_.clear();
    return packet;
}

}  // namespace veltrix
