#pragma once

#include "LinkImpairment.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace veltrix::test {

// A network path between two UDP endpoints A and B on loopback that behaves like the internet:
// delay, jitter, loss, a bottleneck's rate and outages, each direction on its own. Everything the
// two ends send crosses it (ICE's checks and consent, DTLS, SCTP), so what a real path does to a
// session, this does on one machine, without the kernel's help.
//
// A is told that B lives at portFacingA() and B that A lives at portFacingB() (the candidates
// they exchange are rewritten to those ports). Each end's own address is learnt from what it
// sends; a datagram for an end not heard from yet is dropped, as a path without a route would.
//
// Its own thread forwards; the public operations may be called from any thread.
class ImpairedUdpRelay {
public:
    ImpairedUdpRelay(LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed = 1);
    ~ImpairedUdpRelay();
    ImpairedUdpRelay(const ImpairedUdpRelay&) = delete;
    ImpairedUdpRelay& operator=(const ImpairedUdpRelay&) = delete;

    // 0 when the relay could not open its sockets.
    std::uint16_t portFacingA() const { return portA_; }
    std::uint16_t portFacingB() const { return portB_; }

    // From now on, for `duration`, nothing crosses either way.
    void startOutage(std::chrono::milliseconds duration);

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    void run(LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed);

    int socketA_ = -1;  // where A sends
    int socketB_ = -1;  // where B sends
    int wake_ = -1;     // eventfd that ends the thread
    std::uint16_t portA_ = 0;
    std::uint16_t portB_ = 0;
    std::atomic<std::int64_t> outageUntilNs_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace veltrix::test
