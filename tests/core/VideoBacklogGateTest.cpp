#include <gtest/gtest.h>

#include "core/VideoBacklogGate.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using Decision = VideoBacklogGate::Decision;

// Frame by frame: the video still waiting to be sent, whether the frame is a key frame, when it
// comes (ms), and what the gate decides.
struct Step {
    std::uint64_t backlog;
    bool keyFrame;
    int atMs;
    Decision expected;
};

TEST(VideoBacklogGateTest, FramesThatWouldGoOutLateAreDroppedAndVideoResumesWithAKeyFrame) {
    constexpr std::uint64_t limit = VideoBacklogGate::kDefaultBacklogLimit;
    const std::vector<Step> steps = {
        {0, false, 0, Decision::Send},                            // keeping up
        {limit, false, 33, Decision::Send},                       // at the bound still goes
        {limit + 1, false, 66, Decision::Drop},                   // behind: dropped, not queued
        {limit + 1, true, 100, Decision::Drop},                   // even a key frame while behind
        {0, false, 133, Decision::DropAndRequestKeyFrame},        // caught up: a key frame first
        {0, false, 166, Decision::Drop},                          // asked already
        {0, false, 1133, Decision::DropAndRequestKeyFrame},       // none came within a second
        {0, true, 1166, Decision::Send},                          // the key frame restarts video
        {0, false, 1200, Decision::Send},
    };
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        EXPECT_EQ(gate.decide(step.backlog, step.keyFrame, start + std::chrono::milliseconds(step.atMs)), step.expected)
            << "step " << i;
    }
    EXPECT_FALSE(gate.behind());
}

}  // namespace
}  // namespace veltrix
