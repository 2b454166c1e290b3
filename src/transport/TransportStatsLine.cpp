/*
 * Formats an SCTP association's figures and each channel's queue figures as one line of
 * space-separated key=value pairs, in a fixed order: association figures, then three keys per
 * channel, then the retransmission and drop counters.
 */
#include "transport/TransportStatsLine.h"

#include <sstream>

namespace veltrix {

std::string transportStatsLine(const SctpAssociation::Stats& stats, const std::vector<ChannelFigures>& channels,
                               std::chrono::steady_clock::time_point now) {
    std::ostringstream line;
    line << "cwnd=" << stats.cwnd << " srtt_ms=" << stats.srttMs << " rto_ms=" << stats.rtoMs
         << " peer_rwnd=" << stats.peerWindow << " recv_queued=" << stats.receiveQueued
         << " unacked_chunks=" << stats.unacknowledgedChunks << " sctp_held=" << stats.held
         << " budget=" << stats.budget << " handed=" << stats.handed << " acked=" << stats.acknowledged;
    // Channels appear in vector order, with the label as key prefix; a channel labelled "video"
    // adds video_queued, video_in_sctp and video_oldest_ms.
    for (const ChannelFigures& channel : channels) {
        // Each channel's status must point to a live Status.
        const DataChannelSet::Status& status = *channel.status;
        // Each atomic is loaded separately, so one channel's three figures may come from slightly
        // different moments.
        line << ' ' << channel.label << "_queued=" << status.buffered.load() << ' ' << channel.label
             << "_in_sctp=" << status.inSctp.load() << ' ' << channel.label
             << "_oldest_ms=" << DataChannelSet::ageOf(status.oldestInSctpSinceNs.load(), now).count();
    }
    line << " t3_timeouts=" << stats.timeoutRetransmissions << " window_probes=" << stats.windowProbes
         << " fast_retransmits=" << stats.fastRetransmissions
         << " retransmitted_chunks=" << stats.retransmittedChunks << " dropped_chunks=" << stats.droppedChunks
         << " duplicate_chunks=" << stats.duplicateChunks << " burst_limited=" << stats.burstLimited;
    return line.str();
}

}  // namespace veltrix
