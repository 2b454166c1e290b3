/*
 * Keeps the relay transport's outgoing frames per channel, plus a record of frames handed to the
 * socket. push() fills a channel's ahead or behind deque, and takeNext() drains them by turns and
 * records what it hands out, as handedDirectly() does for unqueued frames. socketHolds() trims
 * that record to what the socket may still hold, and buffered() uses it to split the socket's
 * pending bytes across channels.
 */
#include "transport/RelaySendQueue.h"

#include <algorithm>
#include <utility>

namespace veltrix {

void RelaySendQueue::push(ChannelType channel, QByteArray frame, bool behind) {
    Queue& queue = queues_[indexOf(channel)];
    queue.bytes += static_cast<std::uint64_t>(frame.size());
    (behind ? queue.behind : queue.ahead).push_back(std::move(frame));
}

bool RelaySendQueue::empty() const {
    return std::all_of(queues_.begin(), queues_.end(), [](const Queue& q) { return q.ahead.empty() && q.behind.empty(); });
}

QByteArray RelaySendQueue::takeNext() {
    for (std::size_t turn = 0; turn < kChannels; ++turn) {
        // Starts at the channel after the one served last; nextTurn_ may equal kChannels, which
        // the modulo wraps back to 0.
        const std::size_t index = (nextTurn_ + turn) % kChannels;
        Queue& queue = queues_[index];
        std::deque<QByteArray>& from = !queue.ahead.empty() ? queue.ahead : queue.behind;
        if (from.empty()) continue;
        QByteArray frame = std::move(from.front());
        from.pop_front();
        queue.bytes -= static_cast<std::uint64_t>(frame.size());
        nextTurn_ = index + 1;
        noteHanded(index == 0 ? ChannelType::Control : ChannelType::Video, static_cast<std::uint64_t>(frame.size()));
        return frame;
    }
    return {};
}

void RelaySendQueue::handedDirectly(ChannelType channel, std::uint64_t size) { noteHanded(channel, size); }

void RelaySendQueue::noteHanded(ChannelType channel, std::uint64_t size) {
    handed_.push_back({channel, size});
    handedBytes_ += size;
}

void RelaySendQueue::socketHolds(std::uint64_t pending) {
    // Drops the oldest record while the newer ones still cover `pending`: with 100 then 50 bytes
    // handed and 50 pending, the 100 goes and the 50 stays.
    while (!handed_.empty() && handedBytes_ - handed_.front().size >= pending) {
        handedBytes_ -= handed_.front().size;
        handed_.pop_front();
    }
}

std::uint64_t RelaySendQueue::buffered(ChannelType channel, std::uint64_t pending) const {
    std::uint64_t total = queues_[indexOf(channel)].bytes;
    // The socket writes in order: what it still holds is the newest frames handed.
    for (auto it = handed_.rbegin(); it != handed_.rend() && pending > 0; ++it) {
        // With 70 pending, a newest 50-byte video frame counts whole and the older control frame
        // before it counts 20.
        const std::uint64_t held = std::min(it->size, pending);
        if (it->channel == channel) total += held;
        pending -= held;
    }
    return total;
}

void RelaySendQueue::clear() {
    for (Queue& queue : queues_) queue = Queue{};
    handed_.clear();
    handedBytes_ = 0;
    nextTurn_ = 0;
}

}  // namespace veltrix
