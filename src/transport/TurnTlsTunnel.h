#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _GSocketService GSocketService;

namespace veltrix {

// TURN over TLS for libnice, which speaks TURN over TCP but not over TLS (its TLS relay type
// writes plain TURN to the TLS port). The tunnel listens on a loopback port that ICE takes as a
// TURN-over-TCP server; each connection ICE opens there becomes a TLS connection to the real TURN
// server, verified like every TLS client of this system (the trusted CAs, the host name), and
// the bytes flow through unchanged both ways.
//
// Only this process's own connections are taken: the listener is reachable by every local
// account, and a connection whose other end is not a socket of this process is closed at once.
// At most kMaxConnections are tunnelled at a time, and a TURN server that has not completed its
// TCP and TLS handshake within the handshake time-out is given up (the local side is closed).
//
// Lives on the network thread, whose GLib context runs the listener and the connections.
class TurnTlsTunnel {
public:
    static constexpr int kMaxConnections = 8;
    static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

    TurnTlsTunnel(std::string host, std::uint16_t port,
                  std::chrono::seconds handshakeTimeout = kDefaultHandshakeTimeout);
    ~TurnTlsTunnel();
    TurnTlsTunnel(const TurnTlsTunnel&) = delete;
    TurnTlsTunnel& operator=(const TurnTlsTunnel&) = delete;

    // The loopback port to give ICE; 0 when the tunnel could not listen.
    std::uint16_t localPort() const { return localPort_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    GSocketService* service_ = nullptr;
    std::uint16_t localPort_ = 0;
};

}  // namespace veltrix
