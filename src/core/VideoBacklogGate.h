#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace veltrix {

// Decides, frame by frame, whether the Target sends a captured frame now or drops it, so that a
// path slower than the picture changes shows a current picture at a lower rate instead of a
// growing queue of old ones, sent late and in a burst once the path catches up.
//
// The bound is a time, not a size: a frame is dropped while an earlier frame has waited in the
// send queue for longer than kBacklogTime. A few kilobytes that do not move during an outage are
// as late as megabytes on a slow link, and a large key frame on a fast link is not.
// The frames after a drop build on pictures the Master never got, so once the backlog is gone
// sending resumes only with a key frame; until one comes the frames keep being dropped, and the
// agent is asked for a key frame (again after each interval while none arrives). After an outage
// the viewer thus gets the current picture, not the frames captured while the path was down.
//
// Pure logic: the caller gives the backlog and the time, so tests drive it with made-up values.
class VideoBacklogGate {
public:
    using Clock = std::chrono::steady_clock;
    enum class Decision { Send, Drop, DropAndRequestKeyFrame };

    // How long a frame may wait to be sent before the frames after it are dropped: a few frames'
    // worth, and long enough for a key frame to leave on a slow link (the frames after it are
    // sent, not dropped, so they need no key frame of their own).
    static constexpr std::chrono::milliseconds kBacklogTime{250};
    static constexpr std::chrono::milliseconds kKeyFrameRequestInterval{1000};

    // `backlog`: bytes of video accepted by the transport and not yet sent; `keyFrame`: the frame
    // at hand is one.
    Decision decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now);
    // A frame of `bytes` was handed to the transport (after Send).
    void sent(std::uint64_t bytes, Clock::time_point now);
    // Frames were dropped and no key frame has gone out since.
    bool behind() const { return behind_; }
    // How long the oldest frame still in the backlog has waited, with `backlog` bytes waiting.
    std::chrono::milliseconds oldestWait(std::uint64_t backlog, Clock::time_point now);

private:
    struct SentFrame {
        Clock::time_point at;
        std::uint64_t end;  // the bytes sent through this frame's last
    };

    std::deque<SentFrame> waiting_;  // frames sent that may still be in the backlog, oldest first
    std::uint64_t total_ = 0;        // bytes of video sent
    bool behind_ = false;
    bool requested_ = false;
    Clock::time_point lastRequest_{};
};

}  // namespace veltrix
