/*
 * Drives `ScreenCaptureManager`'s capture thread against a scripted fake backend and a fake clock,
 * so pacing, back-off and slow-callback checks run in virtual time. Each test tells the backend at
 * which capture call to park and then inspects logs, emitted signals and callback records while
 * the thread is held there. Desktop observation is fed through the session's input-desktop file in
 * a temporary instance root, and an environment variable selects a user-session integrity level
 * unless a test removes it. `NamedProcess` runs a renamed copy of `sleep` so the consent-host
 * detection has a real process to find.
 */
#include "agent/ScreenCaptureManager.h"

#include <gtest/gtest.h>

#include <iostream>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <new>
#include <numeric>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

#include "CaptureFakes.h"
#include "platform/input/InputDesktop.h"
#include "platform/instance/InstancePaths.h"
#include "platform/processes/ProcessSnapshot.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

// `posix_spawn` needs the current environment explicitly; `environ` supplies it.
extern char** environ;

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureBackend;
using test::eventually;

// A copy of sleep(1) under a chosen path and name, running for the life of the object.
class NamedProcess {
public:
    // The copy gets the wanted image path, and the 60 s argument keeps it alive longer than any
    // test. If spawning fails, `pid_` stays -1. Construction then waits at most 5 s for the image
    // path check and ignores the outcome.
    explicit NamedProcess(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
        std::string program = path.string();
        std::string seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // Wait until the process runs the copied program (its image path is the copy).
        eventually([&] { return platform::process::processImagePath(pid_) == program; }, 5s);
    }
    // `SIGKILL` cannot be ignored, and `waitpid` reaps the child so it does not linger as a
    // zombie.
    ~NamedProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class ScreenCaptureManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The foreground-window probe must not reach a display of the machine.
        unsetenv("DISPLAY");
        // A user-session agent unless a test says otherwise.
        setenv(platform::process::kIntegrityVariable, "medium", 1);
        // The raw pointer is taken before ownership moves into the manager, and it stays valid
        // until `manager` is reset in `TearDown`.
        auto owned = std::make_unique<FakeCaptureBackend>();
        backend = owned.get();
        manager = std::make_unique<ScreenCaptureManager>(std::move(owned), clock);
        // A functor connected without a context object runs in the emitting thread, which is the
        // capture thread here. That is why these records are guarded by `mutex` or are atomic.
        QObject::connect(manager.get(), &ScreenCaptureManager::captureError,
                         [this](const QString& text) {
                             std::lock_guard lock(mutex);
                             errors.push_back(text.toStdString());
                         });
        QObject::connect(manager.get(), &ScreenCaptureManager::frameCaptured,
                         [this](const std::shared_ptr<CapturedFrame>&) { ++signalled; });
        manager->setDesktopChangedCallback([this](const std::string& observed, const std::string& previous) {
            std::lock_guard lock(mutex);
            desktopReports.emplace_back(observed, previous);
        });
    }
    void TearDown() override {
        // Releasing the backend first lets a capture thread parked inside it return before the
        // manager is torn down.
        backend->release();
        manager.reset();
        unsetenv(platform::process::kIntegrityVariable);
    }

    void writeInputDesktop(const std::string& name) {
        std::filesystem::create_directories(platform::paths::runDir());
        // An empty name writes an empty file, which the tests use to stand for no input desktop
        // being visible.
        std::ofstream(platform::desktops::inputDesktopFilePath(platform::desktops::currentSessionId())) << name;
    }
    // Returns a copy taken under the lock, so the test never reads the vector while the capture
    // thread appends to it.
    std::vector<std::pair<std::string, std::string>> reports() {
        std::lock_guard lock(mutex);
        return desktopReports;
    }
    std::vector<std::string> errorTexts() {
        std::lock_guard lock(mutex);
        return errors;
    }
    // Parking at call N means the loop has completed the N - 1 capture calls before it. The
    // `ASSERT` only leaves this helper, so callers check nothing further on failure only through
    // gtest's fatal-failure state.
    void runUntilParked(int call, int fps = 10) {
        backend->parkAt(call);
        manager->start(fps);
        ASSERT_TRUE(backend->waitParked()) << "capture call " << call << " not reached";
    }

    test::TempInstanceRoot root;
    test::LogCapture log;
    // The same clock object is shared with the manager, so tests can read its recorded sleeps or
    // advance it.
    std::shared_ptr<test::FakeCaptureClock> clock = std::make_shared<test::FakeCaptureClock>();
    FakeCaptureBackend* backend = nullptr;
    std::unique_ptr<ScreenCaptureManager> manager;
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, std::string>> desktopReports;
    std::atomic<int> signalled{0};
    // State the callbacks of a test touch; members, so it outlives the capture thread.
    std::vector<std::shared_ptr<CapturedFrame>> frames;
    std::vector<int> switched;
    // These atomics script backend behaviour from inside callbacks that run on the capture thread.
    std::atomic<int> failuresLeft{0};
    std::atomic<int> failures{0};
    std::vector<int> failuresAtReport;
    std::atomic<int> calls{0};
};

struct RateCase {
    int requested;
    int expected;
    int frames;  // delivered before the check: a few seconds of virtual time
};

class CaptureRateTest : public ScreenCaptureManagerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CaptureRateTest, ClampsTheTargetAndPacesToIt) {
    const auto [requested, expected, frames] = GetParam();
    backend->onCapture = [](int, FakeCaptureBackend&) { return FakeCaptureBackend::frame(); };
    // Parking at `frames + 1` lets exactly `frames` captures finish before the checks.
    runUntilParked(frames + 1, requested);

    EXPECT_EQ(manager->targetFps(), expected);
    EXPECT_TRUE(log.contains(fmt::format("ScreenCaptureManager: started (target {} FPS)", expected)));
    const auto pacing = clock->pacing();
    ASSERT_GE(pacing.size(), 2u);
    // Capture takes no virtual time, so every iteration sleeps one whole period.
    for (const auto wait : pacing) EXPECT_EQ(wait.count(), 1'000'000'000LL / expected);
    EXPECT_NEAR(manager->measuredFps(), expected, expected * 0.05);
    backend->release();
    manager->stop();
    // `stop` resets the measured rate to 0.
    EXPECT_EQ(manager->measuredFps(), 0.0);
}

// Targets of 0 and -3 clamp up to 1, 500 clamps down to 120, and 30 passes through. The frame
// counts cover 2.5 to 4 s of virtual time.
INSTANTIATE_TEST_SUITE_P(Rates, CaptureRateTest,
                         ::testing::Values(RateCase{0, 1, 4}, RateCase{500, 120, 300}, RateCase{-3, 1, 4},
                                           RateCase{30, 30, 90}));

TEST_F(ScreenCaptureManagerTest, StartRefusesTwiceAndWithoutUsableBackend) {
    runUntilParked(1);
    // The second `start` happens while the thread is parked, so it must be refused and logged
    // once.
    manager->start(10);
    EXPECT_EQ(log.count("ScreenCaptureManager: already running"), 1u);
    backend->release();
    manager->stop();
    EXPECT_TRUE(log.contains("ScreenCaptureManager: stopped"));

    // With the backend marked lost, `start` refuses to launch a thread at all.
    backend->markLost();
    manager->start(10);
    EXPECT_FALSE(manager->isRunning());
    EXPECT_TRUE(log.contains("ScreenCaptureManager: backend not initialized"));

    QString emptyError;
    // A manager with no backend reports the problem through its own error signal.
    ScreenCaptureManager empty(nullptr);
    QObject::connect(&empty, &ScreenCaptureManager::captureError, [&](const QString& t) { emptyError = t; });
    empty.start(10);
    EXPECT_EQ(emptyError, "No capture backend available");
    // Of all the fixture manager's refusals, only the lost-backend start emitted an error;
    // "already running" did not.
    EXPECT_EQ(errorTexts(), std::vector<std::string>{"Capture backend is not initialized"});
}

TEST_F(ScreenCaptureManagerTest, NullStreakLogsAtTenThirtyAndEveryHundred) {
    // Calls 1 to 250 return null and call 251 delivers a frame. The streak logs fire at 10, 30,
    // 100 and 200; 300 is never reached.
    backend->onCapture = [](int call, FakeCaptureBackend&) -> std::unique_ptr<CapturedFrame> {
        return call == 251 ? FakeCaptureBackend::frame() : nullptr;
    };
    runUntilParked(252);
    const std::string suffix =
        " consecutive null captures (backend still initialized — likely static screen or DXGI WAIT_TIMEOUT)";
    EXPECT_EQ(log.count(suffix), 4u);
    for (int n : {10, 30, 100, 200}) EXPECT_TRUE(log.contains(fmt::format("ScreenCaptureManager: {}{}", n, suffix)));
    EXPECT_TRUE(log.contains("ScreenCaptureManager: frame flow resumed after 250 null captures"));
}

TEST_F(ScreenCaptureManagerTest, KeyframeRequestWaitsForTheNextDeliveredFrame) {
    manager->setFrameCallback([&](std::shared_ptr<CapturedFrame> f) { frames.push_back(std::move(f)); });
    // The keyframe is requested before `start`, while the first three calls are null. The request
    // must survive those calls and mark call 4's frame as full, with no dirty rects. Call 5 is an
    // ordinary frame with one dirty rect.
    backend->onCapture = [](int call, FakeCaptureBackend&) -> std::unique_ptr<CapturedFrame> {
        return call >= 4 ? FakeCaptureBackend::frame() : nullptr;  // a static screen first
    };
    manager->requestKeyframe();
    runUntilParked(6);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0]->fullFrame);
    EXPECT_TRUE(frames[0]->dirtyRects.empty());
    EXPECT_FALSE(frames[1]->fullFrame);
    EXPECT_EQ(frames[1]->dirtyRects.size(), 1u);
    EXPECT_EQ(signalled.load(), 2);
}

TEST_F(ScreenCaptureManagerTest, LastQueuedMonitorSwitchWins) {
    QObject::connect(manager.get(), &ScreenCaptureManager::monitorSwitched,
                     [&](const MonitorInfo& m) { switched.push_back(m.index); });
    // Both switches are queued before `start`. Only the later index is ever initialized, and
    // `monitorSwitched` is emitted once.
    manager->switchMonitor(1);
    manager->switchMonitor(2);
    runUntilParked(2);
    const auto inits = backend->initIndices();
    EXPECT_EQ(std::count(inits.begin(), inits.end(), 1), 0);
    EXPECT_EQ(std::count(inits.begin(), inits.end(), 2), 1);
    EXPECT_EQ(switched, std::vector<int>{2});
    EXPECT_TRUE(log.contains("ScreenCaptureManager: switched to monitor 2"));
}

TEST_F(ScreenCaptureManagerTest, SwitchToMissingMonitorKeepsRetryingThatIndex) {
    // Only indices 0 to 2 initialize, so a switch to 7 fails every time.
    backend->onInitialize = [](int index) { return index < 3; };
    manager->switchMonitor(7);
    manager->start(10);
    ASSERT_TRUE(eventually([&] {
        const auto inits = backend->initIndices();
        return std::count(inits.begin(), inits.end(), 7) >= 4;
    }));
    manager->stop();
    EXPECT_TRUE(log.contains("ScreenCaptureManager: failed to switch to monitor 7"));
    const auto inits = backend->initIndices();
    // After the first switch attempt only index 7 is tried.
    const auto first = std::find(inits.begin(), inits.end(), 7);
    // A failed switch does not fall back to another monitor; every retry targets 7 again.
    EXPECT_TRUE(std::all_of(first, inits.end(), [](int i) { return i == 7; }));
}

TEST_F(ScreenCaptureManagerTest, RecoveryBacksOffAndReportsTheSecureDesktopOnce) {
    // Initialization fails while `failuresLeft` is positive and counts each failure. This gives
    // three failed reinits and then success.
    backend->onInitialize = [&](int) {
        if (failuresLeft.load() > 0) {
            --failuresLeft;
            ++failures;
            return false;
        }
        return true;
    };
    // Call 1 simulates the secure desktop appearing: the input desktop file becomes empty, three
    // reinit failures are armed, and the backend is marked lost.
    backend->onCapture = [&](int call, FakeCaptureBackend& self) -> std::unique_ptr<CapturedFrame> {
        if (call == 1) {
            // The secure desktop comes up: a user agent no longer sees any input desktop.
            writeInputDesktop("");
            failuresLeft = 3;
            self.markLost();
            return nullptr;
        }
        return FakeCaptureBackend::frame();
    };
    manager->setDesktopChangedCallback([&](const std::string& observed, const std::string& previous) {
        std::lock_guard lock(mutex);
        desktopReports.emplace_back(observed, previous);
        // Records how many reinits had failed when each report arrived, to check when the
        // synthetic report fires.
        failuresAtReport.push_back(failures.load());
    });
    // Every iteration calls the backend, lost or not: four recoveries end before call 5.
    runUntilParked(5);

    // Waits of 200, 400, 500, 500 ms, slept in slices of at most 100 ms.
    EXPECT_EQ(log.count("waiting 200 ms before reinit"), 1u);
    EXPECT_EQ(log.count("waiting 400 ms before reinit"), 1u);
    EXPECT_EQ(log.count("waiting 500 ms before reinit"), 2u);
    EXPECT_EQ(log.count("ScreenCaptureManager: backend lost, waiting"), 4u);
    const auto slices = clock->slices();
    EXPECT_TRUE(std::all_of(slices.begin(), slices.end(), [](auto s) { return s <= 100ms; }));
    // The four waits sum to 200 + 400 + 500 + 500 = 1600 ms.
    EXPECT_EQ(std::accumulate(slices.begin(), slices.end(), std::chrono::nanoseconds(0)), 1600ms);

    EXPECT_EQ(errorTexts(), std::vector<std::string>(3, "Failed to reinitialize capture backend"));
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 2u);
    // The first report comes from the initial observation: no file has been written yet, which is
    // observed as "Default".
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"Default", "(none)"}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"Winlogon", "Default"}));
    // The synthetic Winlogon report fires after the second denied reinit, together with the one
    // sustained access-denied log line.
    EXPECT_EQ(failuresAtReport[1], 2);
    EXPECT_EQ(log.count("Sustained DXGI access-denied (2 reinits)"), 1u);
    EXPECT_EQ(log.count("DXGI reinit failed (streak=1)"), 1u);
    EXPECT_TRUE(log.contains("ScreenCaptureManager: DXGI recovered after 3 denied reinit attempts"));
    // On failure, the whole captured log is dumped to stderr to help diagnosis.
    if (HasFailure()) for (const auto& l : log.lines()) std::cerr << l << "\n";
}

TEST_F(ScreenCaptureManagerTest, NoSyntheticReportWhenTheConsentPromptWasAlreadySeen) {
    // A copy under the system directory counts as the real consent host.
    NamedProcess consent(std::filesystem::path(platform::process::systemDirectory()) / "consent.exe");
    // Only the very first initialization succeeds, and every capture loses the backend, so all
    // later reinits fail.
    backend->onInitialize = [&](int) { return backend->calls() == 0; };
    backend->onCapture = [](int, FakeCaptureBackend& self) -> std::unique_ptr<CapturedFrame> {
        self.markLost();
        return nullptr;
    };
    manager->start(10);
    ASSERT_TRUE(eventually([&] { return log.count("ScreenCaptureManager: backend lost") >= 4; }));
    manager->stop();
    EXPECT_TRUE(log.contains("isConsentRunning: verified System32 UAC host present"));
    const auto seen = reports();
    // With the consent host already running, the first observation reports Winlogon directly, so
    // no synthetic report follows later.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"Winlogon", "(none)"}));
    EXPECT_FALSE(log.contains("firing synthetic Winlogon observation"));
}

TEST_F(ScreenCaptureManagerTest, ConsentHostOutsideTheSystemFolderIsIgnored) {
    // The same file name outside the system directory must not count as the consent host.
    NamedProcess spoof(root.path() / "elsewhere" / "consent.exe");
    runUntilParked(2);
    EXPECT_TRUE(log.contains("isConsentRunning: process named 'consent.exe' is NOT under System32"));
    const auto seen = reports();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"Default", "(none)"}));
}

TEST_F(ScreenCaptureManagerTest, SecureDesktopIsInvisibleToAUserAgent) {
    writeInputDesktop("Winlogon");
    // With the integrity variable set to medium, the agent cannot open the secure desktop, so
    // nothing is observed.
    runUntilParked(2);
    // Neither the input desktop nor "Winlogon" opens: no name, no report, no desktop switch.
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(log.contains("ScreenCaptureManager: capture thread IL=User-session"));
}

TEST_F(ScreenCaptureManagerTest, SystemAgentFollowsTheSecureDesktop) {
    // Removing the override makes the agent use its real account, which must be root to count as
    // System.
    unsetenv(platform::process::kIntegrityVariable);
    if (!platform::process::isSystemAccount()) GTEST_SKIP() << "needs root";
    writeInputDesktop("Winlogon");
    runUntilParked(2);
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"Winlogon", "(none)"}));
    EXPECT_TRUE(log.contains("ScreenCaptureManager: capture thread IL=System"));
    EXPECT_TRUE(log.contains("Capture thread switched desktop: (none) -> Winlogon"));
}

TEST_F(ScreenCaptureManagerTest, ObservationHeartbeatEveryTenthObservation) {
    writeInputDesktop("");
    // At 2 frames per second every iteration observes: the start and 60 iterations up to the 60th
    // capture are 61 observations, of which the 10th, 20th ... 60th log the heartbeat.
    runUntilParked(60, 2);
    // Six heartbeats: the 10th, 20th, 30th, 40th, 50th and 60th observations.
    EXPECT_EQ(log.count("Capture: desktop observation heartbeat (observed='(failed)', last='(none)')"), 6u);
}

TEST_F(ScreenCaptureManagerTest, ThrowingFrameCallbackCostsOnlyThatFrame) {
    // The callback throws three different kinds of exception, including a non-`std` int, and then
    // returns normally.
    manager->setFrameCallback([&](std::shared_ptr<CapturedFrame>) {
        const int n = ++calls;
        if (n == 1) throw std::bad_alloc();
        if (n == 2) throw std::runtime_error("encoder exploded");
        if (n == 3) throw 42;
    });
    backend->onCapture = [](int, FakeCaptureBackend&) { return FakeCaptureBackend::frame(); };
    runUntilParked(6);
    // Parking at call 6 means five frames reached the callback.
    EXPECT_EQ(calls.load(), 5);
    // Only frames 4 and 5 were processed without a throw, so only they emit `frameCaptured`.
    EXPECT_EQ(signalled.load(), 2);  // the dropped frames are not announced
    EXPECT_EQ(log.count("frame processor threw"), 3u);
    EXPECT_TRUE(log.contains("encoder exploded"));
    EXPECT_TRUE(manager->isRunning());
}

TEST_F(ScreenCaptureManagerTest, ThrowingDesktopCallbackAndCaptureDoNotEndTheThread) {
    manager->setDesktopChangedCallback([](const std::string&, const std::string&) {
        throw std::runtime_error("supervisor gone");
    });
    // This initialization hook succeeds outright when no failures are armed. Otherwise the
    // post-decrement makes 2 return false, then 1 return false, then 0 return true, giving two
    // denied reinits.
    backend->onInitialize = [&](int) { return failuresLeft.load() == 0 || failuresLeft-- <= 0; };
    backend->onCapture = [&](int call, FakeCaptureBackend& self) -> std::unique_ptr<CapturedFrame> {
        // An exception thrown by the backend is logged and emitted as an error, and the loop
        // continues.
        if (call == 1) throw std::runtime_error("device removed");
        if (call == 2) {
            writeInputDesktop("");
            failuresLeft = 2;
            self.markLost();
            return nullptr;
        }
        return FakeCaptureBackend::frame();
    };
    runUntilParked(6);
    EXPECT_TRUE(log.contains("ScreenCaptureManager: exception during capture: device removed"));
    EXPECT_EQ(errorTexts().front(), "device removed");
    // The first observation and the synthetic report both threw.
    EXPECT_EQ(log.count("desktopChanged callback threw: supervisor gone"), 2u);
    EXPECT_TRUE(log.contains("firing synthetic Winlogon observation"));
    EXPECT_TRUE(log.contains("DXGI recovered after 2 denied reinit attempts"));
}

TEST_F(ScreenCaptureManagerTest, SlowFrameProcessorIsReported) {
    // Each delivered frame makes the callback advance virtual time by 150 ms, which the manager
    // measures as processing time.
    manager->setFrameCallback([&](std::shared_ptr<CapturedFrame>) { clock->advance(150ms); });
    backend->onCapture = [](int, FakeCaptureBackend&) { return FakeCaptureBackend::frame(); };
    runUntilParked(2);
    EXPECT_TRUE(log.contains(
        "ScreenCaptureManager: frame processor slow (150 ms) — likely encode() or writeEncodedFrame()"));
}

TEST_F(ScreenCaptureManagerTest, StartsAgainAfterStop) {
    backend->onCapture = [](int, FakeCaptureBackend&) { return FakeCaptureBackend::frame(); };
    runUntilParked(2);
    backend->release();
    manager->stop();
    // The backend's call count carries over between runs, so the second park target is relative to
    // it.
    const int before = backend->calls();
    runUntilParked(before + 2);
    EXPECT_EQ(log.count("ScreenCaptureManager: capture loop entered"), 2u);
    // Each start logs loop entry and thread integrity level again, so the second run is a full
    // restart.
    EXPECT_EQ(log.count("ScreenCaptureManager: capture thread IL="), 2u);
}

}  // namespace
}  // namespace veltrix
