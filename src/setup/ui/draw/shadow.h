#pragma once
// The analytic shadow of a rounded rectangle: the alpha of the shape blurred by a Gaussian,
// offset and grown, at one point.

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

// erf with the Abramowitz–Stegun 7.1.27 coefficients, the small cubic term left out.
float erf_approx(float x);

} // namespace draw
