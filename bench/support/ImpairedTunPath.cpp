#include "support/ImpairedTunPath.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <queue>
#include <vector>

#include "support/NetworkNamespace.h"

namespace veltrix::bench {

namespace {

using Clock = test::ImpairedDirection::Clock;

constexpr char kDeviceName[] = "vtx0";
constexpr int kPrefix = 24;
// Bigger than any packet at the TUN's MTU.
constexpr std::size_t kMaxPacket = 65536;
constexpr int kDeviceQueue = 20000;

// A TUN device in `space`, up with `address`; -1 on failure.
int openTun(const NetworkNamespace& space, const std::string& address, std::string& error) {
    int fd = -1;
    space.run([&] {
        fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("/dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, kDeviceName, IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
            error = std::string("TUNSETIFF: ") + std::strerror(errno);
            close(fd);
            fd = -1;
            return;
        }
        // Room for bursts while the forwarding thread waits for a processor on a busy machine: a
        // packet the device cannot queue is lost, which would be the bench's loss, not the path's.
        const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq queue{};
        std::strncpy(queue.ifr_name, kDeviceName, IFNAMSIZ - 1);
        queue.ifr_qlen = kDeviceQueue;
        if (control >= 0) {
            ioctl(control, SIOCSIFTXQLEN, &queue);
            close(control);
        }
    });
    if (fd >= 0 && !space.bringUp(kDeviceName, address, kPrefix)) {
        error = "the TUN device does not take " + address;
        close(fd);
        fd = -1;
    }
    return fd;
}

struct InFlight {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps packets with the same due time in order
    bool toB;
    std::vector<std::uint8_t> data;
    bool operator>(const InFlight& other) const {
        return due != other.due ? due > other.due : sequence > other.sequence;
    }
};

std::int64_t nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

ImpairedTunPath::ImpairedTunPath(const NetworkNamespace& a, const std::string& addressA, const NetworkNamespace& b,
                                 const std::string& addressB, test::LinkImpairment aToB, test::LinkImpairment bToA,
                                 std::uint64_t seed) {
    tunA_ = openTun(a, addressA, error_);
    if (tunA_ >= 0) tunB_ = openTun(b, addressB, error_);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (tunA_ < 0 || tunB_ < 0 || wake_ < 0) return;
    thread_ = std::thread([this, aToB, bToA, seed] { run(aToB, bToA, seed); });
}

ImpairedTunPath::~ImpairedTunPath() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof(one));
        thread_.join();
    }
    for (int fd : {tunA_, tunB_, wake_})
        if (fd >= 0) close(fd);
}

void ImpairedTunPath::startOutage(std::chrono::milliseconds duration) {
    outageUntilNs_ = nanoseconds(Clock::now() + duration);
}

void ImpairedTunPath::run(test::LinkImpairment aToB, test::LinkImpairment bToA, std::uint64_t seed) {
    test::ImpairedDirection towardB(aToB, seed);
    test::ImpairedDirection towardA(bToA, seed ^ 0x9e3779b97f4a7c15ULL);
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> inFlight;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> buffer(kMaxPacket);

    const auto readFrom = [&](int fd, bool fromA) {
        for (;;) {
            const ssize_t size = read(fd, buffer.data(), buffer.size());
            if (size <= 0) return;
            const auto now = Clock::now();
            const bool out = nanoseconds(now) < outageUntilNs_.load();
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
            // A TUN device takes a whole packet or none; one it has no room for is lost, as on a wire.
            if (write(next.toB ? tunB_ : tunA_, next.data.data(), next.data.size()) >= 0) ++forwarded_;
            else ++dropped_;
            inFlight.pop();
        }
        timespec wait{0, 50'000'000};
        if (!inFlight.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(inFlight.top().due - now).count();
            wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        }
        pollfd fds[3] = {{tunA_, POLLIN, 0}, {tunB_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (ppoll(fds, 3, &wait, nullptr) < 0) continue;
        if (fds[2].revents) return;
        if (fds[0].revents) readFrom(tunA_, true);
        if (fds[1].revents) readFrom(tunB_, false);
    }
}

}  // namespace veltrix::bench
