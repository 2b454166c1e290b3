#include "ImpairedUdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrix::test {

namespace {

// Room in the relay's sockets for bursts of a fast sender while the relay's thread waits for a
// processor: a datagram that finds the buffer full is lost, a loss of the bench's own, not of the
// path it imitates.
constexpr int kSocketBuffer = 16 * 1024 * 1024;

// The buffers at kSocketBuffer: past the system's limit (net.core.rmem_max) where the process may
// (CAP_NET_ADMIN, as root in CI), else as large as the limit lets them be.
void setBuffer(int fd, int forced, int plain) {
    if (setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof(kSocketBuffer)) != 0)
        setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof(kSocketBuffer));
}

int openLoopbackSocket(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

ImpairedUdpRelay::ImpairedUdpRelay(LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed) {
    socketA_ = openLoopbackSocket(&portA_);
    socketB_ = openLoopbackSocket(&portB_);
    if (socketA_ < 0 || socketB_ < 0 ||
        !forwarder_.start(socketA_, socketB_, aToB, bToA, seed,
                          [this](Side from, std::span<std::uint8_t> buffer) { return receive(from, buffer); },
                          [this](Side to, std::span<const std::uint8_t> datagram) { return send(to, datagram); }))
        portA_ = portB_ = 0;
}

ImpairedUdpRelay::~ImpairedUdpRelay() {
    forwarder_.stop();
    for (int fd : {socketA_, socketB_})
        if (fd >= 0) close(fd);
}

ssize_t ImpairedUdpRelay::receive(Side from, std::span<std::uint8_t> buffer) {
    Peer& peer = from == Side::A ? peerA_ : peerB_;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const ssize_t size = recvfrom(from == Side::A ? socketA_ : socketB_, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&address), &length);
    if (size < 0) return size;
    peer.address = address;
    peer.known = true;
    return size;
}

bool ImpairedUdpRelay::send(Side to, std::span<const std::uint8_t> datagram) {
    const Peer& peer = to == Side::A ? peerA_ : peerB_;
    return peer.known && sendto(to == Side::A ? socketA_ : socketB_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&peer.address), sizeof(peer.address)) >= 0;
}

}  // namespace veltrix::test
