// A partner's session request, answered as the replacement rules say (SessionReplacementPolicy):
// taken, in place of the session being set up, waiting beside it, or declined as busy; and the
// take-up of a waiting request once its partner goes on with the handshake.
#include "core/SessionManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/ApiClient.h"
#include "crypto/EcdhKeyExchange.h"
#include "shared/Logging.h"
#include "transport/TransportManager.h"

namespace veltrix {

namespace {

std::string stateName(SessionState state) { return std::string(sessionStateName(state)); }

}  // namespace

SessionReplacementPolicy::Side SessionManager::side() const {
    return SessionReplacementPolicy::sideOf(role_, state_, partnerProven_);
}

bool SessionManager::acceptHandshakeRequest(const QString& sessionId, const QString& masterClientId,
                                            const QString& masterEcdhPublicKey, const QString& relayToken,
                                            const QString& masterSpake2Element) {
    const SessionRequest request{sessionId, masterClientId, masterEcdhPublicKey, relayToken, masterSpake2Element};
    dropExpiredWaiting();
    const bool waiting = std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingRequest& w) {
        return w.request.masterClientId == masterClientId;
    });
    using Answer = SessionReplacementPolicy::Answer;
    const Answer answer = replacement_.answer(masterClientId, side(), remoteClientId_, waiting);
    // A device asking again for its waiting request has that one replaced; the session being set
    // up stays.
    const bool repeatOfWaiting = waiting && masterClientId != remoteClientId_;
    switch (answer) {
    case Answer::Busy:
        declineRequest(sessionId, masterClientId);
        return false;
    case Answer::Wait:
        waitBeside(request);
        return false;
    case Answer::Replace:
        if (repeatOfWaiting) {
            dropWaitingOf(masterClientId);
            waitBeside(request);
            return false;
        }
        dropWaitingOf(masterClientId);
        replacePendingSession();
        takeRequest(request);
        return true;
    case Answer::Take:
        dropWaitingOf(masterClientId);
        takeRequest(request);
        return true;
    }
    return false;
}

void SessionManager::takeRequest(const SessionRequest& request) {
    spdlog::info("Accepting session {} from master {}", logging::peerText(request.sessionId),
                 logging::peerText(request.masterClientId));
    role_ = SessionRole::Target;
    sessionId_ = request.sessionId;
    remoteClientId_ = request.masterClientId;
    relayToken_ = request.relayToken;
    pendingSince_ = replacement_.now();
    partnerEngaged_ = false;
    setState(SessionState::Handshaking);
    startTargetHandshake(request.masterEcdhPublicKey, request.masterSpake2Element);
}

// The session being set up, whose partner has proven nothing, ends without ceremony: its partner
// learns from the backend that this side went to another request.
void SessionManager::replacePendingSession() {
    if (state_ == SessionState::Idle || state_ == SessionState::Failed) return;
    spdlog::debug("Replacing session {} (state={}) being set up", logging::peerText(sessionId_), stateName(state_));
    if (state_ == SessionState::Connected) {
        endSession(QStringLiteral("new_session_incoming"));
        return;
    }
    if (!sessionId_.isEmpty() && api_) api_->closeSession(sessionId_, QStringLiteral("new_session_incoming"), 0);
    forgetCreateRequest();
    cleanupSession();
    setState(SessionState::Idle);
}

void SessionManager::waitBeside(const SessionRequest& request) {
    TargetKeys keys;
    if (auto failure = answerRequest(request.sessionId, request.masterSpake2Element, keys)) {
        spdlog::debug("Request {} cannot wait: {}", logging::peerText(request.sessionId), failure->first);
        declineRequest(request.sessionId, request.masterClientId);
        return;
    }
    if (waiting_.size() >= SessionReplacementPolicy::kMaxWaiting) {
        // The oldest one whose partner has sent nothing gives way, else the oldest.
        auto leaving = std::find_if(waiting_.begin(), waiting_.end(), [](const WaitingRequest& w) { return w.offer.isEmpty(); });
        if (leaving == waiting_.end()) leaving = waiting_.begin();
        const SessionRequest left = leaving->request;
        waiting_.erase(leaving);
        declineRequest(left.sessionId, left.masterClientId);
    }
    spdlog::debug("Session {} from {} waits beside session {}", logging::peerText(request.sessionId),
                  logging::peerText(request.masterClientId), logging::peerText(sessionId_));
    waiting_.push_back(WaitingRequest{request, std::move(keys), replacement_.now(), QString(), {}});
}

void SessionManager::dropWaitingOf(const QString& masterClientId) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->request.masterClientId != masterClientId) {
            ++it;
            continue;
        }
        // Its partner has gone on to a newer request already; the backend's record is closed.
        if (api_) api_->closeSession(it->request.sessionId, QStringLiteral("new_session_incoming"), 0);
        it = waiting_.erase(it);
    }
}

void SessionManager::dropExpiredWaiting() {
    const auto now = replacement_.now();
    // Its partner's handshake limit has passed: it waits no longer.
    std::erase_if(waiting_, [&](const WaitingRequest& w) { return now - w.since >= SessionReplacementPolicy::kWaitLimit; });
}

void SessionManager::declineWaiting() {
    std::vector<WaitingRequest> declined = std::exchange(waiting_, {});
    for (const WaitingRequest& w : declined) declineRequest(w.request.sessionId, w.request.masterClientId);
}

std::vector<SessionManager::WaitingRequest>::iterator SessionManager::findWaiting(const QString& sessionId) {
    return std::find_if(waiting_.begin(), waiting_.end(),
                        [&](const WaitingRequest& w) { return !sessionId.isEmpty() && w.request.sessionId == sessionId; });
}

void SessionManager::onWaitingIceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp) {
    auto waiting = findWaiting(sessionId);
    if (waiting == waiting_.end() || fromClientId != waiting->request.masterClientId) return;
    waiting->offer = sdp;
    waiting->candidates.clear();
    tryTakeUpEngaged();
}

void SessionManager::onWaitingIceCandidate(const QString& sessionId, const QString& fromClientId,
                                           const QString& candidate, const QString& mid) {
    auto waiting = findWaiting(sessionId);
    if (waiting == waiting_.end() || fromClientId != waiting->request.masterClientId || waiting->offer.isEmpty()) return;
    if (waiting->candidates.size() < kMaxWaitingCandidates) waiting->candidates.emplace_back(candidate, mid);
}

void SessionManager::tryTakeUpEngaged() {
    dropExpiredWaiting();
    // The first partner that went on with its handshake goes first.
    auto engaged = std::find_if(waiting_.begin(), waiting_.end(), [](const WaitingRequest& w) { return !w.offer.isEmpty(); });
    if (engaged == waiting_.end()) return;
    const SessionReplacementPolicy::Side now = side();
    if (replacement_.waitingMayReplace(now, partnerEngaged_, pendingSince_)) {
        takeUp(engaged);
        return;
    }
    // The session being set up has its time to prove the password; asked again when that is up.
    if ((now == SessionReplacementPolicy::Side::TargetHandshaking ||
         now == SessionReplacementPolicy::Side::TargetConnectedUnproven) &&
        !proofBudgetTimer_.isActive()) {
        const auto left = SessionReplacementPolicy::kProofBudget - (replacement_.now() - pendingSince_);
        proofBudgetTimer_.start(static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1));
    }
}

void SessionManager::takeUpOnRest() {
    if (state_ != SessionState::Idle && state_ != SessionState::Failed) return;
    dropExpiredWaiting();
    if (waiting_.empty()) return;
    // The newest one whose partner sent its offer.
    auto chosen = std::find_if(waiting_.rbegin(), waiting_.rend(), [](const WaitingRequest& w) { return !w.offer.isEmpty(); });
    if (chosen != waiting_.rend()) takeUp(std::next(chosen).base());
}

void SessionManager::takeUp(std::vector<WaitingRequest>::iterator waiting) {
    WaitingRequest taken = std::move(*waiting);
    waiting_.erase(waiting);
    replacePendingSession();
    spdlog::info("Accepting session {} from master {}", logging::peerText(taken.request.sessionId),
                 logging::peerText(taken.request.masterClientId));
    role_ = SessionRole::Target;
    sessionId_ = taken.request.sessionId;
    remoteClientId_ = taken.request.masterClientId;
    relayToken_ = taken.request.relayToken;
    pendingSince_ = replacement_.now();
    partnerEngaged_ = !taken.offer.isEmpty();
    setState(SessionState::Handshaking);
    emit requestTakenUp(taken.request.sessionId, taken.request.masterClientId);
    completeTargetHandshake(taken.request.masterEcdhPublicKey, std::move(taken.keys));
    if (!transportManager_ || taken.offer.isEmpty()) return;
    // What the partner sent while its request waited.
    transportManager_->setRemoteDescription(taken.offer, QStringLiteral("offer"));
    for (const auto& [candidate, mid] : taken.candidates) transportManager_->addRemoteCandidate(candidate, mid);
}

}  // namespace veltrix
