#pragma once

#include <chrono>
#include <cstdint>

namespace veltrix {

// Watches both directions of a connected session, so that one that stops is noticed within
// kSilence and acted on rather than left looking connected.
//
// Outbound: data queued for the partner that does not leave for kSilence while the partner's own
// messages keep arriving gives OutboundStuck (the path toward this side works): noticed, and
// logged. Still stuck after kGiveUp, OutboundDead: the session ends, for nothing sent from here
// gets through. The wait is longer than a one-way outage the session should ride out (packets
// from this side lost for ten seconds, and the retransmission time-outs grown meanwhile, look the
// same from here until they get through again).
// While the partner is silent as well the path is cut, which the transport's own checks judge.
//
// Inbound: a side that waits for something from the partner (a download, or the picture a
// key-frame request asked for) and gets nothing at all for kSilence gives InboundSilent: the
// session asks again (a key-frame request), which also tells whether the partner hears this side.
// When a download is awaited, the transport sees acknowledgements and everything sent up to that
// request has been acknowledged, yet nothing arrives for another kSilence, the partner hears this
// side but its sending has stopped: PartnerDeaf, and the session ends. A picture alone never
// ends it (a partner whose screen does not change has nothing to send), nor does silence without
// acknowledgements to go by (an outage looks the same): it is only asked about again each
// kSilence.
//
// Pure logic over the caller's readings and times; the session calls check() about once a second.
class SessionWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSilence{5000};
    static constexpr std::chrono::milliseconds kGiveUp{20000};

    enum class Verdict { Fine, OutboundStuck, OutboundDead, InboundSilent, PartnerDeaf };

    struct Reading {
        std::uint64_t handed = 0;          // bytes handed to the transport since the session began
        std::uint64_t unacknowledged = 0;  // of which not yet through (see IChannelBacklog)
        bool acknowledgementsSeen = false; // unacknowledged counts what the association holds
        bool awaitingDownload = false;     // this side waits for a download's data
        bool awaitingPicture = false;      // this side waits for the picture it asked for
    };

    // A packet of the partner arrived.
    void partnerHeard(Clock::time_point now);
    Verdict check(const Reading& reading, Clock::time_point now);
    // The request made on InboundSilent went to the transport: `handed` bytes with it.
    void askedThrough(std::uint64_t handed) { askedThrough_ = handed; }

private:
    Verdict checkOutbound(const Reading& reading, std::uint64_t delivered, Clock::time_point now);
    Verdict checkInbound(const Reading& reading, std::uint64_t delivered, Clock::time_point now);

    bool started_ = false;
    Clock::time_point lastHeard_{};
    Clock::time_point lastOutboundProgress_{};
    std::uint64_t delivered_ = 0;
    bool outboundReported_ = false;
    bool expecting_ = false;
    Clock::time_point expectingSince_{};
    bool asked_ = false;               // InboundSilent given since the partner was last heard
    Clock::time_point askedAt_{};
    std::uint64_t askedThrough_ = 0;   // the bytes handed up to that request
};

}  // namespace veltrix
