// One direction of the impaired path the transport tests and the session bench run through, driven
// with made-up times: its bottleneck holds a finite queue and drops what arrives when it is full.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>

#include "support/LinkImpairment.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using test::ImpairedDirection;
using test::LinkImpairment;

constexpr std::size_t kPacket = 1000;  // bytes: 8 ms each at 1 Mbit/s

LinkImpairment bottleneck(std::size_t packets, std::size_t bytes = std::numeric_limits<std::size_t>::max()) {
    LinkImpairment link;
    link.bitsPerSecond = 1'000'000;
    link.queuePackets = packets;
    link.queueBytes = bytes;
    return link;
}

TEST(ImpairedDirectionTest, TheBottlenecksQueueDropsWhatArrivesWhenItIsFull) {
    struct Case {
        const char* name;
        LinkImpairment link;
        int bursts;                        // bursts of `perBurst` packets, all at one instant each
        int perBurst;
        std::chrono::milliseconds spacing;  // between bursts
        std::uint64_t dropped;
    };
    for (const Case& c : {
             Case{"no rate: no queue, nothing dropped", LinkImpairment{}, 1, 25, 0ms, 0},
             Case{"a burst past 10 packets", bottleneck(10), 1, 25, 0ms, 15},
             Case{"a burst past 5,000 bytes", bottleneck(0, 5 * kPacket), 1, 25, 0ms, 20},
             Case{"packets at the rate never fill it", bottleneck(10), 25, 1, 8ms, 0},
             Case{"a second burst once half has left", bottleneck(10), 2, 10, 40ms, 5},
             Case{"a second burst once all has left", bottleneck(10), 2, 10, 80ms, 0},
         }) {
        SCOPED_TRACE(c.name);
        ImpairedDirection direction(c.link, 1);
        const auto start = ImpairedDirection::Clock::time_point{} + 1s;
        int admitted = 0;
        ImpairedDirection::Clock::time_point lastDeparture{};
        for (int burst = 0; burst < c.bursts; ++burst) {
            for (int i = 0; i < c.perBurst; ++i) {
                const auto due = direction.admit(kPacket, start + burst * c.spacing);
                if (!due) continue;
                ++admitted;
                lastDeparture = *due;
            }
        }
        EXPECT_EQ(direction.queueDropped(), c.dropped);
        EXPECT_EQ(direction.lost(), c.dropped);
        // What was admitted leaves at the rate: the last one once all before it were serialized.
        if (c.link.bitsPerSecond > 0 && c.spacing == 0ms) {
            const double lastMs = std::chrono::duration<double, std::milli>(lastDeparture - start).count();
            EXPECT_NEAR(lastMs, admitted * 8.0, 0.01);
        }
    }
}

}  // namespace
}  // namespace veltrix
