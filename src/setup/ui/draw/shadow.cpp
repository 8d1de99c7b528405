#include "setup/ui/draw/shadow.h"

#include "setup/ui/draw/pixel_ops.h"

#include <algorithm>
#include <cmath>

namespace draw {

float erf_approx(float x)
{
    const float ax = std::fabs(x);
    const float ax2 = ax * ax;
    const float t = 1.0f + 0.278393f * ax + 0.230389f * ax2 + 0.078108f * ax2 * ax2;
    const float t2 = t * t;
    const float value = 1.0f - 1.0f / (t2 * t2);
    return x < 0 ? -value : value;
}

// The blurred shape is the convolution of its indicator with a 2D Gaussian, which separates:
// for each row y' of the shape the horizontal integral is a difference of two erf values
// across the row's width, and the vertical integral over y' (weighted by the Gaussian of the
// distance to the point) is taken with `samples` midpoint samples within ±3 sigma of the point,
// clipped to the shape's vertical extent. In row coordinates relative to the point, a row at
// offset y from the point lies at |w − y| from the shape's centre line; its half width is the
// straight part plus the circular corner's chord.
float shadow_coverage(const ShadowSpec& spec, int samples, float px, float py, float half_width, float half_height,
                      float radius, float pixel)
{
    const float g = half_width + spec.spread;
    const float h = half_height + spec.spread;
    if (!(g > 0) || !(h > 0))
        return 0;
    const float e = std::clamp(radius + spec.spread, 0.0f, std::min(g, h));
    const float u = px - spec.offset_x;
    const float w = py - spec.offset_y;
    const float sigma = spec.blur;
    if (sigma < 0.3f) {
        const float d = pixel::rounded_rect_distance(u, w, 0, 0, g, h, e);
        return std::clamp(0.5f - d / pixel, 0.0f, 1.0f);
    }
    if (samples <= 0)
        return 0;
    const float low = w - h;
    const float high = w + h;
    const float start = std::clamp(-3 * sigma, low, high);
    const float end = std::clamp(3 * sigma, low, high);
    const float step = (end - start) / static_cast<float>(samples);
    const float to_erf = 0.70710677f / sigma;
    const float norm = 1.0f / (sigma * 2.5066283f);
    const float straight = g - e;
    float sum = 0;
    for (int k = 0; k < samples; ++k) {
        const float yk = start + step * (static_cast<float>(k) + 0.5f);
        const float delta = std::min((h - e) - std::fabs(w - yk), 0.0f);
        const float curved = straight + std::sqrt(std::max(0.0f, e * e - delta * delta));
        const float value = 0.5f * (erf_approx((u + curved) * to_erf) - erf_approx((u - curved) * to_erf));
        const float weight = std::exp(-yk * yk / (2 * sigma * sigma)) * norm;
        sum += value * weight;
    }
    return std::clamp(sum * step, 0.0f, 1.0f);
}

} // namespace draw
