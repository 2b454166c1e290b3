#pragma once

#include <chrono>
#include <cstdint>

namespace veltrix {

// Decides, frame by frame, whether the Target sends a captured frame now or drops it, so that a
// path slower than the picture changes shows a current picture at a lower rate instead of a
// growing queue of old ones, sent late and in a burst once the path catches up.
//
// A frame is dropped while more than the backlog bound of earlier video still waits to be sent.
// The frames after a drop build on pictures the Master never got, so once the backlog is gone
// sending resumes only with a key frame; until one comes the frames keep being dropped, and the
// agent is asked for a key frame (again after each interval while none arrives).
//
// Pure logic: the caller gives the backlog and the time, so tests drive it with made-up values.
class VideoBacklogGate {
public:
    using Clock = std::chrono::steady_clock;
    enum class Decision { Send, Drop, DropAndRequestKeyFrame };

    // Video that may wait before a new frame is dropped: a few frames of a changing screen, a
    // fraction of a second on a slow link.
    static constexpr std::uint64_t kDefaultBacklogLimit = 256 * 1024;
    static constexpr std::chrono::milliseconds kKeyFrameRequestInterval{1000};

    explicit VideoBacklogGate(std::uint64_t backlogLimit = kDefaultBacklogLimit) : backlogLimit_(backlogLimit) {}

    // `backlog`: bytes of video accepted by the transport and not yet sent; `keyFrame`: the frame
    // at hand is one.
    Decision decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now);
    // Frames were dropped and no key frame has gone out since.
    bool behind() const { return behind_; }

private:
    std::uint64_t backlogLimit_;
    bool behind_ = false;
    bool requested_ = false;
    Clock::time_point lastRequest_{};
};

}  // namespace veltrix
