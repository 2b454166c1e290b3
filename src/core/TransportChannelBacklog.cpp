#include "core/TransportChannelBacklog.h"

#include "transport/P2PTransport.h"

namespace veltrix {

std::uint64_t TransportChannelBacklog::unacknowledged(ChannelType channel) const {
    if (!transport_) return 0;
    const std::uint64_t queued = transport_->bufferedAmount(channel);
    if (const auto* p2p = dynamic_cast<const P2PTransport*>(transport_.data())) {
        return queued + p2p->unacknowledgedAmount(channel);
    }
    return queued;
}

bool TransportChannelBacklog::acknowledgementsSeen() const {
    return dynamic_cast<const P2PTransport*>(transport_.data()) != nullptr;
}

std::chrono::milliseconds TransportChannelBacklog::roundTrip() const {
    if (const auto* p2p = dynamic_cast<const P2PTransport*>(transport_.data())) return p2p->roundTrip();
    return std::chrono::milliseconds{0};
}

}  // namespace veltrix
