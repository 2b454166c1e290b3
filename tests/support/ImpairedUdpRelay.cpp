#include "ImpairedUdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <queue>
#include <vector>

namespace veltrix::test {

namespace {

using Clock = ImpairedDirection::Clock;

// Big enough for any datagram ICE, DTLS or SCTP send.
constexpr std::size_t kMaxDatagram = 65536;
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

// A datagram on its way through the path.
struct InFlight {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps arrivals with the same due time in order
    bool toB;
    std::vector<std::uint8_t> data;
    bool operator>(const InFlight& other) const {
        return due != other.due ? due > other.due : sequence > other.sequence;
    }
};

}  // namespace

ImpairedUdpRelay::ImpairedUdpRelay(LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed) {
    socketA_ = openLoopbackSocket(&portA_);
    socketB_ = openLoopbackSocket(&portB_);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (socketA_ < 0 || socketB_ < 0 || wake_ < 0) {
        portA_ = portB_ = 0;
        return;
    }
    thread_ = std::thread([this, aToB, bToA, seed] { run(aToB, bToA, seed); });
}

ImpairedUdpRelay::~ImpairedUdpRelay() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof(one));
        thread_.join();
    }
    for (int fd : {socketA_, socketB_, wake_})
        if (fd >= 0) close(fd);
}

void ImpairedUdpRelay::startOutage(std::chrono::milliseconds duration) {
    outageUntilNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() + duration).time_since_epoch()).count();
}

void ImpairedUdpRelay::run(LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed) {
    ImpairedDirection towardB(aToB, seed);
    ImpairedDirection towardA(bToA, seed ^ 0x9e3779b97f4a7c15ULL);
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> inFlight;
    std::uint64_t sequence = 0;
    sockaddr_in addressA{}, addressB{};
    bool knowA = false, knowB = false;
    std::vector<std::uint8_t> buffer(kMaxDatagram);

    auto readFrom = [&](int fd, bool fromA) {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t size = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 0) return;
            (fromA ? addressA : addressB) = from;
            (fromA ? knowA : knowB) = true;
            const auto now = Clock::now();
            const bool out =
                std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() < outageUntilNs_.load();
            const auto due = out ? std::nullopt : (fromA ? towardB : towardA).admit(static_cast<std::size_t>(size), now);
            if (!due) {
                ++dropped_;
                continue;
            }
            inFlight.push(InFlight{*due, sequence++, fromA, {buffer.begin(), buffer.begin() + size}});
        }
    };

    for (;;) {
        const auto now = Clock::now();
        while (!inFlight.empty() && inFlight.top().due <= now) {
            const InFlight& next = inFlight.top();
            const bool known = next.toB ? knowB : knowA;
            const sockaddr_in& to = next.toB ? addressB : addressA;
            if (known && sendto(next.toB ? socketB_ : socketA_, next.data.data(), next.data.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0)
                ++forwarded_;
            else
                ++dropped_;
            inFlight.pop();
        }
        timespec wait{0, 50'000'000};
        if (!inFlight.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(inFlight.top().due - now).count();
            wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        }
        pollfd fds[3] = {{socketA_, POLLIN, 0}, {socketB_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (ppoll(fds, 3, &wait, nullptr) < 0) continue;
        if (fds[2].revents) return;
        if (fds[0].revents) readFrom(socketA_, true);
        if (fds[1].revents) readFrom(socketB_, false);
    }
}

}  // namespace veltrix::test
