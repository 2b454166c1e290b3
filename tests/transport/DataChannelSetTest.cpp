#include "transport/DataChannelSet.h"
#include "transport/DeliveryWindow.h"
#include "transport/NetworkThread.h"
#include "transport/SctpAssociation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

constexpr int kControl = 0;
constexpr int kVideo = 1;

// Two data-channel sets, each on its own association, joined by an in-memory path on one network
// thread. The path from A to B is a bottleneck that delivers a few packets each millisecond (its
// queue never overflows), and can be cut: what crosses a cut path is lost.
class ChannelPair {
public:
    struct End {
        std::unique_ptr<DataChannelSet::Status[]> status{new DataChannelSet::Status[2]};
        std::shared_ptr<DeliveryWindow> window;
        std::unique_ptr<SctpAssociation> sctp;
        std::unique_ptr<DataChannelSet> channels;
        std::string failure;
        int open = 0;
        std::vector<std::uint64_t> received[2];  // sizes of the messages received per channel
        std::vector<int> arrivals;               // the channel of each message received, in order
    };

    explicit ChannelPair(int packetsPerMillisecond) : state_(std::make_shared<State>()) {
        thread_.invoke([&] {
            state_->packetsPerMillisecond = packetsPerMillisecond;
            make(0);
            make(1);
            std::weak_ptr<State> weak = state_;
            state_->neck = std::make_unique<NetworkThread::Timer>([weak] {
                auto state = weak.lock();
                if (!state || state->gone) return;
                for (int i = 0; i < state->packetsPerMillisecond && !state->towardsB.empty(); ++i) {
                    const std::vector<std::uint8_t> packet = std::move(state->towardsB.front());
                    state->towardsB.pop_front();
                    if (state->ends[1].sctp) state->ends[1].sctp->input(packet.data(), packet.size());
                }
            });
            state_->neck->start(1ms, true);
            state_->ends[0].sctp->connect();
            state_->ends[1].sctp->connect();
        });
    }
    ~ChannelPair() {
        thread_.invoke([&] {
            state_->gone = true;
            state_->neck.reset();
            for (End& end : state_->ends) {
                end.channels->detach();
                end.sctp.reset();
                end.window->close();
            }
        });
    }

    template <typename Work>
    auto with(Work&& work) {
        decltype(work(state_->ends)) result{};
        thread_.invoke([&] { result = work(state_->ends); });
        return result;
    }

    template <typename Predicate>
    bool waitFor(Predicate&& predicate, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (with(predicate)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Cuts the path both ways (and drops what waits at the bottleneck), or mends it.
    void cut(bool cut) {
        thread_.invoke([&] {
            state_->cut = cut;
            if (cut) state_->towardsB.clear();
        });
    }

private:
    struct State {
        End ends[2];
        std::deque<std::vector<std::uint8_t>> towardsB;
        std::unique_ptr<NetworkThread::Timer> neck;
        int packetsPerMillisecond = 1;
        bool cut = false;
        bool gone = false;
    };

    void make(int self) {
        End& end = state_->ends[self];
        std::weak_ptr<State> weak = state_;
        end.window = std::make_shared<DeliveryWindow>(64 * 1024 * 1024, [] {});
        end.channels = std::make_unique<DataChannelSet>(
            std::vector<DataChannelSet::Spec>{{"control", true}, {"video", true}}, end.status.get(), end.window,
            DataChannelSet::Events{
                [](const std::string&, int) {},
                [&end](int) { ++end.open; },
                [](int) {},
                [&end](int channel, QByteArray data, std::shared_ptr<DeliveryWindow::Ticket>) {
                    end.received[channel].push_back(static_cast<std::uint64_t>(data.size()));
                    end.arrivals.push_back(channel);
                },
            });
        end.sctp = std::make_unique<SctpAssociation>(
            SctpAssociation::Settings{},
            SctpAssociation::Callbacks{
                [weak, self](const std::uint8_t* data, std::size_t size) {
                    NetworkThread::current()->post(
                        [weak, self, packet = std::vector<std::uint8_t>(data, data + size)]() mutable {
                            auto state = weak.lock();
                            if (!state || state->gone || state->cut) return;
                            if (self == 0) {
                                state->towardsB.push_back(std::move(packet));
                                return;
                            }
                            if (state->ends[0].sctp) state->ends[0].sctp->input(packet.data(), packet.size());
                        });
                },
                [&end, self] {
                    if (self == 0) end.channels->openAll();
                },
                [&end](const std::string& reason) { end.failure = reason; },
                [] {},
                [&end] { end.channels->receive(); },
                [&end] { end.channels->pump(); },
                [&end](std::uint16_t stream) { end.channels->onIncomingStreamReset(stream); },
            });
        end.channels->attach(end.sctp.get(), self == 0);
    }

    NetworkThread thread_;
    std::shared_ptr<State> state_;
};

void enqueue(ChannelPair::End& end, int channel, std::size_t size, bool bulk) {
    end.status[channel].buffered += size;
    end.channels->enqueue(channel, QByteArray(static_cast<qsizetype>(size), 'x'), false, bulk);
}

// A loss burst collapses the congestion window while SCTP holds megabytes of file data on the
// control stream and a large video message is half handed to it. The message's stream holds
// SCTP's scheduler until its end arrives, so the rest of it must still get in: every message
// arrives once the path is back, on both channels.
TEST(DataChannelSetTest, ALossBurstWithAMessageInPiecesLeavesNoChannelStuck) {
    ChannelPair pair(8);  // about 9 MB/s
    ASSERT_TRUE(pair.waitFor([](ChannelPair::End* ends) { return ends[0].open == 2 && ends[1].open == 2; }, 10s));

    constexpr int kFileChunks = 160;
    constexpr std::size_t kFileChunk = 64 * 1024;
    constexpr std::size_t kVideoMessage = 8 * 1024 * 1024;
    pair.with([&](ChannelPair::End* ends) {
        for (int i = 0; i < kFileChunks; ++i) enqueue(ends[0], kControl, kFileChunk, true);
        return true;
    });
    // The window opens while the file data flows; then a large video message goes in pieces.
    std::this_thread::sleep_for(400ms);
    pair.with([&](ChannelPair::End* ends) {
        enqueue(ends[0], kVideo, kVideoMessage, false);
        return true;
    });
    std::this_thread::sleep_for(150ms);
    pair.cut(true);
    std::this_thread::sleep_for(2500ms);
    // Time-outs during the cut do not stretch the next one: data flows within a second of the
    // path's return.
    const std::uint32_t rto = pair.with([](ChannelPair::End* ends) { return ends[0].sctp->stats().rtoMs; });
    EXPECT_LE(rto, 1000u) << "the retransmission time-out grew to " << rto << " ms";
    pair.cut(false);

    const bool arrived = pair.waitFor(
        [&](ChannelPair::End* ends) {
            return ends[1].received[kControl].size() == kFileChunks && ends[1].received[kVideo].size() == 1;
        },
        40s);
    pair.with([&](ChannelPair::End* ends) {
        EXPECT_TRUE(arrived) << "file chunks " << ends[1].received[kControl].size() << " of " << kFileChunks
                             << ", video messages " << ends[1].received[kVideo].size() << " of 1";
        EXPECT_EQ(ends[0].failure, "");
        EXPECT_EQ(ends[1].failure, "");
        EXPECT_TRUE(ends[0].channels->drained());
        return true;
    });
}

// SCTP is handed about a round trip of what the path delivers, not megabytes: the rest waits
// in the channels' queues, where a later control message can still go first. What SCTP holds of
// each channel is counted, with the time its oldest byte was handed over, until the peer
// acknowledges it.
TEST(DataChannelSetTest, WhatSctpHoldsOfEachChannelIsBoundedAndCountedUntilAcknowledged) {
    ChannelPair pair(8);
    ASSERT_TRUE(pair.waitFor([](ChannelPair::End* ends) { return ends[0].open == 2 && ends[1].open == 2; }, 10s));
    pair.cut(true);

    // A frame first and small file messages, so both fit the fresh association's budget.
    constexpr int kFileChunks = 384;
    constexpr std::size_t kFileChunk = 4 * 1024;
    constexpr std::size_t kFrame = 4 * 1024;
    const std::uint64_t queued[2] = {kFileChunks * kFileChunk, kFrame};
    const auto before = std::chrono::steady_clock::now();
    pair.with([&](ChannelPair::End* ends) {
        enqueue(ends[0], kVideo, kFrame, false);
        for (int i = 0; i < kFileChunks; ++i) enqueue(ends[0], kControl, kFileChunk, true);
        return true;
    });
    std::this_thread::sleep_for(200ms);
    pair.with([&](ChannelPair::End* ends) {
        const DataChannelSet::Status* status = ends[0].status.get();
        std::uint64_t inSctp = 0;
        for (int channel : {kControl, kVideo}) {
            EXPECT_EQ(status[channel].inSctp + status[channel].buffered, queued[channel]) << "channel " << channel;
            EXPECT_GT(status[channel].inSctp.load(), 0u) << "channel " << channel;
            const std::int64_t since = status[channel].oldestInSctpSinceNs;
            EXPECT_GE(since, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
            inSctp += status[channel].inSctp;
        }
        // Nothing is acknowledged on a cut path: SCTP holds what it was handed, within the budget.
        EXPECT_LE(inSctp, ends[0].sctp->held());
        EXPECT_LE(ends[0].sctp->held(), ends[0].sctp->sendBudget() + 1024);
        EXPECT_LT(inSctp, 256u * 1024u) << "SCTP was handed far more than the path delivers";
        return true;
    });

    pair.cut(false);
    ASSERT_TRUE(pair.waitFor(
        [&](ChannelPair::End* ends) {
            return ends[1].received[kControl].size() == kFileChunks && ends[1].received[kVideo].size() == 1 &&
                   ends[0].status[kControl].inSctp == 0 && ends[0].status[kVideo].inSctp == 0;
        },
        30s));
    pair.with([](ChannelPair::End* ends) {
        EXPECT_EQ(ends[0].status[kControl].oldestInSctpSinceNs.load(), 0);
        EXPECT_EQ(ends[0].status[kVideo].oldestInSctpSinceNs.load(), 0);
        return true;
    });
}

// The channels share the path by bytes: video frames of a few KiB queued with file chunks of
// 64 KiB get as many bytes through as the file, not one frame per chunk.
TEST(DataChannelSetTest, ChannelsTakeTurnsByBytesNotByMessages) {
    ChannelPair pair(8);
    ASSERT_TRUE(pair.waitFor([](ChannelPair::End* ends) { return ends[0].open == 2 && ends[1].open == 2; }, 10s));
    constexpr int kFileChunks = 8;
    constexpr int kFrames = 32;
    pair.with([&](ChannelPair::End* ends) {
        for (int i = 0; i < kFileChunks; ++i) enqueue(ends[0], kControl, 64 * 1024, true);
        for (int i = 0; i < kFrames; ++i) enqueue(ends[0], kVideo, 4 * 1024, false);
        return true;
    });
    ASSERT_TRUE(pair.waitFor(
        [&](ChannelPair::End* ends) {
            return ends[1].received[kControl].size() == kFileChunks && ends[1].received[kVideo].size() == kFrames;
        },
        30s));
    pair.with([&](ChannelPair::End* ends) {
        // 128 KiB of frames share the path with the file's first chunks: they are through by the
        // file's third chunk or so (one frame a chunk, the last would come after the whole file).
        const std::vector<int>& arrivals = ends[1].arrivals;
        const auto lastFrame = std::find(arrivals.rbegin(), arrivals.rend(), kVideo);
        const auto chunksBefore = std::count(lastFrame, arrivals.rend(), kControl);
        EXPECT_LE(chunksBefore, 4) << "file chunks through before the last frame";
        return true;
    });
}

}  // namespace
}  // namespace veltrix
