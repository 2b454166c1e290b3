#include "transport/SctpAssociation.h"

#include "transport/NetworkThread.h"
#include "transport/SctpChecksum.h"

#include <usrsctp.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace veltrix {

namespace {

constexpr std::uint32_t kCommonHeaderSize = 12;
// Bytes read from usrsctp per call, straight into the message being joined.
constexpr int kReadChunk = 256 * 1024;
// Streams each side may use; the data channels of a session use two.
constexpr std::uint16_t kStreams = 1024;
// usrsctp's timers, driven from the network thread.
constexpr std::chrono::milliseconds kTimerTick{10};
// Retransmission timeout bounds (ms): one second, always. Each expiry throws the congestion window
// back to a packet, and with the smallest near a long path's round trip they come without any
// loss (late acknowledgements, bursts queued on the way): at 80 ms each way in the session bench
// a smallest time-out of 250 ms expired 70 times in 30 s with nothing lost and the download
// crawled at 1.6 MB/s; at 500 ms 8 times (27 MB/s). The largest is as short and not doubled from
// try to try, so data flows again within a second once a path that broke comes back (it took up
// to 3 s). On lossy paths fast retransmission, not the timer, repairs nearly every loss.
constexpr std::uint32_t kRtoInitial = 1000;
constexpr std::uint32_t kRtoMin = 1000;
constexpr std::uint32_t kRtoMax = 1000;
// Retransmissions (and unanswered heartbeats) in a row before SCTP gives the peer up. With the
// largest timeout above that is well past the connection's own liveness bound, so a path that
// breaks for a while (a Wi-Fi hand-over, a few seconds of loss) is ridden out, and the liveness
// rule, not this count, says when a silent peer is gone. usrsctp also gives up after one chunk's
// 30th retransmission by default, 30 s at the largest timeout above: that bound follows this one.
constexpr std::uint16_t kMaxRetransmissions = 64;
// This side acknowledges every second packet at once, and a lone one after this delay: a peer
// whose smallest retransmission time-out is short then never times out a packet merely because
// its acknowledgement was held back here.
constexpr std::uint32_t kSackDelayMs = 40;
constexpr std::uint32_t kSackEvery = 2;
// How often the send budget follows the path: often enough that it keeps up with a window that
// doubles each round trip in slow start.
constexpr std::chrono::milliseconds kRefillEvery{20};
// How long deliveries are remembered for the budget: past the longest round trip it is used for.
constexpr std::chrono::milliseconds kDeliveryMemory{2000};
// How long the shortest round trip seen stands for the path's own.
constexpr std::chrono::seconds kRoundTripMemory{10};
// What usrsctp holds for an association, send and receive side (its socket option for it is part
// of the library's sockets interface, though its public header leaves it out).
constexpr int kSctpGetSendBufferUse = 0x00001101;
struct SctpBufferUse {
    sctp_assoc_t assocId;
    std::uint32_t sendQueued;
    std::uint32_t receiveQueued;
};

// Associations by the id usrsctp knows them by, and the thread that drives usrsctp's timers.
//
// usrsctp runs without threads of its own. Each association lives on its connection's network
// thread, and usrsctp calls back on whichever thread called into it: the association's own, or
// the timer thread for retransmissions, heartbeats and delayed acknowledgements. Work that comes
// in on another thread is copied and posted to the association's thread, under the registry's
// lock, so an association being destroyed on its thread is never reached from another.
class Registry {
public:
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    std::uintptr_t add(SctpAssociation* association) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t id = nextId_++;
        associations_[id] = association;
        if (associations_.size() == 1) timers_.post([this] { startTimers(); });
        return id;
    }
    void remove(std::uintptr_t id) {
        std::lock_guard lock(mutex_);
        associations_.erase(id);
        if (associations_.empty()) timers_.post([this] { timer_.stop(); });
    }
    // Runs `use` with the association under the lock (null when it is gone).
    template <typename Use>
    void with(std::uintptr_t id, Use&& use) {
        std::lock_guard lock(mutex_);
        const auto found = associations_.find(id);
        use(found == associations_.end() ? nullptr : found->second);
    }

private:
    Registry() : timers_("veltrix-sctp"), timer_([this] { tick(); }) {}
    ~Registry() {
        timers_.invoke([this] { timer_.stop(); });
    }

    void startTimers() {
        std::lock_guard lock(mutex_);
        if (associations_.empty() || timer_.active()) return;
        last_ = std::chrono::steady_clock::now();
        timer_.start(kTimerTick, true);
    }
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
        if (elapsed.count() <= 0) return;
        last_ += elapsed;
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    }

    std::mutex mutex_;  // guards associations_ and nextId_
    std::unordered_map<std::uintptr_t, SctpAssociation*> associations_;
    std::uintptr_t nextId_ = 1;
    NetworkThread timers_;
    NetworkThread::Timer timer_;  // on timers_
    std::chrono::steady_clock::time_point last_;  // timers_ only
};

void initializeUsrsctp(int (*output)(void*, void*, std::size_t, std::uint8_t, std::uint8_t)) {
    static std::once_flag once;
    std::call_once(once, [output] {
        usrsctp_init_nothreads(0, output, nullptr);
        // Checksums are computed and checked here (SctpChecksum), faster than usrsctp does.
        usrsctp_enable_crc32c_offload();
        // Reassembly may hold a whole receive window of chunks while a gap is repaired.
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        usrsctp_sysctl_set_sctp_reconfig_enable(1);
        usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
        usrsctp_sysctl_set_sctp_max_retran_chunk(kMaxRetransmissions);
        // Left on, usrsctp's burst limit lowers the congestion window to what is in flight plus
        // four packets whenever it sends less than the window allows: each time the sender's queue
        // runs short for a moment, or a late acknowledgement covers many packets, the window starts
        // again from a few packets, and on a long path it takes seconds to grow back. The limit
        // then only bounds each burst, as it does without the window.
        usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
        // Nor is a burst bounded: what SCTP holds is bounded by the send budget, a little more
        // than the path carries in a round trip, so no burst overflows the path's queue. A limit
        // of a few packets per send leaves the window unused between acknowledgements, and SCTP
        // then takes its window for idle and halves it.
        usrsctp_sysctl_set_sctp_max_burst_default(0);
    });
}

sockaddr_conn connAddress(std::uintptr_t id, std::uint16_t port) {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = reinterpret_cast<void*>(id);
    return address;
}

template <typename Option>
bool setOption(struct socket* socket, int level, int name, const Option& value, const char* what) {
    if (usrsctp_setsockopt(socket, level, name, &value, sizeof(value)) == 0) return true;
    spdlog::warn("SctpAssociation: setting {} failed (errno {})", what, errno);
    return false;
}

}  // namespace

SctpAssociation::SctpAssociation(Settings settings, Callbacks callbacks)
    : settings_(settings), callbacks_(std::move(callbacks)), thread_(NetworkThread::current()),
      id_(Registry::instance().add(this)), refillTimer_([this] { refill(); }) {
    initializeUsrsctp(&SctpAssociation::onOutput);
    usrsctp_register_address(reinterpret_cast<void*>(id_));
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!socket_) {
        spdlog::error("SctpAssociation: usrsctp_socket failed (errno {})", errno);
        return;
    }
    if (!configure()) {
        usrsctp_close(socket_);
        socket_ = nullptr;
    }
}

SctpAssociation::~SctpAssociation() {
    abort();
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    Registry::instance().remove(id_);
}

bool SctpAssociation::configure() {
    usrsctp_set_non_blocking(socket_, 1);
    usrsctp_set_upcall(socket_, &SctpAssociation::onUpcall, reinterpret_cast<void*>(id_));
    // Closing the socket aborts the association: whatever is still queued is dropped. An orderly
    // end is shutdown(), before the close.
    const linger abortOnClose{1, 0};
    bool ok = setOption(socket_, SOL_SOCKET, SO_LINGER, abortOnClose, "SO_LINGER");
    // The send buffer is never shrunk: SCTP must always find room for the rest of a message it
    // has begun (see room()).
    const int sendBuffer = static_cast<int>(settings_.sendBuffer);
    const int receiveBuffer = static_cast<int>(settings_.receiveBuffer);
    ok = ok && setOption(socket_, SOL_SOCKET, SO_SNDBUF, sendBuffer, "SO_SNDBUF");
    ok = ok && setOption(socket_, SOL_SOCKET, SO_RCVBUF, receiveBuffer, "SO_RCVBUF");
    const int on = 1;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY");
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "SCTP_EXPLICIT_EOR");
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO");
    const sctp_assoc_value resets{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, resets, "SCTP_ENABLE_STREAM_RESET");
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");
    // First come, first served across streams: SCTP sends the messages in the order they were
    // handed, so the acknowledged bytes are the oldest ones (see acknowledged()), and a message
    // begun in pieces never waits behind data of another stream that it holds up (see room();
    // with the default round robin it can, and a loss burst left a direction deaf). What goes
    // first is decided before, in the data channels' queues.
    const sctp_assoc_value scheduler{SCTP_FUTURE_ASSOC, SCTP_SS_FIRST_COME};
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler, "SCTP_PLUGGABLE_SS");
    sctp_sack_info sack{};
    sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
    sack.sack_delay = kSackDelayMs;
    sack.sack_freq = kSackEvery;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack, "SCTP_DELAYED_SACK");
    sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_initial = kRtoInitial;
    rto.srto_min = kRtoMin;
    rto.srto_max = kRtoMax;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO");
    sctp_assocparams association{};
    association.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    association.sasoc_asocmaxrxt = kMaxRetransmissions;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_ASSOCINFO, association, "SCTP_ASSOCINFO");
    sctp_paddrparams path{};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    path.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
    path.spp_hbinterval = static_cast<std::uint32_t>(settings_.heartbeatInterval.count());
    path.spp_pathmaxrxt = kMaxRetransmissions;
    // usrsctp's path MTU leaves out the packet's 12-byte common header.
    path.spp_pathmtu = settings_.maxPacketSize - kCommonHeaderSize;
    ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS");
    for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        ok = ok && setOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT");
    }
    sockaddr_conn local = connAddress(id_, settings_.localPort);
    if (ok && usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        spdlog::error("SctpAssociation: usrsctp_bind failed (errno {})", errno);
        ok = false;
    }
    return ok;
}

bool SctpAssociation::connect() {
    if (!socket_) return false;
    sockaddr_conn remote = connAddress(id_, settings_.remotePort);
    const int result = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    if (result != 0 && errno != EINPROGRESS) {
        spdlog::error("SctpAssociation: usrsctp_connect failed (errno {})", errno);
        return false;
    }
    return true;
}

void SctpAssociation::input(const std::uint8_t* packet, std::size_t size) {
    if (!socket_ || ended_ || !sctp::checksumValid(packet, size)) return;
    inputSinceArmed_ = true;
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet, size, 0);
}

std::int64_t SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid, const SendOptions& options,
                                   const std::uint8_t* data, std::size_t size, bool endOfMessage) {
    if (!socket_ || !connected_ || ended_) return -1;
    sctp_sendv_spa info{};
    info.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    info.sendv_sndinfo.snd_sid = stream;
    info.sendv_sndinfo.snd_ppid = htonl(ppid);
    info.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>((options.ordered ? 0 : SCTP_UNORDERED) |
                                                              (endOfMessage ? SCTP_EOR : 0));
    if (options.partial != SendOptions::Partial::None) {
        info.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        info.sendv_prinfo.pr_policy = options.partial == SendOptions::Partial::Rexmit ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        info.sendv_prinfo.pr_value = options.prValue;
    }
    const ssize_t sent = usrsctp_sendv(socket_, data, size, nullptr, 0, &info, sizeof(info), SCTP_SENDV_SPA, 0);
    if (sent >= 0) {
        handed_ += static_cast<std::uint64_t>(sent);
        return sent;
    }
    if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
    spdlog::warn("SctpAssociation: usrsctp_sendv failed (errno {})", errno);
    return -1;
}

std::optional<SctpAssociation::Message> SctpAssociation::receive() {
    drained_ = false;
    while (socket_ && !ended_) {
        // The first piece of a message lands in the scratch buffer, so a small message gets a
        // buffer of its own size; the pieces of a longer one are read straight onto its end.
        const bool joining = !incoming_.isEmpty();
        const qsizetype held = incoming_.size();
        if (joining) {
            if (incoming_.capacity() - held < kReadChunk) incoming_.reserve(held + std::max<qsizetype>(held, kReadChunk));
            incoming_.resize(held + kReadChunk);
        } else if (scratch_.empty()) {
            scratch_.resize(kReadChunk);
        }
        char* into = joining ? incoming_.data() + held : reinterpret_cast<char*>(scratch_.data());
        sctp_rcvinfo info{};
        socklen_t infoSize = sizeof(info);
        unsigned int infoType = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t fromSize = sizeof(from);
        const ssize_t read = usrsctp_recvv(socket_, into, kReadChunk, reinterpret_cast<sockaddr*>(&from), &fromSize,
                                           &info, &infoSize, &infoType, &flags);
        if (joining) incoming_.resize(held + std::max<ssize_t>(read, 0));
        if (read <= 0) {
            drained_ = true;
            return std::nullopt;
        }
        if (flags & MSG_NOTIFICATION) {
            // Notifications are small and whole, and never fall inside a message's pieces.
            if (joining) {
                fail("notification inside a message");
                return std::nullopt;
            }
            handleNotification(scratch_.data(), static_cast<std::size_t>(read));
            continue;
        }
        const std::uint32_t ppid = ntohl(info.rcv_ppid);
        if (joining && (info.rcv_sid != incomingStream_ || ppid != incomingPpid_)) {
            fail("message pieces of two streams interleaved");
            return std::nullopt;
        }
        if (!joining) {
            incomingStream_ = info.rcv_sid;
            incomingPpid_ = ppid;
        }
        if (static_cast<std::uint64_t>(held) + static_cast<std::uint64_t>(read) > settings_.maxMessageSize) {
            spdlog::warn("SctpAssociation: the peer sent a message of more than {} bytes on stream {}",
                         settings_.maxMessageSize, incomingStream_);
            fail("message larger than the maximum message size");
            return std::nullopt;
        }
        if (!joining) incoming_ = QByteArray(into, static_cast<qsizetype>(read));
        if (flags & MSG_EOR) {
            incompleteTimer_.stop();
            Message message{incomingStream_, incomingPpid_, std::move(incoming_)};
            incoming_ = QByteArray();
            return message;
        }
        // New bytes of the message are progress: a slow or lossy path may take far longer than
        // the bound for a large message, and only a message that stops growing is held back.
        armIncompleteTimer();
    }
    return std::nullopt;
}

bool SctpAssociation::resetStream(std::uint16_t stream) {
    if (!socket_ || !connected_ || ended_) return false;
    // The request is its header followed by the list of streams, here one.
    alignas(sctp_reset_streams) std::uint8_t request[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
    auto* header = reinterpret_cast<sctp_reset_streams*>(request);
    header->srs_assoc_id = SCTP_ALL_ASSOC;
    header->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    header->srs_number_streams = 1;
    std::memcpy(request + offsetof(sctp_reset_streams, srs_stream_list), &stream, sizeof(stream));
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, sizeof(request)) == 0) return true;
    spdlog::debug("SctpAssociation: resetting stream {} failed (errno {})", stream, errno);
    return false;
}

bool SctpAssociation::shutdown() {
    if (!socket_ || !connected_ || ended_) return false;
    // SCTP sends its SHUTDOWN once everything queued is acknowledged; SHUTDOWN_COMP reports the end.
    if (usrsctp_shutdown(socket_, SHUT_WR) == 0) return true;
    spdlog::debug("SctpAssociation: shutdown failed (errno {})", errno);
    return false;
}

void SctpAssociation::abort() {
    incompleteTimer_.stop();
    if (!socket_) return;
    ended_ = true;
    connected_ = false;
    usrsctp_set_upcall(socket_, nullptr, nullptr);
    usrsctp_close(socket_);  // SO_LINGER 0: sends ABORT to an association still up
    socket_ = nullptr;
}

void SctpAssociation::handleNotification(const std::uint8_t* data, std::size_t size) {
    union sctp_notification notification;
    if (size < sizeof(notification.sn_header)) return;
    std::memcpy(&notification, data, std::min(size, sizeof(notification)));
    switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        if (size < sizeof(sctp_assoc_change)) return;
        switch (notification.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
            if (!connected_) {
                connected_ = true;
                deliveries_.clear();
                refillTimer_.start(kRefillEvery, true);
                callbacks_.connected();
            }
            break;
        case SCTP_COMM_LOST:
            fail("association lost");
            break;
        case SCTP_CANT_STR_ASSOC:
            fail("association could not be started");
            break;
        case SCTP_SHUTDOWN_COMP:
            closeInOrder();
            break;
        default:
            break;
        }
        break;
    case SCTP_SHUTDOWN_EVENT:
        closeInOrder();
        break;
    case SCTP_STREAM_RESET_EVENT: {
        // The stream list follows the fixed part in the original bytes.
        const std::size_t fixed = offsetof(sctp_stream_reset_event, strreset_stream_list);
        if (size < fixed) return;
        const sctp_stream_reset_event& event = notification.sn_strreset_event;
        if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
            (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
            return;
        const std::size_t length = std::min<std::size_t>(event.strreset_length, size);
        for (std::size_t offset = fixed; offset + 2 <= length; offset += 2) {
            std::uint16_t stream = 0;
            std::memcpy(&stream, data + offset, sizeof(stream));
            callbacks_.incomingStreamReset(stream);
        }
        break;
    }
    case SCTP_REMOTE_ERROR:
        spdlog::debug("SctpAssociation: the peer reported an error");
        break;
    default:
        break;
    }
}

void SctpAssociation::closeInOrder() {
    if (ended_) return;
    ended_ = true;
    connected_ = false;
    callbacks_.closed();
}

void SctpAssociation::fail(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    connected_ = false;
    incompleteTimer_.stop();
    callbacks_.failed(reason);
}

void SctpAssociation::armIncompleteTimer() {
    inputSinceArmed_ = false;
    incompleteTimer_.start(settings_.incompleteMessageLimit);
}

void SctpAssociation::onIncompleteMessage() {
    if (ended_ || incoming_.isEmpty()) return;
    // Pieces this side has not read yet are its own backlog, and a path that carried nothing is
    // no peer holding back: either way the peer is given more time.
    if (!drained_ || !inputSinceArmed_) {
        armIncompleteTimer();
        return;
    }
    spdlog::warn("SctpAssociation: a message on stream {} stayed incomplete for {} ms ({} bytes so far)",
                 incomingStream_, settings_.incompleteMessageLimit.count(), incoming_.size());
    fail("message left incomplete");
}

int SctpAssociation::onOutput(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    const auto id = reinterpret_cast<std::uintptr_t>(address);
    auto* packet = static_cast<std::uint8_t*>(buffer);
    sctp::writeChecksum(packet, length);
    SctpAssociation* here = nullptr;
    Registry::instance().with(id, [&](SctpAssociation* association) {
        if (!association) return;
        if (association->thread_->isCurrent()) {
            here = association;  // its own thread: nothing can destroy it meanwhile
            return;
        }
        association->thread_->post([id, copy = std::vector<std::uint8_t>(packet, packet + length)] {
            Registry::instance().with(id, [&](SctpAssociation* found) {
                if (found) found->callbacks_.sendPacket(copy.data(), copy.size());
            });
        });
    });
    if (here) here->callbacks_.sendPacket(packet, length);
    return 0;
}

// usrsctp holds its own locks while it calls this: the work it announces runs from the
// association's thread's queue instead, once per burst of upcalls.
void SctpAssociation::onUpcall(struct socket*, void* argument, int) {
    const auto id = reinterpret_cast<std::uintptr_t>(argument);
    Registry::instance().with(id, [id](SctpAssociation* association) {
        if (!association || association->eventsPosted_.exchange(true)) return;
        association->thread_->post([id] {
            SctpAssociation* found = nullptr;
            Registry::instance().with(id, [&](SctpAssociation* association) { found = association; });
            if (found) found->processEvents();  // on its own thread: it stays while this runs
        });
    });
}

void SctpAssociation::processEvents() {
    eventsPosted_ = false;
    if (!socket_ || ended_) return;
    const int events = usrsctp_get_events(socket_);
    if (events & SCTP_EVENT_READ) callbacks_.readable();
    if (!socket_ || ended_ || !(events & SCTP_EVENT_WRITE)) return;
    callbacks_.writable();
}

std::uint64_t SctpAssociation::held() const {
    if (!socket_) return 0;
    SctpBufferUse use{};
    socklen_t length = sizeof(use);
    if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, kSctpGetSendBufferUse, &use, &length) != 0) return 0;
    return use.sendQueued;
}

std::uint64_t SctpAssociation::acknowledged() const {
    const std::uint64_t holding = held();
    return handed_ > holding ? handed_ - holding : 0;
}

std::uint64_t SctpAssociation::room() const {
    if (!socket_ || !connected_ || ended_) return 0;
    const std::uint64_t holding = held();
    return sendBudget_ > holding ? sendBudget_ - holding : 0;
}

std::uint64_t SctpAssociation::sendBudgetFor(double bytesPerSecond, std::chrono::milliseconds shortestRoundTrip,
                                             std::uint64_t largest) {
    const double seconds = 1.25 * std::chrono::duration<double>(shortestRoundTrip).count() +
                           std::chrono::duration<double>(kBudgetMargin).count();
    const auto wanted = static_cast<std::uint64_t>(std::max(0.0, bytesPerSecond) * seconds);
    return std::min(std::max(wanted, kBudgetFloor), largest);
}

void SctpAssociation::updateBudget() {
    sctp_status status{};
    socklen_t length = sizeof(status);
    status.sstat_assoc_id = SCTP_FUTURE_ASSOC;
    if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    // What SCTP holds counts each chunk's header once the chunk is cut, so the acknowledged count
    // can dip as SCTP cuts more of what waits: the records keep the highest seen.
    const std::uint64_t done = std::max(acknowledged(), deliveries_.empty() ? 0 : deliveries_.back().second);
    deliveries_.emplace_back(now, done);
    while (deliveries_.size() > 2 && now - deliveries_.front().first > kDeliveryMemory) deliveries_.pop_front();
    const auto roundTrip = std::chrono::milliseconds(std::max<std::uint32_t>(status.sstat_primary.spinfo_srtt, 1));
    roundTrip_ = std::chrono::milliseconds(status.sstat_primary.spinfo_srtt);
    if (shortestRoundTrip_.count() == 0 || roundTrip <= shortestRoundTrip_ ||
        now - shortestRoundTripAt_ > kRoundTripMemory) {
        shortestRoundTrip_ = roundTrip;
        shortestRoundTripAt_ = now;
    }
    // The rate since the newest record at least a round trip old (the oldest, while none is that
    // old yet): over less, the acknowledgements' own bunching decides it.
    auto since = deliveries_.front();
    for (const auto& record : deliveries_) {
        if (now - record.first < roundTrip) break;
        since = record;
    }
    const double span = std::chrono::duration<double>(now - since.first).count();
    const double bytesPerSecond = span > 0 ? static_cast<double>(done - since.second) / span : 0;
    const std::uint64_t largest = settings_.sendBuffer > kBudgetFloor ? settings_.sendBuffer - kBudgetFloor / 2
                                                                      : settings_.sendBuffer;
    sendBudget_ = sendBudgetFor(bytesPerSecond, shortestRoundTrip_, largest);
}

void SctpAssociation::refill() {
    if (!socket_ || !connected_ || ended_) return;
    updateBudget();
    // usrsctp announces room in its own buffer, which stays ample; the budget's room is told here.
    if (room() > 0) callbacks_.writable();
}

SctpAssociation::Stats SctpAssociation::stats() const {
    Stats stats;
    stats.budget = sendBudget_;
    stats.handed = handed_;
    if (socket_) {
        sctp_status status{};
        socklen_t length = sizeof(status);
        status.sstat_assoc_id = SCTP_FUTURE_ASSOC;
        if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0) {
            stats.cwnd = status.sstat_primary.spinfo_cwnd;
            stats.srttMs = status.sstat_primary.spinfo_srtt;
            stats.rtoMs = status.sstat_primary.spinfo_rto;
            stats.peerWindow = status.sstat_rwnd;
            stats.unacknowledgedChunks = status.sstat_unackdata;
        }
        SctpBufferUse use{};
        length = sizeof(use);
        if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, kSctpGetSendBufferUse, &use, &length) == 0) {
            stats.held = use.sendQueued;
            stats.receiveQueued = use.receiveQueued;
        }
    }
    stats.acknowledged = handed_ > stats.held ? handed_ - stats.held : 0;
    sctpstat counters{};
    usrsctp_get_stat(&counters);
    stats.timeoutRetransmissions = counters.sctps_timodata;
    stats.windowProbes = counters.sctps_timowindowprobe;
    stats.fastRetransmissions = counters.sctps_sendfastretrans;
    stats.retransmittedChunks = counters.sctps_sendretransdata;
    stats.droppedChunks = counters.sctps_datadroprwnd + counters.sctps_datadropchklmt;
    stats.duplicateChunks = counters.sctps_recvdupdata;
    stats.burstLimited = counters.sctps_maxburstqueued;
    return stats;
}

}  // namespace veltrix
