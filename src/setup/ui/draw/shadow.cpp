#include "setup/ui/draw/shadow.h"

#include "setup/ui/draw/pixel_ops.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    return ShadowRow(spec, samples, py, half_width, half_height, radius, pixel).at(px);
}

ShadowRow::ShadowRow(const ShadowSpec& spec, int samples, float py, float half_width, float half_height, float radius,
                     float pixel)
    : m_spec(spec), m_pixel(pixel)
{
    m_g = half_width + spec.spread;
    m_h = half_height + spec.spread;
    if (!(m_g > 0) || !(m_h > 0))
        return;
    m_e = std::clamp(radius + spec.spread, 0.0f, std::min(m_g, m_h));
    m_w = py - spec.offset_y;
    const float sigma = spec.blur;
    if (sigma < 0.3f) {
        m_kind = Kind::Hard;
        return;
    }
    if (samples <= 0)
        return;
    m_kind = Kind::Soft;
    const float low = m_w - m_h;
    const float high = m_w + m_h;
    const float start = std::clamp(-3 * sigma, low, high);
    const float end = std::clamp(3 * sigma, low, high);
    m_step = (end - start) / static_cast<float>(samples);
    m_to_erf = 0.70710677f / sigma;
    const float norm = 1.0f / (sigma * 2.5066283f);
    const float straight = m_g - m_e;
    m_curved.resize(static_cast<std::size_t>(samples));
    m_weight.resize(static_cast<std::size_t>(samples));
    for (int k = 0; k < samples; ++k) {
        const float yk = start + m_step * (static_cast<float>(k) + 0.5f);
        const float delta = std::min((m_h - m_e) - std::fabs(m_w - yk), 0.0f);
        m_curved[static_cast<std::size_t>(k)] = straight + std::sqrt(std::max(0.0f, m_e * m_e - delta * delta));
        m_weight[static_cast<std::size_t>(k)] = std::exp(-yk * yk / (2 * sigma * sigma)) * norm;
    }
}

float ShadowRow::at(float px) const
{
    const float u = px - m_spec.offset_x;
    switch (m_kind) {
    case Kind::Empty:
        return 0;
    case Kind::Hard: {
        const float d = pixel::rounded_rect_distance(u, m_w, 0, 0, m_g, m_h, m_e);
        return std::clamp(0.5f - d / m_pixel, 0.0f, 1.0f);
    }
    case Kind::Soft:
        break;
    }
    float sum = 0;
    for (std::size_t k = 0; k < m_curved.size(); ++k) {
        const float curved = m_curved[k];
        const float value = 0.5f * (erf_approx((u + curved) * m_to_erf) - erf_approx((u - curved) * m_to_erf));
        sum += value * m_weight[k];
    }
    return std::clamp(sum * m_step, 0.0f, 1.0f);
}

#if defined(__SSE2__)
namespace {

// erf_approx on four lanes with the same operations in the same order, so every lane equals the
// scalar result bit for bit.
inline __m128 erf_approx4(__m128 x)
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 ax = _mm_andnot_ps(sign, x);
    const __m128 ax2 = _mm_mul_ps(ax, ax);
    __m128 t = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(0.278393f), ax));
    t = _mm_add_ps(t, _mm_mul_ps(_mm_set1_ps(0.230389f), ax2));
    t = _mm_add_ps(t, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.078108f), ax2), ax2));
    const __m128 t2 = _mm_mul_ps(t, t);
    const __m128 value = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_div_ps(_mm_set1_ps(1.0f), _mm_mul_ps(t2, t2)));
    // Negative x gives −value; the scalar version's +0 for x = −0 and this −0 add up alike.
    return _mm_xor_ps(value, _mm_and_ps(sign, x));
}

} // namespace
#endif

void ShadowRow::at_many(const float* px, float* out, std::size_t n) const
{
    std::size_t i = 0;
#if defined(__SSE2__)
    if (m_kind == Kind::Soft) {
        const __m128 offset = _mm_set1_ps(m_spec.offset_x);
        const __m128 to_erf = _mm_set1_ps(m_to_erf);
        const __m128 half = _mm_set1_ps(0.5f);
        for (; i + 4 <= n; i += 4) {
            const __m128 u = _mm_sub_ps(_mm_loadu_ps(px + i), offset);
            __m128 sum = _mm_setzero_ps();
            for (std::size_t k = 0; k < m_curved.size(); ++k) {
                const __m128 curved = _mm_set1_ps(m_curved[k]);
                const __m128 high = erf_approx4(_mm_mul_ps(_mm_add_ps(u, curved), to_erf));
                const __m128 low = erf_approx4(_mm_mul_ps(_mm_sub_ps(u, curved), to_erf));
                const __m128 value = _mm_mul_ps(half, _mm_sub_ps(high, low));
                sum = _mm_add_ps(sum, _mm_mul_ps(value, _mm_set1_ps(m_weight[k])));
            }
            const __m128 result = _mm_mul_ps(sum, _mm_set1_ps(m_step));
            _mm_storeu_ps(out + i, _mm_min_ps(_mm_max_ps(result, _mm_setzero_ps()), _mm_set1_ps(1.0f)));
        }
    }
#endif
    for (; i < n; ++i)
        out[i] = at(px[i]);
}

} // namespace draw
