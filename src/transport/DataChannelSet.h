#pragma once

#include "transport/DeliveryWindow.h"
#include "transport/SctpAssociation.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrix {

// The data channels of one peer connection on its SCTP association: opening them (the offerer)
// or adopting them (the answerer) with the establishment protocol, their outgoing queues, and
// the sorting of incoming messages by stream and payload identifier.
//
// Outgoing messages are handed to SCTP piece by piece with an end-of-record mark on the last;
// SCTP does not let two messages' pieces cross, so a message once started is finished first,
// and the channels take turns: a turn lasts messages up to a file chunk's worth of bytes, so a
// channel of small messages (video frames) gets as many bytes as one of large ones. Within a channel, a message queued as bulk
// (file data) waits behind every other message: one queued later that is not bulk (a key press)
// goes ahead of the bulk messages not yet started, so it never waits behind file data queued
// here. Bulk messages keep their order among themselves, as do the others.
//
// Lives on the network thread, except ChannelStatus, which other threads read.
class DataChannelSet {
public:
    struct Spec {
        std::string label;
        bool ordered = true;
    };

    // What other threads may read of a channel.
    struct Status {
        std::atomic<bool> open{false};
        // Bytes queued here, not yet handed to SCTP.
        std::atomic<std::uint64_t> buffered{0};
        // Bytes handed to SCTP and not yet acknowledged by the peer: together with `buffered`,
        // what still waits to reach the peer. And when the oldest of them was handed over
        // (steady clock, nanoseconds since its epoch; 0 while SCTP holds nothing of the channel).
        std::atomic<std::uint64_t> inSctp{0};
        std::atomic<std::int64_t> oldestInSctpSinceNs{0};
    };

    struct Events {
        std::function<void(const std::string& label, int channel)> incomingChannel;
        std::function<void(int channel)> channelOpen;
        std::function<void(int channel)> channelClosed;
        std::function<void(int channel, QByteArray data, std::shared_ptr<DeliveryWindow::Ticket> ticket)> message;
    };

    // How long ago `sinceNs` (an oldestInSctpSinceNs) was; zero for 0.
    static std::chrono::milliseconds ageOf(std::int64_t sinceNs,
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    DataChannelSet(std::vector<Spec> specs, Status* status, std::shared_ptr<DeliveryWindow> window, Events events);

    // The association the channels run on. `evenStreams`: this side opens channels on even
    // stream ids (it is the DTLS client).
    void attach(SctpAssociation* sctp, bool evenStreams);
    // Sends DATA_CHANNEL_OPEN for every channel (the offerer, once the association is up).
    void openAll();
    // Reads and handles what SCTP has, while the receive window has room.
    void receive();
    // The peer closed its side of a stream: the channel on it closes.
    void onIncomingStreamReset(std::uint16_t stream);
    // Queues a message on an open channel (status counted by the caller) and sends what fits.
    void enqueue(int channel, QByteArray data, bool text, bool bulk = false);
    // Sends what the queues hold, as far as SCTP's room takes it (SctpAssociation::room()).
    void pump();
    // True when every queued message has been handed to SCTP.
    bool drained() const;
    // Forgets the association and every queued message.
    void detach();

private:
    struct Outgoing {
        QByteArray data;
        bool text = false;
        bool bulk = false;
        std::uint64_t offset = 0;
    };
    struct Channel {
        Spec spec;
        int stream = -1;
        bool opening = false;  // OPEN sent, no ACK yet
        bool open = false;
        bool closed = false;
        SctpAssociation::SendOptions options;
        std::deque<Outgoing> queue;
    };

    int channelOnStream(std::uint16_t stream) const;
    void handle(SctpAssociation::Message&& message);
    void handleEstablishment(std::uint16_t stream, const QByteArray& data);
    void markOpen(int index);
    void markClosed(int index);
    // False when SCTP takes no more now.
    bool sendFront(int index);
    // Records a piece handed to SCTP (`continuing` a message begun before), and forgets the
    // pieces the peer has acknowledged.
    void recordHanded(int index, std::uint64_t size, bool continuing);
    void settleAcknowledged();
    void publishInSctp(int index);

    std::vector<Channel> channels_;
    Status* status_;
    std::shared_ptr<DeliveryWindow> window_;
    Events events_;
    SctpAssociation* sctp_ = nullptr;
    bool evenStreams_ = false;
    std::vector<std::uint16_t> foreignStreams_;  // streams of channels not kept
    int sending_ = -1;  // the channel whose message is half handed over
    // The pieces SCTP holds, in the order handed: SCTP sends them in that order, so what it no
    // longer holds is a prefix. `end` is the association's handed() count after the piece.
    struct Handed {
        int channel;
        std::uint64_t end;
        std::uint64_t size;
        std::int64_t sinceNs;
    };
    std::deque<Handed> handed_;
    std::vector<std::uint64_t> inSctp_;  // per channel, the bytes of handed_
    int nextTurn_ = 0;
    int turnOwner_ = -1;            // the channel whose turn it is, while it lasts
    std::uint64_t turnStart_ = 0;   // the association's handed() count when it began
};

}  // namespace veltrix
