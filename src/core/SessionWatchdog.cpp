/*
 * Turns periodic readings of bytes handed and unacknowledged, together with the times the partner
 * was heard, into one verdict per check. check() seeds its clocks on the first call, derives
 * delivered bytes, then checks outbound before inbound. partnerHeard() restarts inbound silence
 * and the ask cycle.
 */
#include "core/SessionWatchdog.h"

#include <algorithm>

namespace veltrix {

void SessionWatchdog::partnerHeard(Clock::time_point now) {
    lastHeard_ = now;
    asked_ = false;
}

SessionWatchdog::Verdict SessionWatchdog::check(const Reading& reading, Clock::time_point now) {
    if (!started_) {
        // The session's start counts as the partner heard and the queue moving.
        started_ = true;
        lastHeard_ = std::max(lastHeard_, now);
        lastOutboundProgress_ = now;
    }
    // Clamped at zero: handed 1000 with 300 unacknowledged gives 700; with 1200 unacknowledged it
    // gives 0.
    const std::uint64_t delivered = reading.handed - std::min(reading.handed, reading.unacknowledged);
    const Verdict outbound = checkOutbound(reading, delivered, now);
    // Raised only after checkOutbound, which compares against the previous peak to detect
    // progress.
    delivered_ = std::max(delivered_, delivered);
    if (outbound != Verdict::Fine) return outbound;
    return checkInbound(reading, delivered, now);
}

SessionWatchdog::Verdict SessionWatchdog::checkOutbound(const Reading& reading, std::uint64_t delivered,
                                                        Clock::time_point now) {
    if (reading.unacknowledged == 0 || delivered > delivered_) {
        lastOutboundProgress_ = now;
        outboundReported_ = false;
        return Verdict::Fine;
    }
    const auto stuckFor = now - lastOutboundProgress_;
    const bool partnerAlive = now - lastHeard_ < kSilence;
    // E.g. no progress since t=0 while the partner keeps being heard: OutboundStuck once at 5 s,
    // Fine until 20 s, then OutboundDead on every check; a partner silent for kSilence keeps it
    // Fine.
    if (stuckFor < kSilence || !partnerAlive) return Verdict::Fine;
    if (stuckFor >= kGiveUp) return Verdict::OutboundDead;
    if (outboundReported_) return Verdict::Fine;
    outboundReported_ = true;
    return Verdict::OutboundStuck;
}

SessionWatchdog::Verdict SessionWatchdog::checkInbound(const Reading& reading, std::uint64_t delivered,
                                                       Clock::time_point now) {
    if (!reading.awaitingDownload && !reading.awaitingPicture) {
        expecting_ = false;
        asked_ = false;
        return Verdict::Fine;
    }
    if (!expecting_) {
        expecting_ = true;
        expectingSince_ = now;
    }
    // Silence counts from the later of the last packet and the start of waiting, so a wait that
    // begins after a long quiet still gets a full kSilence.
    const Clock::time_point silentSince = std::max(lastHeard_, expectingSince_);
    if (now - silentSince < kSilence) return Verdict::Fine;
    if (!asked_ || now - askedAt_ >= kSilence) {
        // Everything asked before went through and still nothing came back: the partner hears
        // this side and sends nothing.
        if (asked_ && reading.awaitingDownload && reading.acknowledgementsSeen && delivered >= askedThrough_)
            return Verdict::PartnerDeaf;
        // E.g. InboundSilent at t=5 s with 2000 bytes handed; at t=10 s, still silent with
        // delivered at 2000, a download awaited and acknowledgements seen, PartnerDeaf; otherwise
        // it asks again.
        asked_ = true;
        askedAt_ = now;
        askedThrough_ = reading.handed;
        return Verdict::InboundSilent;
    }
    return Verdict::Fine;
}

}  // namespace veltrix
