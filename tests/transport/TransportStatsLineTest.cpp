/*
 * Checks that transportStatsLine renders an SCTP association's counters and each named channel's
 * status as one space-separated line of key=value pairs, with each channel's keys prefixed by its
 * name.
 */
#include "transport/TransportStatsLine.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

// The stats line is read by the bench from the service's log: its keys and their order hold.
TEST(TransportStatsLineTest, OneLineOfKeyValuePairsWithEachChannel) {
    SctpAssociation::Stats stats;
    stats.cwnd = 4764;
    stats.srttMs = 161;
    stats.rtoMs = 250;
    stats.peerWindow = 12'500'000;
    stats.receiveQueued = 3;
    stats.unacknowledgedChunks = 4;
    stats.held = 5000;
    stats.budget = 75'000;
    stats.handed = 9'000'000;
    stats.acknowledged = 8'995'000;
    stats.timeoutRetransmissions = 1;
    stats.windowProbes = 7;
    stats.fastRetransmissions = 2;
    stats.retransmittedChunks = 3;
    stats.droppedChunks = 4;
    stats.duplicateChunks = 5;
    stats.burstLimited = 6;
    // Control gets no oldest timestamp, and the expected line shows control_oldest_ms=0.
    DataChannelSet::Status control;
    control.buffered = 1'201'688;
    control.inSctp = 4000;
    DataChannelSet::Status video;
    video.inSctp = 1000;
    const auto now = std::chrono::steady_clock::now();
    // Stamps video's oldest chunk 250 ms before the same `now` passed to the call, so
    // video_oldest_ms comes out as exactly 250.
    video.oldestInSctpSinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>((now - 250ms).time_since_epoch()).count();

    // Channels follow the given list's order, between acked and t3_timeouts, each as name_queued,
    // name_in_sctp and name_oldest_ms.
    EXPECT_EQ(transportStatsLine(stats, {{"control", &control}, {"video", &video}}, now),
              "cwnd=4764 srtt_ms=161 rto_ms=250 peer_rwnd=12500000 recv_queued=3 unacked_chunks=4 sctp_held=5000 "
              "budget=75000 handed=9000000 acked=8995000 control_queued=1201688 control_in_sctp=4000 "
              "control_oldest_ms=0 video_queued=0 video_in_sctp=1000 video_oldest_ms=250 t3_timeouts=1 "
              "window_probes=7 fast_retransmits=2 retransmitted_chunks=3 dropped_chunks=4 duplicate_chunks=5 burst_limited=6");
}

}  // namespace
}  // namespace veltrix
