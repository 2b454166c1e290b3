// The Target's request gate on its own, with a hand-driven clock: who may replace a session whose
// partner has proven nothing, and how declines are logged.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/DeclineLogThrottle.h"
#include "core/SessionRequestGate.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

class SessionRequestGateTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    SessionRequestGate gate{[this] { return now; }};
    QString holder;  // the partner of the session at hand; empty: idle
    bool proven = false;

    // The request of `device`, taken as the Target would: a device admitted becomes the partner.
    bool ask(const QString& device) {
        const bool admitted = gate.admit(device, {!holder.isEmpty(), proven, holder});
        if (admitted) {
            holder = device;
            proven = false;
        }
        return admitted;
    }
    void prove() {
        proven = true;
        gate.partnerProved(holder);
    }
    void end() {
        holder.clear();
        proven = false;
    }
};

TEST_F(SessionRequestGateTest, AProvenPartnerKeepsItsSessionAgainstEveryone) {
    ASSERT_TRUE(ask("owner"));
    prove();
    EXPECT_FALSE(ask("stranger"));
    EXPECT_FALSE(ask("owner"));  // its own session stands too: ended first, then asked again
    gate.partnerProved("colleague");
    EXPECT_FALSE(ask("colleague"));
    now += 1h;
    EXPECT_FALSE(ask("stranger"));
    EXPECT_EQ(holder, "owner");
}

// A stranger's single request holds nothing: the owner's request replaces it (a relay room
// joined alone, a handshake under way, are no live session).
TEST_F(SessionRequestGateTest, AnOwnerAskingOnceReplacesAStrangersSingleRequest) {
    ASSERT_TRUE(ask("stranger"));
    now += 500ms;
    EXPECT_TRUE(ask("owner"));
    EXPECT_EQ(holder, "owner");
}

// From one device, a flood never displaces the owner, who displaces it at once.
TEST_F(SessionRequestGateTest, AFloodFromOneDeviceNeverDisplacesTheOwner) {
    int floodAdmitted = 0;
    for (int i = 0; i < 200; ++i) {  // 10 s at 20 requests a second
        if (i == 60) {
            EXPECT_TRUE(ask("owner"));
        }
        if (ask("stranger")) ++floodAdmitted;
        now += 50ms;
    }
    EXPECT_EQ(holder, "owner");
    EXPECT_EQ(floodAdmitted, 1);  // the first, on an idle Target
}

// From many devices sharing 20 requests a second, the owner who tries every two seconds holds the
// Target within 30 s, and keeps it once its partner proved the password: each of those devices
// asks more often than the owner does.
TEST_F(SessionRequestGateTest, AFloodFromManyDevicesLetsTheOwnerInWithinThirtySeconds) {
    for (const int devices : {2, 5, 20}) {
        SCOPED_TRACE(devices);
        SessionRequestGate fresh([this] { return now; });
        gate = std::move(fresh);
        end();
        std::optional<std::chrono::milliseconds> ownerIn;
        for (int tick = 0; tick < 20 * 60; ++tick) {  // one minute in 50 ms steps
            const auto at = std::chrono::milliseconds(tick * 50);
            if (tick % 40 == 1 && holder != "owner" && ask("owner")) ownerIn = at;
            if (holder == "owner" && ownerIn && at - *ownerIn >= 2s && !proven) prove();
            ask(QString("stranger-%1").arg(tick % devices));
            now += 50ms;
        }
        ASSERT_TRUE(ownerIn.has_value());
        EXPECT_LE(*ownerIn, 30s);
        EXPECT_EQ(holder, "owner");
        EXPECT_TRUE(proven);
    }
}

// A fresh device's single request may displace a handshake under way (its Master is told the
// Target is busy); the owner asking again gets back in once that partner had its time to prove.
TEST_F(SessionRequestGateTest, AnOwnerDisplacedByOneRequestGetsBackInAfterTheProofGrace) {
    ASSERT_TRUE(ask("owner"));
    now += 450ms;
    ASSERT_TRUE(ask("stranger"));
    now += 1s;
    EXPECT_FALSE(ask("owner"));
    now += SessionRequestGate::kProofGrace;
    EXPECT_TRUE(ask("owner"));
    // A device that asked more often than the kFewRequests never gets the grace.
    end();
    for (int i = 0; i < SessionRequestGate::kFewRequests + 2; ++i) ask("pest");
    end();
    ASSERT_TRUE(ask("newcomer"));
    EXPECT_FALSE(ask("pest"));
    now += SessionRequestGate::kProofGrace + 1s;
    EXPECT_FALSE(ask("pest"));
    EXPECT_EQ(holder, "newcomer");
}

TEST_F(SessionRequestGateTest, ADeviceThatProvedBeforeGoesFirst) {
    gate.partnerProved("owner");
    for (int i = 0; i < 5; ++i) ask("stranger");  // the stranger floods and holds
    ASSERT_EQ(holder, "stranger");
    EXPECT_TRUE(ask("owner"));
    EXPECT_FALSE(ask("newcomer"));  // a pending handshake of a proven device stays
}

TEST_F(SessionRequestGateTest, ADeviceAskingAgainReplacesItsOwnPendingSessionOnlyAfterAPause) {
    ASSERT_TRUE(ask("owner"));
    now += 100ms;
    EXPECT_FALSE(ask("owner"));
    now += SessionRequestGate::kOwnRetryInterval;
    EXPECT_TRUE(ask("owner"));
}

TEST_F(SessionRequestGateTest, RequestsCountOnlyForTheMemorysSpan) {
    for (int i = 0; i < 10; ++i) ask("stranger");
    end();
    ASSERT_TRUE(ask("owner"));
    now += 1s;
    EXPECT_FALSE(ask("stranger"));
    end();
    ASSERT_TRUE(ask("owner"));
    now += SessionRequestGate::kMemory + 1s;
    EXPECT_TRUE(ask("stranger"));  // its old count is forgotten: 1 against the owner's 2
}

TEST_F(SessionRequestGateTest, TheDeviceTableIsBoundedAndKeepsProvenDevices) {
    gate.partnerProved("owner");
    for (std::size_t i = 0; i < SessionRequestGate::kMaxDevices + 10; ++i) {
        gate.admit(QString("device-%1").arg(i), {});
        now += 1ms;
    }
    EXPECT_TRUE(gate.provedBefore("owner"));
}

TEST(DeclineLogThrottle, OneLinePerDeviceAMinuteWithTheCountSinceTheLast) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    DeclineLogThrottle throttle([&] { return now; });
    EXPECT_EQ(throttle.declined("a"), 1);
    for (int i = 0; i < 30; ++i) {
        now += 1s;
        EXPECT_EQ(throttle.declined("a"), std::nullopt);
    }
    EXPECT_EQ(throttle.declined("b"), 1);
    now += 30s;
    EXPECT_EQ(throttle.declined("a"), 31);
    EXPECT_EQ(throttle.declined("a"), std::nullopt);
    // The table stays bounded: a device forgotten is logged again at once.
    for (std::size_t i = 0; i < DeclineLogThrottle::kMaxDevices; ++i) {
        now += 1ms;
        throttle.declined(QString("device-%1").arg(i));
    }
    EXPECT_EQ(throttle.declined("a"), 1);
}

}  // namespace
}  // namespace veltrix
