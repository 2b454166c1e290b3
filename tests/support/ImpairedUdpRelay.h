#pragma once

#include "ImpairedForwarder.h"
#include "LinkImpairment.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>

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
    void startOutage(std::chrono::milliseconds duration) { forwarder_.startOutage(duration); }

    std::uint64_t forwarded() const { return forwarder_.forwarded(); }
    std::uint64_t dropped() const { return forwarder_.dropped(); }

private:
    using Side = ImpairedForwarder::Side;
    // An end's address as learnt from what it sent; touched by the forwarding thread only.
    struct Peer {
        sockaddr_in address{};
        bool known = false;
    };

    ssize_t receive(Side from, std::span<std::uint8_t> buffer);
    bool send(Side to, std::span<const std::uint8_t> datagram);

    int socketA_ = -1;  // where A sends
    int socketB_ = -1;  // where B sends
    std::uint16_t portA_ = 0;
    std::uint16_t portB_ = 0;
    Peer peerA_;
    Peer peerB_;
    ImpairedForwarder forwarder_;
};

}  // namespace veltrix::test
