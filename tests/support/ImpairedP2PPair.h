#pragma once

#include <QString>

#include <chrono>

#include "support/ImpairedUdpRelay.h"
#include "support/WaitUntil.h"
#include "transport/IceCandidate.h"
#include "transport/P2PTransport.h"

// Header-only: its users link veltrix_transport themselves.
namespace veltrix::test {

// A candidate of one end as the other end is to see it: the relay's port that stands for it.
inline QString throughRelay(const QString& candidate, std::uint16_t relayPort) {
    auto parsed = IceCandidate::parse(candidate.toStdString());
    if (!parsed) return candidate;
    parsed->address = "127.0.0.1";
    parsed->port = relayPort;
    return QString::fromStdString(parsed->toString());
}

// Connects two peer-to-peer transports in this process the way signaling would, with every
// datagram between them crossing `relay` (the offerer is its A end), and waits until both are
// connected. The instance's [p2p] settings must keep the candidates on loopback.
inline bool connectImpairedP2PPair(P2PTransport& offerer, P2PTransport& answerer, const ImpairedUdpRelay& relay,
                                   std::chrono::milliseconds limit) {
    QObject::connect(&offerer, &IP2PTransport::localDescriptionReady, &answerer, &IP2PTransport::setRemoteDescription);
    QObject::connect(&answerer, &IP2PTransport::localDescriptionReady, &offerer, &IP2PTransport::setRemoteDescription);
    QObject::connect(&offerer, &IP2PTransport::localCandidateReady, &answerer,
                     [&answerer, port = relay.portFacingB()](const QString& candidate, const QString& mid) {
                         answerer.addRemoteCandidate(throughRelay(candidate, port), mid);
                     });
    QObject::connect(&answerer, &IP2PTransport::localCandidateReady, &offerer,
                     [&offerer, port = relay.portFacingA()](const QString& candidate, const QString& mid) {
                         offerer.addRemoteCandidate(throughRelay(candidate, port), mid);
                     });
    answerer.startAsAnswerer();
    offerer.startAsOfferer();
    return waitUntil([&] { return offerer.isConnected() && answerer.isConnected(); }, limit);
}

}  // namespace veltrix::test
