#pragma once
// Compositing cached layers onto a canvas, and blurring them.

#include "setup/ui/draw/canvas.h"

#include <cstddef>
#include <cstdint>

namespace draw {

// A magnification about a pivot given in pixels of the target canvas.
struct Zoom {
    float factor = 1;
    float pivot_x = 0;
    float pivot_y = 0;
};

// Draws `layer` with its top-left corner at (x, y) pixels, magnified by draw_scale and then
// zoomed, source-over with the given opacity (nothing at ≤ 0). Whole-pixel positions at scale 1
// without zoom copy pixels unresampled; everything else samples bilinearly.
void draw_layer(Image& target, const Layer& layer, Zoom zoom, float x, float y, float draw_scale, float opacity);

struct BlurredLayer {
    Layer layer;
    float draw_scale = 1; // draw magnified by this (2 when blurred at half resolution)
};

// Blurs with three box passes per direction (close to a Gaussian). Radius is in pixels of the
// target; below 0.5 the copy is exact, from 6 on the work is done at half resolution.
BlurredLayer blur_layer(const Layer& layer, float radius);

// One sliding-window pass over `line_count` lines of `line_length` RGBA8 pixels, all four
// channels alike: out[i] = round(sum of in[i − radius .. i + radius] / (2 radius + 1)), pixels
// beyond the line's ends counting as zero. Steps are in pixels: `along` between neighbours on a
// line, `between` between the first pixels of consecutive lines.
void box_blur(const std::uint8_t* source, std::uint8_t* destination, std::size_t line_length, std::size_t line_count,
              std::size_t radius, std::size_t along, std::size_t between);

} // namespace draw
