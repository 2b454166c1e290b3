#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "support/BenchFigures.h"

namespace veltrix::bench {

class PipeDriver;
class ReactingWindow;

// Key presses sent through a viewer's pipe at a steady interval, and the moments the target's
// window had them (by its X server's clock).
class KeyProbe {
public:
    KeyProbe(PipeDriver& driver, const ReactingWindow& window, std::chrono::milliseconds interval, int keyCode);

    // Presses sent in [from, to) still go out, but their waits count in no figure: sent into a
    // path that carries nothing, they wait for the path, not for the session.
    void leaveOut(Clock::time_point from, Clock::time_point to);
    void pressIfDue();
    // The waits of presses sent since the last call that arrived; the rest counted in `lost`.
    std::vector<double> take(int& lost);
    // Waits until every press sent has arrived or `limit` passed.
    void settle(std::chrono::milliseconds limit);

private:
    PipeDriver& driver_;
    const ReactingWindow& window_;
    std::chrono::milliseconds interval_;
    int keyCode_;
    std::vector<Clock::time_point> sent_;
    std::size_t seen_ = 0;
    Clock::time_point next_ = Clock::now();
    Clock::time_point leftOutFrom_{}, leftOutTo_{};
};

}  // namespace veltrix::bench
