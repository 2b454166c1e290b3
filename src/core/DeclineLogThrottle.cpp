/*
 * Limits log lines about declined requests. Each requester gets at most one line per interval, and
 * all requesters share kLinesPerMinute lines per interval. Each line reports the requester's
 * declines since its last line and the number of lines the shared cap held back.
 */
#include "core/DeclineLogThrottle.h"

#include <utility>

namespace veltrix {

bool DeclineLogThrottle::spendLine(std::chrono::steady_clock::time_point now) {
    // Windows are fixed: a new one starts at the first call after the old one has lapsed.
    if (!minuteStarted_ || now - minuteStart_ >= kInterval) {
        minuteStarted_ = true;
        minuteStart_ = now;
        linesThisMinute_ = 0;
    }
    if (linesThisMinute_ >= kLinesPerMinute) return false;
    ++linesThisMinute_;
    return true;
}

std::optional<DeclineLogThrottle::Line> DeclineLogThrottle::declined(const QString& requester) {
    const auto now = clock_();
    auto found = entries_.find(requester);
    if (found == entries_.end()) {
        // At kMaxDevices entries, the entry whose last line is oldest is removed to make room.
        if (static_cast<std::size_t>(entries_.size()) >= kMaxDevices) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->logged < oldest->logged) oldest = it;
            entries_.erase(oldest);
        }
        found = entries_.insert(requester, Entry{});
    }
    ++found->since;
    if (found->everLogged && now - found->logged < kInterval) return std::nullopt;
    if (!spendLine(now)) {
        ++leftOut_;
        return std::nullopt;
    }
    found->everLogged = true;
    found->logged = now;
    return Line{std::exchange(found->since, 0), std::exchange(leftOut_, 0)};
}

}  // namespace veltrix
