#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/ImpairedForwarder.h"
#include "support/LinkImpairment.h"

namespace veltrix::bench {

class NetworkNamespace;

// The network path between two network namespaces, made of our own code: each namespace gets a
// TUN device with an address of one /24, and every IP packet one side sends the other's way crosses
// this object's thread, which delays, reorders, loses, rate-limits or cuts it as a real path would
// (ImpairedDirection, one per direction), without the kernel's queueing disciplines. Nothing else
// is routed: the namespaces reach each other and nothing more.
class ImpairedTunPath {
public:
    // `addressA` and `addressB` (dotted IPv4) share the /24 the devices route through the path.
    ImpairedTunPath(const NetworkNamespace& a, const std::string& addressA, const NetworkNamespace& b,
                    const std::string& addressB, test::LinkImpairment aToB, test::LinkImpairment bToA,
                    std::uint64_t seed);
    ~ImpairedTunPath();
    ImpairedTunPath(const ImpairedTunPath&) = delete;
    ImpairedTunPath& operator=(const ImpairedTunPath&) = delete;

    bool ok() const { return forwarder_.running(); }
    const std::string& error() const { return error_; }

    // From now on, for `duration`, nothing crosses either way; or nothing from B to A, while
    // A's packets still reach B.
    void startOutage(std::chrono::milliseconds duration) { forwarder_.startOutage(duration); }
    void startOutageTowardA(std::chrono::milliseconds duration) { forwarder_.startOutageTowards(Side::A, duration); }

    std::uint64_t forwarded() const { return forwarder_.forwarded(); }
    std::uint64_t dropped() const { return forwarder_.dropped(); }
    // Packets the bottleneck's full queue dropped on their way to A, and to B.
    std::uint64_t queueDropsTowardA() const { return forwarder_.queueDropped(Side::A); }
    std::uint64_t queueDropsTowardB() const { return forwarder_.queueDropped(Side::B); }

private:
    using Side = test::ImpairedForwarder::Side;

    int deviceOf(Side side) const { return side == Side::A ? tunA_ : tunB_; }

    int tunA_ = -1;
    int tunB_ = -1;
    std::string error_;
    test::ImpairedForwarder forwarder_;
};

}  // namespace veltrix::bench
