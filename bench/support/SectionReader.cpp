/*
 * Wraps a SharedFrameBuffer opened through test::openFrameSection. Each read hands readFrame a
 * callback that sees the frame's header and returns the offset and destination span to copy into,
 * or nullopt to copy nothing. latest() asks for no bytes, lumaAt() asks for one byte and topRows()
 * asks for rows × strideY bytes, so the bytes and the header always come from the same frame.
 */
#include "support/SectionReader.h"

#include "support/ServiceDevice.h"

namespace veltrix::bench {

bool SectionReader::open(const std::filesystem::path& instance, const char* name) {
    return test::openFrameSection(instance, section_, name);
}

std::uint64_t SectionReader::sequence() const { return section_.readHeader().sequence; }

std::optional<SharedFrameInfo> SectionReader::latest() const {
    auto info = section_.readFrame(
        [](const SharedFrameInfo&, std::uint64_t) { return std::optional<SharedFrameDestination>(SharedFrameDestination{}); });
    // Sequence 0 means no frame has been written yet.
    if (!info || info->sequence == 0) return std::nullopt;
    return info;
}

int SectionReader::lumaAt(double fx, double fy) const {
    std::uint8_t luma = 0;
    const auto info =
        section_.readFrame([&](const SharedFrameInfo& frame, std::uint64_t) -> std::optional<SharedFrameDestination> {
            if (frame.sequence == 0 || frame.width == 0 || frame.height == 0) return std::nullopt;
            // For example, fx 0.5 with a width of 1280 gives x 640. fx 1.0 gives x == width, which
            // the next check rejects.
            const auto x = static_cast<std::uint64_t>(fx * frame.width);
            const auto y = static_cast<std::uint64_t>(fy * frame.height);
            if (x >= frame.width || y >= frame.height) return std::nullopt;
            // Offset into the luma plane: y rows of strideY bytes, then x bytes.
            return SharedFrameDestination{y * frame.strideY + x, {&luma, 1}};
        });
    // -1 whenever readFrame returned nothing, whatever the reason.
    return info ? luma : -1;
}

std::optional<SharedFrameInfo> SectionReader::topRows(std::uint32_t rows, std::vector<std::uint8_t>& luma) const {
    return section_.readFrame([&](const SharedFrameInfo& frame, std::uint64_t) -> std::optional<SharedFrameDestination> {
        if (frame.sequence == 0 || frame.height < rows || frame.strideY == 0) return std::nullopt;
        // Sized inside the callback so it matches this frame's stride; 2 rows at stride 1920 need
        // 3840 bytes.
        luma.resize(std::size_t{rows} * frame.strideY);
        return SharedFrameDestination{0, {luma.data(), luma.size()}};
    });
}

}  // namespace veltrix::bench
