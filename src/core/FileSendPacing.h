#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace veltrix {

// How much of a file being sent may wait in our own send queue before the sender waits for it to
// drain. A message sent behind the file (a key press, a chat line) waits behind whatever is queued
// here, so the bound is a time: what the transport drained in the last half second, scaled to a
// tenth of a second (at least 64 KiB, one chunk, at most 4 MiB). The transport keeps the round
// trip in flight itself; this queue only has to cover the sender's next turn. A waiting sender goes
// on once a quarter of the bound remains.
//
// The drain is measured over a recent window, not since the file began: after a stall (an outage,
// a retransmission timeout) the bound returns to the path's pace within the window instead of
// staying low for the rest of the transfer.
//
// Pure arithmetic over the bytes handed to the transport and the times the caller gives; the
// caller gives the bytes still queued.
class FileSendPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t kLargestBacklog = 4194304;
    static constexpr std::uint64_t kSmallestBacklog = 65536;
    static constexpr std::chrono::milliseconds kBacklogTime{100};
    static constexpr std::chrono::milliseconds kDrainWindow{500};

    // A file begins.
    void start(Clock::time_point now);
    // `bytes` of it were handed to the transport.
    void sent(std::uint64_t bytes) { sent_ += bytes; }
    // The most that may be queued before the sender waits, with `queued` bytes queued now.
    std::uint64_t highWater(std::uint64_t queued, Clock::time_point now);
    static std::uint64_t lowWater(std::uint64_t highWater) { return highWater / 4; }
    // Bytes per second drained over the recent window, as of the last highWater call; 0 before
    // there is a measure.
    std::uint64_t drainRate() const { return drainRate_; }

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t drained;
    };
    void record(std::uint64_t drained, Clock::time_point now);

    std::uint64_t sent_ = 0;
    std::uint64_t drainRate_ = 0;
    std::deque<Sample> samples_;  // oldest first; the first one at or before the window's start
    bool started_ = false;
};

}  // namespace veltrix
