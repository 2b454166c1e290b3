#include "core/VideoBacklogGate.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace veltrix {

namespace {

// Frames remembered at most (a backlog that never drains must not grow the list without end).
constexpr std::size_t kMaxRemembered = 1024;

}  // namespace

std::chrono::milliseconds VideoBacklogGate::oldestWait(std::uint64_t backlog, Clock::time_point now) {
    // The queue is first in, first out: what left it is the oldest bytes sent.
    const std::uint64_t left = total_ - std::min(total_, backlog);
    while (!waiting_.empty() && waiting_.front().end <= left) waiting_.pop_front();
    if (backlog == 0 || waiting_.empty()) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - waiting_.front().at);
}

VideoBacklogGate::Decision VideoBacklogGate::decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now) {
    const auto waited = oldestWait(backlog, now);
    if (waited > kBacklogTime) {
        if (!behind_)
            spdlog::info("Video falls behind ({} bytes still to send, the oldest for {} ms): frames are dropped until it catches up",
                         backlog, waited.count());
        behind_ = true;
        requested_ = false;
        return Decision::Drop;
    }
    if (!behind_) return Decision::Send;
    if (keyFrame) {
        spdlog::info("Video caught up: sending resumes with a key frame");
        behind_ = false;
        return Decision::Send;
    }
    if (requested_ && now - lastRequest_ < kKeyFrameRequestInterval) return Decision::Drop;
    requested_ = true;
    lastRequest_ = now;
    return Decision::DropAndRequestKeyFrame;
}

void VideoBacklogGate::sent(std::uint64_t bytes, Clock::time_point now) {
    total_ += bytes;
    if (waiting_.size() == kMaxRemembered) waiting_.pop_front();
    waiting_.push_back({now, total_});
}

}  // namespace veltrix
