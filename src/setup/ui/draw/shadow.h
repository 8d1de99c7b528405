#pragma once
// The analytic shadow of a rounded rectangle: the alpha of the shape blurred by a Gaussian,
// offset and grown, at one point.

#include <cstddef>
#include <vector>

namespace draw {

// Offsets, Gaussian sigma and spread, in points.
struct ShadowSpec {
    float offset_x = 0;
    float offset_y = 0;
    float blur = 0;
    float spread = 0;
};

// Shadow alpha (0..1) at (px, py) relative to the shape centre for a rounded rectangle of half
// sizes (half_width, half_height) and corner radius; pixel is the pixel size in points.
// `samples` Gaussian-weighted rows are integrated across the shape, each row closed-form.
float shadow_coverage(const ShadowSpec& spec, int samples, float px, float py, float half_width, float half_height,
                      float radius, float pixel);

// shadow_coverage along one row of points: everything that depends only on the row (the sample
// rows, their half widths and Gaussian weights) is worked out once, and each point then costs
// two erf values per sample. Gives exactly shadow_coverage's result.
class ShadowRow {
public:
    ShadowRow(const ShadowSpec& spec, int samples, float py, float half_width, float half_height, float radius,
              float pixel);

    float at(float px) const;
    // at() for n points at once (four at a time where the processor has vector lanes).
    void at_many(const float* px, float* out, std::size_t n) const;

private:
    enum class Kind { Empty, Hard, Soft };
    Kind m_kind = Kind::Empty;
    ShadowSpec m_spec;
    float m_g = 0, m_h = 0, m_e = 0, m_w = 0, m_pixel = 1;
    float m_step = 0, m_to_erf = 0;
    std::vector<float> m_curved;
    std::vector<float> m_weight;
};

// erf with the Abramowitz–Stegun 7.1.27 coefficients, the small cubic term left out.
float erf_approx(float x);

} // namespace draw
