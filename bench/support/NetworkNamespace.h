#pragma once

#include <functional>
#include <string>

namespace veltrix::bench {

// A network namespace of the bench's own: a loopback of its own and nothing else until the bench
// adds a device to it. It lives as long as this object and the processes started in it; nothing
// is named or mounted, so a bench that ends abruptly leaves nothing behind. Making one needs root
// (CAP_SYS_ADMIN).
//
// A namespace belongs to a thread, not to the process: run() does its work on a thread of its
// own that has entered the namespace, so the caller's thread stays where it is. Sockets and
// devices made there stay in the namespace whichever thread uses them later.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // False when the namespace could not be made; error() tells why.
    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // The open namespace file, for setns() in a child process before it runs its program.
    int fd() const { return fd_; }

    // Runs `work` on a thread inside the namespace and waits for it; false when the thread could
    // not enter it.
    bool run(const std::function<void()>& work) const;

    // Brings the interface `name` up, with `address`/`prefix` (IPv4, dotted) when one is given.
    bool bringUp(const std::string& name, const std::string& address = {}, int prefix = 0) const;

    // Writes `value` to the namespace's own setting /proc/sys/net/`name` (one of the settings each
    // namespace has for itself, such as "ipv4/tcp_rmem"); the system's stay as they are.
    bool setSetting(const std::string& name, const std::string& value) const;

private:
    int fd_ = -1;
    std::string error_;
};

// setns() into `namespaceFd` in a child between fork and exec (QProcess::setChildProcessModifier).
void enterNetworkNamespace(int namespaceFd);

}  // namespace veltrix::bench
