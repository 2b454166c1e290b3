#pragma once

#include "LinkImpairment.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

namespace veltrix::test {

// The thread at the heart of an impaired path between two ends A and B: it waits on both ends'
// descriptors, takes every packet that arrives, asks the direction it travels (ImpairedDirection)
// when it leaves or whether it is lost, holds it until then and hands it on. How a packet is read
// from an end and delivered to one (a UDP socket, a TUN device) is the owner's; the timing, the
// outages and the counts are this class's.
//
// Contract of the owner's parts, both called on the forwarding thread only:
// - ReadPacket(side, buffer): one packet that `side` sent, copied into `buffer`; its size, or a
//   negative number when nothing more waits (the descriptor is non-blocking).
// - DeliverPacket(side, packet): hands `packet` to `side`; false when it was lost on the way.
// The descriptors and whatever the two parts use must outlive stop() (or the destructor).
//
// The public operations may be called from any thread.
class ImpairedForwarder {
public:
    enum class Side { A, B };
    using ReadPacket = std::function<ssize_t(Side from, std::span<std::uint8_t> buffer)>;
    using DeliverPacket = std::function<bool(Side to, std::span<const std::uint8_t> packet)>;

    ImpairedForwarder();
    ~ImpairedForwarder();
    ImpairedForwarder(const ImpairedForwarder&) = delete;
    ImpairedForwarder& operator=(const ImpairedForwarder&) = delete;

    // Starts forwarding between the ends readable at `fdA` and `fdB`; false when it cannot (its
    // wake descriptor did not open) or already runs.
    bool start(int fdA, int fdB, LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed, ReadPacket read,
               DeliverPacket deliver);
    // Ends the thread; what is still in flight is lost. Idempotent.
    void stop();
    bool running() const { return thread_.joinable(); }

    // From now on, for `duration`, nothing crosses either way; or nothing that travels towards
    // `to` while the other way still carries everything (a path that went deaf one way).
    void startOutage(std::chrono::milliseconds duration);
    void startOutageTowards(Side to, std::chrono::milliseconds duration);

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }
    // Of those dropped, the ones the bottleneck's full queue dropped on the way towards `to`.
    std::uint64_t queueDropped(Side to) const { return to == Side::A ? queueDroppedTowardA_ : queueDroppedTowardB_; }

private:
    void run(int fdA, int fdB, LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed, const ReadPacket& read,
             const DeliverPacket& deliver);

    int wake_ = -1;  // eventfd that ends the thread
    std::atomic<std::int64_t> outageTowardAUntilNs_{0};
    std::atomic<std::int64_t> outageTowardBUntilNs_{0};
    std::atomic<std::uint64_t> queueDroppedTowardA_{0};
    std::atomic<std::uint64_t> queueDroppedTowardB_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace veltrix::test
