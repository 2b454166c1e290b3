#include "core/VideoBacklogGate.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace veltrix {

namespace {

// Frames remembered at most (a backlog that never drains must not grow the list without end).
constexpr std::size_t kMaxRemembered = 1024;

std::int64_t millisecondsOf(std::chrono::nanoseconds time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}

}  // namespace

void VideoBacklogGate::forgetDelivered(std::uint64_t delivered) {
    while (!waiting_.empty() && waiting_.front().end <= delivered) waiting_.pop_front();
}

std::chrono::milliseconds VideoBacklogGate::oldestWait(std::uint64_t backlog, Clock::time_point now) {
    // The queue is first in, first out: what left it is the oldest bytes sent.
    forgetDelivered(total_ - std::min(total_, backlog));
    if (backlog == 0 || waiting_.empty()) return std::chrono::milliseconds{0};
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waiting_.front().at);
    return std::max(waited - roundTrip_, std::chrono::milliseconds{0});
}

void VideoBacklogGate::observe(std::uint64_t reported, Clock::time_point now) {
    // No more video can wait than was sent (a transport that cannot tell its channels apart
    // reports the other channel's bytes too).
    const std::uint64_t backlog = std::min(reported, total_);
    const std::uint64_t delivered = total_ - backlog;
    const bool moved = delivered > delivered_;
    if (moved || backlog == 0) {
        if (stalled_) {
            spdlog::info("Video moves again after a stall: the {} bytes still waiting are written off, a key frame "
                         "goes right behind them", backlog);
            stalled_ = false;
            // Superseded by the fresh picture asked for now; they are not waited for.
            waiting_.clear();
            writtenOff_ = true;
            behind_ = true;
            requested_ = false;
            meter_.restartAt(delivered, backlog, now);
        } else {
            meter_.observe(delivered, backlog, now);
        }
        lastProgress_ = now;
    } else if (!stalled_ && now - lastProgress_ >= kStallTime + roundTrip_) {
        spdlog::info("Video stalls: {} bytes have not moved for {} ms", backlog, millisecondsOf(now - lastProgress_));
        stalled_ = true;
    } else if (!stalled_) {
        meter_.observe(delivered, backlog, now);
    }
    delivered_ = std::max(delivered_, delivered);
    backlog_ = backlog;
    forgetDelivered(delivered);
    if (backlog == 0) writtenOff_ = false;
}

std::chrono::nanoseconds VideoBacklogGate::timeToLeave(std::uint64_t bytes) const {
    const double rate = meter_.bytesPerSecond();
    if (rate <= 0.0) return kMaxKeyFrameTime;
    const auto time = std::chrono::duration<double>(static_cast<double>(bytes) / rate);
    return std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(time),
                                              kMaxKeyFrameTime);
}

bool VideoBacklogGate::late(Clock::time_point now) const {
    return !waiting_.empty() && now > waiting_.front().deadline + roundTrip_;
}

bool VideoBacklogGate::readyForKeyFrame(std::uint64_t backlog) const {
    if (backlog == 0 || writtenOff_) return true;
    // What left within the last round trip still counts in the backlog, though it waits no more.
    const double rate = meter_.bytesPerSecond();
    return rate > 0.0 && static_cast<double>(backlog) / rate <=
                             std::chrono::duration<double>(kBacklogTime + roundTrip_).count();
}

VideoBacklogGate::Decision VideoBacklogGate::decide(std::uint64_t backlog, bool keyFrame, Clock::time_point now) {
    observe(backlog, now);
    if (stalled_) {
        behind_ = true;
        requested_ = false;
        return Decision::Drop;
    }
    if (late(now)) {
        if (!behind_)
            spdlog::info("Video falls behind ({} bytes still to send, the oldest for {} ms, the round trip {} ms): frames "
                         "are dropped until it catches up",
                         backlog, millisecondsOf(now - waiting_.front().at), roundTrip_.count());
        behind_ = true;
        requested_ = false;
        return Decision::Drop;
    }
    if (!behind_) return Decision::Send;
    return resume(keyFrame, now);
}

VideoBacklogGate::Decision VideoBacklogGate::resume(bool keyFrame, Clock::time_point now) {
    // What still waits would hold a key frame back past the bound: asking for one now only
    // makes it late.
    if (!readyForKeyFrame(backlog_)) return Decision::Drop;
    if (keyFrame) {
        spdlog::info("Video caught up: sending resumes with a key frame");
        behind_ = false;
        writtenOff_ = false;
        return Decision::Send;
    }
    if (requested_ && now - lastRequest_ < kKeyFrameRequestInterval) return Decision::Drop;
    requested_ = true;
    lastRequest_ = now;
    return Decision::DropAndRequestKeyFrame;
}

bool VideoBacklogGate::keyFrameUnderWay(std::uint64_t backlog, Clock::time_point now) const {
    if (keyAskedAt_ && now - *keyAskedAt_ < kKeyFrameRequestInterval) return true;
    const std::uint64_t delivered = total_ - std::min(backlog, total_);
    return delivered < keyEnd_;
}

void VideoBacklogGate::sent(std::uint64_t bytes, bool keyFrame, Clock::time_point now) {
    // The backlog the frame joins is the one of the decision just made.
    const std::uint64_t ahead = backlog_;
    total_ += bytes;
    backlog_ += bytes;
    Clock::time_point deadline = now + kBacklogTime;
    if (keyFrame) {
        keyAskedAt_.reset();
        // A key frame needs the time its own bytes, and those ahead of it, take to leave.
        deadline += timeToLeave(ahead + bytes);
        keyEnd_ = total_;
        keyDeadline_ = deadline;
    } else if (keyEnd_ > delivered_) {
        // Behind a key frame that still waits a frame leaves no sooner than it does.
        deadline = std::max(deadline, keyDeadline_);
    }
    if (waiting_.size() == kMaxRemembered) waiting_.pop_front();
    waiting_.push_back({now, total_, deadline});
}

}  // namespace veltrix
