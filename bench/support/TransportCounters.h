#pragma once

#include <string>

namespace veltrix::bench {

// What a service's log says of its SCTP association, read from the per-second stats lines the
// transport writes at debug level ("P2PTransport: stats cwnd=... srtt_ms=... t3_timeouts=...").
struct TransportCounters {
    int lines = 0;  // stats lines seen; 0 when the log has none (not at debug level, no session)
    double cwndMin = -1, cwndMedian = -1, cwndMax = -1;  // bytes
    double srttMedian = -1, srttMax = -1;                // ms
    // usrsctp's counters from the first stats line to the last: retransmissions after a timeout
    // and fast retransmits (events), chunks sent again, the times the burst limit held sending.
    long timeouts = -1, fastRetransmits = -1, retransmittedChunks = -1, burstLimited = -1;

    static TransportCounters fromLog(const std::string& log);
    // One line: "cwnd 12/340/1800 kB, srtt 104/220 ms, 3 timeouts, 41 fast retransmits, ...".
    std::string summary() const;
};

}  // namespace veltrix::bench
