#include "core/VideoRateAdvisor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace veltrix {

std::optional<int> VideoRateAdvisor::observe(bool videoQueued, double bytesPerSecond, Clock::time_point now) {
    if (!started_) {
        started_ = true;
        intervalStart_ = now;
    }
    queued_ = queued_ || videoQueued;
    if (bytesPerSecond > 0.0) rate_ = bytesPerSecond;
    if (now - intervalStart_ < kInterval) return std::nullopt;
    intervalStart_ = now;
    const bool queued = queued_;
    queued_ = false;
    return queued ? adviseOnQueueing(rate_) : adviseOnCalm();
}

std::optional<int> VideoRateAdvisor::adviseOnQueueing(double bytesPerSecond) {
    calmIntervals_ = 0;
    // A rate not measured yet gives nothing to follow; the gate's drops hold the picture meanwhile.
    if (bytesPerSecond <= 0.0) return std::nullopt;
    const int target = std::max(kLeastKbps, static_cast<int>(std::lround(bytesPerSecond * 8.0 / 1000.0 * kShare)));
    // A limit in force changes only by more than a tenth, so the encoder is not retuned for noise.
    if (limited_ && std::abs(target - currentKbps_) * 10 <= currentKbps_) return std::nullopt;
    spdlog::info("Video queues: the encoder is asked to follow {} kbit/s (the path took {:.0f} kB/s of video)", target,
                 bytesPerSecond / 1000.0);
    limited_ = true;
    currentKbps_ = target;
    return target;
}

std::optional<int> VideoRateAdvisor::adviseOnCalm() {
    if (!limited_) return std::nullopt;
    if (++calmIntervals_ >= kCalmIntervalsToLift) {
        spdlog::info("Video has not queued for {} s: the encoder's rate limit is lifted", calmIntervals_);
        limited_ = false;
        calmIntervals_ = 0;
        return kNoLimit;
    }
    currentKbps_ = static_cast<int>(std::lround(currentKbps_ * kRaise));
    return currentKbps_;
}

}  // namespace veltrix
