#pragma once

#include <chrono>
#include <optional>

namespace veltrix {

// The rate the Target's encoder is asked to follow, from what the path delivers of the video.
// While video queues (the gate drops frames, or frames wait), the encoder follows a share of the
// measured rate: smaller frames and key frames sized to it, instead of frames the path cannot
// carry, which the gate would only drop. While nothing queues, the rate is raised step by step,
// and after a run of such intervals the limit is lifted: the encoder returns to the picture the
// capture was configured for. Decided once per interval; pure logic over the caller's readings.
class VideoRateAdvisor {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kInterval{1000};
    static constexpr double kShare = 0.8;      // of the measured rate: room for key frames and the rest
    static constexpr int kLeastKbps = 150;
    static constexpr double kRaise = 1.25;     // per interval without queueing
    static constexpr int kCalmIntervalsToLift = 6;
    static constexpr int kNoLimit = 0;         // the advice that lifts the limit

    // A reading for each frame decision: whether video queued now, and the path's rate for video
    // in bytes per second (0 while unknown). A new advice when the interval ends and it changes:
    // kilobits per second to follow, or kNoLimit.
    std::optional<int> observe(bool videoQueued, double bytesPerSecond, Clock::time_point now);

    // The limit in force (kilobits per second), kNoLimit without one.
    int limitKbps() const { return limited_ ? currentKbps_ : kNoLimit; }

private:
    std::optional<int> adviseOnQueueing(double bytesPerSecond);
    std::optional<int> adviseOnCalm();

    bool started_ = false;
    Clock::time_point intervalStart_{};
    bool queued_ = false;
    double rate_ = 0.0;
    bool limited_ = false;
    int currentKbps_ = 0;
    int calmIntervals_ = 0;
};

}  // namespace veltrix
