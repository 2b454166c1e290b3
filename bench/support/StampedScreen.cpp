#include "support/StampedScreen.h"

#include <chrono>
#include <cmath>
#include <random>

#include "support/BenchFigures.h"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>

namespace veltrix::bench {

namespace {

constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / 30);
constexpr std::uint32_t kStampMask = (1u << StampedScreen::kBits) - 1;
// The scrolling text: a band below the strip, a line of 16 pixels every second step of 8.
constexpr int kTextTop = 64;
constexpr int kTextHeight = 320;
constexpr int kLineHeight = 16;
constexpr int kScrollStep = 8;

std::string wordsLine(std::mt19937& random) {
    std::string line;
    while (line.size() < 220) {
        const int word = 2 + static_cast<int>(random() % 9);
        for (int i = 0; i < word; ++i) line += static_cast<char>('a' + random() % 26);
        line += ' ';
    }
    return line;
}

}  // namespace

StampedScreen::StampedScreen(const std::string& display, int width) {
    thread_ = std::thread([this, display, width] { run(display, width); });
    // The thread opens its own connection; a screen that cannot be drawn on is no use.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!opened_ && thread_.joinable() && Clock::now() < deadline && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!opened_) {
        stop_ = true;
        thread_.join();
    }
}

StampedScreen::~StampedScreen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void StampedScreen::run(std::string name, int width) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        stop_ = true;
        return;
    }
    // A window of its own kept above every other (the agent's may show one): what is drawn on the
    // desktop under another window never reaches the screen.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFAFAFA;
    const Window root = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                      kTextTop + kTextHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, root);
    const int depth = DefaultDepth(display, DefaultScreen(display));
    GC gc = XCreateGC(display, root, 0, nullptr);
    // The strip is drawn off screen and copied in one request, so no capture sees it half drawn.
    const Pixmap strip = XCreatePixmap(display, root, kBits * kCell, kStripRows, static_cast<unsigned>(depth));
    std::mt19937 random(7);
    XSetForeground(display, gc, 0xFAFAFA);
    XFillRectangle(display, root, gc, 0, kTextTop, static_cast<unsigned>(width), kTextHeight);
    opened_ = true;

    auto next = Clock::now();
    for (int step = 0; !stop_; ++step) {
        const auto stamp = static_cast<std::uint32_t>(steadyMilliseconds(Clock::now())) & kStampMask;
        for (int bit = 0; bit < kBits; ++bit) {
            const bool set = (stamp >> bit) & 1u;
            XSetForeground(display, gc, set ? 0xFFFFFF : 0x000000);
            XFillRectangle(display, strip, gc, bit * kCell, 0, kCell, kCell);
            XSetForeground(display, gc, set ? 0x000000 : 0xFFFFFF);
            XFillRectangle(display, strip, gc, bit * kCell, kCell, kCell, kCell);
        }
        XRaiseWindow(display, root);
        XCopyArea(display, strip, root, gc, 0, 0, kBits * kCell, kStripRows, 0, 0);
        XCopyArea(display, root, root, gc, 0, kTextTop + kScrollStep, static_cast<unsigned>(width),
                  kTextHeight - kScrollStep, 0, kTextTop);
        if (step % (kLineHeight / kScrollStep) == 0) {
            const int lineTop = kTextTop + kTextHeight - kLineHeight;
            XSetForeground(display, gc, 0xFAFAFA);
            XFillRectangle(display, root, gc, 0, lineTop, static_cast<unsigned>(width), kLineHeight);
            XSetForeground(display, gc, 0x202020);
            const std::string line = wordsLine(random);
            XDrawString(display, root, gc, 2, lineTop + kLineHeight - 4, line.c_str(), static_cast<int>(line.size()));
        }
        XSync(display, False);
        next += kPeriod;
        std::this_thread::sleep_until(next);
    }
    XFreePixmap(display, strip);
    XFreeGC(display, gc);
    XDestroyWindow(display, root);
    XCloseDisplay(display);
}

std::optional<double> StampedScreen::drawnAt(const std::vector<std::uint8_t>& luma, std::uint32_t stride, double nowMs) {
    if (luma.size() < std::size_t{kStripRows} * stride || stride < std::uint32_t{kBits * kCell}) return std::nullopt;
    const auto at = [&](int bit, int row) {
        const std::size_t y = std::size_t(row * kCell + kCell / 2);
        return luma[y * stride + std::size_t(bit * kCell + kCell / 2)] >= 128;
    };
    std::uint32_t stamp = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const bool set = at(bit, 0);
        if (set == at(bit, 1)) return std::nullopt;
        if (set) stamp |= 1u << bit;
    }
    // The stamp is the clock's low bits: the latest moment at or before now that has them.
    const auto now = static_cast<std::uint32_t>(nowMs) & kStampMask;
    const std::uint32_t age = (now - stamp) & kStampMask;
    return std::floor(nowMs) - static_cast<double>(age);
}

}  // namespace veltrix::bench
