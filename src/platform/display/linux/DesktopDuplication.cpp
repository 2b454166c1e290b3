/*
 * Captures one monitor of the X screen as a series of frames held in a shared-memory image. DAMAGE
 * reports which areas changed, XFIXES reports cursor-shape changes, and RandR reports screen
 * changes. DuplicationDevice::create checks the extensions and the pixel format on its own
 * connection. duplicateOutput then builds an OutputDuplication whose State points into the
 * device's State, so the device must outlive every duplication made from it. acquireNextFrame
 * waits until the picture or the pointer changes, brings the kept image up to date and hands out a
 * pointer into it. frameDirtyRects then reports what changed in that frame.
 */
#include "platform/display/DesktopDuplication.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/display/linux/X11Connection.h"
#include "platform/display/linux/X11Cursor.h"
#include "platform/display/linux/X11Monitors.h"
#include "platform/input/InputDesktop.h"

namespace veltrix::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the pointer is looked at while waiting for a change, and how often the monitor
// layout is compared (RandR sends no event when only the monitor list changes).
constexpr auto kPointerPollInterval = std::chrono::milliseconds(10);
constexpr auto kLayoutCheckInterval = std::chrono::milliseconds(250);

// The pointer counts as over the monitor within this margin (a cursor picture's size).
constexpr int kCursorMargin = 64;

// A picture changed in at most this many regions, covering at most this share of the monitor,
// is fetched region by region into the kept picture instead of whole.
constexpr std::size_t kMaxFetchedRegions = 16;
constexpr int kMaxFetchedShareInverse = 4;  // a quarter

bool sameRect(const DisplayMonitor& a, const DisplayMonitor& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// Device-wide X state; every duplication made from the device reads it through its `device`
// pointer.
struct DuplicationDevice::State {
    std::unique_ptr<x11::Connection> connection;
    // Visual and depth of the default screen, checked in create to be 32-bit BGRX and used for
    // every shared image.
    Visual* visual = nullptr;
    int depth = 0;
    // Event bases are added to each extension's event codes to recognise its events in
    // acquireNextFrame.
    int damageEventBase = 0;
    int fixesEventBase = 0;
    int randrEventBase = 0;
    // DAMAGE version, reported packed by featureLevel.
    int damageMajor = 0;
    int damageMinor = 0;
    bool randrMonitors = false;
};

// Per-monitor capture state, reached only through its OutputDuplication.
struct OutputDuplication::State {
    // Not owned; the device's State.
    DuplicationDevice::State* device = nullptr;
    // Position of the monitor in the device's outputs, used to recheck the layout.
    int index = 0;
    // The monitor's rectangle when duplication began; every frame has this size.
    DisplayMonitor monitor;
    // The kept picture, monitor-sized, whose data is the `shm` segment.
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    // Set once the server has attached `shm`, so the destructor detaches it only then.
    bool attached = false;
    // Where changed regions land before they are copied into `image`; made on first use.
    XShmSegmentInfo regionShm{};
    bool regionAttached = false;
    // Set while an attach of the region segment is being tried or after one failed; once it is set
    // with regionAttached false, fetching by region is not tried again.
    bool regionUnavailable = false;
    // The damage object on the root window, and the region the accumulated damage is moved into.
    Damage damage = None;
    XserverRegion region = None;
    // While set, the next acquire resets the damage and fetches the whole monitor.
    bool firstFrame = true;
    bool held = false;
    // Whether the last acquired frame had a picture change; frameDirtyRects reports `dirty` only
    // then.
    bool lastHadMetadata = false;
    // Changed rectangles of the last picture change, relative to the monitor's top-left corner.
    std::vector<ScreenRect> dirty;
    // Last pointer position seen on the root window; -1 before the first look.
    int pointerX = -1;
    int pointerY = -1;
    SteadyClock::time_point nextLayoutCheck{};

    // Both go through the device's connection, so all duplications of a device share one Display
    // and one broken flag.
    Display* display() const { return device->connection->display(); }
    bool broken() const { return device->connection->broken(); }
};

// ---- device --------------------------------------------------------------------------------

DuplicationDevice::DuplicationDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
DuplicationDevice::~DuplicationDevice() = default;

// Sets status on every path: Unavailable when no display can be opened, Unsupported when MIT-SHM,
// DAMAGE or XFIXES 2 is missing or the pixel format is not 32-bit BGRX, Ok otherwise.
std::unique_ptr<DuplicationDevice> DuplicationDevice::create(DuplicationStatus& status) {
    auto state = std::make_unique<State>();
    state->connection = x11::Connection::open();
    if (!state->connection) {
        spdlog::debug("DesktopDuplication: cannot open the display");
        status = DuplicationStatus::Unavailable;
        return nullptr;
    }
    Display* display = state->connection->display();
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    Bool sharedPixmaps = False;
    if (!XShmQueryExtension(display) || !XShmQueryVersion(display, &major, &minor, &sharedPixmaps)) {
        spdlog::debug("DesktopDuplication: the display has no MIT-SHM extension");
        status = DuplicationStatus::Unsupported;
        return nullptr;
    }
    if (!XDamageQueryExtension(display, &state->damageEventBase, &errorBase) ||
        !XDamageQueryVersion(display, &state->damageMajor, &state->damageMinor)) {
        spdlog::debug("DesktopDuplication: the display has no DAMAGE extension");
        status = DuplicationStatus::Unsupported;
        return nullptr;
    }
    if (!x11::haveFixes(display, &state->fixesEventBase)) {
        spdlog::debug("DesktopDuplication: the display has no XFIXES 2 extension");
        status = DuplicationStatus::Unsupported;
        return nullptr;
    }
    if (XRRQueryExtension(display, &state->randrEventBase, &errorBase) &&
        XRRQueryVersion(display, &major, &minor)) {
        // RandR 1.5 or later is needed for monitor lists; without the extension the flag stays
        // false.
        state->randrMonitors = major > 1 || (major == 1 && minor >= 5);
    }
    // The pictures are handed on as BGRA: only 32-bit little-endian true colour qualifies.
    const int screen = state->connection->screen();
    XVisualInfo wanted{};
    wanted.visualid = XVisualIDFromVisual(DefaultVisual(display, screen));
    int count = 0;
    XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    // With red 0xFF0000, green 0xFF00 and blue 0xFF in LSBFirst order, the bytes of a pixel lie in
    // memory as B, G, R, X.
    const bool bgra = info && count > 0 && info->c_class == TrueColor && info->red_mask == 0xFF0000 &&
                      info->green_mask == 0xFF00 && info->blue_mask == 0xFF && ImageByteOrder(display) == LSBFirst;
    if (info) XFree(info);
    int formats = 0;
    bool thirtyTwoBits = false;
    if (XPixmapFormatValues* list = XListPixmapFormats(display, &formats)) {
        for (int i = 0; i < formats; ++i) {
            // The last listed format with the default depth decides: depth 24 stored in 32 bits
            // passes, depth 24 packed into 24 bits does not.
            if (list[i].depth == DefaultDepth(display, screen)) thirtyTwoBits = list[i].bits_per_pixel == 32;
        }
        XFree(list);
    }
    if (!bgra || !thirtyTwoBits) {
        spdlog::debug("DesktopDuplication: the screen's pixel format is not 32-bit BGRX");
        status = DuplicationStatus::Unsupported;
        return nullptr;
    }
    state->visual = DefaultVisual(display, screen);
    state->depth = DefaultDepth(display, screen);
    status = DuplicationStatus::Ok;
    return std::unique_ptr<DuplicationDevice>(new DuplicationDevice(std::move(state)));
}

// Major version in the high byte and minor in the low byte: DAMAGE 1.1 gives 0x0101, which is 257.
std::uint32_t DuplicationDevice::featureLevel() const {
    return static_cast<std::uint32_t>((state_->damageMajor & 0xFF) << 8 | (state_->damageMinor & 0xFF));
}

// Empty when the connection broke during the query.
std::vector<DisplayMonitor> DuplicationDevice::outputs() const {
    Display* display = state_->connection->display();
    auto list = x11::monitorsOfScreen(display, state_->connection->screen());
    if (state_->connection->broken()) return {};
    return list;
}

bool DuplicationDevice::cursor(CursorImage& out) {
    if (state_->connection->broken()) return false;
    return x11::fetchCursor(state_->connection->display(), out);
}

// Checks run in this order: a broken connection gives Unavailable, a bad index NotFound, no
// capture permission AccessDenied, and an empty monitor Failed. After that the shared image and
// change tracking are set up, and any failure there gives Failed.
std::unique_ptr<OutputDuplication> DuplicationDevice::duplicateOutput(int index, DuplicationStatus& status) {
    x11::Connection& connection = *state_->connection;
    if (connection.broken()) {
        status = DuplicationStatus::Unavailable;
        return nullptr;
    }
    const auto monitors = outputs();
    if (index < 0 || index >= static_cast<int>(monitors.size())) {
        status = DuplicationStatus::NotFound;
        return nullptr;
    }
    if (!desktops::mayCaptureInputDesktop()) {
        status = DuplicationStatus::AccessDenied;
        return nullptr;
    }
    const DisplayMonitor& monitor = monitors[static_cast<std::size_t>(index)];
    if (monitor.width <= 0 || monitor.height <= 0) {
        status = DuplicationStatus::Failed;
        return nullptr;
    }

    auto s = std::make_unique<OutputDuplication::State>();
    s->device = state_.get();
    s->index = index;
    s->monitor = monitor;
    // Owned from here on: the destructor releases whatever was made before a failure.
    std::unique_ptr<OutputDuplication> duplication(new OutputDuplication(std::move(s)));
    OutputDuplication::State& d = *duplication->state_;
    Display* display = connection.display();

    // Clears any earlier recorded error so that attachError below reflects only the attach.
    connection.takeError();
    // The image gets no storage of its own; its data is pointed at the segment below.
    d.image = XShmCreateImage(display, state_->visual, static_cast<unsigned>(state_->depth), ZPixmap, nullptr,
                              &d.shm, static_cast<unsigned>(monitor.width), static_cast<unsigned>(monitor.height));
    if (!d.image || d.image->bits_per_pixel != 32) {
        spdlog::debug("DesktopDuplication: XShmCreateImage failed");
        status = DuplicationStatus::Failed;
        return nullptr;
    }
    // The segment holds bytes_per_line x height bytes: a 1920 x 1080 monitor at 32 bits needs 7680
    // x 1080 = 8,294,400 bytes.
    d.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(d.image->bytes_per_line) * d.image->height,
                         IPC_CREAT | 0600);
    if (d.shm.shmid < 0) {
        spdlog::debug("DesktopDuplication: shmget failed");
        status = DuplicationStatus::Failed;
        return nullptr;
    }
    d.shm.shmaddr = static_cast<char*>(shmat(d.shm.shmid, nullptr, 0));
    // shmat signals failure with (void*)-1; shmaddr is reset to null so the destructor does not
    // shmdt it.
    if (d.shm.shmaddr == reinterpret_cast<char*>(-1)) {
        d.shm.shmaddr = nullptr;
        shmctl(d.shm.shmid, IPC_RMID, nullptr);
        spdlog::debug("DesktopDuplication: shmat failed");
        status = DuplicationStatus::Failed;
        return nullptr;
    }
    d.image->data = d.shm.shmaddr;
    d.shm.readOnly = False;
    const bool attached = XShmAttach(display, &d.shm);
    // takeError syncs, so an error about the attach, which the server reports asynchronously, is
    // recorded before it is read.
    const int attachError = connection.takeError();
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(d.shm.shmid, IPC_RMID, nullptr);
    if (!attached || attachError != 0) {
        spdlog::debug("DesktopDuplication: XShmAttach failed (X error {})", attachError);
        status = DuplicationStatus::Failed;
        return nullptr;
    }
    d.attached = true;

    // ReportNonEmpty sends one notification when the damage goes from empty to non-empty, so after
    // each subtraction the next change raises a new one.
    d.damage = XDamageCreate(display, connection.root(), XDamageReportNonEmpty);
    d.region = XFixesCreateRegion(display, nullptr, 0);
    XFixesSelectCursorInput(display, connection.root(), XFixesDisplayCursorNotifyMask);
    XRRSelectInput(display, connection.root(), RRScreenChangeNotifyMask);
    // A single takeError syncs and collects any error from all four requests above.
    if (const int error = connection.takeError(); error != 0 || connection.broken()) {
        spdlog::debug("DesktopDuplication: change tracking set-up failed (X error {})", error);
        status = DuplicationStatus::Failed;
        return nullptr;
    }
    d.nextLayoutCheck = SteadyClock::now() + kLayoutCheckInterval;
    status = DuplicationStatus::Ok;
    return duplication;
}

// ---- duplication ---------------------------------------------------------------------------

OutputDuplication::OutputDuplication(std::unique_ptr<State> state) : state_(std::move(state)) {}

// On a live connection the event selections, damage objects and attachments are undone. On a
// broken one only the local memory is released, since no requests can be sent.
OutputDuplication::~OutputDuplication() {
    State& d = *state_;
    Display* display = d.display();
    if (!d.broken()) {
        const Window root = DefaultRootWindow(display);
        XRRSelectInput(display, root, 0);
        XFixesSelectCursorInput(display, root, 0);
        if (d.damage != None) XDamageDestroy(display, d.damage);
        if (d.region != None) XFixesDestroyRegion(display, d.region);
        if (d.attached) XShmDetach(display, &d.shm);
        if (d.regionAttached) XShmDetach(display, &d.regionShm);
        // Errors from the teardown requests are collected here and dropped.
        d.device->connection->takeError();
        // Events of this duplication must not reach the next one.
        XSync(display, True);
    }
    if (d.image) XDestroyImage(d.image);  // frees the image structure only, not the segment
    // The segments were marked for removal, so this last detach frees them.
    if (d.shm.shmaddr) shmdt(d.shm.shmaddr);
    if (d.regionShm.shmaddr) shmdt(d.regionShm.shmaddr);
}

// The kept picture stays as it is; the next acquire updates it in place.
void OutputDuplication::releaseFrame() { state_->held = false; }

// After a pointer-only frame the list is empty; after the first frame it holds the whole monitor.
DuplicationStatus OutputDuplication::frameDirtyRects(std::vector<ScreenRect>& rects) const {
    rects.clear();
    if (state_->lastHadMetadata) rects = state_->dirty;
    return DuplicationStatus::Ok;
}

namespace {

// A shared-memory segment as large as the kept picture, attached to the server, for the changed
// regions; false (and never tried again) when the server or the system will not have it.
bool attachRegionSegment(OutputDuplication::State& d, x11::Connection& connection) {
    if (d.regionAttached) return true;
    if (d.regionUnavailable) return false;
    // Set before trying, so every early return below leaves it set and later calls give up at
    // once; it is cleared only on success.
    d.regionUnavailable = true;
    // Sized like the kept image, so any dirty rectangle of the monitor fits.
    d.regionShm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(d.image->bytes_per_line) * d.image->height,
                               IPC_CREAT | 0600);
    if (d.regionShm.shmid < 0) return false;
    d.regionShm.shmaddr = static_cast<char*>(shmat(d.regionShm.shmid, nullptr, 0));
    if (d.regionShm.shmaddr == reinterpret_cast<char*>(-1)) {
        d.regionShm.shmaddr = nullptr;
        shmctl(d.regionShm.shmid, IPC_RMID, nullptr);
        return false;
    }
    d.regionShm.readOnly = False;
    connection.takeError();
    const bool attached = XShmAttach(connection.display(), &d.regionShm);
    XSync(connection.display(), False);
    const int error = connection.takeError();
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(d.regionShm.shmid, IPC_RMID, nullptr);
    if (!attached || error != 0) return false;
    d.regionAttached = true;
    d.regionUnavailable = false;
    return true;
}

// Brings only the changed regions of the kept picture up to date: each is fetched into the region
// segment and copied into place. False when a fetch failed (the caller fetches the whole picture).
bool fetchRegions(OutputDuplication::State& d, x11::Connection& connection, Window root, Visual* visual, int depth) {
    // Example: the rectangle {10, 20, 100, 5} on a monitor at x = 1920 is fetched from root x
    // 1930. Each of its 5 rows is copied into kept-image row 20 + y at byte offset 40. The fetched
    // part's pitch can differ from the kept image's pitch, so each row is copied on its own.
    Display* display = connection.display();
    const auto pitch = static_cast<std::size_t>(d.image->bytes_per_line);
    for (const ScreenRect& r : d.dirty) {
        XImage* part = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, d.regionShm.shmaddr,
                                       &d.regionShm, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
        if (!part) return false;
        const bool fetched = XShmGetImage(display, root, part, d.monitor.x + r.x, d.monitor.y + r.y, AllPlanes);
        const auto partPitch = static_cast<std::size_t>(part->bytes_per_line);
        XDestroyImage(part);  // the structure only; the segment stays
        if (!fetched || connection.broken()) return false;
        const std::size_t rowBytes = static_cast<std::size_t>(r.width) * 4;
        for (int y = 0; y < r.height; ++y) {
            const std::size_t row = static_cast<std::size_t>(r.y) + static_cast<std::size_t>(y);
            std::memcpy(d.image->data + row * pitch + static_cast<std::size_t>(r.x) * 4,
                        d.regionShm.shmaddr + static_cast<std::size_t>(y) * partPitch, rowBytes);
        }
    }
    return true;
}

}  // namespace

// Returns AccessLost when the connection is broken, capture is no longer allowed, RandR reports a
// screen change or the monitor's rectangle changed; a new duplication is needed then. Returns
// WaitTimeout when nothing relevant changed before the deadline. Otherwise returns Ok with `frame`
// pointing at the kept picture. A zero timeout still makes one full look.
DuplicationStatus OutputDuplication::acquireNextFrame(std::chrono::milliseconds timeout, DuplicatedFrame& frame) {
    State& d = *state_;
    d.held = false;
    if (d.broken() || !desktops::mayCaptureInputDesktop()) return DuplicationStatus::AccessLost;
    Display* display = d.display();
    const Window root = DefaultRootWindow(display);
    const DisplayMonitor& m = d.monitor;
    const DuplicationDevice::State& device = *d.device;
    const auto deadline = SteadyClock::now() + timeout;

    // With the 64-pixel margin, a monitor spanning x 0..1919 counts the pointer anywhere from x
    // -64 to 1983.
    const auto pointerOverMonitor = [&m](int x, int y) {
        return x >= m.x - kCursorMargin && x < m.x + m.width + kCursorMargin && y >= m.y - kCursorMargin &&
               y < m.y + m.height + kCursorMargin;
    };

    bool pictureChanged = false;
    if (d.firstFrame) {
        // Everything from this picture on is tracked: empty the accumulated damage first, then
        // take the picture (the request after it makes the server apply the subtraction first).
        XDamageSubtract(display, d.damage, None, None);
        // The first frame reports the whole monitor as changed.
        d.dirty.assign(1, ScreenRect{0, 0, m.width, m.height});
        pictureChanged = true;
    }
    bool pointerChanged = false;
    // Each pass drains events, checks the layout at most every 250 ms, takes any damage, looks at
    // the pointer and then waits up to 10 ms on the X socket.
    while (!pictureChanged && !pointerChanged) {
        bool damaged = false;
        bool cursorShape = false;
        bool displayChanged = false;
        // All queued events are drained; events of other kinds are dropped.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == device.damageEventBase + XDamageNotify) {
                damaged = true;
            } else if (event.type == device.fixesEventBase + XFixesCursorNotify) {
                cursorShape = true;
            } else if (event.type == device.randrEventBase + RRScreenChangeNotify) {
                // Keeps Xlib's own idea of the screen size up to date before the duplication is
                // given up.
                XRRUpdateConfiguration(&event);
                displayChanged = true;
            }
        }
        if (d.broken() || displayChanged) return DuplicationStatus::AccessLost;

        const auto now = SteadyClock::now();
        // Only the rectangle at this index is compared, so a renamed monitor with the same
        // rectangle at the same position passes.
        if (now >= d.nextLayoutCheck) {
            d.nextLayoutCheck = now + kLayoutCheckInterval;
            const auto monitors = x11::monitorsOfScreen(display, DefaultScreen(display));
            if (d.index >= static_cast<int>(monitors.size()) ||
                !sameRect(monitors[static_cast<std::size_t>(d.index)], m)) {
                return DuplicationStatus::AccessLost;
            }
        }

        if (damaged) {
            // All notifications so far are consumed before the subtraction: damage after it raises
            // a new notification, damage before it is in the region. A notification that arrives
            // for damage already taken only costs one empty look next time.
            XDamageSubtract(display, d.damage, None, d.region);
            int count = 0;
            XRectangle* rects = XFixesFetchRegion(display, d.region, &count);
            d.dirty.clear();
            for (int i = 0; i < count; ++i) {
                // Each damage rectangle is clipped to the monitor and made relative to it. On a
                // monitor at x 1920, 1920 wide, damage at x 1800 with width 300 becomes x 0 with
                // width 180.
                const int x0 = std::max<int>(rects[i].x, m.x);
                const int y0 = std::max<int>(rects[i].y, m.y);
                const int x1 = std::min<int>(rects[i].x + rects[i].width, m.x + m.width);
                const int y1 = std::min<int>(rects[i].y + rects[i].height, m.y + m.height);
                if (x1 > x0 && y1 > y0) d.dirty.push_back({x0 - m.x, y0 - m.y, x1 - x0, y1 - y0});
            }
            if (rects) XFree(rects);
            // Damage lying only on other monitors leaves `dirty` empty and the wait goes on; that
            // damage has already been subtracted and is not reported again.
            if (!d.dirty.empty()) {
                pictureChanged = true;
                break;
            }
        }

        Window rootReturn = None;
        Window child = None;
        int x = 0;
        int y = 0;
        int winX = 0;
        int winY = 0;
        unsigned mask = 0;
        // A move counts when either the old or the new position is near the monitor, so a pointer
        // leaving the monitor still produces a frame; the stored position follows every move.
        if (XQueryPointer(display, root, &rootReturn, &child, &x, &y, &winX, &winY, &mask) &&
            (x != d.pointerX || y != d.pointerY)) {
            const bool relevant = pointerOverMonitor(x, y) || pointerOverMonitor(d.pointerX, d.pointerY);
            d.pointerX = x;
            d.pointerY = y;
            if (relevant) pointerChanged = true;
        }
        // A new cursor shape counts only while the pointer is near this monitor.
        if (cursorShape && pointerOverMonitor(d.pointerX, d.pointerY)) pointerChanged = true;
        if (pointerChanged) break;

        const auto left = deadline - SteadyClock::now();
        if (left <= std::chrono::nanoseconds::zero()) return DuplicationStatus::WaitTimeout;
        // The wait is rounded up to whole milliseconds, so a remainder of 0.3 ms waits 1 ms
        // instead of 0; the poll result is not needed because the next pass looks again.
        const auto slice = std::min<std::chrono::nanoseconds>(left, kPointerPollInterval);
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    }

    if (pictureChanged) {
        // A small change is fetched region by region; the rest of the kept picture is still the
        // screen's, as every change since the last fetch is in the damage.
        std::int64_t changedArea = 0;
        for (const ScreenRect& r : d.dirty) changedArea += std::int64_t{r.width} * r.height;
        // On a 1920 x 1080 monitor this allows up to 16 rectangles covering up to 518,400 of its
        // 2,073,600 pixels; the first frame is always fetched whole.
        const bool fewRegions = !d.firstFrame && d.dirty.size() <= kMaxFetchedRegions &&
                                changedArea * kMaxFetchedShareInverse <= std::int64_t{m.width} * m.height;
        // The region segment is only set up once a fetch by region is worth trying.
        const bool fetched = fewRegions && attachRegionSegment(d, *device.connection) &&
                             fetchRegions(d, *device.connection, root, device.visual, device.depth);
        if (d.broken()) return DuplicationStatus::AccessLost;
        // A whole fetch replaces a failed or skipped fetch by region; `dirty` still lists the
        // changes, since the rest of the picture has not changed.
        if (!fetched && (!XShmGetImage(display, root, d.image, m.x, m.y, AllPlanes) || d.broken())) {
            return DuplicationStatus::AccessLost;
        }
        // The pointer position is recorded with the first picture, so the next acquire does not
        // treat it as a move.
        if (d.firstFrame) {
            Window rootReturn = None;
            Window child = None;
            int winX = 0;
            int winY = 0;
            unsigned mask = 0;
            XQueryPointer(display, root, &rootReturn, &child, &d.pointerX, &d.pointerY, &winX, &winY, &mask);
        }
        d.firstFrame = false;
    }
    // On a pointer-only frame hasMetadata is false and the pixels are the unchanged kept picture.
    d.lastHadMetadata = pictureChanged;
    d.held = true;
    // Points into the shared segment, which lives as long as the duplication; its contents are
    // rewritten by the next picture change.
    frame.pixels = reinterpret_cast<const std::uint8_t*>(d.image->data);
    frame.width = m.width;
    frame.height = m.height;
    // The pitch is bytes_per_line, which may be larger than width x 4.
    frame.pitch = d.image->bytes_per_line;
    frame.hasMetadata = pictureChanged;
    return DuplicationStatus::Ok;
}

}  // namespace veltrix::platform
