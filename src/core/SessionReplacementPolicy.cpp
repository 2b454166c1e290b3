/*
 * Decides how to answer a request for a session, from the local session's side and how the
 * requester arrived. sideOf turns role and state into a Side, and classify turns the requester
 * into an Arrival. answer looks up the table cell for that pair, then applies time limits using
 * per-device records and shared fresh-take state. The records live in a bounded map, and
 * partnerProved marks a device so its later requests count as Proved.
 */
#include "core/SessionReplacementPolicy.h"

namespace veltrix {

SessionReplacementPolicy::Side SessionReplacementPolicy::sideOf(SessionRole role, SessionState state,
                                                                bool partnerProven) {
    switch (state) {
    case SessionState::Idle:
    case SessionState::Failed:
        return Side::Idle;
    case SessionState::Closing:
        return Side::Closing;
    default:
        break;
    }
    if (role != SessionRole::Target) {
        // A device that views, or is connecting to view (a session with no role yet is one it
        // is starting).
        return state == SessionState::Connected ? Side::MasterConnected : Side::MasterConnecting;
    }
    // A proven partner outranks state, so even a Target still handshaking counts as
    // TargetConnectedProven.
    if (partnerProven) return Side::TargetConnectedProven;
    return state == SessionState::Connected ? Side::TargetConnectedUnproven : Side::TargetHandshaking;
}

SessionReplacementPolicy::Device& SessionReplacementPolicy::device(const QString& id) {
    auto found = devices_.find(id);
    if (found != devices_.end()) return *found;
    // When full, evicts an unproven record before any proved one, and within the same proof status
    // the earliest lastRequest. Example: proved A at t=1, unproven B at t=5 and unproven C at t=3
    // evicts C.
    if (static_cast<std::size_t>(devices_.size()) >= kMaxDevices) {
        auto oldest = devices_.end();
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (oldest == devices_.end() || (oldest->proved && !it->proved) ||
                (oldest->proved == it->proved && it->lastRequest < oldest->lastRequest)) {
                oldest = it;
            }
        }
        devices_.erase(oldest);
    }
    return *devices_.insert(id, Device{});
}

SessionReplacementPolicy::Arrival SessionReplacementPolicy::classify(const QString& requester, const QString& partner,
                                                                     bool waiting) const {
    // An empty partner never matches, so with no partner only waiting makes a Repeat.
    if (waiting || (!partner.isEmpty() && requester == partner)) return Arrival::Repeat;
    return provedBefore(requester) ? Arrival::Proved : Arrival::Fresh;
}

SessionReplacementPolicy::Answer SessionReplacementPolicy::answer(const QString& requester, Side side,
                                                                  const QString& partner, bool waiting) {
    const auto now = clock_();
    const Arrival arrival = classify(requester, partner, waiting);
    Device& asking = device(requester);
    asking.lastRequest = now;
    Answer answer = cell(side, arrival);
    // lastRequest is already updated even if Wait is returned. Takes by unproven devices share one
    // timer across all devices, so at most one is granted per kFreshTakeInterval.
    if (answer == Answer::Take && !asking.proved) {
        if (tookFresh_ && now - lastFreshTake_ < kFreshTakeInterval) return Answer::Wait;
        tookFresh_ = true;
        lastFreshTake_ = now;
    }
    if (answer == Answer::Replace && arrival == Arrival::Repeat) {
        // A viewer that gave up and asks again, not a loop.
        if (asking.replacedOnce && now - asking.lastReplaced < kRepeatInterval) return Answer::Busy;
        // The first repeat Replace always passes. A Busy answer leaves lastReplaced unchanged, so
        // the interval runs from the last granted replace.
        asking.replacedOnce = true;
        asking.lastReplaced = now;
    }
    return answer;
}

bool SessionReplacementPolicy::waitingMayReplace(Side side, bool engaged,
                                                 std::chrono::steady_clock::time_point since) const {
    if (side == Side::Idle) return true;
    if (side != Side::TargetHandshaking && side != Side::TargetConnectedUnproven) return false;
    // A target still handshaking or unproven yields if it is not engaged, or once kProofBudget has
    // passed since `since`.
    return !engaged || clock_() - since >= kProofBudget;
}

// Creates the record if absent, which may evict another device's record.
void SessionReplacementPolicy::partnerProved(const QString& device) { this->device(device).proved = true; }

bool SessionReplacementPolicy::provedBefore(const QString& device) const {
    const auto found = devices_.constFind(device);
    return found != devices_.constEnd() && found->proved;
}

}  // namespace veltrix
