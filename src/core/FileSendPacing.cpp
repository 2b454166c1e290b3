#include "core/FileSendPacing.h"

#include <algorithm>

namespace veltrix {

void FileSendPacing::start(Clock::time_point now) {
    sent_ = 0;
    start_ = now;
    started_ = true;
}

// Before a quarter of a second has passed there is no measure of the drain yet: the smallest
// bound holds.
std::uint64_t FileSendPacing::highWater(std::uint64_t queued, Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    if (!started_ || elapsed < kBacklogTime) return kSmallestBacklog;
    const std::uint64_t drained = sent_ - std::min(sent_, queued);
    const std::uint64_t perBacklogTime = drained * std::uint64_t(kBacklogTime.count()) / std::uint64_t(elapsed.count());
    return std::clamp(perBacklogTime, kSmallestBacklog, kLargestBacklog);
}

}  // namespace veltrix
