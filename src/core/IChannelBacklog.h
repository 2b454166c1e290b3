#pragma once

#include <chrono>
#include <cstdint>

#include "transport/ChannelType.h"

namespace veltrix {

// What became of the bytes the session handed its transport, per channel: the figure the video
// gate measures the video's wait with and the session's watchdog tells a stopped direction by.
//
// Contract: unacknowledged(channel) is the number of bytes of `channel` accepted by the
// transport's send() that have not yet reached the partner, oldest first (a channel is first in,
// first out, so it falls as the oldest bytes get through and grows by each message sent). Where
// the transport can tell, that includes what its association still holds unacknowledged;
// acknowledgementsSeen() says whether it does, that is whether 0 means the partner has them all,
// not only that they were handed on. roundTrip() is the path's smoothed round trip where
// acknowledgements are seen (0 elsewhere): bytes stay counted that long after they left. Cheap
// enough to call for every frame; the session's thread.
class IChannelBacklog {
public:
    virtual ~IChannelBacklog() = default;
    virtual std::uint64_t unacknowledged(ChannelType channel) const = 0;
    virtual bool acknowledgementsSeen() const = 0;
    virtual std::chrono::milliseconds roundTrip() const = 0;
};

}  // namespace veltrix
