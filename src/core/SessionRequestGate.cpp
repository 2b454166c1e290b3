/*
 * Keeps a record for each requesting device and decides, on each session request, whether that
 * request may take this side. admit() first updates the asker's record, then decide() weighs it
 * against the holding partner's record. partnerProved() marks a device proved and clears its
 * count, so its later requests take the proved branches.
 */
#include "core/SessionRequestGate.h"

namespace veltrix {

SessionRequestGate::Device& SessionRequestGate::device(const QString& id) {
    auto found = devices_.find(id);
    if (found != devices_.end()) return *found;
    // At kMaxDevices one entry is evicted first: unproven before proven, and within the same kind
    // the one with the oldest lastRequest, so a proved device goes only when every remembered
    // device proved.
    if (static_cast<std::size_t>(devices_.size()) >= kMaxDevices) {
        // The device heard from longest ago makes room; one that proved the password only when
        // every other one did too.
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

bool SessionRequestGate::admit(const QString& requester, const Holding& holding) {
    const auto now = clock_();
    Device& asking = device(requester);
    const auto previousRequest = asking.lastRequest;
    // Both are taken before the count is reset or raised, so askedBefore stays true even once
    // kMemory has lapsed, and previousRequest keeps the time the own-retry check needs.
    const bool askedBefore = asking.unprovenRequests > 0;
    if (askedBefore && now - asking.lastRequest > kMemory) asking.unprovenRequests = 0;
    if (!asking.proved) ++asking.unprovenRequests;
    asking.lastRequest = now;

    const bool admitted = decide(requester, asking, holding, now, askedBefore, previousRequest);
    if (admitted) asking.lastAdmitted = now;
    return admitted;
}

bool SessionRequestGate::decide(const QString& requester, const Device& asking, const Holding& holding,
                                std::chrono::steady_clock::time_point now, bool askedBefore,
                                std::chrono::steady_clock::time_point previousRequest) const {
    if (!holding.session) return true;
    if (holding.partnerProven) return false;
    // The partner asking again: a proved one or its first unproven request passes, and later ones
    // pass only kOwnRetryInterval after its previous request.
    if (holding.partner == requester) return asking.proved || !askedBefore || now - previousRequest >= kOwnRetryInterval;
    if (asking.proved) return true;
    const auto holder = devices_.constFind(holding.partner);
    if (holder == devices_.constEnd()) return true;  // forgotten: nothing speaks for it
    if (holder->proved) return false;
    // The asker's count already includes this request. E.g. holder at 1 request admitted 12 s ago,
    // asker at 3: 3 > 1 fails, but 12 s ≥ kProofGrace and 3 ≤ kFewRequests admits it; at 4 it is
    // declined.
    if (asking.unprovenRequests <= holder->unprovenRequests) return true;
    return now - holder->lastAdmitted >= kProofGrace && asking.unprovenRequests <= kFewRequests;
}

void SessionRequestGate::partnerProved(const QString& device) {
    // Creates the entry if absent, which at kMaxDevices evicts another.
    Device& proving = this->device(device);
    proving.proved = true;
    proving.unprovenRequests = 0;
}

bool SessionRequestGate::provedBefore(const QString& device) const {
    const auto found = devices_.constFind(device);
    return found != devices_.constEnd() && found->proved;
}

}  // namespace veltrix
