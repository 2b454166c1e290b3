#pragma once

#include <chrono>
#include <cstdint>

namespace veltrix {

// How much of a file being sent may wait in the transport before the sender waits for it to
// drain: at most 4 MiB, and no more than what the transport drained of this file in a quarter
// of a second on average (but at least 256 KiB), so a message sent behind the file is not held
// for seconds on a slow link. A waiting sender goes on once a quarter of the bound remains.
//
// Pure arithmetic over the bytes handed to the transport and the time since the file began; the
// caller gives the bytes still queued.
class FileSendPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t kLargestBacklog = 4194304;
    static constexpr std::uint64_t kSmallestBacklog = 262144;
    static constexpr std::chrono::milliseconds kBacklogTime{250};

    // A file begins.
    void start(Clock::time_point now);
    // `bytes` of it were handed to the transport.
    void sent(std::uint64_t bytes) { sent_ += bytes; }
    // The most that may be queued before the sender waits, with `queued` bytes queued now.
    std::uint64_t highWater(std::uint64_t queued, Clock::time_point now) const;
    static std::uint64_t lowWater(std::uint64_t highWater) { return highWater / 4; }

private:
    std::uint64_t sent_ = 0;
    Clock::time_point start_{};
    bool started_ = false;
};

}  // namespace veltrix
