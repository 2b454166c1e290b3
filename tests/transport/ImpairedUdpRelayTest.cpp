// The impaired path the peer-to-peer tests run through, tried with plain UDP sockets on loopback:
// what it forwards, when, and what it counts as lost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/ImpairedUdpRelay.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One end of the path: a UDP socket on loopback that sends to the relay's port facing it.
class End {
public:
    explicit End(std::uint16_t relayPort) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        relay_.sin_family = AF_INET;
        relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay_.sin_port = htons(relayPort);
    }
    ~End() { close(fd_); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    void send(const std::string& text) {
        ASSERT_GE(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&relay_), sizeof(relay_)), 0);
    }

    // The next datagram within `limit`, if any.
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[2048];
        const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

private:
    int fd_;
    sockaddr_in relay_{};
};

// Whether `done` holds within 5 s: the relay counts a datagram on its own thread, a moment after
// it has handed it on.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

test::LinkImpairment withDelay(std::chrono::milliseconds delay) {
    test::LinkImpairment impairment;
    impairment.delay = delay;
    return impairment;
}

test::LinkImpairment withLoss(double loss) {
    test::LinkImpairment impairment;
    impairment.loss = loss;
    return impairment;
}

TEST(ImpairedUdpRelayTest, ForwardsDelaysAndDropsAsItsImpairmentSays) {
    struct Case {
        const char* name;
        test::LinkImpairment aToB;
        bool outage;
        bool arrives;
        std::chrono::milliseconds atLeast;
    };
    for (const Case& c : {Case{"a clean path", {}, false, true, 0ms},
                          Case{"a path of 150 ms", withDelay(150ms), false, true, 150ms},
                          Case{"a path that loses everything", withLoss(1.0), false, false, 0ms},
                          Case{"a path in an outage", {}, true, false, 0ms}}) {
        SCOPED_TRACE(c.name);
        test::ImpairedUdpRelay path(c.aToB, {});
        ASSERT_NE(path.portFacingA(), 0);
        End a(path.portFacingA());
        End b(path.portFacingB());
        // B speaks first, so the path learns where B is; A has not spoken yet: its datagram is lost.
        b.send("from b");
        ASSERT_TRUE(eventually([&] { return path.dropped() == 1; }));
        EXPECT_FALSE(a.receive(0ms));
        if (c.outage) path.startOutage(10s);

        const auto sent = Clock::now();
        a.send("from a");
        const auto got = b.receive(c.arrives ? 5000ms : 300ms);
        EXPECT_EQ(got.has_value(), c.arrives);
        if (got) {
            EXPECT_EQ(*got, "from a");
            EXPECT_GE(Clock::now() - sent, c.atLeast);
        }
        EXPECT_TRUE(eventually([&] { return path.forwarded() + path.dropped() == 2; }));
        EXPECT_EQ(path.forwarded(), c.arrives ? 1u : 0u);
        EXPECT_EQ(path.dropped(), c.arrives ? 1u : 2u);
    }
}

}  // namespace
}  // namespace veltrix
