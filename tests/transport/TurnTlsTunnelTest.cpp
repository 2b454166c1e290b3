// The TURN-over-TLS tunnel's loopback listener is reachable by every local account: it must tunnel
// only this process's own connections, a bounded number of them, and give up a server that never
// completes its handshake.
#include <gtest/gtest.h>

#include <glib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/UnprivilegedChild.h"
#include "transport/TurnTlsTunnel.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (folder && ::readdir(folder)) ++count;
    if (folder) ::closedir(folder);
    return count;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other side has closed `fd` (reads until end of stream, waiting at most `limit`
// while `pump` runs).
bool closedByPeer(int fd, std::chrono::milliseconds limit, const std::function<void()>& pump = [] {}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A "TURN server" that accepts TCP connections and never says a word (no TLS handshake).
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        for (int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int acceptAll() {
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(fd);
        return static_cast<int>(accepted_.size());
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

void runGlib() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(TurnTlsTunnelTest, TunnelsOnlyThisProcesssConnectionsBoundedAndTimesOutTheHandshake) {
    SilentServer server;
    TurnTlsTunnel tunnel("127.0.0.1", server.port(), std::chrono::seconds(1));
    ASSERT_NE(tunnel.localPort(), 0);
    const std::uint16_t port = tunnel.localPort();
    runGlib();
    const int descriptorsBefore = openDescriptors();

    // Another account floods the listener: every connection is closed, none reaches the server.
    constexpr int kForeign = 200;
    test::UnprivilegedChild intruder([port] {
        int closed = 0;
        for (int i = 0; i < kForeign; ++i) {
            const int fd = connectTo(port);
            if (fd >= 0 && closedByPeer(fd, 5s)) ++closed;
            if (fd >= 0) ::close(fd);
        }
        return "closed " + std::to_string(closed);
    });
    while (!intruder.finished()) {
        runGlib();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(intruder.result(), "closed " + std::to_string(kForeign));
    runGlib();
    EXPECT_EQ(server.acceptAll(), 0);
    EXPECT_LE(openDescriptors(), descriptorsBefore + 2);

    // This process's own connections are tunnelled, at most kMaxConnections at a time.
    std::vector<int> own;
    for (int i = 0; i < TurnTlsTunnel::kMaxConnections + 3; ++i) own.push_back(connectTo(port));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.acceptAll() < TurnTlsTunnel::kMaxConnections && std::chrono::steady_clock::now() < deadline) {
        runGlib();
        std::this_thread::sleep_for(1ms);
    }
    runGlib();
    EXPECT_EQ(server.acceptAll(), TurnTlsTunnel::kMaxConnections);

    // The server never completes the TLS handshake: after the time-out every local side is closed.
    for (int fd : own) EXPECT_TRUE(closedByPeer(fd, 5s, runGlib));
    for (int fd : own) ::close(fd);
}

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in result = loopback(port);
    ::inet_pton(AF_INET, ip, &result.sin_addr);
    return result;
}

// A TCP socket that others may bind beside (SO_REUSEADDR), bound to `from`.
int reusableSocketAt(const sockaddr_in& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// This process holds a connection from 127.0.0.1:S to the tunnel's port on another loopback
// address. Another account connects from the same 127.0.0.1:S to the tunnel itself: only the
// ports of the far ends agree, and the connection is not taken for this process's own.
TEST(TurnTlsTunnelTest, RefusesAConnectionWhoseSourceOnlyMatchesOneToAnotherAddress) {
    SilentServer server;
    TurnTlsTunnel tunnel("127.0.0.1", server.port(), std::chrono::seconds(1));
    ASSERT_NE(tunnel.localPort(), 0);
    const std::uint16_t port = tunnel.localPort();

    const int decoyListener = reusableSocketAt(address("127.0.0.2", port));
    ASSERT_GE(decoyListener, 0) << "127.0.0.2 with the tunnel's port is free";
    ASSERT_EQ(::listen(decoyListener, 4), 0);
    const int decoy = reusableSocketAt(address("127.0.0.1", 0));
    ASSERT_GE(decoy, 0);
    sockaddr_in source{};
    socklen_t size = sizeof source;
    ASSERT_EQ(::getsockname(decoy, reinterpret_cast<sockaddr*>(&source), &size), 0);
    const sockaddr_in decoyTarget = address("127.0.0.2", port);
    ASSERT_EQ(::connect(decoy, reinterpret_cast<const sockaddr*>(&decoyTarget), sizeof decoyTarget), 0);

    test::UnprivilegedChild intruder([source, port] {
        const int fd = reusableSocketAt(source);
        if (fd < 0) return std::string("cannot bind the shared source port");
        const sockaddr_in target = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
            return std::string("cannot connect");
        const bool closed = closedByPeer(fd, 5s);
        ::close(fd);
        return std::string(closed ? "closed" : "tunnelled");
    });
    while (!intruder.finished()) {
        runGlib();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(intruder.result(), "closed");
    runGlib();
    EXPECT_EQ(server.acceptAll(), 0) << "the foreign connection reached the TURN server";
    ::close(decoy);
    ::close(decoyListener);
}

}  // namespace
}  // namespace veltrix
