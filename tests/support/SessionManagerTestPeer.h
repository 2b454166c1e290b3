#pragma once

#include <cstdint>
#include <string>

#include "core/SessionManager.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "transport/ITransport.h"
#include "transport/TransportManager.h"

namespace veltrix {

// Reaches into a session manager for what a test plays the partner with: its private
// control-channel sender (so any command text goes through the real encrypted channel, also
// malformed ones no sender of the product writes), what its capture poll saw last, and the public
// halves of its key agreement, which the backend would otherwise carry to the partner.
class SessionManagerTestPeer {
public:
    static bool sendCommand(SessionManager& manager, const std::string& command) {
        return manager.sendCommand(command);
    }
    // The session's link goes away under it, as when its process is killed: no "disconnect"
    // reaches the partner.
    static void dropTransport(SessionManager& manager) {
        if (manager.transportManager_ && manager.transportManager_->activeTransport())
            manager.transportManager_->activeTransport()->disconnect();
    }
    // Whether the session's link is up now (false while it re-joins, and without one).
    static bool linkUp(const SessionManager& manager) {
        const ITransport* transport =
            manager.transportManager_ ? manager.transportManager_->activeTransport() : nullptr;
        return transport && transport->isConnected();
    }
    // The partner of the session at hand counts as having proven the password (for a test without
    // a partner that could send a packet).
    static void markPartnerProven(SessionManager& manager) { manager.partnerProven_ = true; }
    // The relay list the next session of `manager` uses, in place of the one fetched.
    static void setRelayCandidates(SessionManager& manager, nlohmann::json list) {
        manager.relayCandidates_ = std::move(list);
    }
    // The sequence number of the last capture frame the Target's poll looked at.
    static std::uint64_t lastCaptureSequence(const SessionManager& manager) { return manager.lastCaptureSequence_; }
    // The ECDH public key of the session in progress; empty without one.
    static std::string publicKey(const SessionManager& manager) {
        return manager.keyExchange_ ? manager.keyExchange_->publicKeyBase64() : std::string();
    }
    // A Master's SPAKE2 element for the typed password; empty when it typed none.
    static std::string passwordElement(const SessionManager& manager) {
        return manager.passwordAuthenticator_ ? manager.passwordAuthenticator_->elementHex() : std::string();
    }
};

}  // namespace veltrix
