/*
 * Drives a capture thread that pulls frames from a backend at a target rate and hands each to a
 * frame callback and the frameCaptured signal. Other threads reach the loop only through atomics
 * (running flag, key-frame request, target rate, queued monitor) and through callbacks guarded by
 * two mutexes. State used only by the loop is reset each time the loop starts. A null capture from
 * a live backend means nothing new, and it lets a pending key-frame request be answered by the
 * repeat callback. A null capture from an uninitialised backend starts recovery with growing
 * waits. Sustained refusal is reported once per outage as a switch to the secure desktop, and
 * periodic desktop observation reports name changes and reopens the backend whenever the thread
 * moves to another desktop.
 */
#include "agent/ScreenCaptureManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "agent/ConsentPrompt.h"
#include "platform/basics/CurrentThread.h"
#include "platform/display/DisplayMonitors.h"
#include "platform/processes/ProcessSnapshot.h"

namespace veltrix {
namespace {

namespace desktops = platform::desktops;
namespace process = platform::process;
using namespace std::chrono_literals;

constexpr int kMinFps = 1;
constexpr int kMaxFps = 120;
constexpr auto kInitialRecoveryWait = 100ms;
constexpr auto kMaxRecoveryWait = 500ms;
// Recovery waits are cut into slices of this length so that stop() takes effect within about one
// slice.
constexpr auto kRecoverySlice = 100ms;
constexpr auto kSlowCallback = 100ms;
// Starting value of lastDesktop_ and the name used when no thread desktop is held. Because of
// this, the first successful observation reports a change from "(none)" and the first switch
// attempt is always tried.
constexpr char kNoDesktop[] = "(none)";

// Empty when neither the input desktop nor the secure desktop can be opened.
std::optional<desktops::Desktop> openInputOrSecureDesktop() {
    if (auto desktop = desktops::openInputDesktop()) return desktop;
    return desktops::openDesktop(desktops::kSecureDesktop);
}

// Registering the names lets queued signal connections carry these types across threads. call_once
// keeps this to a single registration however many managers are built.
void registerMetaTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<std::shared_ptr<CapturedFrame>>("std::shared_ptr<veltrix::CapturedFrame>");
        qRegisterMetaType<MonitorInfo>("veltrix::MonitorInfo");
    });
}

}  // namespace

ScreenCaptureManager::ScreenCaptureManager(std::unique_ptr<IScreenCaptureBackend> backend, QObject* parent)
    : ScreenCaptureManager(std::move(backend), CaptureClock::steady(), parent) {}

// A null clock is replaced by the steady clock, so clock_ is never null.
ScreenCaptureManager::ScreenCaptureManager(std::unique_ptr<IScreenCaptureBackend> backend,
                                           std::shared_ptr<CaptureClock> clock, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), clock_(clock ? std::move(clock) : CaptureClock::steady()) {
    registerMetaTypes();
}

ScreenCaptureManager::~ScreenCaptureManager() {
    stop();
    // Also collects a loop that stop() left unjoined because it was called from the capture
    // thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Callbacks are cleared under their mutexes, so a callback still running finishes before they
    // go.
    setDesktopChangedCallback(nullptr);
    setFrameCallback(nullptr);
    backend_.reset();
}

void ScreenCaptureManager::start(int fps) {
    if (running_.load()) {
        spdlog::warn("ScreenCaptureManager: already running");
        return;
    }
    if (!backend_) {
        spdlog::error("ScreenCaptureManager: no backend set");
        emit captureError(QStringLiteral("No capture backend available"));
        return;
    }
    if (!backend_->isInitialized()) {
        spdlog::error("ScreenCaptureManager: backend not initialized");
        emit captureError(QStringLiteral("Capture backend is not initialized"));
        return;
    }
    // A loop that was told to stop from its own thread has ended or is ending: collect it.
    if (thread_.joinable()) thread_.join();
    // For example, start(0) runs at 1 FPS and start(240) runs at 120 FPS.
    const int clamped = std::clamp(fps, kMinFps, kMaxFps);
    targetFps_.store(clamped);
    // Set before the thread is created so that the loop's first condition check sees true.
    running_.store(true);
    measuredFps_.store(0.0);
    thread_ = std::thread(&ScreenCaptureManager::captureLoop, this);
    spdlog::info("ScreenCaptureManager: started (target {} FPS)", clamped);
}

void ScreenCaptureManager::stop() {
    if (!running_.load()) return;
    running_.store(false);
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself; the loop ends after this iteration and the next start,
        // stop or the destructor (from another thread) collects it.
        spdlog::error("ScreenCaptureManager: stop called on the capture thread; not joining");
        return;
    }
    if (thread_.joinable()) thread_.join();
    measuredFps_.store(0.0);
    spdlog::info("ScreenCaptureManager: stopped");
}

void ScreenCaptureManager::switchMonitor(int index) {
    // Only the latest index is kept. The loop takes it with exchange(-1), so a negative index is
    // never acted on.
    pendingMonitor_.store(index);
    spdlog::info("ScreenCaptureManager: monitor switch to {} queued", index);
}

void ScreenCaptureManager::requestKeyframe() { keyframeRequested_.store(true); }

void ScreenCaptureManager::setFrameCallback(FrameCallback callback) {
    std::lock_guard lock(frameCallbackMutex_);
    frameCallback_ = std::move(callback);
}

void ScreenCaptureManager::setRepeatCallback(RepeatCallback callback) {
    // Shares the frame callback's mutex, so a repeat never overlaps a frame being processed.
    std::lock_guard lock(frameCallbackMutex_);
    repeatCallback_ = std::move(callback);
}

void ScreenCaptureManager::answerKeyframeRequestWithoutChange() {
    // A cheap check without the lock. The exchange under the lock clears the request only when a
    // repeat callback exists; otherwise the request stays pending for the next delivered frame.
    if (!keyframeRequested_.load()) return;
    std::lock_guard lock(frameCallbackMutex_);
    if (!repeatCallback_ || !keyframeRequested_.exchange(false)) return;
    bool answered = false;
    try {
        answered = repeatCallback_();
    } catch (const std::exception& e) {
        spdlog::error("ScreenCaptureManager: repeating the picture threw: {}", e.what());
    }
    // Not answered: the next frame the backend delivers goes out whole.
    if (!answered) keyframeRequested_.store(true);
}

void ScreenCaptureManager::setDesktopChangedCallback(DesktopChangedCallback callback) {
    std::lock_guard lock(desktopCallbackMutex_);
    desktopChangedCallback_ = std::move(callback);
}

// Indices run consecutively across all adapters in enumeration order. A monitor counts as primary
// when it sits at origin (0,0). The list is empty when enumeration fails.
QList<MonitorListEntry> ScreenCaptureManager::listMonitors() {
    QList<MonitorListEntry> list;
    const auto adapters = platform::enumerateDisplayAdapters();
    if (!adapters) return list;
    for (const auto& adapter : *adapters) {
        for (const auto& monitor : adapter.monitors) {
            MonitorListEntry entry;
            entry.index = static_cast<int>(list.size());
            entry.name = QString::fromStdString(monitor.name);
            entry.width = monitor.width;
            entry.height = monitor.height;
            entry.primary = monitor.x == 0 && monitor.y == 0;
            list.append(entry);
        }
    }
    return list;
}

// ---- capture thread ------------------------------------------------------------------------

void ScreenCaptureManager::captureLoop() {
    spdlog::info("ScreenCaptureManager: capture loop entered (tid={})", platform::currentThreadId());
    const auto level = process::integrityLevel();
    spdlog::info("ScreenCaptureManager: capture thread IL={}",
                 level && *level >= process::kSystemIntegrity ? "System" : "User-session");

    // Clears the previous run's state so that a restarted loop starts fresh.
    lastDesktop_ = kNoDesktop;
    threadDesktop_.reset();
    observationCount_ = 0;
    nullStreak_ = 0;
    deniedStreak_ = 0;
    syntheticReportFired_ = false;
    recoveryWait_ = kInitialRecoveryWait;
    // Kept so the thread's original desktop is restored when the loop ends.
    const desktops::Desktop startDesktop = desktops::threadDesktop();
    // Observing before the first capture lets the thread move to the input desktop first.
    observeDesktop();

    framesInWindow_ = 0;
    auto windowStart = clock_->now();
    int observationCounter = 0;

    while (running_.load()) {
        // Observes about twice a second. At 30 FPS that is every 15 iterations; at 1 FPS it is
        // every iteration.
        const int observeEvery = std::max(1, targetFps_.load() / 2);
        if (++observationCounter >= observeEvery) {
            observationCounter = 0;
            observeDesktop();
        }

        // The switch runs here so that the backend is only ever touched from the capture thread.
        if (const int monitor = pendingMonitor_.exchange(-1); monitor >= 0) {
            spdlog::info("ScreenCaptureManager: switching to monitor {} (in capture thread)", monitor);
            backend_->shutdown();
            if (backend_->initialize(monitor)) {
                spdlog::info("ScreenCaptureManager: switched to monitor {}", monitor);
                emit monitorSwitched(backend_->getMonitorInfo());
            } else {
                spdlog::error("ScreenCaptureManager: failed to switch to monitor {}", monitor);
            }
        }

        const int fps = targetFps_.load();
        const auto iterationStart = clock_->now();
        spdlog::trace("ScreenCaptureManager: capturing frame...");

        std::unique_ptr<CapturedFrame> frame;
        try {
            // A throwing backend is reported through captureError and then handled like a null
            // capture.
            frame = backend_->captureFrame();
        } catch (const std::exception& e) {
            spdlog::error("ScreenCaptureManager: exception during capture: {}", e.what());
            emit captureError(QString::fromUtf8(e.what()));
        }
        spdlog::trace("ScreenCaptureManager: captureFrame returned (frame={})", frame ? "ok" : "null");

        if (frame) {
            deliverFrame(std::move(frame));
        } else if (backend_->isInitialized()) {
            countNullCapture();
            answerKeyframeRequestWithoutChange();
        } else {
            recoverBackend();
            // Skips the rate window and the pacing sleep, because recovery already waited.
            continue;
        }

        const auto now = clock_->now();
        // Rate over a window of at least one second. For example, 29 frames in 1012 ms gives about
        // 28.66. elapsedMs is at least 1000 here, so it cannot be zero.
        if (now - windowStart > 999'999'999ns) {
            const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count();
            measuredFps_.store(static_cast<double>(framesInWindow_) * 1000.0 / static_cast<double>(elapsedMs));
            framesInWindow_ = 0;
            windowStart = now;
        }

        // At 30 FPS the period is 33,333,333 ns. A slow iteration does not sleep at all, and the
        // lost time is not made up later.
        const std::chrono::nanoseconds period(1'000'000'000LL / fps);
        if (clock_->now() - iterationStart < period) clock_->sleepUntil(iterationStart + period);
    }

    desktops::setThreadDesktop(startDesktop);
    threadDesktop_.reset();
    spdlog::debug("ScreenCaptureManager: capture loop exiting");
}

void ScreenCaptureManager::deliverFrame(std::unique_ptr<CapturedFrame> captured) {
    // Any delivered frame ends both failure streaks and resets the recovery wait.
    if (nullStreak_ > 0) {
        spdlog::debug("ScreenCaptureManager: frame flow resumed after {} null captures", nullStreak_);
        nullStreak_ = 0;
    }
    deniedStreak_ = 0;
    recoveryWait_ = kInitialRecoveryWait;

    // Turns this one frame into a full frame without changed rectangles. The exchange makes sure a
    // single request affects only one frame.
    if (keyframeRequested_.exchange(false)) {
        captured->fullFrame = true;
        captured->dirtyRects.clear();
    }

    // Shared so that the callback and the frameCaptured signal receive the same frame.
    std::shared_ptr<CapturedFrame> frame(std::move(captured));
    const auto callbackStart = clock_->now();
    bool processed = true;
    {
        std::lock_guard lock(frameCallbackMutex_);
        // The callback converts, encodes and writes the frame; whatever it throws (an allocation
        // failure, an encoder fault) costs this one frame, never the capture thread.
        try {
            if (frameCallback_) frameCallback_(frame);
        } catch (const std::exception& e) {
            spdlog::error("ScreenCaptureManager: frame processor threw: {} — frame dropped", e.what());
            processed = false;
        } catch (...) {
            spdlog::error("ScreenCaptureManager: frame processor threw an unknown exception — frame dropped");
            processed = false;
        }
        // Cleared on every delivered frame so that a later outage can report the secure desktop
        // again.
        syntheticReportFired_ = false;
        if (processed) ++framesInWindow_;
    }
    if (!processed) return;

    // Measured from before the lock, so time spent waiting for a callback being replaced counts
    // too.
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - callbackStart).count();
    if (tookMs > kSlowCallback.count()) {
        spdlog::warn("ScreenCaptureManager: frame processor slow ({} ms) — likely encode() or writeEncodedFrame()",
                     tookMs);
    } else {
        spdlog::trace("ScreenCaptureManager: frame processor took {} ms", tookMs);
    }
    emit frameCaptured(frame);
}

void ScreenCaptureManager::countNullCapture() {
    ++nullStreak_;
    // Logs at streaks of 10, 30 and then every multiple of 100.
    if (nullStreak_ == 10 || nullStreak_ == 30 || nullStreak_ % 100 == 0) {
        spdlog::debug(
            "ScreenCaptureManager: {} consecutive null captures (backend still initialized — likely static screen "
            "or DXGI WAIT_TIMEOUT)",
            nullStreak_);
    }
}

void ScreenCaptureManager::sleepWhileRunning(std::chrono::milliseconds wait) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
    // For example, 500 ms becomes five 100 ms sleeps, with running_ checked before each one.
    while (left > 0ns && running_.load()) {
        const auto slice = std::min<std::chrono::nanoseconds>(left, kRecoverySlice);
        clock_->sleepFor(slice);
        left -= slice;
    }
}

void ScreenCaptureManager::recoverBackend() {
    // The wait doubles before it is used: starting at 100 ms, failures wait 200, 400, 500, 500 ms
    // and so on.
    recoveryWait_ = std::min(recoveryWait_ * 2, kMaxRecoveryWait);
    spdlog::debug("ScreenCaptureManager: backend lost, waiting {} ms before reinit (desktop poll active)",
                  recoveryWait_.count());
    sleepWhileRunning(recoveryWait_);
    if (!running_.load()) return;
    observeDesktop();
    if (!running_.load()) return;

    // Reinitialises with the index that getMonitorInfo() reports for the lost backend.
    if (backend_->initialize(backend_->getMonitorInfo().index)) {
        if (deniedStreak_ > 0 || syntheticReportFired_) {
            spdlog::info("ScreenCaptureManager: DXGI recovered after {} denied reinit attempts", deniedStreak_);
        }
        deniedStreak_ = 0;
        syntheticReportFired_ = false;
        recoveryWait_ = kInitialRecoveryWait;
        return;
    }

    ++deniedStreak_;
    // Warns on the first failure and then on every tenth.
    if (deniedStreak_ == 1 || deniedStreak_ % 10 == 0) {
        spdlog::warn(
            "ScreenCaptureManager: DXGI reinit failed (streak={}) — Windows is blocking capture, likely UAC Secure "
            "Desktop",
            deniedStreak_);
    }
    // Emitted on every failed attempt, not just the logged ones.
    emit captureError(QStringLiteral("Failed to reinitialize capture backend"));

    // A user-session agent cannot see the secure desktop; capture that stays refused is the sign
    // that it is shown, so the supervisor hears of it once per outage.
    if (deniedStreak_ >= 2 && !syntheticReportFired_ && lastDesktop_ != desktops::kSecureDesktop) {
        spdlog::warn(
            "Sustained DXGI access-denied ({} reinits) — assuming UAC Secure Desktop active, firing synthetic "
            "Winlogon observation",
            deniedStreak_);
        // Recording the secure desktop as last seen means a real observation of it stays quiet,
        // while a later observation of another desktop reports the return.
        const std::string previous = lastDesktop_;
        lastDesktop_ = desktops::kSecureDesktop;
        reportDesktopChange(lastDesktop_, previous);
        syntheticReportFired_ = true;
    }
}

void ScreenCaptureManager::reportDesktopChange(const std::string& observed, const std::string& previous) {
    // The callback is copied under the lock and called outside it, so it may replace itself
    // without deadlock. What it throws is only logged.
    DesktopChangedCallback callback;
    {
        std::lock_guard lock(desktopCallbackMutex_);
        callback = desktopChangedCallback_;
    }
    if (!callback) return;
    try {
        callback(observed, previous);
    } catch (const std::exception& e) {
        spdlog::warn("desktopChanged callback threw: {}", e.what());
    } catch (...) {
        spdlog::warn("desktopChanged callback threw: unknown exception");
    }
}

void ScreenCaptureManager::observeDesktop() {
    const std::string observed = observedDesktopName();
    // A heartbeat on every tenth observation, including failed ones.
    if (++observationCount_ % 10 == 0) {
        spdlog::info("Capture: desktop observation heartbeat (observed='{}', last='{}')",
                     observed.empty() ? "(failed)" : observed, lastDesktop_);
    }
    // A failed observation changes nothing and does not try to switch the thread.
    if (observed.empty()) return;
    if (observed != lastDesktop_) {
        const std::string previous = lastDesktop_;
        lastDesktop_ = observed;
        reportDesktopChange(observed, previous);
    }
    if (switchThreadToInputDesktop()) {
        // The backend is reopened only after the thread has actually moved to the new desktop.
        reopenBackend("Backend reinitialized after desktop switch", "Backend reinit after desktop switch failed");
    }
}

void ScreenCaptureManager::reopenBackend(const char* successText, const char* failureText) {
    backend_->shutdown();
    // Reopens on the same monitor index the backend reports.
    if (backend_->initialize(backend_->getMonitorInfo().index)) spdlog::info("{}", successText);
    else spdlog::error("{}", failureText);
}

std::string ScreenCaptureManager::observedDesktopName() {
    const auto desktop = openInputOrSecureDesktop();
    if (!desktop) return {};
    const std::string name = desktop->name().empty() ? "(unknown)" : desktop->name();
    if (name == desktops::kSecureDesktop) return name;
    // The consent prompt counts as the secure desktop.
    if (isConsentRunning() || foregroundLooksLikeUac()) return std::string(desktops::kSecureDesktop);
    return name;
}

bool ScreenCaptureManager::switchThreadToInputDesktop() {
    auto desktop = openInputOrSecureDesktop();
    if (!desktop) return false;
    const std::string current = threadDesktop_ ? threadDesktop_->name() : kNoDesktop;
    // Compared with the desktop this method last moved the thread to, so the first call after the
    // loop starts always tries to switch.
    if (desktop->name() == current) return false;
    if (desktops::setThreadDesktop(*desktop)) {
        spdlog::info("Capture thread switched desktop: {} -> {}", current, desktop->name());
        threadDesktop_ = std::move(desktop);
        return true;
    }
    // Read right after the failed call. Either way the method returns false, and the next
    // observation tries again.
    const auto error = platform::SystemError::last();
    if (desktops::isDesktopBusy(error)) {
        spdlog::debug("SetThreadDesktop({}) skipped (ERROR_BUSY — DXGI/D3D11 holds a window on the current desktop)",
                      desktop->name());
    } else {
        spdlog::debug(
            "SetThreadDesktop({}) failed (error {}) — expected for Winlogon from a user-session agent; the service "
            "will swap us out for a SYSTEM-token helper",
            desktop->name(), error.code);
    }
    return false;
}

}  // namespace veltrix
