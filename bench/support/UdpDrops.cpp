#include "support/UdpDrops.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace veltrix::bench {

namespace {

// The inodes of the sockets the process holds ("socket:[inode]" links under fd/).
std::set<std::string> socketInodes(const std::filesystem::path& process) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

long udpReceiveDrops(long pid) {
    const std::filesystem::path process = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
    const std::set<std::string> inodes = socketInodes(process);
    long drops = 0;
    bool read = false;
    for (const char* table : {"net/udp", "net/udp6"}) {
        std::ifstream file(process / table);
        std::string line;
        if (!std::getline(file, line)) continue;  // the heading
        read = true;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string field, inode, last;
            for (int index = 0; fields >> field; ++index) {
                if (index == 9) inode = field;
                last = field;
            }
            if (inodes.count(inode)) drops += std::stol(last);
        }
    }
    return read ? drops : -1;
}

}  // namespace veltrix::bench
