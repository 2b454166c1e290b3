/*
 * Copies desktop areas on request through XGetImage on a private connection and converts the
 * server's pixel layout into BGRA with opaque alpha. open needs only a reachable display; the
 * cursor is fetched through XFIXES only when open found it on the server.
 */
#include "platform/display/ScreenCopy.h"

#include <X11/Xutil.h>

#include <bit>
#include <cstring>

#include "platform/display/linux/X11Connection.h"
#include "platform/display/linux/X11Cursor.h"
#include "platform/input/InputDesktop.h"

namespace veltrix::platform {
namespace {

// One colour channel of a pixel value, scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // Masked bits are shifted down and scaled to 8 bits. Wider channels keep their top 8 bits, and
    // narrower ones are stretched so their maximum becomes 255. With the 5-bit mask 0xF800, the
    // value 31 gives 255 and 16 gives 16 x 255 / 31 = 131.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const unsigned long value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    return static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
}

void copyRows(const XImage& image, std::uint8_t* pixels, int stride) {
    // When the server's layout already is BGRX, each pixel is copied as it is with its fourth byte
    // forced to 255, since that byte is padding rather than alpha.
    const bool bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
                      image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        if (bgrx) {
            const char* src = image.data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_line;
            for (int x = 0; x < image.width; ++x) {
                std::uint32_t v;
                std::memcpy(&v, src + x * 4, 4);
                v |= 0xFF000000u;
                std::memcpy(dst + x * 4, &v, 4);
            }
            continue;
        }
        // Any other depth or layout: slow, but right.
        XImage& source = const_cast<XImage&>(image);
        for (int x = 0; x < image.width; ++x) {
            const unsigned long p = XGetPixel(&source, x, y);
            dst[x * 4 + 0] = channel(p, image.blue_mask);
            dst[x * 4 + 1] = channel(p, image.green_mask);
            dst[x * 4 + 2] = channel(p, image.red_mask);
            dst[x * 4 + 3] = 255;
        }
    }
}

}  // namespace

struct ScreenCopy::State {
    std::unique_ptr<x11::Connection> connection;
    // Whether XFIXES was found at open; cursor returns false without it.
    bool fixes = false;
};

ScreenCopy::ScreenCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenCopy::~ScreenCopy() = default;

std::unique_ptr<ScreenCopy> ScreenCopy::open() {
    auto state = std::make_unique<State>();
    state->connection = x11::Connection::open();
    if (!state->connection) return nullptr;
    state->fixes = x11::haveFixes(state->connection->display());
    return std::unique_ptr<ScreenCopy>(new ScreenCopy(std::move(state)));
}

bool ScreenCopy::copy(int x, int y, int width, int height, std::uint8_t* pixels, int stride) {
    x11::Connection& connection = *state_->connection;
    // Each row must hold width x 4 bytes, so a width of 100 needs a stride of at least 400.
    if (connection.broken() || !pixels || width <= 0 || height <= 0 || stride < width * 4) return false;
    if (!desktops::mayCaptureInputDesktop()) return false;
    // An area reaching outside the root window makes the request fail with an X error; the handler
    // records it and takeError clears it.
    XImage* image = XGetImage(connection.display(), connection.root(), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) {
        connection.takeError();
        return false;
    }
    // Only an image of the full requested size is copied; otherwise the buffer is left untouched
    // and false is returned.
    const bool complete = image->width == width && image->height == height;
    if (complete) copyRows(*image, pixels, stride);
    XDestroyImage(image);
    return complete;
}

bool ScreenCopy::cursor(CursorImage& out) {
    if (!state_->fixes || state_->connection->broken()) return false;
    return x11::fetchCursor(state_->connection->display(), out);
}

}  // namespace veltrix::platform
