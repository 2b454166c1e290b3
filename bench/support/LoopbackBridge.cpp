#include "support/LoopbackBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

#include "support/NetworkNamespace.h"

namespace veltrix::bench {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// One direction of a carried connection: what was read from `from` and not yet written to `to`.
struct Half {
    int from;
    int to;
    std::string pending;
    bool ended = false;  // `from` has nothing more to send
};

// The two halves share two descriptors: inward.from is outward.to, which is the client, and
// inward.to is outward.from, which is the service.
struct Carried {
    Half inward;   // the namespace's client toward the service
    Half outward;  // the service's answers
    // The connection is finished only once both sides have reached end of stream and everything
    // read has been written on.
    bool done() const { return (inward.ended && inward.pending.empty()) && (outward.ended && outward.pending.empty()); }
};

// Caps each direction's buffer at 1 MiB. While it is full, reading stops, so TCP pushes back on
// the sender.
constexpr std::size_t kMostPending = 1 << 20;

// Reads what `half.from` has, while there is room; false once the connection is broken.
void readInto(Half& half) {
    char buffer[65536];
    while (!half.ended && half.pending.size() < kMostPending) {
        const ssize_t size = recv(half.from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size > 0) {
            half.pending.append(buffer, static_cast<std::size_t>(size));
        } else if (size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            half.ended = true;
        } else {
            return;
        }
    }
}

void writeFrom(Half& half) {
    while (!half.pending.empty()) {
        const ssize_t size = send(half.to, half.pending.data(), half.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (size <= 0) {
            // On would-block, the remaining bytes wait for the next pass.
            if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            // Any other send failure drops what is pending and ends only this direction.
            half.pending.clear();
            half.ended = true;
            return;
        }
        // A partial send removes just the bytes that were taken.
        half.pending.erase(0, static_cast<std::size_t>(size));
    }
    // Once drained, the end of stream is passed on as a half-close, so the peer reads zero.
    if (half.ended) shutdown(half.to, SHUT_WR);
}

}  // namespace

LoopbackBridge::LoopbackBridge(const NetworkNamespace& space, const std::vector<std::uint16_t>& ports) {
    // The listening sockets are created inside the namespace and stay bound to it.
    space.run([&] {
        for (const std::uint16_t port : ports) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(port);
            if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd, 64) != 0) {
                error_ = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
                if (fd >= 0) close(fd);
                return;
            }
            listeners_.push_back({fd, port});
        }
    });
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // If any listen fails, no thread starts. The listeners already opened are still closed by the
    // destructor.
    if (!error_.empty() || listeners_.size() != ports.size() || wake_ < 0) return;
    thread_ = std::thread([this] { run(); });
}

LoopbackBridge::~LoopbackBridge() {
    if (thread_.joinable()) {
        // Writing 8 bytes to the eventfd makes fds[0] readable, which stops the loop.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (const Listener& listener : listeners_) close(listener.fd);
    if (wake_ >= 0) close(wake_);
}

void LoopbackBridge::run() {
    std::list<Carried> carried;
    const auto closeCarried = [](Carried& connection) {
        close(connection.inward.from);
        close(connection.outward.from);
    };
    for (;;) {
        // The poll set is rebuilt on every pass. The wake fd comes first, then the listeners at
        // indices 1 to n, then the connections.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        for (const Listener& listener : listeners_) fds.push_back({listener.fd, POLLIN, 0});
        for (const Carried& connection : carried) {
            for (const Half* half : {&connection.inward, &connection.outward}) {
                short events = 0;
                if (!half->ended && half->pending.size() < kMostPending) events |= POLLIN;
                fds.push_back({half->from, events, 0});
                if (!half->pending.empty()) fds.push_back({half->to, POLLOUT, 0});
            }
        }
        // The 100 ms timeout bounds a pass. Every connection is serviced on every pass, whatever
        // woke poll.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        // Leaving the loop closes every remaining connection.
        if (fds[0].revents) break;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (!fds[i + 1].revents) continue;
            const int client = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) continue;
            // This thread is in the bench's own namespace: the service's side is the real loopback.
            const int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(listeners_[i].port);
            if (service < 0 || connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                if (service >= 0) close(service);
                continue;
            }
            const int one = 1;
            // Disabling Nagle on both hops keeps small frames from being held back.
            setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            carried.push_back(Carried{{client, service, {}, false}, {service, client, {}, false}});
        }
        for (auto it = carried.begin(); it != carried.end();) {
            for (Half* half : {&it->inward, &it->outward}) {
                readInto(*half);
                writeFrom(*half);
            }
            if (it->done()) {
                closeCarried(*it);
                it = carried.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Carried& connection : carried) closeCarried(connection);
}

}  // namespace veltrix::bench
