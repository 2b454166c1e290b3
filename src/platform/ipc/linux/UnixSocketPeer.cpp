/*
 * Two Linux lookups on Unix sockets. unixPeerInode stats a descriptor for its socket inode and
 * asks the kernel, through a NETLINK_SOCK_DIAG request, for the inode of the socket at the other
 * end. socketHeldBy scans the /proc/<pid>/fd links of one process for "socket:[<inode>]" and reads
 * the matching fdinfo "flags:" to tell whether that descriptor survives exec. Used in turn, they
 * tell which socket a connection leads to and how a given process holds it. Each call opens and
 * closes its own descriptors and reports failures through SystemError.
 */
#include "platform/ipc/linux/UnixSocketPeer.h"

#include "platform/basics/linux/FileDescriptor.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrix::platform::detail {
namespace {

using Descriptor = FileDescriptor;

// Asks the kernel for the one socket `inode` with its peer; gives the peer's inode.
std::optional<ino_t> queryPeer(ino_t inode, SystemError& error) {
    // A fresh netlink socket per query; Descriptor closes it on every return path.
    Descriptor netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) {
        error = SystemError::last();
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    // All state bits set: the socket is matched whatever its state, listening or connected alike.
    query.request.udiag_states = ~0u;
    // The request field holds 32 bits, but replies are matched against the full ino_t further
    // down. An inode beyond 32 bits therefore finds no record and ends in ENOTCONN.
    query.request.udiag_ino = static_cast<__u32>(inode);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    // Both cookie words set to INET_DIAG_NOCOOKIE select the socket by inode alone.
    query.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        error = SystemError::last();
        return std::nullopt;
    }
    // A single recv into 8 KiB takes the reply; messages that did not fit are not read.
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = recv(netlink.get(), reply, sizeof reply, 0);
    if (length < 0) {
        error = SystemError::last();
        return std::nullopt;
    }
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // nlmsgerr carries a negated errno; a zero there (an acknowledgement, not data) is
            // reported as EPROTO.
            error = SystemError{failure->error ? -failure->error : EPROTO};
            return std::nullopt;
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
        if (diag->udiag_ino != inode) continue;
        // Attributes follow the unix_diag_msg; their length is the message length minus the header
        // and that struct.
        int attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(diag) + 1);
             RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
                __u32 peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                // A zero peer is not taken as an answer, so the scan goes on.
                if (peer != 0) return static_cast<ino_t>(peer);
            }
        }
    }
    // Reached when no record for the inode carried a non-zero peer.
    error = SystemError{ENOTCONN};
    return std::nullopt;
}

// The "flags:" value (octal) of a /proc/<pid>/fdinfo entry.
std::optional<unsigned long> descriptorFlags(int fdinfoDir, const char* name) {
    Descriptor file(openat(fdinfoDir, name, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    char text[512];
    // One read of up to 511 bytes; a "flags:" field beyond that is not found and yields nothing.
    const ssize_t length = read(file.get(), text, sizeof text - 1);
    if (length <= 0) return std::nullopt;
    const std::string_view content(text, static_cast<std::size_t>(length));
    const auto at = content.find("flags:");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the 6 characters of "flags:" and any blanks. For example, "flags:\t02000002" parses as
    // octal 02000002, which includes O_CLOEXEC (02000000) on Linux.
    std::size_t start = at + 6;
    while (start < content.size() && (content[start] == ' ' || content[start] == '\t')) ++start;
    unsigned long flags = 0;
    const auto [end, ec] = std::from_chars(content.data() + start, content.data() + content.size(), flags, 8);
    // Parsing stops at the first non-octal character, such as the newline, so only a missing
    // number fails.
    if (ec != std::errc()) return std::nullopt;
    return flags;
}

}  // namespace

std::optional<ino_t> unixPeerInode(int fd, SystemError& error) {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        error = SystemError::last();
        return std::nullopt;
    }
    return queryPeer(st.st_ino, error);
}

SocketHold socketHeldBy(pid_t pid, ino_t inode, SystemError& error) {
    const std::string base = "/proc/" + std::to_string(pid);
    Descriptor fdDir(::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Both directories are opened up front so each entry name read from fd can be looked up in
    // fdinfo under the same name.
    Descriptor fdinfoDir(::open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.get() < 0 || fdinfoDir.get() < 0) {
        error = SystemError::last();
        return SocketHold::NotHeld;
    }
    // fdopendir takes over the descriptor it is given, so it gets a duplicate. fdDir stays usable
    // for readlinkat, and closedir closes only the duplicate.
    DIR* listing = fdopendir(fcntl(fdDir.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        error = SystemError::last();
        return SocketHold::NotHeld;
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    SocketHold hold = SocketHold::NotHeld;
    while (const dirent* entry = readdir(listing)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t length = readlinkat(fdDir.get(), entry->d_name, target, sizeof target);
        // readlinkat does not terminate the text, so the comparison is bounded by the returned
        // length.
        if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != wanted) continue;
        const auto flags = descriptorFlags(fdinfoDir.get(), entry->d_name);
        // The first descriptor with close-on-exec ends the scan as HeldCloseOnExec. Any other
        // match, including one whose flags could not be read, leaves HeldAcrossExec.
        if (flags && (*flags & O_CLOEXEC)) {
            hold = SocketHold::HeldCloseOnExec;
            break;
        }
        hold = SocketHold::HeldAcrossExec;
    }
    closedir(listing);
    // error is set only for NotHeld; a held result leaves it untouched.
    if (hold == SocketHold::NotHeld) error = SystemError{ESRCH};
    return hold;
}

}  // namespace veltrix::platform::detail
