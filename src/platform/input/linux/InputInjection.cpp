/*
 * Turns batches of abstract mouse and keyboard inputs into XTest fake events on one process-wide X
 * connection, and reports the screen geometry that absolute coordinates map onto. sendInput and
 * screenMetrics both go through a single Injector, whose mutex serializes them. The Injector
 * reopens its connection when DISPLAY changes or the server breaks, caches the screen and
 * primary-monitor rectangles, and carries a wheel remainder from call to call. A key is mapped by
 * its scan code, or else by its virtual key, first through a keysym and then through a fixed
 * table.
 */
#include "platform/input/InputInjection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/display/linux/X11Connection.h"
#include "platform/display/linux/X11Monitors.h"
#include "platform/input/KeyCodes.h"

namespace veltrix::platform::input {
namespace {

using Clock = std::chrono::steady_clock;

// Origin and size in pixels, in root-window coordinates.
struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// One connection for the process's injection, opened on first use and again after a lost server.
// The screen geometry is read again when the server announces a RandR change (a monitor added or
// removed, a new size), and otherwise at most once a second: the mapping runs for every mouse
// event. Xlib's own record of the screen size follows only the events it is handed, so the size
// is asked of the server itself.
class Injector {
public:
    // Returns how many inputs were sent. On success error.code is 0. It is ENXIO without a usable
    // display, EINVAL at the first input that cannot be mapped, and EPIPE when the connection
    // broke.
    unsigned send(std::span<const Input> inputs, SystemError& error) {
        std::lock_guard lock(mutex_);
        const unsigned inserted = sendOnce(inputs, error);
        // A server that went away (and perhaps came back under the same name) received nothing of
        // this batch: one more try on a fresh connection.
        if (inserted == 0 && error.code == EPIPE) return sendOnce(inputs, error);
        return inserted;
    }

    unsigned sendOnce(std::span<const Input> inputs, SystemError& error) {
        error.code = 0;
        if (!ensureConnection()) {
            error.code = ENXIO;
            return 0;
        }
        unsigned inserted = 0;
        // On a bad input the loop stops, but the inputs before it are still flushed. With 3 inputs
        // where the second is invalid, the result is 1 with EINVAL.
        for (const Input& input : inputs) {
            const bool ok = input.kind == Input::Kind::Mouse ? mouse(input.mouse) : keyboard(input.keyboard);
            if (!ok) {
                error.code = EINVAL;
                break;
            }
            ++inserted;
        }
        XFlush(connection_->display());
        // A broken connection shows only after the flush. The whole batch then counts as lost,
        // which is what lets send retry it.
        if (connection_->broken()) {
            error.code = EPIPE;
            return 0;
        }
        return inserted;
    }

    std::optional<ScreenMetrics> metrics() {
        std::lock_guard lock(mutex_);
        if (!ensureConnection()) return std::nullopt;
        refreshGeometry();
        ScreenMetrics m;
        m.virtualLeft = screen_.x;
        m.virtualTop = screen_.y;
        m.virtualWidth = screen_.width;
        m.virtualHeight = screen_.height;
        m.primaryWidth = primary_.width;
        m.primaryHeight = primary_.height;
        m.monitorCount = monitorCount_;
        return m;
    }

private:
    // The connection is reused only while it is unbroken and DISPLAY still matches the value at
    // opening (an unset DISPLAY compares as ""). Each reopen clears geometryTime_, so the next
    // mapping reads the geometry afresh. XTest is required. RandR is optional, and without it the
    // geometry is refreshed only by the one-second timer.
    bool ensureConnection() {
        const char* display = std::getenv("DISPLAY");
        const std::string name = display ? display : "";
        if (connection_ && !connection_->broken() && name == displayName_) return true;
        connection_.reset();
        displayName_ = name;
        connection_ = x11::Connection::open();
        geometryTime_.reset();
        if (!connection_) return false;
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor)) {
            connection_.reset();
            return false;
        }
        randrEventBase_.reset();
        if (XRRQueryExtension(connection_->display(), &eventBase, &errorBase)) {
            randrEventBase_ = eventBase;
            XRRSelectInput(connection_->display(), connection_->root(),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        return true;
    }

    // True when the server announced a change of the screen or its monitors since the last look.
    bool displayChanged() {
        Display* display = connection_->display();
        bool changed = false;
        // Drains every queued event, unrelated ones included, so the queue cannot grow without
        // bound.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (!randrEventBase_) continue;
            if (event.type == *randrEventBase_ + RRScreenChangeNotify) {
                // Lets Xlib update its own record of the screen size from the event.
                XRRUpdateConfiguration(&event);
                changed = true;
            } else if (event.type == *randrEventBase_ + RRNotify) {
                changed = true;
            }
        }
        return changed;
    }

    void refreshGeometry() {
        const auto now = Clock::now();
        const bool changed = displayChanged();
        // displayChanged runs before this test, so pending events are drained even when the
        // refresh is skipped.
        if (!changed && geometryTime_ && now - *geometryTime_ < std::chrono::seconds(1)) return;
        geometryTime_ = now;
        Display* display = connection_->display();
        const int screen = connection_->screen();
        // DisplayWidth and DisplayHeight are used only if XGetGeometry of the root fails.
        screen_ = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (XGetGeometry(display, connection_->root(), &root, &x, &y, &width, &height, &border, &depth)) {
            screen_.width = static_cast<std::int32_t>(width);
            screen_.height = static_cast<std::int32_t>(height);
        }
        const auto monitors = x11::monitorsOfScreen(display, screen);
        monitorCount_ = static_cast<int>(monitors.size());
        // The screen stands in for the primary monitor when no monitors are listed. Otherwise the
        // monitor marked primary is used, or failing that the first one.
        primary_ = screen_;
        for (const auto& m : monitors) {
            if (m.primary || &m == &monitors.front()) primary_ = {m.x, m.y, m.width, m.height};
            if (m.primary) break;
        }
    }

    // Absolute 0..65535 onto `area`, as the system maps them: pixel = abs * size / 65536.
    static std::int32_t toPixel(std::int32_t absolute, std::int32_t origin, std::int32_t size) {
        // The 64-bit product avoids overflow, since 65535 * size passes the int32 range once size
        // exceeds 32768. For example, 32768 over a width of 1920 gives 960, and 65535 gives 1919,
        // never the width itself.
        const std::int64_t clamped = std::clamp<std::int64_t>(absolute, 0, 65535);
        return origin + static_cast<std::int32_t>(clamped * size / 65536);
    }

    bool mouse(const MouseInput& in) {
        Display* display = connection_->display();
        if (in.flags & kMouseMove) {
            if (in.flags & kMouseAbsolute) {
                refreshGeometry();
                // With kMouseVirtualDesk the coordinates span the whole screen; otherwise they
                // span the primary monitor.
                const Rect& area = (in.flags & kMouseVirtualDesk) ? screen_ : primary_;
                XTestFakeMotionEvent(display, connection_->screen(), toPixel(in.dx, area.x, area.width),
                                     toPixel(in.dy, area.y, area.height), CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display, in.dx, in.dy, CurrentTime);
            }
        }
        // When both the down and up flags are set, the button is pressed and then released, in
        // that order.
        const auto button = [&](std::uint32_t down, std::uint32_t up, unsigned number) {
            if (in.flags & down) XTestFakeButtonEvent(display, number, True, CurrentTime);
            if (in.flags & up) XTestFakeButtonEvent(display, number, False, CurrentTime);
        };
        button(kMouseLeftDown, kMouseLeftUp, 1);
        // X numbers the buttons 1 for left, 2 for middle and 3 for right.
        button(kMouseRightDown, kMouseRightUp, 3);
        button(kMouseMiddleDown, kMouseMiddleUp, 2);
        if (in.flags & (kMouseXDown | kMouseXUp)) {
            // mouseData picks the extra button: 1 gives X button 8 and 2 gives 9. Any other value
            // fails the input, after the left, right and middle events have already been queued.
            if (in.mouseData != 1 && in.mouseData != 2) return false;
            button(kMouseXDown, kMouseXUp, in.mouseData == 1 ? 8 : 9);
        }
        if (in.flags & kMouseWheel) wheel(in.mouseData);
        return true;
    }

    // Deltas come in units of 120 per notch, and the remainder carries across calls. Two deltas of
    // 60 give no click and then one click on button 4. A delta of -130 gives one click on button
    // 5, because division truncates toward zero, and leaves -10.
    void wheel(std::int32_t delta) {
        wheelRemainder_ += delta;
        const int clicks = wheelRemainder_ / 120;
        wheelRemainder_ -= clicks * 120;
        const unsigned number = clicks > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(clicks); ++i) {
            XTestFakeButtonEvent(connection_->display(), number, True, CurrentTime);
            XTestFakeButtonEvent(connection_->display(), number, False, CurrentTime);
        }
    }

    bool keyboard(const KeyboardInput& in) {
        const auto keycode = keycodeFor(in);
        if (!keycode) return false;
        XTestFakeKeyEvent(connection_->display(), *keycode, (in.flags & kKeyUp) ? False : True, CurrentTime);
        return true;
    }

    std::optional<unsigned> keycodeFor(const KeyboardInput& in) {
        // Scan codes use the low byte plus the extended marker. If the table has no entry, the
        // input fails with no fallback to the virtual key.
        if (in.flags & kKeyScanCode) {
            const auto scan = static_cast<std::uint16_t>((in.scanCode & 0xFF) |
                                                         ((in.flags & kKeyExtended) ? keys::kExtendedScanCode : 0));
            if (const auto code = keys::xKeycodeForScanCode(scan)) return *code;
            return std::nullopt;
        }
        if (const auto keysym = keys::keysymForVirtualKey(in.virtualKey)) {
            // XKeysymToKeycode returns 0 when the server's keymap lacks the keysym, and then the
            // fixed virtual-key table is tried.
            if (const KeyCode code = XKeysymToKeycode(connection_->display(), *keysym); code != 0) return code;
        }
        if (const auto code = keys::xKeycodeForVirtualKey(in.virtualKey)) return *code;
        return std::nullopt;
    }

    std::mutex mutex_;
    std::unique_ptr<x11::Connection> connection_;
    std::string displayName_;  // the DISPLAY it was opened on
    std::optional<Clock::time_point> geometryTime_;
    std::optional<int> randrEventBase_;
    Rect screen_;
    Rect primary_;
    int monitorCount_ = 0;
    int wheelRemainder_ = 0;
};

// Function-local static: built on first use, and its initialization is thread-safe.
Injector& injector() {
    static Injector instance;
    return instance;
}

}  // namespace

unsigned sendInput(std::span<const Input> inputs, SystemError& error) { return injector().send(inputs, error); }

std::optional<ScreenMetrics> screenMetrics() { return injector().metrics(); }

}  // namespace veltrix::platform::input
