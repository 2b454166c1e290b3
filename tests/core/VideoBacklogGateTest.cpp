#include <gtest/gtest.h>

#include "core/VideoBacklogGate.h"

#include <algorithm>
#include <deque>
#include <functional>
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
        if (decision == Decision::Send) gate.sent(step.size, step.keyFrame, now);
    }
}

// The bound is how long a frame has waited, whatever its size; a key frame's own time to leave
// (and that of the bytes ahead of it) is not counted against it or the frames behind it.
TEST(VideoBacklogGateTest, FramesAreDroppedWhileAnEarlierOneHasWaitedTooLong) {
    const int bound = static_cast<int>(VideoBacklogGate::kBacklogTime.count());
    const std::vector<GateCase> cases = {
        {"a slow path",
         {
             {0, 0, false, Decision::Send, 20000},
             {20000, 100, false, Decision::Send, 20000},     // the first has waited 100 ms
             {30000, bound - 50, false, Decision::Send, 20000},  // still within the bound
             {45000, bound + 50, false, Decision::Drop},        // the first waits past it
             {40000, bound + 150, true, Decision::Drop},        // even a key frame while behind
             {5000, 2 * bound, false, Decision::Drop},          // the third waits past it
             {0, 2 * bound + 33, false, Decision::DropAndRequestKeyFrame},  // caught up: a key frame first
             {0, 2 * bound + 66, false, Decision::Drop},        // asked already
             {0, 2 * bound + 1066, false, Decision::DropAndRequestKeyFrame},  // none came within a second
             {0, 2 * bound + 1100, true, Decision::Send, 20000},  // the key frame restarts video
             {0, 2 * bound + 1133, false, Decision::Send, 20000},
         }},
        {"a few kilobytes that do not move in an outage",
         {
             {0, 0, false, Decision::Send, 2000},
             {2000, 33, false, Decision::Send, 2000},
             {4000, 66, false, Decision::Send, 2000},
             {6000, 100, false, Decision::Send, 2000},
             {8000, bound + 50, false, Decision::Drop},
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
        {"a key frame that needs longer than the bound on a slow link",
         {
             // 100 bytes a millisecond, measured while frames wait.
             {0, 0, false, Decision::Send, 10000},
             {6700, 33, false, Decision::Send, 10000},
             {13400, 66, false, Decision::Send, 10000},
             {20100, 100, false, Decision::Send, 10000},
             {26800, 133, false, Decision::Send, 10000},
             {23500, 166, false, Decision::Send, 10000},
             {20200, 200, false, Decision::Send, 10000},
             {16800, 233, false, Decision::Send, 10000},
             // 30 KB that take 0.3 s behind 13.5 KB: not late until about 0.7 s.
             {13500, 266, true, Decision::Send, 30000},
             {40200, 300, false, Decision::Send, 1000},
             {24000, 462, false, Decision::Send, 1000},
             {8000, 622, false, Decision::Send, 1000},
             {0, 700, false, Decision::Send, 1000},
         }},
        {"the old frames after an outage",
         {
             {0, 0, false, Decision::Send, 5000},
             {3000, 33, false, Decision::Send, 5000},
             {6000, 66, false, Decision::Send, 5000},
             {9000, 100, false, Decision::Send, 5000},
             {12000, 133, false, Decision::Send, 5000},
             {14000, bound + 100, false, Decision::Drop},   // nothing moves: late
             {14000, 1500, false, Decision::Drop},          // a stall
             {14000, 9000, true, Decision::Drop},
             // The path is back: the picture of now is asked for at once, and goes right behind
             // the old frames instead of after them.
             {13000, 9033, false, Decision::DropAndRequestKeyFrame},
             {11000, 9066, true, Decision::Send, 20000},
             {29000, 9100, false, Decision::Send, 5000},
         }},
    };
    for (const GateCase& c : cases) run(c);
}

// The backlog counts each frame until the partner's acknowledgement is back, a round trip after it
// left: a round trip longer than the bound is no wait, while a frame that stays past its round
// trip by more than the bound still is.
TEST(VideoBacklogGateTest, TheRoundTripToTheAcknowledgementIsNoWait) {
    struct Case {
        const char* name;
        std::chrono::milliseconds roundTrip;      // as the transport reports it
        std::chrono::milliseconds acknowledged;   // after a frame is sent
        bool dropsExpected;
    };
    const auto bound = VideoBacklogGate::kBacklogTime;
    const std::vector<Case> cases = {
        {"a slow link's full queue and a delayed acknowledgement", 280ms, 300ms, false},
        {"a loss repaired within a round trip more", 150ms, 300ms, false},
        {"frames waiting past the round trip", 280ms, 280ms + bound + 100ms, true},
        {"no round trip known", 0ms, bound + 50ms, true},
    };
    for (const Case& c : cases) {
        VideoBacklogGate gate;
        gate.setRoundTrip(c.roundTrip);
        const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
        std::deque<std::pair<VideoBacklogGate::Clock::time_point, std::uint64_t>> unacknowledged;
        std::uint64_t backlog = 0;
        int dropped = 0;
        for (int i = 0; i < 90; ++i) {
            const auto now = start + std::chrono::milliseconds(33 * i);
            while (!unacknowledged.empty() && now - unacknowledged.front().first >= c.acknowledged) {
                backlog -= unacknowledged.front().second;
                unacknowledged.pop_front();
            }
            if (gate.decide(backlog, i == 0, now) != Decision::Send) {
                ++dropped;
                continue;
            }
            gate.sent(5000, i == 0, now);
            unacknowledged.emplace_back(now, 5000);
            backlog += 5000;
        }
        EXPECT_EQ(dropped > 0, c.dropsExpected) << c.name << ": " << dropped << " dropped";
    }
}

// A partner waiting for its first picture on a slow path asks for a key frame every half second:
// while one is asked of the agent or still on its way, another would only queue behind it.
TEST(VideoBacklogGateTest, AKeyFrameRequestWhileOneIsUnderWayAddsNothing) {
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        std::function<void(VideoBacklogGate&)> before;
        std::uint64_t backlog;   // video not yet acknowledged, at the request
        int atMs;
        bool underWay;
    };
    const auto send = [&](std::uint64_t bytes, bool key, int atMs) {
        return [=](VideoBacklogGate& gate) { gate.sent(bytes, key, start + std::chrono::milliseconds(atMs)); };
    };
    const std::vector<Case> cases = {
        {"nothing sent or asked", [](VideoBacklogGate&) {}, 0, 0, false},
        {"asked of the agent, none come yet", [&](VideoBacklogGate& g) { g.keyFrameAsked(start); }, 0, 500, true},
        {"asked a second ago, none come", [&](VideoBacklogGate& g) { g.keyFrameAsked(start); }, 0, 1000, false},
        {"a key frame still in the backlog", send(200000, true, 0), 150000, 900, true},
        {"its last byte still in the backlog", send(200000, true, 0), 1, 5000, true},
        {"the key frame gone, deltas wait", [&](VideoBacklogGate& g) {
             send(200000, true, 0)(g);
             send(5000, false, 33)(g);
         }, 5000, 100, false},
        {"asked, and the key frame came and left", [&](VideoBacklogGate& g) {
             g.keyFrameAsked(start);
             send(30000, true, 20)(g);
         }, 0, 100, false},
    };
    for (const Case& c : cases) {
        VideoBacklogGate gate;
        c.before(gate);
        EXPECT_EQ(gate.keyFrameUnderWay(c.backlog, start + std::chrono::milliseconds(c.atMs)), c.underWay) << c.name;
    }
}

TEST(VideoBacklogGateTest, TheOldestWaitFollowsWhatLeftTheQueue) {
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    gate.sent(1000, false, start);
    gate.sent(1000, false, start + 50ms);
    EXPECT_EQ(gate.oldestWait(2000, start + 80ms), 80ms);
    EXPECT_EQ(gate.oldestWait(1000, start + 90ms), 40ms);   // the first is out
    EXPECT_EQ(gate.oldestWait(500, start + 100ms), 50ms);   // the second half out
    EXPECT_EQ(gate.oldestWait(0, start + 110ms), 0ms);
    // Counted beyond the round trip to the acknowledgement.
    gate.setRoundTrip(30ms);
    gate.sent(1000, false, start + 120ms);
    EXPECT_EQ(gate.oldestWait(1000, start + 200ms), 50ms);
    EXPECT_EQ(gate.oldestWait(1000, start + 140ms), 0ms);
}

TEST(VideoBacklogGateTest, TheDeliveryRateIsMeasuredWhileVideoWaits) {
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    EXPECT_EQ(gate.deliveryRate(), 0.0);
    // Every frame leaves before the next: the path is not the limit and says nothing.
    for (int i = 0; i < 10; ++i) {
        const auto at = start + std::chrono::milliseconds(33 * i);
        ASSERT_EQ(gate.decide(0, i == 0, at), Decision::Send);
        gate.sent(1000, i == 0, at);
    }
    EXPECT_EQ(gate.deliveryRate(), 0.0);
    // Frames of 10 KB every 50 ms on a path that takes 100 KB/s: half of each waits.
    std::uint64_t waiting = 0;
    for (int i = 10; i < 30; ++i) {
        const auto at = start + std::chrono::milliseconds(330 + 50 * (i - 10));
        gate.decide(waiting, false, at);
        gate.sent(10000, false, at);
        waiting += 10000;
        waiting -= std::min<std::uint64_t>(waiting, 5000);
    }
    EXPECT_NEAR(gate.deliveryRate(), 100000.0, 5000.0);

    // Then nothing moves for 2 s (a cut, not a slow path) and moves again at the same pace: the
    // rate stays what the path carried.
    const auto cut = start + std::chrono::milliseconds(330 + 50 * 20);
    for (int i = 0; i < 40; ++i) gate.decide(waiting, false, cut + std::chrono::milliseconds(50 * i));
    EXPECT_TRUE(gate.stalled());
    const auto back = cut + 2s;
    for (int i = 0; i < 10; ++i) {
        const auto at = back + std::chrono::milliseconds(50 * i);
        waiting -= std::min<std::uint64_t>(waiting, 5000);
        gate.decide(waiting, false, at);
    }
    EXPECT_FALSE(gate.stalled());
    EXPECT_NEAR(gate.deliveryRate(), 100000.0, 5000.0);
}

// A link that carries what the gate lets through, first in first out, at a rate that may drop to
// nothing (an outage); the agent answers a key-frame request with the next frame. Frames of
// `deltaBytes` every 33 ms, key frames of `keyBytes`.
struct LinkScenario {
    const char* name;
    double bytesPerMs;
    std::uint64_t deltaBytes;
    std::uint64_t keyBytes;
    int outageFromMs;
    int outageToMs;
    int endMs;
};

struct LinkOutcome {
    int dropped = 0;
    int keyFrameRequests = 0;
    int firstRequestAfterOutageMs = -1;   // after the outage's end
    int freshPictureAfterOutageMs = -1;   // a key frame captured after the end, fully delivered
};

LinkOutcome runLink(const LinkScenario& link) {
    VideoBacklogGate gate;
    const auto start = VideoBacklogGate::Clock::time_point{} + 1h;
    struct InFlight {
        std::uint64_t bytesLeft;
        int sentMs;
        bool key;
    };
    std::deque<InFlight> queue;
    LinkOutcome outcome;
    bool keyWanted = true;
    double credit = 0.0;
    for (int ms = 0; ms <= link.endMs; ++ms) {
        // The link carries a millisecond's worth.
        const bool up = ms < link.outageFromMs || ms >= link.outageToMs;
        credit = up ? credit + link.bytesPerMs : 0.0;
        while (!queue.empty() && credit >= 1.0) {
            const auto take = std::min<std::uint64_t>(queue.front().bytesLeft, static_cast<std::uint64_t>(credit));
            queue.front().bytesLeft -= take;
            credit -= static_cast<double>(take);
            if (queue.front().bytesLeft > 0) break;
            if (queue.front().key && queue.front().sentMs >= link.outageToMs && outcome.freshPictureAfterOutageMs < 0)
                outcome.freshPictureAfterOutageMs = ms - link.outageToMs;
            queue.pop_front();
        }
        if (queue.empty()) credit = std::min(credit, link.bytesPerMs);
        if (ms % 33 != 0) continue;
        std::uint64_t backlog = 0;
        for (const InFlight& frame : queue) backlog += frame.bytesLeft;
        const bool key = keyWanted;
        const auto now = start + std::chrono::milliseconds(ms);
        switch (gate.decide(backlog, key, now)) {
        case Decision::Send:
            gate.sent(key ? link.keyBytes : link.deltaBytes, key, now);
            queue.push_back({key ? link.keyBytes : link.deltaBytes, ms, key});
            keyWanted = false;
            break;
        case Decision::DropAndRequestKeyFrame:
            ++outcome.keyFrameRequests;
            if (ms >= link.outageToMs && outcome.firstRequestAfterOutageMs < 0)
                outcome.firstRequestAfterOutageMs = ms - link.outageToMs;
            keyWanted = true;
            ++outcome.dropped;
            break;
        case Decision::Drop:
            ++outcome.dropped;
            break;
        }
    }
    return outcome;
}

// A key frame that takes longer than the bound on a slow link is not late, nor are the frames
// behind it: the gate no longer trips on its own key frames.
TEST(VideoBacklogGateTest, KeyFramesLargerThanTheBoundGoThroughOnASlowLink) {
    const std::vector<LinkScenario> links = {
        // 5 Mbit/s; frames of 6 KB (1.5 Mbit/s) and key frames of 200 KB (0.32 s on this link).
        {"5 Mbit/s", 625.0, 6000, 200000, 1 << 30, 1 << 30, 6000},
        // 2 Mbit/s with key frames of 60 KB (0.24 s) and 3 KB frames.
        {"2 Mbit/s", 250.0, 3000, 60000, 1 << 30, 1 << 30, 6000},
    };
    for (const LinkScenario& link : links) {
        const LinkOutcome outcome = runLink(link);
        EXPECT_EQ(outcome.dropped, 0) << link.name;
        EXPECT_EQ(outcome.keyFrameRequests, 0) << link.name;
    }
}

// After an outage the frames of before it are not waited for: the current picture is asked for
// as soon as the link carries again and is at the viewer well within 2 s.
TEST(VideoBacklogGateTest, AfterAnOutageAFreshPictureFollowsAtOnce) {
    const std::vector<LinkScenario> links = {
        {"5 Mbit/s, 10 s outage", 625.0, 6000, 60000, 3000, 13000, 16000},
        {"1 Mbit/s, 5 s outage", 125.0, 2000, 20000, 2000, 7000, 10000},
    };
    for (const LinkScenario& link : links) {
        const LinkOutcome outcome = runLink(link);
        EXPECT_GE(outcome.firstRequestAfterOutageMs, 0) << link.name;
        EXPECT_LE(outcome.firstRequestAfterOutageMs, 100) << link.name;
        EXPECT_GE(outcome.freshPictureAfterOutageMs, 0) << link.name;
        EXPECT_LE(outcome.freshPictureAfterOutageMs, 2000) << link.name;
    }
}

}  // namespace
}  // namespace veltrix
