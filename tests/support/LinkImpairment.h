#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

namespace veltrix::test {

// How one direction of a network path treats the datagrams that cross it.
struct LinkImpairment {
    // One-way delay, and the most a datagram's delay strays from it either way (uniformly).
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};
    // With jitter: whether a datagram may overtake the one before it (as on paths whose packets
    // take different routes), or keeps its place (as behind one queue).
    bool reorder = false;
    // Chance that a datagram is lost, 0 to 1, independently of the others.
    double loss = 0;
    // The bottleneck's rate (0: none) and what its queue holds before it drops new arrivals: at
    // most `queueBytes` bytes and, unless 0, at most `queuePackets` packets (routers count their
    // buffers in packets: a queue of 1,000 holds 1.5 MB of full-size packets, 40 kB of ACKs).
    std::uint64_t bitsPerSecond = 0;
    std::size_t queueBytes = 256 * 1024;
    std::size_t queuePackets = 0;
};

// One direction of an impaired path as pure arithmetic: it says when a datagram that enters at a
// given time leaves, or that it is lost. No clock and no I/O of its own, so the same seed and the
// same arrivals give the same fate, and a test can drive it with made-up times.
//
// Order of effects, as on a real path: the bottleneck's queue (drop when full, then the time to
// serialize at the rate), then random loss, then the propagation delay with its jitter.
class ImpairedDirection {
public:
    using Clock = std::chrono::steady_clock;

    ImpairedDirection(LinkImpairment impairment, std::uint64_t seed);

    // When a datagram of `size` bytes entering at `now` leaves the path; nothing when it is lost.
    // Calls come in the order of `now`.
    std::optional<Clock::time_point> admit(std::size_t size, Clock::time_point now);

    // Every datagram lost, and of those the ones the bottleneck's full queue dropped.
    std::uint64_t lost() const { return lost_; }
    std::uint64_t queueDropped() const { return queueDropped_; }

private:
    LinkImpairment impairment_;
    std::mt19937_64 random_;
    // When the bottleneck has finished serializing what it holds.
    Clock::time_point queueFreeAt_{};
    // When each datagram in the bottleneck's queue leaves it, oldest first.
    std::deque<Clock::time_point> queued_;
    // The latest departure so far: without reordering nothing leaves before it.
    Clock::time_point lastDeparture_{};
    std::uint64_t lost_ = 0;
    std::uint64_t queueDropped_ = 0;
};

}  // namespace veltrix::test
