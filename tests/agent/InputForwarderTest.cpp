// InputForwarder's move coalescing and ordering, and Win32InputBackend's refusals and coordinate
// mapping (no display needed: the screen geometry is given to it).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "InputFakes.h"
#include "agent/InputForwarder.h"
#include "agent/Win32InputBackend.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Builds a pointer move in normalized coordinates; every other field keeps its default.
InputEvent move(double x, double y) {
    InputEvent e;
    e.type = InputEvent::MouseMove;
    e.mouse_x = x;
    e.mouse_y = y;
    return e;
}

// Builds an event of any type, including invalid ones. The button defaults to 1, so clicks need no
// extra setup.
InputEvent ofType(std::uint8_t type, std::uint8_t button = 1) {
    InputEvent e;
    e.type = type;
    e.mouse_button = button;
    return e;
}

// The backend is owned by the forwarder, but it writes into `record`, which the test shares. The
// test can therefore inspect injections after ownership has moved.
class ForwarderTest : public ::testing::Test {
protected:
    std::shared_ptr<test::InputRecord> record = std::make_shared<test::InputRecord>();
    InputForwarder forwarder{std::make_unique<test::RecordingInputBackend>(record)};
    test::LogCapture logs;
};

TEST_F(ForwarderTest, HundredMovesInTenMillisecondsGiveTheFirstAtOnceAndTheLastAtTheTimer) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) forwarder.processEvent(move(i / 100.0, 0.5));
    // If the loop ran longer than the coalescing period, the timer could flush a move mid-loop and
    // the counts below would no longer hold.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 16ms) << "the loop outlasted the coalescing period";
    // Only the first move of a burst goes out synchronously; the other 99 collapse into one
    // pending move.
    ASSERT_EQ(record->injected.size(), 1u);
    EXPECT_EQ(record->injected[0].mouse_x, 0.0);

    ASSERT_TRUE(test::waitUntil([&] { return record->injected.size() == 2; }, 2s));
    // The timer sends only the newest pending move: i = 99 gives 99 / 100 = 0.99.
    EXPECT_DOUBLE_EQ(record->injected[1].mouse_x, 0.99);
    // With nothing pending, the timer injects nothing more.
    test::runEventsFor(50ms);
    EXPECT_EQ(record->injected.size(), 2u);

    // After the quiet period the next move goes out at once again.
    forwarder.processEvent(move(0.25, 0.25));
    ASSERT_EQ(record->injected.size(), 3u);
    EXPECT_EQ(record->injected[2].mouse_x, 0.25);
}

TEST_F(ForwarderTest, ClickAfterAPendingMoveComesAfterThatMove) {
    forwarder.processEvent(move(0.1, 0.1));  // at once
    forwarder.processEvent(move(0.7, 0.7));  // pending
    forwarder.processEvent(ofType(InputEvent::MouseDown));
    forwarder.processEvent(ofType(InputEvent::MouseUp));
    // A non-move event flushes any pending move first, so all four injections happen synchronously
    // and in order.
    ASSERT_EQ(record->injected.size(), 4u);
    EXPECT_EQ(record->injected[0].mouse_x, 0.1);
    EXPECT_EQ(record->injected[1].type, InputEvent::MouseMove);
    EXPECT_EQ(record->injected[1].mouse_x, 0.7);
    EXPECT_EQ(record->injected[2].type, InputEvent::MouseDown);
    EXPECT_EQ(record->injected[3].type, InputEvent::MouseUp);
    // The timer finds nothing left to send.
    test::runEventsFor(50ms);
    EXPECT_EQ(record->injected.size(), 4u);
}

TEST_F(ForwarderTest, FailedNonMoveIsLoggedAndAPendingMoveSurvivesDestruction) {
    // `refuse` makes the recording backend report failure for every injection.
    record->refuse = true;
    forwarder.processEvent(ofType(InputEvent::KeyDown));
    // The log carries the numeric event type, which is 5 for `KeyDown`.
    EXPECT_TRUE(logs.contains("InputForwarder: failed to inject event type 5"));
    forwarder.processEvent(move(0.1, 0.1));
    EXPECT_EQ(logs.count("InputForwarder: failed to inject event type"), 1u);  // moves are not logged

    // A separate record isolates the destruction check from the refusing backend above.
    auto own = std::make_shared<test::InputRecord>();
    {
        InputForwarder local(std::make_unique<test::RecordingInputBackend>(own));
        local.processEvent(move(0.1, 0.1));
        local.processEvent(move(0.2, 0.2));
    }
    // The second move was still pending when `local` went out of scope, and it was injected during
    // destruction.
    ASSERT_EQ(own->injected.size(), 2u);
    EXPECT_EQ(own->injected[1].mouse_x, 0.2);
}

TEST(InputForwarderWithoutBackend, Warns) {
    test::LogCapture logs;
    // A null backend is accepted at construction; the forwarder warns when an event arrives
    // instead.
    InputForwarder forwarder(nullptr);
    forwarder.processEvent(move(0.5, 0.5));
    EXPECT_TRUE(logs.contains("InputForwarder: no backend available"));
}

// Two monitors side by side, 1920 wide each: a 3840 x 1080 virtual desktop.
std::optional<platform::input::ScreenMetrics> twoMonitors() {
    platform::input::ScreenMetrics m;
    m.virtualWidth = 3840;
    m.virtualHeight = 1080;
    m.primaryWidth = 1920;
    m.primaryHeight = 1080;
    // `primaryWidth` is half of `virtualWidth`, so the primary monitor covers the left half of the
    // virtual desktop.
    m.monitorCount = 2;
    return m;
}

// The backend reads time through a lambda returning `now`, which tests advance by hand. It takes
// `twoMonitors` as its source of screen geometry.
class InjectingBackendTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;  // the input desktop the backend follows
    test::LogCapture logs;
    // This is a millisecond value, as the one-second step in the key test below shows.
    std::uint32_t now = 5000;
    Win32InputBackend backend{[this] { return now; }, twoMonitors};
};

TEST_F(InjectingBackendTest, NormalizedToAbsoluteWithAndWithoutAMonitorRectangle) {
    struct Case {
        double x, y;
        std::pair<std::int32_t, std::int32_t> expected;
    };
    // Coordinates map linearly to 0..65535 and round half away from zero. For example, 0.5 gives
    // 32767.5, which becomes 32768, and 0.25 gives 16383.75, which becomes 16384. Out-of-range
    // values clamp: -3 goes to 0 and 7 goes to 65535. NaN is treated as 0.
    for (const Case& c : {Case{1.0, 1.0, {65535, 65535}}, Case{0.5, 0.5, {32768, 32768}}, Case{-3.0, 7.0, {0, 65535}},
                          Case{std::nan(""), 0.25, {0, 16384}}}) {
        EXPECT_EQ(backend.normalizedToAbsolute(c.x, c.y), c.expected) << c.x << "," << c.y;
    }
    // From here on, normalized coordinates cover only the right monitor, at x 1920..3840 of the
    // 3840-wide desktop.
    backend.setMonitorRect(1920, 0, 1920, 1080);
    EXPECT_TRUE(logs.contains("Win32InputBackend: monitor rect (1920,0 1920x1080)"));
    // 1920 / 3840 x 65535 = 32767.5, rounded half away from zero.
    EXPECT_EQ(backend.normalizedToAbsolute(0.0, 0.0), std::make_pair(32768, 0));
    EXPECT_EQ(backend.normalizedToAbsolute(1.0, 1.0), std::make_pair(65535, 65535));
    // -1 clamps to the monitor's left edge (32768), and y 0.5 maps to the middle (32768).
    EXPECT_EQ(backend.normalizedToAbsolute(-1.0, 0.5), std::make_pair(32768, 32768));
}

TEST_F(InjectingBackendTest, RefusesBeforeInitializationAndUnknownTypesAndButtons) {
    // Injection is refused until `initialize` succeeds.
    EXPECT_FALSE(backend.injectEvent(move(0.5, 0.5)));
    EXPECT_TRUE(logs.contains("Win32InputBackend: injectEvent called before initialization"));
    ASSERT_TRUE(backend.initialize());
    EXPECT_TRUE(logs.contains("Win32InputBackend: initialized"));
    // Types 7 and 0 are outside the known event types.
    EXPECT_FALSE(backend.injectEvent(ofType(7)));
    EXPECT_TRUE(logs.contains("Win32InputBackend: unknown event type 7"));
    EXPECT_FALSE(backend.injectEvent(ofType(0)));
    EXPECT_TRUE(logs.contains("Win32InputBackend: unknown event type 0"));
    // Button 6 is outside the known buttons even for a valid `MouseDown`.
    EXPECT_FALSE(backend.injectEvent(ofType(InputEvent::MouseDown, 6)));
    EXPECT_TRUE(logs.contains("Win32InputBackend: unknown mouse button 6"));
    backend.shutdown();
    EXPECT_TRUE(logs.contains("Win32InputBackend: shut down"));
    // After `shutdown`, the backend refuses again, as it did before initialization.
    EXPECT_FALSE(backend.injectEvent(ofType(7)));
}

// Keys have no pointer position: none is computed for them, so none is logged as they are typed
// (the position log comes with every 60th pointer event).
TEST_F(InjectingBackendTest, KeysComputeAndLogNoPointerPosition) {
    ASSERT_TRUE(backend.initialize());
    InputEvent key = ofType(InputEvent::KeyUp);
    key.vk_code = 0x41;
    // 150 key events exceed two multiples of 60, yet no position log appears because keys never
    // reach the coordinate mapping.
    for (int i = 0; i < 150; ++i) backend.injectEvent(key);
    EXPECT_FALSE(logs.contains("normalizedToAbsolute"));
    now += 1000;  // a new second of the rate limit
    // Exactly 60 pointer events reach the every-60th position log.
    for (int i = 0; i < 60; ++i) backend.injectEvent(move(0.5, 0.5));
    EXPECT_TRUE(logs.contains("normalizedToAbsolute [single]"));
    backend.shutdown();
}

}  // namespace
}  // namespace veltrix
