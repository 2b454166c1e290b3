#include "core/DeclineLogThrottle.h"

#include <utility>

namespace veltrix {

std::optional<int> DeclineLogThrottle::declined(const QString& requester) {
    const auto now = clock_();
    auto found = entries_.find(requester);
    if (found == entries_.end()) {
        if (static_cast<std::size_t>(entries_.size()) >= kMaxDevices) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->logged < oldest->logged) oldest = it;
            entries_.erase(oldest);
        }
        entries_.insert(requester, Entry{now, 0});
        return 1;
    }
    ++found->since;
    if (now - found->logged < kInterval) return std::nullopt;
    found->logged = now;
    return std::exchange(found->since, 0);
}

}  // namespace veltrix
