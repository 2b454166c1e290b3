/*
 * Each due press sends two INPUT messages for `keyCode_` and records the send time. take() pairs
 * the i-th unread send with the window's press at index seen_ + i, so presses must arrive in order
 * and one for one.
 */
#include "support/KeyProbe.h"

#include "support/PipeDriver.h"
#include "support/ReactingWindow.h"
#include "support/WaitUntil.h"

namespace veltrix::bench {

namespace {

IpcMessage keyEvent(int type, int keyCode) {
    return IpcMessage{{"type", "INPUT"}, {"event", {{"type", type}, {"vk_code", keyCode}}}};
}

}  // namespace

KeyProbe::KeyProbe(PipeDriver& driver, const ReactingWindow& window, std::chrono::milliseconds interval, int keyCode)
    : driver_(driver), window_(window), interval_(interval), keyCode_(keyCode) {}

void KeyProbe::leaveOut(Clock::time_point from, Clock::time_point to) {
    leftOutFrom_ = from;
    leftOutTo_ = to;
}

void KeyProbe::pressIfDue() {
    if (Clock::now() < next_) return;
    next_ = Clock::now() + interval_;
    sent_.push_back(Clock::now());
    driver_.send(keyEvent(5, keyCode_));
    driver_.send(keyEvent(6, keyCode_));
}

std::vector<double> KeyProbe::take(int& lost) {
    std::vector<double> waits;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
        // A left-out press still takes index i, which keeps the later pairs aligned.
        if (sent_[i] >= leftOutFrom_ && sent_[i] < leftOutTo_) continue;
        const auto press = window_.press(seen_ + i);
        // For example, a press sent at 1000 ms and seen at 1012 ms waits 12.
        if (press && press->key) waits.push_back(press->serverMs - steadyMilliseconds(sent_[i]));
        else ++lost;
    }
    // Presses that arrive after this point are skipped, because they were already counted as lost.
    seen_ = window_.pressCount();
    sent_.clear();
    return waits;
}

void KeyProbe::settle(std::chrono::milliseconds limit) {
    test::waitUntil([&] { return window_.pressCount() >= seen_ + sent_.size(); }, limit);
}

}  // namespace veltrix::bench
