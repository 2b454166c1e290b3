/*
 * Implements ImpairedDirection::admit, which turns a datagram's size and arrival time into a
 * departure time or a loss, keeping between calls only the queue's finish time, the departure of
 * each datagram still queued and the latest departure.
 */
#include "LinkImpairment.h"

#include <algorithm>

namespace veltrix::test {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

ImpairedDirection::ImpairedDirection(LinkImpairment impairment, std::uint64_t seed)
    : impairment_(impairment), random_(seed) {}

std::optional<ImpairedDirection::Clock::time_point> ImpairedDirection::admit(std::size_t size, Clock::time_point now) {
    Clock::time_point leavesQueue = now;
    if (impairment_.bitsPerSecond > 0) {
        while (!queued_.empty() && queued_.front() <= now) queued_.pop_front();
        const double bytesPerNs = static_cast<double>(impairment_.bitsPerSecond) / 8e9;
        const Clock::time_point start = std::max(now, queueFreeAt_);
        // Bytes still waiting are the backlog's time times the rate: at 8 Mbit/s (0.001 bytes/ns)
        // a backlog of 1 ms is 1,000 bytes, so a 1,500-byte datagram needs queueBytes of at least
        // 2,500.
        const double queued = static_cast<double>((start - now).count()) * bytesPerNs;
        const bool full = queued + static_cast<double>(size) > static_cast<double>(impairment_.queueBytes) ||
                          (impairment_.queuePackets > 0 && queued_.size() >= impairment_.queuePackets);
        if (full) {
            ++lost_;
            ++queueDropped_;
            return std::nullopt;
        }
        // Serializing takes size over rate: 1,500 bytes at 0.001 bytes/ns is 1.5 ms after `start`.
        queueFreeAt_ = start + nanoseconds(static_cast<std::int64_t>(static_cast<double>(size) / bytesPerNs));
        queued_.push_back(queueFreeAt_);
        leavesQueue = queueFreeAt_;
    }
    // A datagram lost here has already taken its place in the bottleneck's queue above.
    if (impairment_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < impairment_.loss) {
        ++lost_;
        return std::nullopt;
    }
    microseconds delay = impairment_.delay;
    if (impairment_.jitter.count() > 0) {
        const auto spread = impairment_.jitter.count();
        delay += microseconds(std::uniform_int_distribution<std::int64_t>(-spread, spread)(random_));
        // Jitter wider than the delay would otherwise give a negative delay.
        delay = std::max(delay, microseconds(0));
    }
    Clock::time_point departure = leavesQueue + delay;
    // Without reordering a datagram waits behind the latest departure; that latest departure is
    // tracked in both modes.
    if (!impairment_.reorder) departure = std::max(departure, lastDeparture_);
    lastDeparture_ = std::max(lastDeparture_, departure);
    return departure;
}

}  // namespace veltrix::test
