#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::bench {

class NetworkNamespace;

// Makes TCP services on this process's loopback reachable from another network namespace at the
// same address: for each port it listens on 127.0.0.1:port inside the namespace and carries every
// connection made there, both ways, to 127.0.0.1:port where the bench runs (a private backend that
// devices in namespaces of their own must reach, with its certificate for 127.0.0.1 intact). Its
// own thread carries the bytes; nothing is routed beyond the two loopbacks.
class LoopbackBridge {
public:
    LoopbackBridge(const NetworkNamespace& space, const std::vector<std::uint16_t>& ports);
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& error() const { return error_; }

private:
    void run();

    struct Listener {
        int fd;
        std::uint16_t port;
    };
    std::vector<Listener> listeners_;
    int wake_ = -1;
    std::string error_;
    std::thread thread_;
};

}  // namespace veltrix::bench
