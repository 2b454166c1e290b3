#pragma once

#include <QPointer>

#include "core/IChannelBacklog.h"
#include "transport/ITransport.h"

namespace veltrix {

// The backlog of a session transport as the transport reports it: what its channel queue holds
// (bufferedAmount). The association's unacknowledged bytes are not in that figure, so the
// acknowledgements are not seen. A transport that is gone holds nothing.
class TransportChannelBacklog final : public IChannelBacklog {
public:
    explicit TransportChannelBacklog(ITransport* transport) : transport_(transport) {}

    std::uint64_t unacknowledged(ChannelType channel) const override {
        return transport_ ? transport_->bufferedAmount(channel) : 0;
    }
    bool acknowledgementsSeen() const override { return false; }

private:
    QPointer<ITransport> transport_;
};

}  // namespace veltrix
