#pragma once

#include <algorithm>
#include <chrono>

#include "support/BenchFigures.h"

namespace veltrix::bench {

// The longest time one side heard nothing from the other while it waited for something, leaving
// out the part of that time a cut of the path made silent anyway: the silence the session itself
// caused, a direction gone deaf.
class SilenceWatch {
public:
    // The path carries nothing in [from, to): silence then is the path's.
    void cut(Clock::time_point from, Clock::time_point to) {
        cutFrom_ = from;
        cutTo_ = to;
    }
    void heard(Clock::time_point at) { lastHeard_ = at; }
    // While something is awaited, the silence up to `now` counts.
    void waiting(Clock::time_point now) { longest_ = std::max(longest_, silentBetween(lastHeard_, now)); }

    Clock::time_point lastHeard() const { return lastHeard_; }
    double longestSeconds() const { return std::chrono::duration<double>(longest_).count(); }

private:
    Clock::duration silentBetween(Clock::time_point from, Clock::time_point to) const {
        const auto overlapFrom = std::max(from, cutFrom_);
        const auto overlapTo = std::min(to, cutTo_);
        const auto cut = overlapTo > overlapFrom ? overlapTo - overlapFrom : Clock::duration{};
        return (to - from) - cut;
    }

    Clock::time_point lastHeard_ = Clock::now();
    Clock::time_point cutFrom_{}, cutTo_{};
    Clock::duration longest_{};
};

}  // namespace veltrix::bench
