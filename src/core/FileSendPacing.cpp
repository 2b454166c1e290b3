#include "core/FileSendPacing.h"

#include <algorithm>

namespace veltrix {

namespace {

// Samples closer together than this add nothing to the measure (and would only grow the list).
constexpr std::chrono::milliseconds kSampleSpacing{10};

}  // namespace

void FileSendPacing::start(Clock::time_point now) {
    sent_ = 0;
    drainRate_ = 0;
    samples_.clear();
    samples_.push_back({now, 0});
    started_ = true;
}

void FileSendPacing::record(std::uint64_t drained, Clock::time_point now) {
    if (samples_.empty() || now - samples_.back().at >= kSampleSpacing) samples_.push_back({now, drained});
    else samples_.back().drained = std::max(samples_.back().drained, drained);
    // Keep one sample at or before the window's start, so the measure always spans the window.
    while (samples_.size() > 1 && samples_[1].at <= now - kDrainWindow) samples_.pop_front();
}

// Until half a window has passed there is no measure of the drain yet: the smallest bound holds.
std::uint64_t FileSendPacing::highWater(std::uint64_t queued, Clock::time_point now) {
    if (!started_) return kSmallestBacklog;
    const std::uint64_t drained = sent_ - std::min(sent_, queued);
    record(drained, now);
    const Sample& oldest = samples_.front();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(now - oldest.at);
    if (span < kDrainWindow / 2) return kSmallestBacklog;
    const std::uint64_t drainedInWindow = drained - std::min(drained, oldest.drained);
    drainRate_ = drainedInWindow * 1000000 / std::uint64_t(span.count());
    const std::uint64_t perBacklogTime = drainRate_ * std::uint64_t(kBacklogTime.count()) / 1000;
    return std::clamp(perBacklogTime, kSmallestBacklog, kLargestBacklog);
}

}  // namespace veltrix
