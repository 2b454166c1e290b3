#include <gtest/gtest.h>

#include "core/FileSendPacing.h"

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

// A stretch of time in which the transport drains the queue at `bytesPerSecond`.
struct Phase {
    std::chrono::milliseconds length;
    std::uint64_t bytesPerSecond;
};

// A sender that tops the queue up to the bound in 64 KiB chunks and a transport that drains it
// at each phase's pace, in 5 ms steps; the bound at the end, as the time the last phase's pace
// takes to drain it.
double boundInMilliseconds(const std::vector<Phase>& phases) {
    constexpr std::uint64_t kChunk = 65536;
    constexpr auto kStep = 5ms;
    FileSendPacing pacing;
    auto now = FileSendPacing::Clock::time_point{} + 1h;
    pacing.start(now);
    std::uint64_t queued = 0;
    std::uint64_t bound = 0;
    for (const Phase& phase : phases) {
        for (auto elapsed = 0ms; elapsed < phase.length; elapsed += kStep) {
            now += kStep;
            queued -= std::min(queued, phase.bytesPerSecond * std::uint64_t(kStep.count()) / 1000);
            bound = pacing.highWater(queued, now);
            while (queued <= bound) {
                queued += kChunk;
                pacing.sent(kChunk);
            }
        }
    }
    return double(bound) * 1000 / double(phases.back().bytesPerSecond);
}

struct PacingCase {
    const char* name;
    std::vector<Phase> phases;
};

// What waits in our queue ahead of a control message is about a tenth of a second of the path's
// present pace: on a fast path enough to keep it full, on a slow one no more than a person can
// wait, and after a stall or a change of pace the bound follows within half a second.
TEST(FileSendPacingTest, TheBoundIsATenthOfASecondOfTheRecentDrain) {
    const std::vector<PacingCase> cases = {
        {"steady fast path", {{2000ms, 40'000'000}}},
        {"fast path after a three-second stall", {{3000ms, 0}, {600ms, 40'000'000}}},
        {"5 Mbit/s", {{3000ms, 625'000}}},
        {"fast path that slows down", {{2000ms, 40'000'000}, {1000ms, 1'000'000}}},
        {"slow path that speeds up", {{2000ms, 1'000'000}, {1000ms, 30'000'000}}},
    };
    for (const PacingCase& c : cases) {
        const double bound = boundInMilliseconds(c.phases);
        EXPECT_GE(bound, 60) << c.name;
        EXPECT_LE(bound, 150) << c.name;
    }
}

TEST(FileSendPacingTest, WithoutAMeasureTheSmallestBoundHolds) {
    FileSendPacing pacing;
    const auto start = FileSendPacing::Clock::time_point{} + 1h;
    EXPECT_EQ(pacing.highWater(0, start), FileSendPacing::kSmallestBacklog);
    pacing.start(start);
    pacing.sent(10'000'000);
    EXPECT_EQ(pacing.highWater(0, start + 100ms), FileSendPacing::kSmallestBacklog);
    // A transport that takes nothing at all: the smallest bound, not zero.
    FileSendPacing stalled;
    stalled.start(start);
    stalled.sent(1'000'000);
    EXPECT_EQ(stalled.highWater(1'000'000, start + 2s), FileSendPacing::kSmallestBacklog);
    EXPECT_EQ(FileSendPacing::lowWater(FileSendPacing::kSmallestBacklog), FileSendPacing::kSmallestBacklog / 4);
}

}  // namespace
}  // namespace veltrix
