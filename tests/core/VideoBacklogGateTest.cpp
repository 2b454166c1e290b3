#include <gtest/gtest.h>

#include "core/VideoBacklogGate.h"

#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using Decision = VideoBacklogGate::Decision;

// Frame by frame: the video still waiting to be sent, when the frame comes (ms), whether it is a
// key frame, what the gate decides, and (when it is sent) its size.
struct Step {
    std::uint64_t backlog;
    int atMs;
    bool keyFrame;
    Decision expected;
    std::uint64_t size = 0;
};

struct GateCase {
    const char* name;
    std::vector<Step> steps;
};

void run(const GateCase& c) {
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const auto now = start + std::chrono::milliseconds(step.atMs);
        const Decision decision = gate.decide(step.backlog, step.keyFrame, now);
        EXPECT_EQ(decision, step.expected) << c.name << ", step " << i;
        if (decision == Decision::Send) gate.sent(step.size, now);
    }
}

// The bound is how long a frame has waited, whatever its size.
TEST(VideoBacklogGateTest, FramesAreDroppedWhileAnEarlierOneHasWaitedTooLong) {
    const std::vector<GateCase> cases = {
        {"a slow path",
         {
             {0, 0, true, Decision::Send, 20000},
             {20000, 100, false, Decision::Send, 20000},     // the first has waited 100 ms
             {30000, 200, false, Decision::Send, 20000},     // 200 ms: still within the bound
             {45000, 300, false, Decision::Drop},            // the first still waits after 300 ms
             {40000, 400, true, Decision::Drop},             // even a key frame while behind
             {5000, 500, false, Decision::Drop},             // the third has waited 300 ms
             {0, 533, false, Decision::DropAndRequestKeyFrame},  // caught up: a key frame first
             {0, 566, false, Decision::Drop},                // asked already
             {0, 1566, false, Decision::DropAndRequestKeyFrame},  // none came within a second
             {0, 1600, true, Decision::Send, 20000},         // the key frame restarts video
             {0, 1633, false, Decision::Send, 20000},
         }},
        {"a few kilobytes that do not move in an outage",
         {
             {0, 0, true, Decision::Send, 2000},
             {2000, 33, false, Decision::Send, 2000},
             {4000, 66, false, Decision::Send, 2000},
             {6000, 100, false, Decision::Send, 2000},
             {8000, 300, false, Decision::Drop},
             {8000, 5000, false, Decision::Drop},
             {8000, 9000, true, Decision::Drop},
             // The path is back and the old frames are out: the current picture, not the frames
             // of the outage, comes next.
             {0, 10033, false, Decision::DropAndRequestKeyFrame},
             {0, 10066, true, Decision::Send, 30000},
         }},
        {"a large key frame",
         {
             {0, 0, true, Decision::Send, 600000},
             {200000, 100, false, Decision::Send, 20000},    // most of it out within 100 ms
             {20000, 200, false, Decision::Send, 20000},     // sent behind it, not dropped
             {0, 233, false, Decision::Send, 20000},
         }},
    };
    for (const GateCase& c : cases) run(c);
}

TEST(VideoBacklogGateTest, TheOldestWaitFollowsWhatLeftTheQueue) {
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    gate.sent(1000, start);
    gate.sent(1000, start + 50ms);
    EXPECT_EQ(gate.oldestWait(2000, start + 80ms), 80ms);
    EXPECT_EQ(gate.oldestWait(1000, start + 90ms), 40ms);   // the first is out
    EXPECT_EQ(gate.oldestWait(500, start + 100ms), 50ms);   // the second half out
    EXPECT_EQ(gate.oldestWait(0, start + 110ms), 0ms);
}

}  // namespace
}  // namespace veltrix
