#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/DeliveryRateMeter.h"

namespace veltrix {

// Decides, frame by frame, whether the Target sends a captured frame now or drops it, so that a
// path slower than the picture changes shows a current picture at a lower rate instead of a
// growing queue of old ones, sent late and in a burst once the path catches up.
//
// The backlog it is given is the video handed to the transport that has not yet left for the
// partner: the transport's own queue and, where the transport can tell, what its association
// still holds (see IChannelBacklog). It is first in, first out, so the gate knows from it which
// of the frames it let through still wait, and how fast the path takes them (DeliveryRateMeter).
//
// The bound is a time, not a size: a frame is dropped while an earlier frame is late, that is has
// waited longer than kBacklogTime beyond the time it needs to leave. Only key frames are given
// that time (their own size, and the backlog ahead of them, at the measured rate, at most
// kMaxKeyFrameTime): a key frame that takes 0.3 s on a slow link is not late, nor are the frames
// queued behind it, while a queue of ordinary frames that grows is. The frames after a drop
// build on pictures the Master never got, so video resumes only with a key frame, asked of the
// agent (again after each interval while none comes) as soon as one would leave within the
// bound, and sent then.
//
// Where the backlog is counted to the partner's acknowledgement, a frame stays in it a round trip
// after it left: that time is no wait. The caller gives the path's round trip (setRoundTrip), and
// a frame is late only past its bound plus that round trip. Without it a path whose round trip
// passes kBacklogTime (a full queue at a slow link's bottleneck, the delayed acknowledgement)
// would make every frame look late with nothing waiting here, and a loss, whose repair holds the
// bytes after it a round trip longer, would write the picture off each time.
//
// A backlog that does not move for kStallTime (beyond the round trip) means the path is cut. When it moves again the
// frames still waiting are written off: they are superseded by the key frame asked for at once,
// which goes out right behind them instead of waiting for them to drain.
//
// Pure logic: the caller gives the backlog and the time, so tests drive it with made-up values.
class VideoBacklogGate {
public:
    using Clock = std::chrono::steady_clock;
    enum class Decision { Send, Drop, DropAndRequestKeyFrame };

    // How late a frame may be before the frames after it are dropped: a few frames' worth. Each
    // drop costs a key frame, which on a slow link takes a third of a second to leave by itself:
    // a bound much shorter than that dropped often and left the picture older, not younger.
    static constexpr std::chrono::milliseconds kBacklogTime{400};
    static constexpr std::chrono::milliseconds kKeyFrameRequestInterval{1000};
    static constexpr std::chrono::milliseconds kStallTime{1000};
    static constexpr std::chrono::milliseconds kMaxKeyFrameTime{1000};

    // `backlog`: bytes of video handed to the transport that have not left yet; `keyFrame`: the
    // frame at hand is one.
    Decision decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now);
    // The time from a byte's leaving to its acknowledgement coming back (0 where the backlog
    // holds only what has not left yet): part of every frame's stay in the backlog.
    void setRoundTrip(std::chrono::milliseconds roundTrip) { roundTrip_ = roundTrip; }
    // A frame of `bytes` was handed to the transport (after Send).
    void sent(std::uint64_t bytes, bool keyFrame, Clock::time_point now);
    // Whether a key frame asked for now would add nothing: the last one sent is still in the
    // backlog, on its way to the partner, or one was asked of the agent less than
    // kKeyFrameRequestInterval ago and has not come yet. On a slow path a partner that waits for
    // its first picture asks again and again, and each extra key frame only queues behind the
    // first and delays the picture it asks for.
    bool keyFrameUnderWay(std::uint64_t backlog, Clock::time_point now) const;
    // A key frame was asked of the agent.
    void keyFrameAsked(Clock::time_point now) { keyAskedAt_ = now; }
    // Frames were dropped and no key frame has gone out since.
    bool behind() const { return behind_; }
    // The backlog has not moved for kStallTime.
    bool stalled() const { return stalled_; }
    // How long the oldest frame still in the backlog has waited beyond the round trip, with
    // `backlog` bytes waiting.
    std::chrono::milliseconds oldestWait(std::uint64_t backlog, Clock::time_point now);
    // Bytes per second the path took video at while video waited; 0 while unknown.
    double deliveryRate() const { return meter_.bytesPerSecond(); }

private:
    struct SentFrame {
        Clock::time_point at;
        std::uint64_t end;  // the bytes sent through this frame's last
        Clock::time_point deadline;  // after this it is late
    };

    // Takes a reading of the backlog: the frames that left, the rate, a stall and its end.
    void observe(std::uint64_t reported, Clock::time_point now);
    void forgetDelivered(std::uint64_t delivered);
    // The time `bytes` take to leave at the measured rate, at most kMaxKeyFrameTime.
    std::chrono::nanoseconds timeToLeave(std::uint64_t bytes) const;
    bool late(Clock::time_point now) const;
    // Whether a key frame sent now would start to leave within the bound.
    bool readyForKeyFrame(std::uint64_t backlog) const;
    Decision resume(bool keyFrame, Clock::time_point now);

    std::deque<SentFrame> waiting_;  // frames sent that may still be in the backlog, oldest first
    std::uint64_t total_ = 0;        // bytes of video sent
    std::uint64_t delivered_ = 0;    // of which left the backlog
    std::uint64_t backlog_ = 0;      // at the last reading
    DeliveryRateMeter meter_;
    Clock::time_point lastProgress_{};  // the backlog last moved or was empty
    bool stalled_ = false;
    bool writtenOff_ = false;  // the frames left waiting after a stall no longer count
    std::uint64_t keyEnd_ = 0;  // the last key frame sent, while it may still wait
    Clock::time_point keyDeadline_{};
    bool behind_ = false;
    bool requested_ = false;
    Clock::time_point lastRequest_{};
    std::chrono::milliseconds roundTrip_{0};
    std::optional<Clock::time_point> keyAskedAt_;  // asked of the agent, none sent since
};

}  // namespace veltrix
