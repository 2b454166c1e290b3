#include "transport/NetworkThread.h"
#include "transport/SctpAssociation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

// Two associations joined by an in-memory packet path on a network thread. Packets travel as
// posted work, so neither end is re-entered from inside usrsctp.
class SctpPair {
public:
    struct End {
        std::unique_ptr<SctpAssociation> sctp;
        bool connected = false;
        std::string failure;
        bool reading = true;
        std::vector<SctpAssociation::Message> messages;
        int writable = 0;
    };

    SctpPair(SctpAssociation::Settings first, SctpAssociation::Settings second) : state_(std::make_shared<State>()) {
        thread_.invoke([&] {
            make(0, first);
            make(1, second);
            state_->ends[0].sctp->connect();
            state_->ends[1].sctp->connect();
        });
    }
    ~SctpPair() {
        thread_.invoke([&] {
            state_->gone = true;
            state_->bottlenecks[0].timer.reset();
            state_->bottlenecks[1].timer.reset();
            state_->ends[0].sctp.reset();
            state_->ends[1].sctp.reset();
        });
    }

    // Runs `work` with both ends on the network thread.
    template <typename Work>
    auto with(Work&& work) {
        decltype(work(state_->ends)) result{};
        thread_.invoke([&] { result = work(state_->ends); });
        return result;
    }

    template <typename Predicate>
    bool waitFor(Predicate&& predicate, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (with(predicate)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // From now on the packets towards `end` pass a bottleneck: one leaves every `interval`, at
    // most `queueLimit` wait, and the ones beyond are dropped, as at a slow link's router.
    void throttleTowards(int end, std::chrono::milliseconds interval, std::size_t queueLimit) {
        thread_.invoke([&] {
            Bottleneck& neck = state_->bottlenecks[end];
            neck.queueLimit = queueLimit;
            std::weak_ptr<State> weak = state_;
            neck.timer = std::make_unique<NetworkThread::Timer>([weak, end] {
                auto state = weak.lock();
                if (!state || state->gone) return;
                Bottleneck& n = state->bottlenecks[end];
                if (n.queue.empty() || !state->ends[end].sctp) return;
                const std::vector<std::uint8_t> packet = std::move(n.queue.front());
                n.queue.pop_front();
                state->ends[end].sctp->input(packet.data(), packet.size());
            });
            neck.timer->start(interval, /*repeat=*/true);
        });
    }

    // Reads what waits at `end` (after it was told not to read).
    void readNow(int end) {
        with([end](End* ends) {
            ends[end].reading = true;
            drain(ends[end]);
            return true;
        });
    }

private:
    struct Bottleneck {
        std::unique_ptr<NetworkThread::Timer> timer;
        std::deque<std::vector<std::uint8_t>> queue;
        std::size_t queueLimit = 0;
    };
    struct State {
        End ends[2];
        Bottleneck bottlenecks[2];
        bool gone = false;
    };

    static void drain(End& end) {
        while (end.reading && end.sctp) {
            auto message = end.sctp->receive();
            if (!message) return;
            end.messages.push_back(std::move(*message));
        }
    }

    void make(int self, SctpAssociation::Settings settings) {
        End& end = state_->ends[self];
        std::weak_ptr<State> weak = state_;
        end.sctp = std::make_unique<SctpAssociation>(
            settings, SctpAssociation::Callbacks{
                          [weak, self](const std::uint8_t* data, std::size_t size) {
                              NetworkThread::current()->post([weak, self, packet = std::vector<std::uint8_t>(data, data + size)]() mutable {
                                  auto state = weak.lock();
                                  if (!state || state->gone || !state->ends[1 - self].sctp) return;
                                  Bottleneck& neck = state->bottlenecks[1 - self];
                                  if (neck.timer) {
                                      if (neck.queue.size() < neck.queueLimit) neck.queue.push_back(std::move(packet));
                                      return;
                                  }
                                  state->ends[1 - self].sctp->input(packet.data(), packet.size());
                              });
                          },
                          [&end] { end.connected = true; },
                          [&end](const std::string& reason) { end.failure = reason; },
                          [] {},
                          [&end] { drain(end); },
                          [&end] { ++end.writable; },
                          [](std::uint16_t) {},
                      });
    }

    NetworkThread thread_;
    std::shared_ptr<State> state_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 13));
    return data;
}

// Sends `data` as one message on `stream` in pieces, as far as SCTP takes it now; returns the
// bytes taken.
std::size_t sendPieces(SctpAssociation& sctp, std::uint16_t stream, const std::vector<std::uint8_t>& data,
                       std::size_t offset, std::size_t piece = 64 * 1024) {
    while (offset < data.size()) {
        const std::size_t size = std::min(piece, data.size() - offset);
        const std::int64_t sent = sctp.send(stream, 53, {}, data.data() + offset, size, offset + size == data.size());
        if (sent <= 0) break;
        offset += static_cast<std::size_t>(sent);
    }
    return offset;
}

TEST(SctpAssociationTest, APieceWiseMessageArrivesWholeAndALargerOneThanAllowedEndsTheAssociation) {
    SctpAssociation::Settings sender;
    SctpAssociation::Settings receiver;
    receiver.maxMessageSize = 1024 * 1024;
    SctpPair pair(sender, receiver);
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[0].connected && ends[1].connected; }));

    const auto allowed = pattern(1024 * 1024, 1);
    std::size_t sent = 0;
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        sent = sendPieces(*ends[0].sctp, 1, allowed, sent);
        return sent == allowed.size();
    }));
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[1].messages.size() == 1; }));
    pair.with([&](SctpPair::End* ends) {
        const auto& message = ends[1].messages[0];
        EXPECT_EQ(message.stream, 1);
        EXPECT_EQ(message.ppid, 53u);
        EXPECT_TRUE(message.data == QByteArray(reinterpret_cast<const char*>(allowed.data()), qsizetype(allowed.size())));
        return true;
    });

    const auto tooLarge = pattern(1024 * 1024 + 1, 2);
    sent = 0;
    pair.waitFor([&](SctpPair::End* ends) {
        sent = sendPieces(*ends[0].sctp, 1, tooLarge, sent);
        return sent == tooLarge.size() || !ends[1].failure.empty();
    });
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return !ends[1].failure.empty(); }));
    pair.with([](SctpPair::End* ends) {
        EXPECT_EQ(ends[1].failure, "message larger than the maximum message size");
        EXPECT_EQ(ends[1].messages.size(), 1u);
        return true;
    });
}

// Until a message's last piece arrives SCTP hands out nothing of any other stream: a peer that
// leaves one incomplete while this side has read everything it sent ends the association at the
// bound, instead of holding every later message.
TEST(SctpAssociationTest, AMessageLeftIncompletePastTheBoundEndsTheAssociation) {
    SctpAssociation::Settings sender;
    SctpAssociation::Settings receiver;
    receiver.incompleteMessageLimit = 300ms;
    SctpPair pair(sender, receiver);
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[0].connected && ends[1].connected; }));

    // All of a 3 MiB message but its last piece.
    const auto message = pattern(3 * 1024 * 1024, 4);
    const std::vector<std::uint8_t> allButLast(message.begin(), message.end() - 1);
    std::size_t sent = 0;
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        while (sent < allButLast.size()) {
            const std::size_t size = std::min<std::size_t>(64 * 1024, allButLast.size() - sent);
            const std::int64_t taken = ends[0].sctp->send(1, 53, {}, allButLast.data() + sent, size, false);
            if (taken <= 0) break;
            sent += static_cast<std::size_t>(taken);
        }
        return sent == allButLast.size();
    }));
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return !ends[1].failure.empty(); }, 10s));
    pair.with([](SctpPair::End* ends) {
        EXPECT_EQ(ends[1].failure, "message left incomplete");
        EXPECT_TRUE(ends[1].messages.empty());
        return true;
    });
}

// A large message over a slow path that drops what its queue cannot hold takes far longer than the
// bound, but grows all the while: it arrives whole, and the association stays up.
TEST(SctpAssociationTest, AMessageThatKeepsGrowingOverASlowLossyPathIsNotCutOff) {
    SctpAssociation::Settings sender;
    SctpAssociation::Settings receiver;
    receiver.incompleteMessageLimit = 1000ms;
    SctpPair pair(sender, receiver);
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[0].connected && ends[1].connected; }));
    // About 600 KB/s with a 40-packet queue: 2 MiB take some 3.5 s, with drops at the queue.
    pair.throttleTowards(1, 2ms, 40);

    const auto message = pattern(2 * 1024 * 1024, 5);
    std::size_t sent = 0;
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        sent = sendPieces(*ends[0].sctp, 1, message, sent);
        return sent == message.size() || !ends[1].failure.empty();
    }, 60s));
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[1].messages.size() == 1 || !ends[1].failure.empty(); },
                             60s));
    pair.with([&](SctpPair::End* ends) {
        EXPECT_EQ(ends[1].failure, "");
        EXPECT_EQ(ends[1].messages.size(), 1u);
        if (!ends[1].messages.empty()) {
            EXPECT_TRUE(ends[1].messages[0].data ==
                        QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size())));
        }
        return true;
    });
}

// A receiver that reads nothing closes its window: the sender's buffer fills and SCTP takes no
// more, with the receiver holding no more than its buffer. Once it reads, everything arrives.
TEST(SctpAssociationTest, AReceiverThatDoesNotReadHoldsTheSenderBack) {
    SctpAssociation::Settings settings;
    settings.sendBuffer = 1024 * 1024;
    settings.receiveBuffer = 1024 * 1024;
    SctpPair pair(settings, settings);
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[0].connected && ends[1].connected; }));
    pair.with([](SctpPair::End* ends) { return ends[1].reading = false; });

    const auto message = pattern(8 * 1024 * 1024, 3);
    std::size_t sent = 0;
    std::size_t stalledAt = 0;
    // Sends until SCTP has taken nothing for a while: the window is shut.
    for (int quiet = 0; quiet < 40 && sent < message.size(); std::this_thread::sleep_for(10ms)) {
        const std::size_t before = sent;
        sent = pair.with([&](SctpPair::End* ends) { return sendPieces(*ends[0].sctp, 3, message, sent); });
        quiet = sent == before ? quiet + 1 : 0;
        stalledAt = sent;
    }
    EXPECT_LT(stalledAt, std::size_t{4 * 1024 * 1024}) << "the sender was not held back";
    EXPECT_GT(stalledAt, std::size_t{0});
    pair.with([](SctpPair::End* ends) { return ends[1].messages.empty(); });

    pair.readNow(1);
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        sent = sendPieces(*ends[0].sctp, 3, message, sent);
        SctpPair::End& receiver = ends[1];
        while (auto next = receiver.sctp->receive()) receiver.messages.push_back(std::move(*next));
        return receiver.messages.size() == 1;
    }, 60s));
    pair.with([&](SctpPair::End* ends) {
        EXPECT_TRUE(ends[1].messages[0].data ==
                    QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size())));
        EXPECT_TRUE(ends[1].failure.empty());
        return true;
    });
}

// A sender that pauses, its data all acknowledged, keeps the congestion window it earned: the
// next message is not held to a few packets (on a long path the window would take seconds to
// grow back, and a sender whose queue runs short now and then would crawl).
TEST(SctpAssociationTest, APauseWithNothingLostKeepsTheCongestionWindow) {
    SctpAssociation::Settings settings;
    SctpPair pair(settings, settings);
    ASSERT_TRUE(pair.waitFor([](SctpPair::End* ends) { return ends[0].connected && ends[1].connected; }));

    const auto bulk = pattern(4 * 1024 * 1024, 6);
    std::size_t sent = 0;
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        sent = sendPieces(*ends[0].sctp, 1, bulk, sent);
        return ends[1].messages.size() == 1 && ends[0].sctp->held() == 0;
    }));
    const std::uint32_t earned = pair.with([](SctpPair::End* ends) { return ends[0].sctp->stats().cwnd; });
    ASSERT_GT(earned, 64u * 1024u);

    const auto small = pattern(1000, 7);
    pair.with([&](SctpPair::End* ends) { return sendPieces(*ends[0].sctp, 1, small, 0); });
    ASSERT_TRUE(pair.waitFor([&](SctpPair::End* ends) {
        return ends[1].messages.size() == 2 && ends[0].sctp->held() == 0;
    }));
    pair.with([&](SctpPair::End* ends) {
        const SctpAssociation::Stats stats = ends[0].sctp->stats();
        EXPECT_GE(stats.cwnd, earned / 2) << "the window fell from " << earned << " to " << stats.cwnd;
        EXPECT_EQ(stats.handed, bulk.size() + small.size());
        EXPECT_EQ(stats.acknowledged, stats.handed);
        EXPECT_EQ(stats.held, 0u);
        return true;
    });
}

// The budget is what the path delivers over its round trip without a queue, a quarter more (so a
// path with room shows it), and a margin; the window and the queue's delay count for nothing.
TEST(SctpAssociationTest, TheSendBudgetFollowsWhatThePathDeliversWithinItsBounds) {
    constexpr std::uint64_t kLargest = 12 * 1024 * 1024;
    constexpr std::uint64_t kFloor = SctpAssociation::kBudgetFloor;
    struct Case {
        const char* path;
        double bytesPerSecond;
        std::chrono::milliseconds shortestRoundTrip;
        std::uint64_t largest;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"a fresh association", 0, 0ms, kLargest, kFloor},
        {"100 Mbit/s, 160 ms", 12'500'000, 160ms, kLargest, 2'875'000},  // below 1,000 packets queued
        {"5 Mbit/s, 40 ms", 625'000, 40ms, kLargest, 50'000},
        {"a short fast path", 100'000'000, 1ms, kLargest, 3'125'000},
        {"never past the bound", 1e9, 500ms, kLargest, kLargest},
        {"a bound below the floor", 0, 10ms, 8 * 1024, 8 * 1024},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(double(SctpAssociation::sendBudgetFor(c.bytesPerSecond, c.shortestRoundTrip, c.largest)),
                    double(c.expected), 2.0)
            << c.path;
}


}  // namespace
}  // namespace veltrix
