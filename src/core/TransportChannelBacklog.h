#pragma once

#include <QPointer>

#include "core/IChannelBacklog.h"
#include "transport/ITransport.h"

namespace veltrix {

class P2PTransport;

// The backlog of a session transport, measured to the wire. Peer to peer it is the channel's
// queue (bufferedAmount) and what SCTP still holds of that channel unacknowledged, so 0 means the
// partner has every byte and acknowledgements are seen. Over the relay it is the channel's queue
// and its share of what the socket still holds: the TLS stream tells nothing of what the
// partner received. A transport that is gone holds nothing.
class TransportChannelBacklog final : public IChannelBacklog {
public:
    explicit TransportChannelBacklog(ITransport* transport) : transport_(transport) {}

    std::uint64_t unacknowledged(ChannelType channel) const override;
    bool acknowledgementsSeen() const override;
    std::chrono::milliseconds roundTrip() const override;

private:
    // The transport when it is peer to peer (SCTP's acknowledgements are seen); null otherwise.
    const P2PTransport* peerToPeer() const;

    QPointer<ITransport> transport_;
};

}  // namespace veltrix
