#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::bench {

// A screen that tells its own age: its own thread draws, 30 times a second, the moment of drawing
// (the steady clock in milliseconds, as every process here reads it) as a strip of black and white
// squares in the top left corner, and scrolls lines of text below it, so the picture keeps changing
// as a person's screen does. Whoever sees the picture, however late and however encoded, reads
// back when it was on the screen (ageOf). Xlib must be initialised for threads (XInitThreads).
class StampedScreen {
public:
    // The strip: 24 bits of time, each a square of kCell pixels, over the same bits inverted (a
    // picture caught half drawn or blurred beyond reading fails the check).
    static constexpr int kBits = 24;
    static constexpr int kCell = 24;
    static constexpr int kStripRows = 2 * kCell;

    // Draws on the display `display`, the text band as wide as `width`.
    StampedScreen(const std::string& display, int width);
    ~StampedScreen();
    StampedScreen(const StampedScreen&) = delete;
    StampedScreen& operator=(const StampedScreen&) = delete;

    bool ok() const { return thread_.joinable(); }

    // When the picture whose first kStripRows luma rows (`stride` bytes each) are `luma` was drawn,
    // on the steady clock in milliseconds; nothing when the strip cannot be read.
    static std::optional<double> drawnAt(const std::vector<std::uint8_t>& luma, std::uint32_t stride, double nowMs);

private:
    void run(std::string display, int width);

    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

}  // namespace veltrix::bench
