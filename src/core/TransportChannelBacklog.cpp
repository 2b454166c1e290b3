/*
 * Reports a session transport's backlog per channel, checking on each call whether it is peer to
 * peer; only then are SCTP's unacknowledged bytes and round trip added, otherwise the round trip
 * is zero.
 */
#include "core/TransportChannelBacklog.h"

#include "transport/P2PTransport.h"

namespace veltrix {

const P2PTransport* TransportChannelBacklog::peerToPeer() const {
    return dynamic_cast<const P2PTransport*>(transport_.data());
}

std::uint64_t TransportChannelBacklog::unacknowledged(ChannelType channel) const {
    // The QPointer turns null once the transport is destroyed, so a gone transport holds nothing.
    if (!transport_) return 0;
    const std::uint64_t queued = transport_->bufferedAmount(channel);
    const P2PTransport* p2p = peerToPeer();
    return p2p ? queued + p2p->unacknowledgedAmount(channel) : queued;
}

bool TransportChannelBacklog::acknowledgementsSeen() const { return peerToPeer() != nullptr; }

std::chrono::milliseconds TransportChannelBacklog::roundTrip() const {
    const P2PTransport* p2p = peerToPeer();
    return p2p ? p2p->roundTrip() : std::chrono::milliseconds{0};
}

}  // namespace veltrix
