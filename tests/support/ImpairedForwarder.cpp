/*
 * Runs the forwarding thread of an impaired path: `start` opens an eventfd once and launches
 * `run`, which reads packets from either end through the owner's `ReadPacket`, asks that way's
 * `ImpairedDirection` when each is due or whether it is lost, and holds admitted packets in a
 * min-heap. Each loop pass delivers every due packet, then waits in ppoll until the earliest due
 * time, a readable end or the wake descriptor. Outage deadlines and counters are atomics shared
 * with callers on other threads; `stop` signals the eventfd and joins, and the held packets are
 * lost.
 */
#include "ImpairedForwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <queue>
#include <vector>

namespace veltrix::test {

namespace {

using Clock = ImpairedDirection::Clock;

// Bigger than any datagram on loopback and any packet at a TUN device's MTU.
constexpr std::size_t kMaxPacket = 65536;
// How long the thread sleeps when nothing is in flight: only the wake descriptor cuts it short
// otherwise, and a new arrival always does.
constexpr timespec kIdleWait{0, 50'000'000};

// A packet on its way through the path.
struct InFlight {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps arrivals with the same due time in order
    ImpairedForwarder::Side to;
    std::vector<std::uint8_t> data;
    // With std::greater this makes the top the earliest due time; on a tie the lower sequence
    // wins, so two packets due at 5 ms leave in arrival order.
    bool operator>(const InFlight& other) const {
        return due != other.due ? due > other.due : sequence > other.sequence;
    }
};

std::int64_t nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

timespec waitUntil(Clock::time_point due, Clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
    // After due packets are delivered, the top's due time is past `now`, so `left` is positive:
    // 1'500'000'000 ns becomes {1 s, 500'000'000 ns}.
    return {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
}

}  // namespace

ImpairedForwarder::ImpairedForwarder() = default;

ImpairedForwarder::~ImpairedForwarder() { stop(); }

bool ImpairedForwarder::start(int fdA, int fdB, LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed,
                              ReadPacket read, DeliverPacket deliver) {
    if (running()) return false;
    // Kept across a later start; only stop closes it.
    if (wake_ < 0) wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return false;
    thread_ = std::thread([this, fdA, fdB, aToB, bToA, seed, read = std::move(read), deliver = std::move(deliver)] {
        run(fdA, fdB, aToB, bToA, seed, read, deliver);
    });
    return true;
}

void ImpairedForwarder::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof(one));
        thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
}

void ImpairedForwarder::startOutage(std::chrono::milliseconds duration) {
    startOutageTowards(Side::A, duration);
    startOutageTowards(Side::B, duration);
}

void ImpairedForwarder::startOutageTowards(Side to, std::chrono::milliseconds duration) {
    (to == Side::A ? outageTowardAUntilNs_ : outageTowardBUntilNs_) = nanoseconds(Clock::now() + duration);
}

void ImpairedForwarder::run(int fdA, int fdB, LinkImpairment aToB, LinkImpairment bToA, std::uint64_t seed,
                            const ReadPacket& read, const DeliverPacket& deliver) {
    ImpairedDirection towardB(aToB, seed);
    // Mixed with a constant so the B-to-A way does not get the same seed as A-to-B.
    ImpairedDirection towardA(bToA, seed ^ 0x9e3779b97f4a7c15ULL);
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> inFlight;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> buffer(kMaxPacket);

    const auto readFrom = [&](Side from) {
        const Side to = from == Side::A ? Side::B : Side::A;
        // Drains the end until `read` reports nothing waits, since one readiness may cover several
        // packets.
        for (;;) {
            const ssize_t size = read(from, buffer);
            if (size < 0) return;
            const auto now = Clock::now();
            // During an outage `admit` is not called at all; the packet only counts as dropped.
            const bool out = nanoseconds(now) < (to == Side::A ? outageTowardAUntilNs_ : outageTowardBUntilNs_).load();
            ImpairedDirection& direction = to == Side::B ? towardB : towardA;
            const auto due = out ? std::nullopt : direction.admit(static_cast<std::size_t>(size), now);
            (to == Side::A ? queueDroppedTowardA_ : queueDroppedTowardB_) = direction.queueDropped();
            if (!due) {
                ++dropped_;
                continue;
            }
            inFlight.push(InFlight{*due, sequence++, to, {buffer.begin(), buffer.begin() + size}});
        }
    };

    for (;;) {
        const auto now = Clock::now();
        while (!inFlight.empty() && inFlight.top().due <= now) {
            const InFlight& next = inFlight.top();
            if (deliver(next.to, next.data)) ++forwarded_;
            else ++dropped_;
            inFlight.pop();
        }
        timespec wait = inFlight.empty() ? kIdleWait : waitUntil(inFlight.top().due, now);
        pollfd fds[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A failed wait, such as an interrupted one, just starts the next pass.
        if (ppoll(fds, 3, &wait, nullptr) < 0) continue;
        // Checked before the ends, so stop ends the thread even while packets keep arriving.
        if (fds[2].revents) return;
        if (fds[0].revents) readFrom(Side::A);
        if (fds[1].revents) readFrom(Side::B);
    }
}

}  // namespace veltrix::test
