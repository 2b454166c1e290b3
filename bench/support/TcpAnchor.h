#pragma once

#include <chrono>
#include <string>

namespace veltrix::bench {

class NetworkNamespace;

// What plain TCP moves through a path in the same run, the reference a session's transfer is held
// against: a sender in `senderSpace` at `senderAddress` streams to a receiver in `receiverSpace`
// for `window`, with the congestion control `congestionControl` ("cubic", "reno"). MB/s (10^6 bytes a second) received,
// counted from the connection's first byte (slow start included, as a transfer's is); -1 when no
// connection was made.
double tcpThroughput(const NetworkNamespace& senderSpace, const std::string& senderAddress,
                     const NetworkNamespace& receiverSpace, const std::string& congestionControl,
                     std::chrono::milliseconds window);

}  // namespace veltrix::bench
