#include "setup/ui/draw/layer_ops.h"

#include "setup/ui/draw/raster.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace draw {

namespace {

constexpr float k_unit_tolerance = 0.0001f;

bool near_one(float v) { return std::fabs(v - 1) < k_unit_tolerance; }

// Rounds a window sum to the mean. The divisor is odd, so sum / divisor + 0.5 is never a whole
// number, and a float product stays on the right side of it for any divisor below ~20000.
inline std::uint8_t mean(std::uint32_t sum, float inverse)
{
    return static_cast<std::uint8_t>(std::min(static_cast<float>(sum) * inverse + 0.5f, 255.0f));
}

// One line at a time: the layout of a row pass.
void blur_lines_one_by_one(const std::uint8_t* source, std::uint8_t* destination, std::size_t length,
                           std::size_t count, std::size_t k, std::size_t along, std::size_t between)
{
    const float inverse = 1.0f / static_cast<float>(2 * k + 1);
    const std::size_t along_bytes = along * 4;
    for (std::size_t line = 0; line < count; ++line) {
        const std::uint8_t* in = source + line * between * 4;
        std::uint8_t* out = destination + line * between * 4;
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < std::min(k, length); ++i)
            for (int c = 0; c < 4; ++c)
                sum[c] += in[i * along_bytes + c];
        for (std::size_t i = 0; i < length; ++i) {
            if (i + k < length)
                for (int c = 0; c < 4; ++c)
                    sum[c] += in[(i + k) * along_bytes + c];
            for (int c = 0; c < 4; ++c)
                out[i * along_bytes + c] = mean(sum[c], inverse);
            if (i >= k)
                for (int c = 0; c < 4; ++c)
                    sum[c] -= in[(i - k) * along_bytes + c];
        }
    }
}

// All lines side by side, advancing along them together: the layout of a column pass, where
// the lines are neighbours in memory. Same arithmetic as above, cache-friendly order.
void blur_lines_together(const std::uint8_t* source, std::uint8_t* destination, std::size_t length,
                         std::size_t count, std::size_t k, std::size_t along)
{
    const float inverse = 1.0f / static_cast<float>(2 * k + 1);
    const std::size_t channels = count * 4;
    const std::size_t along_bytes = along * 4;
    std::vector<std::uint32_t> sums(channels, 0);
    std::uint32_t* sum = sums.data();
    for (std::size_t i = 0; i < std::min(k, length); ++i) {
        const std::uint8_t* in = source + i * along_bytes;
        for (std::size_t c = 0; c < channels; ++c)
            sum[c] += in[c];
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (i + k < length) {
            const std::uint8_t* in = source + (i + k) * along_bytes;
            for (std::size_t c = 0; c < channels; ++c)
                sum[c] += in[c];
        }
        std::uint8_t* out = destination + i * along_bytes;
        for (std::size_t c = 0; c < channels; ++c)
            out[c] = mean(sum[c], inverse);
        if (i >= k) {
            const std::uint8_t* in = source + (i - k) * along_bytes;
            for (std::size_t c = 0; c < channels; ++c)
                sum[c] -= in[c];
        }
    }
}

void three_pass_blur(Layer& image, std::size_t k)
{
    if (k == 0)
        return;
    std::vector<std::uint8_t> scratch(image.pixels.size());
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    for (int pass = 0; pass < 3; ++pass) {
        box_blur(image.pixels.data(), scratch.data(), w, h, k, 1, w);
        box_blur(scratch.data(), image.pixels.data(), h, w, k, w, 1);
    }
}

std::size_t box_radius(float r) { return static_cast<std::size_t>(std::lround(std::min(r, 1.0e6f))); }

} // namespace

void draw_layer(Canvas& canvas, const Layer& layer, Zoom zoom, float x, float y, float draw_scale, float opacity)
{
    if (!(opacity > 0))
        return;
    const bool zoomed = !near_one(zoom.factor);
    const bool whole = x == std::floor(x) && y == std::floor(y);
    const Sampling sampling = !zoomed && near_one(draw_scale) && whole ? Sampling::Nearest : Sampling::Bilinear;
    Affine transform = Affine::translate(x, y) * Affine::scale(draw_scale);
    if (zoomed)
        transform = Affine::scale_about(zoom.factor, zoom.pivot_x, zoom.pivot_y) * transform;
    composite(canvas, layer, transform, std::min(opacity, 1.0f), BlendMode::SourceOver, sampling);
}

BlurredLayer blur_layer(const Layer& layer, float radius)
{
    const float r = radius > 0 ? radius : 0;
    if (r < 0.5f)
        return {layer.clone(), 1};
    if (r < 6) {
        BlurredLayer blurred{layer.clone(), 1};
        three_pass_blur(blurred.layer, box_radius(r));
        return blurred;
    }
    BlurredLayer half{Layer(std::max<std::uint32_t>(1, layer.width / 2), std::max<std::uint32_t>(1, layer.height / 2)),
                      2};
    composite(half.layer, layer, Affine::scale(0.5), 1, BlendMode::SourceOver, Sampling::Bilinear);
    three_pass_blur(half.layer, box_radius(r / 2));
    return half;
}

void box_blur(const std::uint8_t* source, std::uint8_t* destination, std::size_t line_length, std::size_t line_count,
              std::size_t radius, std::size_t along, std::size_t between)
{
    if (between == 1 && along >= line_count)
        blur_lines_together(source, destination, line_length, line_count, radius, along);
    else
        blur_lines_one_by_one(source, destination, line_length, line_count, radius, along, between);
}

} // namespace draw
