#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace veltrix {

// How fast the path takes a stream's bytes, measured only while some of them wait: a stream
// that sends less than the path could carry says nothing about the path, so the time its queue
// stood empty is not counted. Time in which waiting bytes did not move at all counts only once
// bytes move again (a slow path); when the caller restarts the meter instead (the path was cut),
// it is left out, so an outage does not pass for a slow path. Pure logic over the caller's
// readings and times.
class DeliveryRateMeter {
public:
    using Clock = std::chrono::steady_clock;

    // The time of queued sending the rate is averaged over, and the least of it that gives a rate.
    static constexpr std::chrono::milliseconds kWindow{1000};
    static constexpr std::chrono::milliseconds kLeastBusyTime{300};

    // A reading: `delivered` bytes have left the queue since the stream began (a count that only
    // grows), `waiting` bytes are still in it.
    void observe(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now);
    // A reading that ends a time which says nothing about the path's rate (it was cut): the next
    // interval starts here, this one is not counted.
    void restartAt(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now);
    // Bytes per second while bytes waited; 0 until enough such time was seen.
    double bytesPerSecond() const;

private:
    void remember(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now);

    struct Interval {
        std::chrono::nanoseconds busy;
        std::uint64_t bytes;
    };

    std::deque<Interval> intervals_;  // the recent busy intervals, oldest first
    std::chrono::nanoseconds busyTotal_{0};
    std::chrono::nanoseconds still_{0};  // waiting bytes have not moved for this long
    std::uint64_t bytesTotal_ = 0;
    bool seen_ = false;
    std::uint64_t lastDelivered_ = 0;
    std::uint64_t lastWaiting_ = 0;
    Clock::time_point lastAt_{};
};

}  // namespace veltrix
