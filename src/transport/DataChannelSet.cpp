/*
 * Runs the data channels over one SCTP association. Establishment messages (OPEN and ACK) bind
 * each configured channel to a stream; incoming messages are sorted by stream and payload
 * identifier and passed on through Events together with a DeliveryWindow ticket; outgoing messages
 * wait in per-channel queues that pump() hands to SCTP in pieces. A channel with a message half
 * handed over (sending_) keeps SCTP until that message ends; otherwise the channels take turns
 * measured in bytes handed. Each piece handed is recorded in handed_, so that as the association's
 * acknowledged count grows, the per-channel Status figures for other threads can be kept current.
 * Nothing is opened, read or sent until attach.
 */
#include "transport/DataChannelSet.h"

#include "transport/DataChannelEstablishment.h"
#include "shared/Logging.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace veltrix {

namespace {

namespace dc = datachannel;

// Bytes handed to SCTP per call; its room bounds what it holds.
constexpr std::size_t kSendPiece = 256 * 1024;
// What a channel may hand to SCTP in one turn before the next channel's turn: a file chunk's
// worth, so the channels share the path by bytes, not by messages (by messages, a file chunk of
// 64 KiB would take the turn as often as a video frame of a few KiB, and video would queue
// behind the download).
constexpr std::uint64_t kTurnBytes = 64 * 1024;
// Room smaller than this is left to grow before a message that does not fit goes on in pieces.
constexpr std::uint64_t kSmallestPiece = 4096;
// The priority an OPEN carries (what WebRTC peers call "low", their default).
constexpr std::uint16_t kChannelPriority = 256;
// Channels of other labels that the peer may open (each is closed again at once).
constexpr std::size_t kMaxForeignStreams = 64;

const SctpAssociation::SendOptions kEstablishment{};  // ordered, reliable

// Stored in Handed::sinceNs and published as oldestInSctpSinceNs; ageOf turns it back into a time
// point of the same clock.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DataChannelSet::DataChannelSet(std::vector<Spec> specs, Status* status, std::shared_ptr<DeliveryWindow> window,
                               Events events)
    : status_(status), window_(std::move(window)), events_(std::move(events)) {
    // A channel's index is its position in specs, and status_ is indexed the same way, so it must
    // point to at least as many Status entries as there are specs.
    for (Spec& spec : specs) {
        Channel channel;
        channel.options.ordered = spec.ordered;
        channel.spec = std::move(spec);
        channels_.push_back(std::move(channel));
    }
    inSctp_.assign(channels_.size(), 0);
}

// Clamped at zero in case `now` lies before the recorded time.
std::chrono::milliseconds DataChannelSet::ageOf(std::int64_t sinceNs, std::chrono::steady_clock::time_point now) {
    if (sinceNs == 0) return {};
    const auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(sinceNs));
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(now - since));
}

void DataChannelSet::attach(SctpAssociation* sctp, bool evenStreams) {
    sctp_ = sctp;
    evenStreams_ = evenStreams;
}

void DataChannelSet::openAll() {
    if (!sctp_) return;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& channel = channels_[i];
        if (channel.stream >= 0) continue;
        // Each side takes one parity, so the two sides never pick the same stream: channel 2 on
        // the odd side gets stream 5.
        channel.stream = static_cast<int>(2 * i + (evenStreams_ ? 0 : 1));
        channel.opening = true;
        dc::OpenMessage open;
        // Channels opened here are always reliable; only their ordering varies.
        open.channelType = channel.spec.ordered ? dc::kReliable : (dc::kReliable | dc::kUnorderedFlag);
        open.priority = kChannelPriority;
        open.label = channel.spec.label;
        const std::vector<std::uint8_t> wire = open.serialize();
        // A failed OPEN is only logged; the channel keeps its stream and stays opening, so a later
        // openAll skips it.
        if (sctp_->send(static_cast<std::uint16_t>(channel.stream), dc::kPpidControl, kEstablishment, wire.data(),
                        wire.size(), true) != static_cast<std::int64_t>(wire.size()))
            spdlog::warn("DataChannelSet: opening '{}' failed", channel.spec.label);
    }
}

void DataChannelSet::receive() {
    // Once the window is full, the rest stays in SCTP until receive is called again.
    while (sctp_ && window_->hasRoom()) {
        auto message = sctp_->receive();
        if (!message) return;
        handle(std::move(*message));
    }
}

void DataChannelSet::handle(SctpAssociation::Message&& message) {
    switch (message.ppid) {
    case dc::kPpidControl:
        handleEstablishment(message.stream, message.data);
        return;
    case dc::kPpidBinary:
    case dc::kPpidBinaryEmpty: {
        const int index = channelOnStream(message.stream);
        if (index < 0) return;
        Channel& channel = channels_[static_cast<std::size_t>(index)];
        // Data before the ACK opens the channel as the ACK would.
        if (channel.opening && !channel.open) markOpen(index);
        if (!channel.open) return;
        // The one byte that stands for an empty message is dropped, and the message goes on as
        // empty.
        QByteArray data = message.ppid == dc::kPpidBinaryEmpty ? QByteArray() : std::move(message.data);
        auto ticket = window_->admit(static_cast<std::uint64_t>(data.size()));
        events_.message(index, std::move(data), std::move(ticket));
        return;
    }
    case dc::kPpidString:
    case dc::kPpidStringEmpty:
        return;  // text messages are not part of the protocol
    default:
        spdlog::debug("DataChannelSet: message with payload identifier {} on stream {} ignored", message.ppid,
                      message.stream);
        return;
    }
}

void DataChannelSet::handleEstablishment(std::uint16_t stream, const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    const auto size = static_cast<std::size_t>(data.size());
    // An ACK opens only a channel this side is still waiting on; a duplicate or stray ACK changes
    // nothing.
    if (dc::isAckMessage(bytes, size)) {
        const int index = channelOnStream(stream);
        if (index >= 0 && channels_[static_cast<std::size_t>(index)].opening &&
            !channels_[static_cast<std::size_t>(index)].open)
            markOpen(index);
        return;
    }
    std::string error;
    const auto open = dc::OpenMessage::parse(bytes, size, &error);
    if (!open) {
        spdlog::warn("DataChannelSet: malformed establishment message on stream {} ({}), ignored", stream, error);
        return;
    }
    // A stream already bound to a channel, or remembered as foreign, is never bound again.
    if (channelOnStream(stream) >= 0 ||
        std::find(foreignStreams_.begin(), foreignStreams_.end(), stream) != foreignStreams_.end()) {
        spdlog::warn("DataChannelSet: channel '{}' opened on stream {}, which is in use; ignored",
                     logging::peerText(open->label), stream);
        return;
    }
    // Only a channel that has no stream yet and has sent no OPEN of its own is adopted; with two
    // specs of one label, the first free one is taken.
    const auto found = std::find_if(channels_.begin(), channels_.end(), [&](const Channel& channel) {
        return channel.spec.label == open->label && channel.stream < 0 && !channel.opening;
    });
    if (found == channels_.end()) {
        // An index of -1 tells the receiver that the channel is not kept.
        events_.incomingChannel(open->label, -1);
        // Past kMaxForeignStreams the stream is still reset but not remembered, so the peer's
        // later reset of it matches nothing and is ignored.
        if (foreignStreams_.size() < kMaxForeignStreams) foreignStreams_.push_back(stream);
        sctp_->resetStream(stream);  // not kept: closed again
        return;
    }
    const int index = static_cast<int>(found - channels_.begin());
    found->stream = stream;
    found->options.ordered = open->ordered();
    // The unordered flag is masked off so the type is compared by reliability alone: an unordered,
    // retransmit-limited type maps to Rexmit with ordered false.
    switch (open->channelType & ~dc::kUnorderedFlag) {
    case dc::kPartialReliableRexmit:
        found->options.partial = SctpAssociation::SendOptions::Partial::Rexmit;
        break;
    case dc::kPartialReliableTimed:
        found->options.partial = SctpAssociation::SendOptions::Partial::Timed;
        break;
    default:
        found->options.partial = SctpAssociation::SendOptions::Partial::None;
        break;
    }
    found->options.prValue = open->reliabilityParameter;
    const std::vector<std::uint8_t> ack = dc::ackMessage();
    // The ACK is handed to SCTP before the channel is reported open, so anything the channelOpen
    // handler queues is handed after it.
    sctp_->send(stream, dc::kPpidControl, kEstablishment, ack.data(), ack.size(), true);
    events_.incomingChannel(open->label, index);
    markOpen(index);
}

void DataChannelSet::onIncomingStreamReset(std::uint16_t stream) {
    // The reset of a foreign stream only forgets it; a stream bound to no channel is ignored.
    const auto foreign = std::find(foreignStreams_.begin(), foreignStreams_.end(), stream);
    if (foreign != foreignStreams_.end()) {
        foreignStreams_.erase(foreign);
        return;
    }
    const int index = channelOnStream(stream);
    if (index >= 0) markClosed(index);
}

void DataChannelSet::enqueue(int index, QByteArray data, bool text, bool bulk) {
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    if (!channel.open) {
        // The caller already counted these bytes in buffered; a channel that is not open drops the
        // message and takes the count back.
        status_[index].buffered -= static_cast<std::uint64_t>(data.size());
        return;
    }
    auto at = channel.queue.end();
    // A non-bulk message goes before the first bulk message not yet started: with the queue [bulk
    // A half sent, bulk B], a key press lands between A and B.
    if (!bulk) {
        // Ahead of the first bulk message not yet started; a started one is finished first.
        at = std::find_if(channel.queue.begin(), channel.queue.end(),
                          [](const Outgoing& queued) { return queued.bulk && queued.offset == 0; });
        if (at == channel.queue.begin() && sending_ == index) ++at;
    }
    channel.queue.insert(at, Outgoing{std::move(data), text, bulk, 0});
    pump();
}

void DataChannelSet::pump() {
    // Acknowledged pieces are settled first, so the published figures are current before new
    // pieces are added.
    settleAcknowledged();
    while (sctp_ && sctp_->isConnected()) {
        int index = sending_;
        // A channel in mid-message always goes first; otherwise the first non-empty queue from
        // nextTurn_ onward, wrapping around.
        for (std::size_t turn = 0; index < 0 && turn < channels_.size(); ++turn) {
            const int candidate = static_cast<int>((static_cast<std::size_t>(nextTurn_) + turn) % channels_.size());
            if (!channels_[static_cast<std::size_t>(candidate)].queue.empty()) index = candidate;
        }
        if (index < 0) return;
        // The turn's byte count starts from the association's handed() count when a new channel
        // takes over.
        if (index != turnOwner_) {
            turnOwner_ = index;
            turnStart_ = sctp_->handed();
        }
        // When SCTP takes no more, sending_ and the turn are kept, so the next pump resumes where
        // this one stopped.
        if (!sendFront(index)) return;
        if (sending_ < 0) {
            // With 40 KiB frames, the turn holds after the first (40 KiB under 64 KiB) and passes
            // after the second (80 KiB); index + 1 past the last channel wraps in the modulo
            // above.
            const bool keepsTurn = !channels_[static_cast<std::size_t>(index)].queue.empty() &&
                                   sctp_->handed() - turnStart_ < kTurnBytes;
            nextTurn_ = keepsTurn ? index : index + 1;
            if (!keepsTurn) turnOwner_ = -1;
        }
    }
}

bool DataChannelSet::sendFront(int index) {
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    Outgoing& out = channel.queue.front();
    const auto size = static_cast<std::uint64_t>(out.data.size());
    const auto stream = static_cast<std::uint16_t>(channel.stream);
    if (size == 0) {
        // SCTP carries no empty message: one zero byte with the "empty" identifier stands for it.
        static const std::uint8_t zero = 0;
        const std::int64_t sent = sctp_->send(stream, out.text ? dc::kPpidStringEmpty : dc::kPpidBinaryEmpty,
                                              channel.options, &zero, 1, true);
        // A refused send leaves the message queued for the next pump.
        if (sent <= 0) return false;
        channel.queue.pop_front();
        return true;
    }
    const std::uint64_t remaining = size - out.offset;
    const std::uint64_t room = sctp_->room();
    // A message that fits the room goes whole; a larger one goes in pieces once a few KiB are
    // free (SCTP always takes the rest of a message it has begun: see SctpAssociation::room()).
    if (room < std::min(remaining, kSmallestPiece)) return false;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, kSendPiece, room}));
    // Only the piece that ends the message carries the end-of-record mark.
    const bool last = piece == remaining;
    const std::int64_t sent =
        sctp_->send(stream, out.text ? dc::kPpidString : dc::kPpidBinary, channel.options,
                    reinterpret_cast<const std::uint8_t*>(out.data.constData()) + out.offset, piece, last);
    if (sent <= 0) return false;
    out.offset += static_cast<std::uint64_t>(sent);
    // Bytes leave buffered here and enter inSctp through recordHanded, so their sum still counts
    // them.
    status_[index].buffered -= static_cast<std::uint64_t>(sent);
    recordHanded(index, static_cast<std::uint64_t>(sent), sending_ == index);
    if (out.offset < size) {
        sending_ = index;
        // A short send means SCTP is full, and the false result stops pump; a whole piece lets
        // pump go on with the next one.
        return static_cast<std::size_t>(sent) == piece;
    }
    // The message is finished, so other channels may take SCTP again.
    sending_ = -1;
    channel.queue.pop_front();
    return true;
}

void DataChannelSet::recordHanded(int index, std::uint64_t size, bool continuing) {
    const auto channel = static_cast<std::size_t>(index);
    // Pieces merge only while the last record is this channel's, so the merged record keeps the
    // time of the message's first piece.
    if (continuing && !handed_.empty() && handed_.back().channel == index) {
        // The next piece of the message last handed: one record, as old as its first piece.
        handed_.back().end = sctp_->handed();
        handed_.back().size += size;
    } else {
        handed_.push_back(Handed{index, sctp_->handed(), size, steadyNowNs()});
    }
    inSctp_[channel] += size;
    publishInSctp(index);
}

void DataChannelSet::settleAcknowledged() {
    if (!sctp_ || handed_.empty()) return;
    const std::uint64_t acknowledged = sctp_->acknowledged();
    std::vector<bool> changed(channels_.size(), false);
    while (!handed_.empty()) {
        Handed& front = handed_.front();
        const auto channel = static_cast<std::size_t>(front.channel);
        // Both counts are in association bytes: for end 5000 and size 2000, start is 3000; with
        // acknowledged at 4000, 1000 bytes are settled and 1000 stay.
        const std::uint64_t start = front.end - front.size;
        // Records are in handed order, so once one is not reached, none after it is either.
        if (acknowledged <= start) break;
        changed[channel] = true;
        if (acknowledged < front.end) {
            const std::uint64_t done = acknowledged - start;
            front.size -= done;
            inSctp_[channel] -= done;
            break;
        }
        inSctp_[channel] -= front.size;
        handed_.pop_front();
    }
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (changed[i]) publishInSctp(static_cast<int>(i));
}

void DataChannelSet::publishInSctp(int index) {
    const auto channel = static_cast<std::size_t>(index);
    status_[channel].inSctp = inSctp_[channel];
    std::int64_t oldest = 0;
    // The first record of the channel in handed_ is its oldest, since records keep the order
    // handed.
    if (inSctp_[channel] > 0) {
        const auto found = std::find_if(handed_.begin(), handed_.end(),
                                        [index](const Handed& piece) { return piece.channel == index; });
        if (found != handed_.end()) oldest = found->sinceNs;
    }
    status_[channel].oldestInSctpSinceNs = oldest;
}

void DataChannelSet::markOpen(int index) {
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    channel.opening = false;
    channel.open = true;
    status_[index].open = true;
    events_.channelOpen(index);
}

void DataChannelSet::markClosed(int index) {
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    // closed is never cleared, so a channel closes at most once.
    if (channel.closed) return;
    channel.closed = true;
    channel.open = channel.opening = false;
    status_[index].open = false;
    // A message half handed to SCTP must be finished (its stream is held until it ends); the rest
    // of the queue goes.
    const std::size_t keep = sending_ == index ? 1 : 0;
    while (channel.queue.size() > keep) {
        const Outgoing& dropped = channel.queue.back();
        // Only the unsent part is taken off buffered; sendFront already took off what was handed.
        status_[index].buffered -= static_cast<std::uint64_t>(dropped.data.size()) - dropped.offset;
        channel.queue.pop_back();
    }
    // Resets this side's direction of the stream as well.
    if (sctp_) sctp_->resetStream(static_cast<std::uint16_t>(channel.stream));
    events_.channelClosed(index);
}

// Counts only the queues: bytes handed to SCTP but not yet acknowledged do not keep this false.
bool DataChannelSet::drained() const {
    return std::all_of(channels_.begin(), channels_.end(),
                       [](const Channel& channel) { return channel.queue.empty(); });
}

void DataChannelSet::detach() {
    sctp_ = nullptr;
    sending_ = -1;
    turnOwner_ = -1;
    handed_.clear();
    inSctp_.assign(channels_.size(), 0);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        channels_[i].queue.clear();
        channels_[i].open = channels_[i].opening = false;
        // Status is cleared as well, so readers on other threads see nothing open or pending.
        status_[i].open = false;
        status_[i].buffered = 0;
        status_[i].inSctp = 0;
        status_[i].oldestInSctpSinceNs = 0;
    }
}

// A channel without a stream holds -1, which no 16-bit stream id equals after promotion.
int DataChannelSet::channelOnStream(std::uint16_t stream) const {
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].stream == stream) return static_cast<int>(i);
    return -1;
}

}  // namespace veltrix
