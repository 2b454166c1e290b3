// The replacement rules' own parts with a hand-driven clock: how a session's role and state read
// as a row of the table, what counts as a repeat, the rate of repeats, when a waiting request may
// take the transport, and how the log of requests is bounded. The cells themselves are walked
// against the real session manager (SessionReplacementTableTest).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "core/DeclineLogThrottle.h"
#include "core/SessionReplacementPolicy.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using Policy = SessionReplacementPolicy;
using Side = Policy::Side;
using Answer = Policy::Answer;
using Arrival = Policy::Arrival;

// Each row pairs a role, a state and the proven flag with the side it must read as: a failed
// Target reads as Idle even when proven, every early Master state collapses into MasterConnecting,
// the flag splits only a connected Target, and Closing reads alike for both roles.
TEST(SessionReplacementPolicy, EveryRoleAndStateReadsAsItsRow) {
    struct Case {
        SessionRole role;
        SessionState state;
        bool proven;
        Side side;
    };
    const Case cases[] = {
        {SessionRole::None, SessionState::Idle, false, Side::Idle},
        {SessionRole::Target, SessionState::Failed, true, Side::Idle},
        {SessionRole::Master, SessionState::Initiating, false, Side::MasterConnecting},
        {SessionRole::Master, SessionState::Handshaking, false, Side::MasterConnecting},
        {SessionRole::Master, SessionState::Connecting, false, Side::MasterConnecting},
        {SessionRole::Master, SessionState::Connected, false, Side::MasterConnected},
        {SessionRole::Master, SessionState::Connected, true, Side::MasterConnected},
        {SessionRole::Target, SessionState::Handshaking, false, Side::TargetHandshaking},
        {SessionRole::Target, SessionState::Connecting, false, Side::TargetHandshaking},
        {SessionRole::Target, SessionState::Connected, false, Side::TargetConnectedUnproven},
        {SessionRole::Target, SessionState::Connected, true, Side::TargetConnectedProven},
        {SessionRole::Target, SessionState::Closing, true, Side::Closing},
        {SessionRole::Master, SessionState::Closing, false, Side::Closing},
    };
    for (const Case& c : cases) {
        // On failure the role, state and flag print as numbers so the failing row can be found.
        EXPECT_EQ(Policy::sideOf(c.role, c.state, c.proven), c.side)
            << int(c.role) << " " << int(c.state) << " " << c.proven;
    }
}

class SessionReplacementPolicyRate : public ::testing::Test {
protected:
    // The policy reads this field through the lambda on every call, so a test moves the policy's
    // clock just by advancing it.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    Policy policy{[this] { return now; }};
};

// The partner or a waiting device asking again is a repeat, whether it proved before or not.
TEST_F(SessionReplacementPolicyRate, ARepeatComesBeforeWhatTheDeviceProvedBefore) {
    policy.partnerProved("owner");
    // The owner has proved and also matches the second argument; Repeat wins over Proved.
    EXPECT_EQ(policy.classify("owner", "owner", false), Arrival::Repeat);
    EXPECT_EQ(policy.classify("owner", "other", false), Arrival::Proved);
    // A true third argument makes even a never-proven device a repeat.
    EXPECT_EQ(policy.classify("stranger", "other", true), Arrival::Repeat);
    EXPECT_EQ(policy.classify("stranger", "other", false), Arrival::Fresh);
    EXPECT_EQ(policy.classify("stranger", "", false), Arrival::Fresh);
}

TEST_F(SessionReplacementPolicyRate, ARepeatReplacesAtMostOnceARepeatInterval) {
    // First repeat at time t replaces, one 100 ms later is Busy, and one at exactly t plus
    // kRepeatInterval replaces again, so the interval's end is inclusive and the side may have
    // changed meanwhile.
    EXPECT_EQ(policy.answer("viewer", Side::TargetHandshaking, "viewer", false), Answer::Replace);
    now += 100ms;
    EXPECT_EQ(policy.answer("viewer", Side::TargetHandshaking, "viewer", false), Answer::Busy);
    now += Policy::kRepeatInterval - 100ms;
    EXPECT_EQ(policy.answer("viewer", Side::TargetConnectedUnproven, "viewer", false), Answer::Replace);
    // Other answers are not rated.
    EXPECT_EQ(policy.answer("viewer", Side::TargetHandshaking, "other", false), Answer::Wait);
    EXPECT_EQ(policy.answer("viewer", Side::TargetHandshaking, "other", false), Answer::Wait);
}

TEST_F(SessionReplacementPolicyRate, AnIdleSideTakesADeviceThatNeverProvedAtMostOnceAnInterval) {
    // The first device that never proved takes an idle side; a second one within the interval
    // waits even when asking again.
    EXPECT_EQ(policy.answer("first", Side::Idle, QString(), false), Answer::Take);
    EXPECT_EQ(policy.answer("second", Side::Idle, QString(), false), Answer::Wait);
    EXPECT_EQ(policy.answer("second", Side::Idle, QString(), true), Answer::Wait);  // asking again
    policy.partnerProved("owner");
    // A proven device takes at once, without regard to the fresh-take interval.
    EXPECT_EQ(policy.answer("owner", Side::Idle, QString(), false), Answer::Take);
    now += Policy::kFreshTakeInterval;
    // Once kFreshTakeInterval has passed since the first fresh take, the waiting device may take.
    EXPECT_EQ(policy.answer("second", Side::Idle, QString(), true), Answer::Take);
}

TEST_F(SessionReplacementPolicyRate, AWaitingRequestTakesTheTransportFromASilentPartnerAtOnceElseAfterTheBudget) {
    const auto since = now;
    // At the starting instant an idle side yields even with the flag set, and a handshaking or
    // unproven Target yields when the flag is clear.
    EXPECT_TRUE(policy.waitingMayReplace(Side::Idle, true, since));
    EXPECT_TRUE(policy.waitingMayReplace(Side::TargetHandshaking, false, since));
    EXPECT_TRUE(policy.waitingMayReplace(Side::TargetConnectedUnproven, false, since));
    EXPECT_FALSE(policy.waitingMayReplace(Side::TargetHandshaking, true, since));
    // One millisecond short of kProofBudget the unproven Target still holds; at exactly the budget
    // it yields, so the budget's end is inclusive.
    now += Policy::kProofBudget - 1ms;
    EXPECT_FALSE(policy.waitingMayReplace(Side::TargetConnectedUnproven, true, since));
    now += 1ms;
    EXPECT_TRUE(policy.waitingMayReplace(Side::TargetConnectedUnproven, true, since));
    // The Master's sides, a proven connected Target and a closing side refuse even with the flag
    // clear.
    for (const Side busy : {Side::MasterConnecting, Side::MasterConnected, Side::TargetConnectedProven, Side::Closing}) {
        EXPECT_FALSE(policy.waitingMayReplace(busy, false, since)) << int(busy);
    }
}

TEST_F(SessionReplacementPolicyRate, TheDeviceTableIsBoundedAndKeepsProvenDevices) {
    policy.partnerProved("owner");
    // More fresh devices than the table holds, each a millisecond apart so their times differ; the
    // owner, proven first, must still count as proven afterwards.
    for (std::size_t i = 0; i < Policy::kMaxDevices + 10; ++i) {
        policy.answer(QString("device-%1").arg(i), Side::Idle, QString(), false);
        now += 1ms;
    }
    EXPECT_TRUE(policy.provedBefore("owner"));
}

TEST(DeclineLogThrottle, OneLinePerDeviceAMinuteWithTheCountSinceTheLast) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    DeclineLogThrottle throttle([&] { return now; });
    const auto requests = [&](const QString& device) -> std::optional<int> {
        const auto line = throttle.declined(device);
        return line ? std::optional<int>(line->requests) : std::nullopt;
    };
    // The first decline of a device yields a line counting one request.
    EXPECT_EQ(requests("a"), 1);
    for (int i = 0; i < 30; ++i) {
        now += 1s;
        EXPECT_EQ(requests("a"), std::nullopt);
    }
    EXPECT_EQ(requests("b"), 1);
    now += 30s;
    // Sixty seconds after a's first line, the thirty held-back declines plus this one give a count
    // of 31; the very next decline is held back again.
    EXPECT_EQ(requests("a"), 31);
    EXPECT_EQ(requests("a"), std::nullopt);
}

// Fresh devices each asking once: at most kLinesPerMinute lines a minute in all, the first line
// after a full minute telling how many were left out.
TEST(DeclineLogThrottle, FreshDevicesGetABoundedNumberOfLinesInAllWithTheCountLeftOut) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    DeclineLogThrottle throttle([&] { return now; });
    int lines = 0;
    int leftOutTold = 0;
    // 2400 distinct devices, one every 50 ms, that is 1200 in each of two minutes.
    for (int i = 0; i < 20 * 120; ++i) {  // two minutes at 20 devices a second
        if (const auto line = throttle.declined(QString("fresh-%1").arg(i))) {
            ++lines;
            leftOutTold += line->leftOut;
        }
        now += 50ms;
    }
    // Each minute yields exactly kLinesPerMinute lines.
    EXPECT_EQ(lines, 2 * DeclineLogThrottle::kLinesPerMinute);
    // Only the first minute's 1200 minus kLinesPerMinute are reported, by the second minute's
    // first line; the second minute's leftovers would come only after the loop ends.
    EXPECT_EQ(leftOutTold, 1200 - DeclineLogThrottle::kLinesPerMinute);  // the second minute tells the first's
}

}  // namespace
}  // namespace veltrix
