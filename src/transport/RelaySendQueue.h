#pragma once

#include "transport/ChannelType.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <deque>

namespace veltrix {

// The relay transport's outgoing frames before and while its TLS socket holds them. Both channels
// share one stream, and a byte handed to the socket leaves after every byte handed before it, so
// the order is decided here, before the socket: each channel keeps its own queue, the channels
// take turns frame by frame, and within a channel a frame queued "behind" (file data) waits
// behind every frame queued otherwise, even one queued later; each kind keeps its own order. The
// transport hands the socket only what it drains (a small amount at a time), so a frame queued
// ahead waits behind little more than the frame being sent.
//
// It also tells how much of each channel is still on this side: queued here, plus the channel's
// share of what the socket has not written yet (the socket's pending bytes are the newest handed).
//
// Pure bookkeeping, no socket: the transport gives the socket's pending count.
class RelaySendQueue {
public:
    static constexpr std::size_t kChannels = 2;

    // Queues `frame` (header and payload) on `channel`.
    void push(ChannelType channel, QByteArray frame, bool behind);
    bool empty() const;
    // The next frame to hand to the socket, by the channels' turns; it counts as handed from here
    // on. Null when nothing is queued.
    QByteArray takeNext();
    // A frame of `size` bytes on `channel` went to the socket without being queued here.
    void handedDirectly(ChannelType channel, std::uint64_t size);
    // The socket still holds `pending` bytes: what was handed before them has left.
    void socketHolds(std::uint64_t pending);
    // Bytes of `channel` queued here or held by the socket, with the socket holding `pending`.
    std::uint64_t buffered(ChannelType channel, std::uint64_t pending) const;
    // Forgets everything (the connection is gone).
    void clear();

private:
    struct Queue {
        std::deque<QByteArray> ahead;
        std::deque<QByteArray> behind;
        std::uint64_t bytes = 0;
    };
    struct Handed {
        ChannelType channel;
        std::uint64_t size;
    };

    static std::size_t indexOf(ChannelType channel) { return channel == ChannelType::Control ? 0 : 1; }
    void noteHanded(ChannelType channel, std::uint64_t size);

    std::array<Queue, kChannels> queues_;
    std::size_t nextTurn_ = 0;
    std::deque<Handed> handed_;  // handed to the socket, oldest first; may not have left yet
    std::uint64_t handedBytes_ = 0;
};

}  // namespace veltrix
