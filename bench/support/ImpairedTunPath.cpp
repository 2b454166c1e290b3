#include "support/ImpairedTunPath.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/NetworkNamespace.h"

namespace veltrix::bench {

namespace {

constexpr char kDeviceName[] = "vtx0";
constexpr int kPrefix = 24;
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

}  // namespace

ImpairedTunPath::ImpairedTunPath(const NetworkNamespace& a, const std::string& addressA, const NetworkNamespace& b,
                                 const std::string& addressB, test::LinkImpairment aToB, test::LinkImpairment bToA,
                                 std::uint64_t seed) {
    tunA_ = openTun(a, addressA, error_);
    if (tunA_ >= 0) tunB_ = openTun(b, addressB, error_);
    if (tunA_ < 0 || tunB_ < 0) return;
    forwarder_.start(tunA_, tunB_, aToB, bToA, seed,
                     [this](Side from, std::span<std::uint8_t> buffer) -> ssize_t {
                         const ssize_t size = read(deviceOf(from), buffer.data(), buffer.size());
                         return size > 0 ? size : -1;
                     },
                     // A TUN device takes a whole packet or none; one it has no room for is lost, as on a wire.
                     [this](Side to, std::span<const std::uint8_t> packet) {
                         return write(deviceOf(to), packet.data(), packet.size()) >= 0;
                     });
}

ImpairedTunPath::~ImpairedTunPath() {
    forwarder_.stop();
    for (int fd : {tunA_, tunB_})
        if (fd >= 0) close(fd);
}

}  // namespace veltrix::bench
