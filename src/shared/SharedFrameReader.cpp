/*
 * Copies frames out of a shared frame section without touching the mapping directly: every byte,
 * header and payload alike, goes through platform::copyFromSection, whose false result ends the
 * read. readSharedFrame takes a header snapshot, refuses a frame whose lock word is odd, lets the
 * caller's sink choose which part of the payload to copy and where, copies it, then rereads the
 * header and returns the frame only when the lock word and sequence number are unchanged.
 * readSharedFrameInto is the plain case whose sink takes the whole readable payload into a vector.
 */
#include "shared/SharedFrameReader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/ipc/SharedSection.h"

namespace veltrix {
namespace {

SharedFrameInfo infoOf(const SharedFrameHeader& header) {
    SharedFrameInfo info;
    info.sequence = header.sequence;
    info.dataSize = header.dataSize;
    info.width = header.width;
    info.height = header.height;
    info.strideY = header.strideY;
    info.strideUV = header.strideUV;
    info.timestamp = header.timestamp;
    info.keyFrame = header.keyFrame != 0;
    return info;
}

// An empty span counts as copied without a call, so a sink may fill only its first span and leave
// the second empty.
bool copyOut(std::span<std::uint8_t> destination, const std::uint8_t* source) {
    return destination.empty() || platform::copyFromSection(destination.data(), source, destination.size());
}

}  // namespace

bool copySharedFrameHeader(const void* view, SharedFrameHeader& header) {
    // A failed copy leaves the header all zero rather than half read, which is what
    // readSharedFrameHeader then reports.
    if (!view || !platform::copyFromSection(&header, view, sizeof header)) {
        std::memset(&header, 0, sizeof header);
        return false;
    }
    // Keeps the reads that follow, the payload's above all, from being ordered before this header
    // read.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

SharedFrameInfo readSharedFrameHeader(const void* view) {
    SharedFrameHeader header;
    copySharedFrameHeader(view, header);
    return infoOf(header);
}

std::optional<SharedFrameInfo> readSharedFrame(const void* view, std::uint64_t mappedSize, const SharedFrameSink& sink) {
    if (!view || mappedSize < kSharedFrameHeaderSize) return std::nullopt;
    SharedFrameHeader before;
    if (!copySharedFrameHeader(view, before)) return std::nullopt;
    // The reserved field serves as the lock word.
    if (before.reserved & 1u) return std::nullopt;  // a frame is being written

    const SharedFrameInfo info = infoOf(before);
    // Clamps the payload to what the mapping holds after the header: a dataSize of 1000 in a
    // mapping of header plus 600 bytes gives 600.
    const std::uint64_t readable = std::min<std::uint64_t>(info.dataSize, mappedSize - kSharedFrameHeaderSize);
    const auto destination = sink(info, readable);
    if (!destination) return std::nullopt;
    const std::uint64_t wanted = destination->first.size() + destination->second.size();
    // Written so that nothing can overflow: offset 500 and 200 bytes wanted, with 600 readable,
    // compares 200 against 100 and refuses the frame.
    if (destination->offset > readable || wanted > readable - destination->offset) return std::nullopt;
    const auto* payload = static_cast<const std::uint8_t*>(view) + kSharedFrameHeaderSize + destination->offset;
    if (!copyOut(destination->first, payload) || !copyOut(destination->second, payload + destination->first.size()))
        return std::nullopt;

    std::atomic_thread_fence(std::memory_order_acquire);
    SharedFrameHeader after;
    if (!copySharedFrameHeader(view, after)) return std::nullopt;
    // A writer that began or finished meanwhile changed the lock word or the sequence number, so
    // the copied payload may mix two frames and is dropped.
    if (after.reserved != before.reserved || after.sequence != before.sequence) return std::nullopt;
    return info;
}

std::optional<SharedFrameInfo> readSharedFrameInto(const void* view, std::uint64_t mappedSize,
                                                   std::vector<std::uint8_t>& payload) {
    // The vector is resized before its span is handed back, so the span covers exactly the
    // readable bytes from offset 0.
    return readSharedFrame(view, mappedSize, [&](const SharedFrameInfo&, std::uint64_t readable) {
        payload.resize(readable);
        return SharedFrameDestination{0, payload};
    });
}

}  // namespace veltrix
