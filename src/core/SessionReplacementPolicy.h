#pragma once

#include <QHash>
#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

#include "shared/SessionTypes.h"

namespace veltrix {

// Who may take this side's one session when a partner's session request arrives: the one place
// that decides it. The session manager's request path, the auto-accept path and the take-up of a
// waiting request ask here instead of carrying checks of their own.
//
// Any registered device that knows this side's ID can ask, and the password is proven only after
// the answer, once a transport carries the partner's first packet: a packet of the partner that
// opened with the session key (on either role). Until then a partner occupies, ends and starves
// nothing. The one fact that sets a device apart before its packet opens is that it proved the
// password here in an earlier session.
//
// WHAT ARRIVES
//   Proved   a request from a device that proved the password here before
//   Fresh    a request from a device that never did
//   Repeat   a request from the device this side holds a session or a request of already (the
//            partner of the session under way, or a device with a request waiting)
//
// ANSWERS
//   Take     becomes this side's session (idle, or failed, before)
//   Replace  the session being set up ends (before a transport is up without a word to its
//            partner, who hears from the backend that this side went to another request; once
//            connected, as any session ends) and the request takes its place
//   Wait     answered as any request is answered (same messages, same bytes), and kept beside the
//            session being set up, ready to be taken up (see WAITING REQUESTS); nothing ends
//   Busy     declined through the backend as a side that cannot take a session declines
//            ("unattended_access_disabled"); nothing here changes
//
// THIS SIDE                                    Proved    Fresh    Repeat
//   Idle, Failed                               Take      Take (*) Take (*)
//   Master connecting (any state before        Busy      Busy     Busy
//     Connected: a device connecting to view)
//   Master connected (a device that views)     Busy      Busy     Busy
//   Target handshaking (no transport yet, or   Replace   Wait     Replace (once per
//     one that is not up)                                           kRepeatInterval, else Busy)
//   Target connected, partner not proven       Replace   Wait     Replace (same rate)
//   Target connected, partner proven           Busy      Busy     Busy
//   Closing                                    Busy      Busy     Busy
//   (*) a device that never proved the password is taken at most once per kFreshTakeInterval in
//   all; within it, it waits (a taken session that fails at once must not make the next one
//   taken at once, and so on at the rate strangers ask).
//   A request is a Repeat first: the partner of the session under way asking again is one whether
//   it proved before or not. Idle with a Repeat: a request of a waiting device in the moment
//   between the end of a session and the take-up of a waiting request.
//
// WAITING REQUESTS (the way a first-time owner gets in against any stream of requests that prove
// nothing). A request that proves nothing must not end the session being set up, yet the owner's
// first request looks exactly like a stranger's. So every Fresh request is answered and waits;
// the partner that goes on with the handshake (its ICE offer comes, the first step a transport
// needs from it) is given the transport, and once a partner proves the password the others are
// declined.
// A waiting request costs key agreement and one answer, no transport and no thread:
//   - at most kMaxWaiting wait; one more makes the oldest one whose partner has sent nothing give
//     way (else the oldest), declined as Busy;
//   - one that waited kWaitLimit (the partner's own handshake limit) is dropped without a word;
//   - when the partner of a waiting request sends its offer, it is taken up at once if this side
//     is idle, or if the session being set up (Target, partner not proven) either has a partner
//     that has sent no offer, or has had kProofBudget to prove the password and did not; else
//     the offer is kept with it and it is taken up when that session ends or its budget is up;
//   - when this side comes to rest with requests waiting, the newest one whose partner sent its
//     offer is taken up;
//   - when a partner proves the password, every waiting request is declined as Busy.
// Capacity: a handshake of the owner needs one offer to be taken up, and strangers that only ask
// cannot push it out faster than kMaxWaiting requests per its answer's round trip.
//
// RATE: a Repeat replaces at most once per kRepeatInterval; an idle side takes a device that
// never proved the password at most once per kFreshTakeInterval. What requests cause in the log is
// bounded in all by DeclineLogThrottle (per device, and kLinesPerMinute in all); the per-request
// steps log at debug level.
class SessionReplacementPolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class Side {
        Idle,
        MasterConnecting,
        MasterConnected,
        TargetHandshaking,
        TargetConnectedUnproven,
        TargetConnectedProven,
        Closing,
    };
    enum class Arrival { Proved, Fresh, Repeat };
    enum class Answer { Take, Replace, Wait, Busy };

    static constexpr std::size_t kSides = 7;
    static constexpr std::size_t kArrivals = 3;
    // The table above, row by row; a Repeat's rate is applied by answer().
    static constexpr std::array<std::array<Answer, kArrivals>, kSides> kTable{{
        {Answer::Take, Answer::Take, Answer::Take},           // Idle, Failed
        {Answer::Busy, Answer::Busy, Answer::Busy},           // Master connecting
        {Answer::Busy, Answer::Busy, Answer::Busy},           // Master connected
        {Answer::Replace, Answer::Wait, Answer::Replace},     // Target handshaking
        {Answer::Replace, Answer::Wait, Answer::Replace},     // Target connected, partner not proven
        {Answer::Busy, Answer::Busy, Answer::Busy},           // Target connected, partner proven
        {Answer::Busy, Answer::Busy, Answer::Busy},           // Closing
    }};

    static constexpr std::chrono::seconds kRepeatInterval{2};
    static constexpr std::chrono::seconds kFreshTakeInterval{20};
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::chrono::seconds kWaitLimit{30};
    static constexpr std::chrono::seconds kProofBudget{5};
    // Devices remembered at most; the one heard from longest ago goes first, one that proved the
    // password only when every other one did too.
    static constexpr std::size_t kMaxDevices = 1024;

    explicit SessionReplacementPolicy(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    static Side sideOf(SessionRole role, SessionState state, bool partnerProven);
    static Answer cell(Side side, Arrival arrival) {
        return kTable[static_cast<std::size_t>(side)][static_cast<std::size_t>(arrival)];
    }

    // What arrives from `requester`, given the partner of the session under way and whether the
    // requester has a request waiting.
    Arrival classify(const QString& requester, const QString& partner, bool waiting) const;
    // The answer to a request of `requester` now, its rate applied; remembers the request.
    Answer answer(const QString& requester, Side side, const QString& partner, bool waiting);

    // Whether a waiting request whose partner sent its offer may replace the session being set
    // up, which started at `since` and whose partner has (`engaged`) or has not sent its offer.
    bool waitingMayReplace(Side side, bool engaged, std::chrono::steady_clock::time_point since) const;

    // `device` proved the password in the session at hand.
    void partnerProved(const QString& device);
    bool provedBefore(const QString& device) const;

    std::chrono::steady_clock::time_point now() const { return clock_(); }

private:
    struct Device {
        bool proved = false;
        std::chrono::steady_clock::time_point lastRequest{};
        std::chrono::steady_clock::time_point lastReplaced{};
        bool replacedOnce = false;
    };
    Device& device(const QString& id);

    Clock clock_;
    QHash<QString, Device> devices_;
    std::chrono::steady_clock::time_point lastFreshTake_{};
    bool tookFresh_ = false;
};

}  // namespace veltrix
