/*
 * Makes a network namespace on a short-lived thread that unshares and then opens
 * /proc/thread-self/ns/net, keeping that descriptor as the handle to the namespace. Later work
 * (bringing interfaces up, writing settings) goes through run(), which starts a fresh thread,
 * setns()es it into that descriptor and runs the work there, so no caller's thread ever changes
 * namespace. The constructor brings "lo" up straight away. On any failure fd_ ends at -1 and
 * error_ says why. enterNetworkNamespace is the same step for a forked child, which exits with 127
 * when it fails.
 */
#include "support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace veltrix::bench {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool setFlagsUp(int control, const std::string& name) {
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name always stays
    // terminated; a longer name is cut short.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // The current flags are read first so that setting UP and RUNNING keeps every other flag as it
    // was.
    if (ioctl(control, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

bool setAddress(int control, const std::string& name, const std::string& address, int prefix) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* inet = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    inet->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &inet->sin_addr) != 1) return false;
    if (ioctl(control, SIOCSIFADDR, &request) != 0) return false;
    // The same request is reused for the netmask. Prefix 24 gives ~0 << 8 = 0xFFFFFF00, that is
    // 255.255.255.0. Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    inet->sin_addr.s_addr = htonl(prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix));
    return ioctl(control, SIOCSIFNETMASK, &request) == 0;
}

}  // namespace

NetworkNamespace::NetworkNamespace() {
    // A thread of its own unshares, so no thread of the bench ever leaves its namespace.
    std::thread maker([this] {
        if (unshare(CLONE_NEWNET) != 0) {
            error_ = errorText("unshare(CLONE_NEWNET)");
            return;
        }
        // Opened on the thread that unshared, because /proc/thread-self shows that thread's
        // namespace; the open descriptor keeps the namespace alive after the thread ends.
        fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) error_ = errorText("/proc/thread-self/ns/net");
    });
    maker.join();
    // bringUp works through run(), which needs fd_, so it can only come after the maker thread is
    // joined. On failure the descriptor is closed so that ok() reports false.
    if (ok() && !bringUp("lo")) {
        error_ = "the namespace's loopback does not come up";
        close(fd_);
        fd_ = -1;
    }
}

NetworkNamespace::~NetworkNamespace() {
    if (fd_ >= 0) close(fd_);
}

bool NetworkNamespace::run(const std::function<void()>& work) const {
    bool entered = false;
    std::thread worker([&] {
        // If setns fails, `work` never runs and `entered` stays false. Capturing by reference is
        // fine because the thread is joined before returning.
        if (setns(fd_, CLONE_NEWNET) != 0) return;
        entered = true;
        work();
    });
    worker.join();
    return entered;
}

bool NetworkNamespace::bringUp(const std::string& name, const std::string& address, int prefix) const {
    bool up = false;
    run([&] {
        const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (control < 0) return;
        // With no address only the flags are set; with one, the address and mask are set before
        // the interface is brought up.
        up = (address.empty() || setAddress(control, name, address, prefix)) && setFlagsUp(control, name);
        close(control);
    });
    return up;
}

bool NetworkNamespace::setSetting(const std::string& name, const std::string& value) const {
    bool written = false;
    run([&] {
        // /proc/sys/net shows the namespace of the thread that opens it.
        const int fd = open(("/proc/sys/net/" + name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // A short write counts as a failure.
        written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
    });
    return written;
}

void enterNetworkNamespace(int namespaceFd) {
    // Between fork and exec only _exit is used, not exit, so the parent's handlers and buffers are
    // left alone.
    if (setns(namespaceFd, CLONE_NEWNET) != 0) _exit(127);
}

}  // namespace veltrix::bench
