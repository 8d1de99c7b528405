#include "setup/ui/draw/layer_ops.h"

#include "setup/ui/draw/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace draw {

namespace {

constexpr float k_unit_tolerance = 0.0001f;

bool near_one(float v) { return std::fabs(v - 1) < k_unit_tolerance; }

// The sliding windows run on four float lanes, one per channel of a pixel. Sums of at most
// 255 × (2k + 1) are whole numbers that floats hold exactly.
#if defined(__SSE2__)
struct Lanes {
    __m128 v;
};

inline Lanes zero_lanes() { return {_mm_setzero_ps()}; }

inline __m128 load(const std::uint8_t* pixel)
{
    std::int32_t word;
    std::memcpy(&word, pixel, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

inline void add(Lanes& sum, const std::uint8_t* pixel) { sum.v = _mm_add_ps(sum.v, load(pixel)); }
inline void subtract(Lanes& sum, const std::uint8_t* pixel) { sum.v = _mm_sub_ps(sum.v, load(pixel)); }

// Rounds a window sum to the mean: trunc(sum / (2k + 1) + 0.5). The divisor is odd, so the
// exact quotient plus 0.5 is never a whole number, and multiplying by the float reciprocal stays
// on the same side of it for any divisor below ~20000.
inline void store_mean(std::uint8_t* pixel, Lanes sum, float inverse)
{
    const __m128 mean = _mm_add_ps(_mm_mul_ps(sum.v, _mm_set1_ps(inverse)), _mm_set1_ps(0.5f));
    const __m128i words = _mm_cvttps_epi32(mean);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(words, words), _mm_setzero_si128());
    const std::int32_t word = _mm_cvtsi128_si32(bytes);
    std::memcpy(pixel, &word, 4);
}

// Four neighbouring pixels at once: 16 bytes in, four sums updated, 16 bytes out.
constexpr std::size_t k_block = 4;

// The four pixels' channels as four float lanes each.
inline void widen_block(const std::uint8_t* pixels, __m128 (&lanes)[4])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    lanes[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero));
    lanes[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero));
    lanes[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero));
    lanes[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero));
}

inline void add_block(Lanes* sum, const std::uint8_t* pixels)
{
    __m128 lanes[4];
    widen_block(pixels, lanes);
    for (int n = 0; n < 4; ++n)
        sum[n].v = _mm_add_ps(sum[n].v, lanes[n]);
}

inline void subtract_block(Lanes* sum, const std::uint8_t* pixels)
{
    __m128 lanes[4];
    widen_block(pixels, lanes);
    for (int n = 0; n < 4; ++n)
        sum[n].v = _mm_sub_ps(sum[n].v, lanes[n]);
}

inline void store_mean_block(std::uint8_t* pixels, const Lanes* sum, float inverse)
{
    const __m128 scale = _mm_set1_ps(inverse);
    const __m128 half = _mm_set1_ps(0.5f);
    const auto mean = [&](const Lanes& lanes) {
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(lanes.v, scale), half));
    };
    const __m128i low = _mm_packs_epi32(mean(sum[0]), mean(sum[1]));
    const __m128i high = _mm_packs_epi32(mean(sum[2]), mean(sum[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm_packus_epi16(low, high));
}
#else
struct Lanes {
    float v[4];
};

inline Lanes zero_lanes() { return {}; }
inline void add(Lanes& sum, const std::uint8_t* pixel)
{
    for (int c = 0; c < 4; ++c)
        sum.v[c] += pixel[c];
}
inline void subtract(Lanes& sum, const std::uint8_t* pixel)
{
    for (int c = 0; c < 4; ++c)
        sum.v[c] -= pixel[c];
}
// See the vector version for why the float product rounds like the exact quotient.
inline void store_mean(std::uint8_t* pixel, Lanes sum, float inverse)
{
    for (int c = 0; c < 4; ++c)
        pixel[c] = static_cast<std::uint8_t>(std::min(sum.v[c] * inverse + 0.5f, 255.0f));
}
constexpr std::size_t k_block = 1;
inline void add_block(Lanes* sum, const std::uint8_t* pixels) { add(*sum, pixels); }
inline void subtract_block(Lanes* sum, const std::uint8_t* pixels) { subtract(*sum, pixels); }
inline void store_mean_block(std::uint8_t* pixels, const Lanes* sum, float inverse)
{
    store_mean(pixels, *sum, inverse);
}
#endif

// A few lines at a time, each walked from start to end: the layout of a row pass. Walking
// several lines together keeps the processor busy while each running sum waits on its last add.
template <std::size_t N>
void blur_line_group(const std::uint8_t* source, std::uint8_t* destination, std::size_t length, std::size_t k,
                     std::size_t step, std::size_t line_step, float inverse)
{
    Lanes sum[N];
    for (std::size_t n = 0; n < N; ++n)
        sum[n] = zero_lanes();
    const auto in = [&](std::size_t n, std::size_t i) { return source + n * line_step + i * step; };
    const auto out = [&](std::size_t n, std::size_t i) { return destination + n * line_step + i * step; };
    for (std::size_t i = 0; i < std::min(k, length); ++i)
        for (std::size_t n = 0; n < N; ++n)
            add(sum[n], in(n, i));
    for (std::size_t i = 0; i < length; ++i) {
        const bool entering = i + k < length;
        const bool leaving = i >= k;
        for (std::size_t n = 0; n < N; ++n) {
            if (entering)
                add(sum[n], in(n, i + k));
            store_mean(out(n, i), sum[n], inverse);
            if (leaving)
                subtract(sum[n], in(n, i - k));
        }
    }
}

#if defined(__SSE2__)
// One line of neighbouring pixels, four outputs per step: window sum S(i) = S(i − 1) + in[i + k] −
// in[i − k − 1]. The sums are whole numbers below 2^24, exact in any order of addition, so the
// four running sums come from the same deltas added up as a prefix.
void blur_contiguous_line(const std::uint8_t* in, std::uint8_t* out, std::size_t length, std::size_t k, float inverse)
{
    Lanes sum = zero_lanes();
    for (std::size_t i = 0; i < std::min(k, length); ++i)
        add(sum, in + i * 4);
    std::size_t i = 0;
    // Until the window's left end enters the line.
    for (; i < length && i <= k; ++i) {
        if (i + k < length)
            add(sum, in + (i + k) * 4);
        store_mean(out + i * 4, sum, inverse);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128 scale = _mm_set1_ps(inverse);
    const __m128 half = _mm_set1_ps(0.5f);
    const auto widen = [](__m128i words) { return _mm_cvtepi32_ps(_mm_srai_epi32(words, 16)); };
    for (; i + 4 + k <= length; i += 4) {
        const __m128i entering = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i + k) * 4));
        const __m128i leaving = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i - k - 1) * 4));
        const __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(entering, zero), _mm_unpacklo_epi8(leaving, zero));
        const __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(entering, zero), _mm_unpackhi_epi8(leaving, zero));
        const __m128 d0 = widen(_mm_unpacklo_epi16(low, low));
        const __m128 d1 = widen(_mm_unpackhi_epi16(low, low));
        const __m128 d2 = widen(_mm_unpacklo_epi16(high, high));
        const __m128 d3 = widen(_mm_unpackhi_epi16(high, high));
        const __m128 p1 = _mm_add_ps(d0, d1);
        const __m128 p2 = _mm_add_ps(p1, d2);
        const __m128 p3 = _mm_add_ps(p2, d3);
        const __m128 s0 = _mm_add_ps(sum.v, d0);
        const __m128 s1 = _mm_add_ps(sum.v, p1);
        const __m128 s2 = _mm_add_ps(sum.v, p2);
        sum.v = _mm_add_ps(sum.v, p3);
        const auto mean = [&](__m128 v) { return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half)); };
        const __m128i first = _mm_packs_epi32(mean(s0), mean(s1));
        const __m128i second = _mm_packs_epi32(mean(s2), mean(sum.v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(first, second));
    }
    for (; i < length; ++i) {
        if (i + k < length)
            add(sum, in + (i + k) * 4);
        subtract(sum, in + (i - k - 1) * 4);
        store_mean(out + i * 4, sum, inverse);
    }
}
#endif

void blur_lines_one_by_one(const std::uint8_t* source, std::uint8_t* destination, std::size_t length,
                           std::size_t count, std::size_t k, std::size_t along, std::size_t between)
{
#if defined(__SSE2__)
    if (along == 1) {
        const float inverse = 1.0f / static_cast<float>(2 * k + 1);
        for (std::size_t line = 0; line < count; ++line)
            blur_contiguous_line(source + line * between * 4, destination + line * between * 4, length, k, inverse);
        return;
    }
#endif
    constexpr std::size_t k_group = 4;
    const float inverse = 1.0f / static_cast<float>(2 * k + 1);
    const std::size_t line_step = between * 4;
    std::size_t line = 0;
    for (; line + k_group <= count; line += k_group)
        blur_line_group<k_group>(source + line * line_step, destination + line * line_step, length, k, along * 4,
                                 line_step, inverse);
    for (; line < count; ++line)
        blur_line_group<1>(source + line * line_step, destination + line * line_step, length, k, along * 4,
                           line_step, inverse);
}

// All lines side by side, advancing along them together: the layout of a column pass, where
// the lines are neighbours in memory. Same arithmetic as above, cache-friendly order.
void blur_lines_together(const std::uint8_t* source, std::uint8_t* destination, std::size_t length,
                         std::size_t count, std::size_t k, std::size_t along)
{
    const float inverse = 1.0f / static_cast<float>(2 * k + 1);
    const std::size_t step = along * 4;
    std::vector<Lanes> sums(count, zero_lanes());
    Lanes* sum = sums.data();
    for (std::size_t i = 0; i < std::min(k, length); ++i) {
        const std::uint8_t* in = source + i * step;
        for (std::size_t l = 0; l < count; ++l)
            add(sum[l], in + l * 4);
    }
    const std::size_t blocks = count - count % k_block;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t* entering = i + k < length ? source + (i + k) * step : nullptr;
        const std::uint8_t* leaving = i >= k ? source + (i - k) * step : nullptr;
        std::uint8_t* out = destination + i * step;
        for (std::size_t l = 0; l < blocks; l += k_block) {
            if (entering)
                add_block(sum + l, entering + l * 4);
            store_mean_block(out + l * 4, sum + l, inverse);
            if (leaving)
                subtract_block(sum + l, leaving + l * 4);
        }
        for (std::size_t l = blocks; l < count; ++l) {
            if (entering)
                add(sum[l], entering + l * 4);
            store_mean(out + l * 4, sum[l], inverse);
            if (leaving)
                subtract(sum[l], leaving + l * 4);
        }
    }
}

void three_pass_blur(Layer& image, std::size_t k)
{
    if (k == 0)
        return;
    // Every pass writes every byte of its output: the scratch needs no clearing.
    const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[image.pixels.size()]);
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    for (int pass = 0; pass < 3; ++pass) {
        box_blur(image.pixels.data(), scratch.get(), w, h, k, 1, w);
        box_blur(scratch.get(), image.pixels.data(), h, w, k, w, 1);
    }
}

std::size_t box_radius(float r) { return static_cast<std::size_t>(std::lround(std::min(r, 1.0e6f))); }

} // namespace

void draw_layer(Image& target, const Layer& layer, Zoom zoom, float x, float y, float draw_scale, float opacity)
{
    if (!(opacity > 0))
        return;
    const bool zoomed = !near_one(zoom.factor);
    const bool whole = x == std::floor(x) && y == std::floor(y);
    const Sampling sampling = !zoomed && near_one(draw_scale) && whole ? Sampling::Nearest : Sampling::Bilinear;
    Affine transform = Affine::translate(x, y) * Affine::scale(draw_scale);
    if (zoomed)
        transform = Affine::scale_about(zoom.factor, zoom.pivot_x, zoom.pivot_y) * transform;
    composite(target, layer, transform, std::min(opacity, 1.0f), BlendMode::SourceOver, sampling);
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
    // Source-over onto the zero-filled buffer, written as the faster replace with equal bytes.
    composite(half.layer, layer, Affine::scale(0.5), 1, BlendMode::Replace, Sampling::Bilinear);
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
