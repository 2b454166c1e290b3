#include "core/DeliveryRateMeter.h"

#include <utility>

namespace veltrix {

void DeliveryRateMeter::observe(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now) {
    if (seen_ && now > lastAt_ && delivered >= lastDelivered_ && lastWaiting_ > 0) {
        if (delivered == lastDelivered_) {
            // Nothing moved: slowness if bytes move next, a cut if the caller restarts instead.
            still_ += now - lastAt_;
            remember(delivered, waiting, now);
            return;
        }
        // Bytes waited through the whole interval (as far as the readings tell): what left the
        // queue in it is what the path took. An interval in which the queue ran dry counts in
        // full, which errs on the slow side.
        const Interval interval{now - lastAt_ + std::exchange(still_, std::chrono::nanoseconds{0}),
                                delivered - lastDelivered_};
        intervals_.push_back(interval);
        busyTotal_ += interval.busy;
        bytesTotal_ += interval.bytes;
        while (intervals_.size() > 1 && busyTotal_ - intervals_.front().busy >= kWindow) {
            busyTotal_ -= intervals_.front().busy;
            bytesTotal_ -= intervals_.front().bytes;
            intervals_.pop_front();
        }
    }
    still_ = std::chrono::nanoseconds{0};
    remember(delivered, waiting, now);
}

void DeliveryRateMeter::restartAt(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now) {
    still_ = std::chrono::nanoseconds{0};
    remember(delivered, waiting, now);
}

void DeliveryRateMeter::remember(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now) {
    seen_ = true;
    lastDelivered_ = delivered;
    lastWaiting_ = waiting;
    lastAt_ = now;
}

double DeliveryRateMeter::bytesPerSecond() const {
    if (busyTotal_ < kLeastBusyTime) return 0.0;
    return static_cast<double>(bytesTotal_) / std::chrono::duration<double>(busyTotal_).count();
}

}  // namespace veltrix
