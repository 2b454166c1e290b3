/*
 * Drives SessionWatchdog through scripted sessions, one second at a time, and checks the verdict
 * it returns at each step. Each case fixes the three "awaiting" and acknowledgement flags for its
 * whole run and lists ticks carrying the byte counters and whether the partner was heard. run
 * builds one watchdog per case, reports a heard packet before checking the reading, and answers
 * every InboundSilent with askedThrough, as a session sending a new request would.
 */
#include <gtest/gtest.h>

#include "core/SessionWatchdog.h"

#include <vector>

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using Verdict = SessionWatchdog::Verdict;

// Second by second: what the session reads, whether a packet of the partner arrived in that
// second, and the verdict expected (Fine where not named).
struct Tick {
    int second;
    // Both counters are copied into the reading unchanged; the cases treat handed as a running
    // total that never falls.
    std::uint64_t handed;
    std::uint64_t unacknowledged;
    bool heard;
    // A tick that names no verdict asserts Fine, so every listed second is checked, not only the
    // ones where something happens.
    Verdict expected = Verdict::Fine;
};

struct WatchCase {
    const char* name;
    // Copied into every reading of the case, so a case cannot change what is awaited halfway
    // through.
    bool acknowledgementsSeen;
    bool awaitingDownload;
    bool awaitingPicture;
    std::vector<Tick> ticks;
};

void run(const WatchCase& c) {
    SessionWatchdog watchdog;
    // Ticks are offsets from one fixed base, so a jump in the list (for example from second 7 to
    // 20) is elapsed time as the watchdog sees it.
    const auto start = SessionWatchdog::Clock::time_point{} + 1h;
    for (const Tick& tick : c.ticks) {
        const auto now = start + std::chrono::seconds(tick.second);
        // This comes before check, so a tick marked heard counts as heard at the moment of that
        // check.
        if (tick.heard) watchdog.partnerHeard(now);
        SessionWatchdog::Reading reading;
        reading.handed = tick.handed;
        reading.unacknowledged = tick.unacknowledged;
        reading.acknowledgementsSeen = c.acknowledgementsSeen;
        reading.awaitingDownload = c.awaitingDownload;
        reading.awaitingPicture = c.awaitingPicture;
        // Worked trace: in the fourth case, silence at second 6 with handed 2000 asks through
        // 2100. At second 7 handed reaches 2100 with nothing unacknowledged, so at 11 the verdict
        // is PartnerDeaf. In the fifth case 100 bytes stay unacknowledged, so second 11 only asks
        // again.
        const Verdict verdict = watchdog.check(reading, now);
        EXPECT_EQ(verdict, tick.expected) << c.name << ", second " << tick.second;
        // The session asks again with a request of 100 bytes.
        if (verdict == Verdict::InboundSilent) watchdog.askedThrough(tick.handed + 100);
    }
}

// In the first case the queue stops leaving at second 1 and is reported at 6. It is reported once
// (second 7 is Fine again), and at 21 the verdict is OutboundDead.
TEST(SessionWatchdogTest, EachDirectionThatStopsIsNoticedWithinFiveSeconds) {
    const std::vector<WatchCase> cases = {
        {"a sending side whose queue does not leave while the partner is heard",
         false, false, false,
         {
             {0, 1000, 0, true},
             {1, 50000, 40000, true},
             {2, 50000, 40000, true},
             {5, 50000, 40000, true},
             {6, 50000, 40000, true, Verdict::OutboundStuck},  // noticed
             {7, 50000, 40000, true},                          // once
             {20, 50000, 40000, true},
             {21, 50000, 40000, true, Verdict::OutboundDead},  // and the session ends
         }},
        {"a queue that keeps leaving although it never empties",
         false, false, false,
         {
             {0, 0, 0, true},
             {1, 50000, 40000, true},
             {4, 90000, 40000, true},
             {8, 130000, 40000, true},
             {12, 170000, 40000, true},
             {16, 210000, 40000, true},
         }},
        {"an outage: the partner is silent too, which the transport judges",
         false, true, false,
         {
             {0, 1000, 0, true},
             {1, 5000, 4000, false},
             {6, 5000, 4000, false, Verdict::InboundSilent},  // a download waits: asked again
             {11, 5000, 4000, false, Verdict::InboundSilent},
             {16, 5000, 4000, false, Verdict::InboundSilent},
             {17, 5000, 0, true},
             {30, 9000, 0, true},
         }},
        {"a download that stops while the partner acknowledges what this side sends",
         true, true, false,
         {
             {0, 1000, 0, true},
             {1, 2000, 0, true},
             {6, 2000, 0, false, Verdict::InboundSilent},  // asks again
             {7, 2100, 0, false},                          // the request got through
             {11, 2100, 0, false, Verdict::PartnerDeaf},   // and still nothing: the session ends
         }},
        {"a download that stops while this side's request is not acknowledged",
         true, true, false,
         {
             {0, 1000, 0, true},
             {6, 1000, 0, false, Verdict::InboundSilent},
             {7, 1100, 100, false},
             {11, 1100, 100, false, Verdict::InboundSilent},  // not known to be heard: asked again
         }},
        {"a picture asked for that does not come is asked for again, never ends the session",
         true, false, true,
         {
             {0, 1000, 0, true},
             {5, 1000, 0, false, Verdict::InboundSilent},
             {10, 1100, 0, false, Verdict::InboundSilent},
             {15, 1200, 0, false, Verdict::InboundSilent},
         }},
        {"silence while nothing is awaited",
         true, false, false,
         {
             {0, 1000, 0, true},
             {30, 1000, 0, false},
         }},
        {"data that keeps arriving",
         true, true, true,
         {
             {0, 1000, 0, true},
             {4, 1000, 0, true},
             {8, 1000, 0, true},
             {12, 1000, 0, true},
         }},
    };
    // Each case gets its own watchdog in run, so no state carries from one case into the next.
    for (const WatchCase& c : cases) run(c);
}

}  // namespace
}  // namespace veltrix
