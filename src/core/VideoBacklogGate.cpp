#include "core/VideoBacklogGate.h"

#include <spdlog/spdlog.h>

namespace veltrix {

VideoBacklogGate::Decision VideoBacklogGate::decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now) {
    if (backlog > backlogLimit_) {
        if (!behind_) spdlog::info("Video falls behind ({} bytes still to send): frames are dropped until it catches up", backlog);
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

}  // namespace veltrix
