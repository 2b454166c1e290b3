#pragma once

#include "transport/NetworkThread.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct socket;

namespace veltrix {

// One SCTP association over DTLS, through usrsctp in its AF_CONN mode: usrsctp builds and reads
// the SCTP packets, and this class carries them to and from the DTLS transport.
//
// Messages go out in pieces with an explicit end-of-record mark, so a message of any size up to
// the limit stays one message for the peer, and usrsctp's send buffer bounds what waits here.
// Messages come in whole: the pieces of one are joined here, and a message larger than the
// limit is a protocol violation that ends the association, as is a message whose last piece does
// not come within a bound while everything else has been read. Flow control is SCTP's own: a
// receiver that stops calling receive() leaves data in usrsctp's receive buffer, the window it
// advertises closes, and the sender stops.
//
// Heartbeats probe the peer every heartbeat interval; they are SCTP chunks that no peer
// application sees.
//
// usrsctp runs without threads of its own; one thread drives its timers for every association.
// An association lives on the network thread it was made on: its callbacks run there (what
// usrsctp hands over on the timer thread is posted there) and must not destroy it. Destroying it
// aborts it; shutdown() is the orderly end, whose owner keeps it until closed() or failed().
class SctpAssociation {
public:
    struct Settings {
        std::uint16_t localPort = 5000;
        std::uint16_t remotePort = 5000;
        // Largest SCTP packet, which travels in one DTLS record.
        std::uint32_t maxPacketSize = 1191;
        std::chrono::milliseconds heartbeatInterval{1000};
        std::uint64_t maxMessageSize = 16 * 1024 * 1024;
        // usrsctp's buffers: what may wait to be sent (and acknowledged), and the receive window.
        // Both hold well over what a 100 ms path carries at the speeds sessions reach (30 MB/s
        // is 3 MB in flight), so the window, not the path, would otherwise set the pace. The send
        // buffer keeps this size for the association's life: what is handed to SCTP is bounded by
        // sendBudget() instead, below it.
        std::uint32_t sendBuffer = 12 * 1024 * 1024;
        std::uint32_t receiveBuffer = 12 * 1024 * 1024;
        // How long a message may make no progress (no new bytes of it) while this side reads all
        // there is and the peer's packets still arrive. Until its last piece arrives SCTP hands
        // out nothing of the other streams, so a peer that never finishes one would hold every
        // later message (control behind video) for ever.
        std::chrono::milliseconds incompleteMessageLimit{10000};
    };

    struct Callbacks {
        // One SCTP packet for the DTLS transport.
        std::function<void(const std::uint8_t*, std::size_t)> sendPacket;
        std::function<void()> connected;
        // The association is gone: lost (no answer, the peer's ABORT) or refused.
        std::function<void(const std::string& reason)> failed;
        // The association was shut down in order: by the peer, or by shutdown() once the peer
        // has acknowledged it.
        std::function<void()> closed;
        // Data or notifications wait: call receive() until it returns nothing.
        std::function<void()> readable;
        // Room in the send buffer again after send() took less than it was given.
        std::function<void()> writable;
        // The peer reset its outgoing stream (it closed the data channel on it).
        std::function<void(std::uint16_t stream)> incomingStreamReset;
    };

    struct Message {
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0;
        QByteArray data;
    };

    struct SendOptions {
        bool ordered = true;
        // Partial reliability: 0 none, else at most `prValue` retransmissions (rexmit) or
        // milliseconds (timed).
        enum class Partial { None, Rexmit, Timed } partial = Partial::None;
        std::uint32_t prValue = 0;
    };

    SctpAssociation(Settings settings, Callbacks callbacks);
    ~SctpAssociation();
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // Starts the association (both ends call it; SCTP resolves the crossing INITs).
    bool connect();
    // One SCTP packet from the DTLS transport.
    void input(const std::uint8_t* packet, std::size_t size);

    // Hands up to `size` bytes of a message on `stream` to SCTP; the last piece of a message
    // carries `endOfMessage`. Returns the bytes taken (0 when SCTP takes nothing now: writable()
    // follows), or -1 when the association cannot send. A message's pieces must follow each
    // other on one stream before another message starts. Callers hand no more than room().
    std::int64_t send(std::uint16_t stream, std::uint32_t ppid, const SendOptions& options, const std::uint8_t* data,
                      std::size_t size, bool endOfMessage);
    // Bytes that may be handed to send() now: the send budget less what SCTP holds. Handing more
    // only lengthens the wait inside SCTP, where nothing overtakes it (a key press behind seconds
    // of file data). A message started in pieces can always be finished, though until its end
    // mark arrives SCTP sends nothing of any other stream: SCTP's own buffer stays far above the
    // budget, so it takes whatever fits the budget; and it sends in the order it was handed, so
    // the message begun is the last thing it holds, everything before it leaves and is
    // acknowledged, and room comes back however far the budget fell meanwhile.
    std::uint64_t room() const;
    // What SCTP holds now: bytes handed to it and not yet acknowledged by the peer (or abandoned),
    // with the 16-byte header of each chunk it has already cut from them.
    std::uint64_t held() const;
    // Bytes handed to SCTP since the association began, and of those the ones no longer held.
    // SCTP sends the messages in the order they were handed (first come, first served), so the
    // acknowledged bytes are always the oldest ones.
    std::uint64_t handed() const { return handed_; }
    std::uint64_t acknowledged() const;
    // What SCTP may hold: what the path delivers (`bytesPerSecond`, lately) in a little more than
    // its shortest round trip, and a margin for the acknowledgements held back and the refills
    // between, with a floor, within `largest`. The path's queue is not counted: the smoothed round
    // trip grows with it, and a budget scaled by that one chases its own queue until the bottleneck
    // drops a whole window's worth (SCTP then repairs that for seconds at a window of a few
    // packets). Nor is the congestion window: in slow start it runs to twice what the path
    // carries before a loss tells it so. From an idle start the budget grows by about half each
    // round trip, since what it lets through is what is delivered next.
    static std::uint64_t sendBudgetFor(double bytesPerSecond, std::chrono::milliseconds shortestRoundTrip,
                                       std::uint64_t largest);
    static constexpr std::uint64_t kBudgetFloor = 16 * 1024;
    // Beyond the round trip: what bridges a refill and the acknowledgements held back.
    static constexpr std::chrono::milliseconds kBudgetMargin{30};
    std::uint64_t sendBudget() const { return sendBudget_; }
    // SCTP's smoothed round trip at the last refill (zero before the first).
    std::chrono::milliseconds smoothedRoundTrip() const { return roundTrip_; }

    // SCTP's own view of the association, and usrsctp's counters.
    struct Stats {
        std::uint32_t cwnd = 0;          // congestion window (bytes)
        std::uint32_t srttMs = 0;        // smoothed round trip
        std::uint32_t rtoMs = 0;         // retransmission time-out now
        std::uint32_t peerWindow = 0;    // the window the peer advertised, less what is in flight
        std::uint32_t receiveQueued = 0; // bytes received and not yet read (this side's window is the buffer less these)
        std::uint32_t unacknowledgedChunks = 0;
        std::uint64_t held = 0;          // bytes handed to SCTP, not yet acknowledged
        std::uint64_t budget = 0;        // what SCTP may hold (sendBudget)
        std::uint64_t handed = 0;        // bytes handed since the start
        std::uint64_t acknowledged = 0;  // of those, no longer held
        // usrsctp keeps these per process, for every association together, since it started.
        std::uint32_t timeoutRetransmissions = 0;  // retransmission timer (T3) expiries, also those that found nothing to resend
        std::uint32_t windowProbes = 0;            // of those, expiries while the peer's window was shut
        std::uint32_t fastRetransmissions = 0;     // chunks fast-retransmitted
        std::uint32_t retransmittedChunks = 0;     // chunks sent again, either way
        std::uint32_t droppedChunks = 0;           // data chunks dropped on arrival (no window, too many chunks)
        std::uint32_t duplicateChunks = 0;         // data chunks that arrived twice
        std::uint32_t burstLimited = 0;            // sends held back by the burst limit
    };
    Stats stats() const;
    // The next whole message, or nothing while none waits. Notifications read on the way are
    // handled here (callbacks).
    std::optional<Message> receive();
    // Resets this side's outgoing stream (closes a data channel).
    bool resetStream(std::uint16_t stream);
    // Ends the association in order (SHUTDOWN): what send() took is delivered and acknowledged
    // first, then closed() follows, or failed() when the peer aborts or goes silent. Nothing more
    // is sent after it. False when the association is not up.
    bool shutdown();
    // Ends the association at once (ABORT unless it is already shut down); whatever is still
    // queued is dropped.
    void abort();

    bool isConnected() const { return connected_; }

private:
    static int onOutput(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t setDf);
    static void onUpcall(struct socket* socket, void* argument, int flags);
    void processEvents();
    bool configure();
    void handleNotification(const std::uint8_t* data, std::size_t size);
    // Follows what the path delivers: the send budget, and room announced when it grew.
    void refill();
    void updateBudget();
    // The peer shut the association down: closed() once.
    void closeInOrder();
    void fail(const std::string& reason);
    void armIncompleteTimer();
    void onIncompleteMessage();

    const Settings settings_;
    Callbacks callbacks_;
    NetworkThread* const thread_;
    const std::uintptr_t id_;  // the AF_CONN address usrsctp knows this association by
    struct socket* socket_ = nullptr;
    bool connected_ = false;
    bool ended_ = false;
    std::atomic<bool> eventsPosted_{false};
    std::uint64_t handed_ = 0;
    std::uint64_t sendBudget_ = kBudgetFloor;
    std::chrono::milliseconds roundTrip_{0};
    // (when, bytes acknowledged by then) over the last second or so, for what a round trip delivers.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deliveries_;
    // The shortest smoothed round trip seen lately, and when it was taken: the path without its
    // queue. Taken anew after kRoundTripMemory, so a route that became longer is learnt.
    std::chrono::milliseconds shortestRoundTrip_{0};
    std::chrono::steady_clock::time_point shortestRoundTripAt_{};
    NetworkThread::Timer refillTimer_;
    std::vector<std::uint8_t> scratch_;
    QByteArray incoming_;  // the message being joined
    std::uint16_t incomingStream_ = 0;
    std::uint32_t incomingPpid_ = 0;
    // The last receive() read everything SCTP had: a message still incomplete then waits on the
    // peer, not on this side's reader.
    bool drained_ = false;
    // Whether the peer's packets arrived since the incomplete-message timer was armed: a path
    // that carries nothing (an outage) holds the message up without the peer's doing, and
    // liveness, not this bound, judges that.
    bool inputSinceArmed_ = false;
    NetworkThread::Timer incompleteTimer_{[this] { onIncompleteMessage(); }};
};

}  // namespace veltrix
