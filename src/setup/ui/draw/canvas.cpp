/*
 * Turns lengths in points into pixel counts and limits them, so that an image's zero-filled buffer
 * gets a size whose byte count cannot overflow.
 */
#include "setup/ui/draw/canvas.h"

#include <cmath>

namespace draw {

namespace {

constexpr std::uint64_t k_max_side = 0x1fffffff;

std::uint64_t saturate(double pixels)
{
    // The negated test also sends NaN to 0: NaN > 0 is false, and converting NaN to an integer
    // would be undefined.
    if (!(pixels > 0))
        return 0;
    if (pixels >= 4294967296.0)
        return 4294967296ull;
    return static_cast<std::uint64_t>(pixels);
}

} // namespace

PixelSize checked_size(std::uint64_t width, std::uint64_t height)
{
    if (width > k_max_side || height > k_max_side)
        return {1, 1};
    return {static_cast<std::uint32_t>(width == 0 ? 1 : width), static_cast<std::uint32_t>(height == 0 ? 1 : height)};
}

std::uint64_t pixels_ceil(double length) { return saturate(std::ceil(length)); }

std::uint64_t pixels_round(double length) { return saturate(std::round(length)); }

Image::Image(std::uint64_t requested_width, std::uint64_t requested_height)
{
    const PixelSize size = checked_size(requested_width, requested_height);
    width = size.width;
    height = size.height;
    pixels.assign(stride() * height, 0);
}

} // namespace draw
