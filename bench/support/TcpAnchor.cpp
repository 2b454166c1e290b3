/*
 * Measures plain TCP throughput between two network namespaces. A listener is bound in the
 * sender's namespace and a receiving socket is created in the receiver's namespace and connected
 * to it. A thread then accepts and streams 64 KiB blocks with the chosen congestion control, while
 * the calling thread counts the bytes received until the window ends. The Socket guard closes each
 * descriptor on every return. Stopping sets a shared atomic flag and joins the sender, so the
 * sender's loop must never block for long.
 */
#include "support/TcpAnchor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "support/BenchFigures.h"
#include "support/NetworkNamespace.h"

namespace veltrix::bench {

namespace {

// Closes a socket on every way out.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

double tcpThroughput(const NetworkNamespace& senderSpace, const std::string& senderAddress,
                     const NetworkNamespace& receiverSpace, const std::string& congestionControl,
                     std::chrono::milliseconds window) {
    Socket listener, receiver;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so bind picks a free one; getsockname writes it back into address,
    // which connect then uses.
    if (inet_pton(AF_INET, senderAddress.c_str(), &address.sin_addr) != 1) return -1;
    senderSpace.run([&] {
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof address;
        if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener.fd, 1) != 0 ||
            getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(listener.fd);
            listener.fd = -1;
        }
    });
    if (listener.fd < 0) return -1;
    // The socket is created inside receiverSpace so that it belongs to that namespace; the later
    // calls on it run outside run().
    receiverSpace.run([&] { receiver.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    // Bounds blocking calls on the receiving socket to 10 seconds.
    const timeval limit{10, 0};
    setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(receiver.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(receiver.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Socket connection;
        connection.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection.fd < 0) return;
        setsockopt(connection.fd, IPPROTO_TCP, TCP_CONGESTION, congestionControl.data(),
                   static_cast<socklen_t>(congestionControl.size()));
        const std::vector<char> block(64 << 10, 'T');
        // Never blocked for long, so the end of the window ends it whatever the path does.
        while (!stop) {
            pollfd ready{connection.fd, POLLOUT, 0};
            // The 50 ms poll means stop is checked at least that often.
            if (poll(&ready, 1, 50) <= 0) continue;
            // EAGAIN only means the buffer filled between poll and send; any other error ends the
            // sender.
            if (send(connection.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
    });
    std::vector<char> buffer(256 << 10);
    double received = 0;
    const auto start = Clock::now();
    const auto end = start + window;
    while (Clock::now() < end) {
        pollfd ready{receiver.fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Near or past the end, left is 0 or negative; a negative poll timeout would wait without
        // limit, so at least 1 ms is used.
        if (poll(&ready, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
        const ssize_t size = recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // 0 means the sender closed and below 0 is an error; either ends the count early, and
        // seconds then covers only the time counted.
        if (size <= 0) break;
        received += static_cast<double>(size);
    }
    // Taken before stopping, so the join is not timed: 500e6 bytes over 5 s gives 100 MB/s.
    const double seconds = millisecondsSince(start) / 1000;
    stop = true;
    shutdown(receiver.fd, SHUT_RDWR);
    sender.join();
    return received / 1e6 / seconds;
}

}  // namespace veltrix::bench
