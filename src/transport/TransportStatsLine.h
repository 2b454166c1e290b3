#pragma once

#include "transport/DataChannelSet.h"
#include "transport/SctpAssociation.h"

#include <chrono>
#include <string>
#include <vector>

namespace veltrix {

// One channel's figures for the stats line: its label and what other threads read of it.
struct ChannelFigures {
    std::string label;
    const DataChannelSet::Status* status = nullptr;
};

// The transport's figures as one line of key=value pairs, separated by single spaces, for the
// log (a bench reads them from there). SCTP's own first, then per channel (the label as prefix)
// what waits in its queue, what SCTP holds of it and the age of the oldest byte SCTP holds, then
// usrsctp's process-wide counters since the process started:
//   cwnd= srtt_ms= rto_ms= peer_rwnd= recv_queued= unacked_chunks= sctp_held= budget= handed=
//   acked= <label>_queued= <label>_in_sctp= <label>_oldest_ms= ... t3_timeouts= window_probes= fast_retransmits=
//   retransmitted_chunks= dropped_chunks= duplicate_chunks= burst_limited=
std::string transportStatsLine(const SctpAssociation::Stats& stats, const std::vector<ChannelFigures>& channels,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace veltrix
