#include <gtest/gtest.h>

#include "core/VideoRateAdvisor.h"

#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

// Interval by interval (one reading each, a second apart): whether video queued, the path's rate
// for video in bytes per second, and the advice expected.
struct Reading {
    bool queued;
    double rate;
    std::optional<int> advice;
};

TEST(VideoRateAdvisorTest, TheEncoderFollowsWhatThePathDelivers) {
    const std::vector<Reading> readings = {
        {false, 0.0, std::nullopt},       // the first reading starts the interval
        {false, 0.0, std::nullopt},       // nothing queues: no limit
        {true, 0.0, std::nullopt},        // queues, the rate not known yet
        {true, 625000.0, 4000},           // 5 Mbit/s: follow 0.8 of it
        {true, 600000.0, std::nullopt},   // within a tenth: left as it is
        {true, 312500.0, 2000},           // the path halves
        {false, 312500.0, 2500},          // no queueing: raised step by step
        {false, 312500.0, 3125},
        {true, 400000.0, 2560},           // queues again at 3.2 Mbit/s
        {false, 0.0, 3200},
        {false, 0.0, 4000},
        {false, 0.0, 5000},
        {false, 0.0, 6250},
        {false, 0.0, 7813},
        {false, 0.0, VideoRateAdvisor::kNoLimit},  // six calm intervals: the limit is lifted
        {false, 0.0, std::nullopt},
    };
    VideoRateAdvisor advisor;
    const auto start = VideoRateAdvisor::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const auto advice = advisor.observe(readings[i].queued, readings[i].rate, start + std::chrono::seconds(i));
        EXPECT_EQ(advice, readings[i].advice) << "interval " << i;
    }
    EXPECT_EQ(advisor.limitKbps(), VideoRateAdvisor::kNoLimit);
}

TEST(VideoRateAdvisorTest, ASlowPathGetsTheLeastRateNotNothing) {
    VideoRateAdvisor advisor;
    const auto start = VideoRateAdvisor::Clock::time_point{} + 1h;
    advisor.observe(true, 1000.0, start);
    EXPECT_EQ(advisor.observe(true, 1000.0, start + 1s), VideoRateAdvisor::kLeastKbps);
}

}  // namespace
}  // namespace veltrix
