/*
 * Checks draw::shadow_coverage, the share of a shadow's ink at one point, in three ways: against
 * exact values where there is no blur or no shape left, against a slow numeric blur, and against
 * stored pictures. Coordinates are points measured from the centre of the unshifted shape, whose
 * size is given as half width and half height. The slow blur shares no shadow code with the
 * function it judges, only the rounded-rectangle distance that decides which grid cells lie
 * inside.
 */
#include "setup/ui/draw/pixel_ops.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shadow.h"
#include "support/picture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr const char* k_references = "tests/setup/ui/draw/references";

TEST(ShadowCoverage, NoBlurIsTheHardShapeGrownBySpread)
{
    // 40 × 20 shape, radius 4, grown by 3: the outline moves to x = ±23, y = ±13.
    const draw::ShadowSpec spec{0, 0, 0, 3};
    // One pixel is half a point here, so the hard edge ramps over a quarter point to each side of
    // the outline: 1 at x = 22.75, 0.5 at 23, 0 at 23.25.
    const float pixel = 0.5f; // scale 2
    struct Case {
        float x, y, expected;
    };
    const Case cases[] = {
        {0, 0, 1},      {22.75f, 0, 1},   {23, 0, 0.5f}, {23.25f, 0, 0}, {0, 13, 0.5f},
        {0, 12.75f, 1}, {0, 13.25f, 0},   {30, 30, 0},   {-23, 0, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(draw::shadow_coverage(spec, 8, c.x, c.y, 20, 10, 4, pixel), c.expected, 1e-6)
            << c.x << "," << c.y;
    // The grown corner has radius 7 about the same corner centre (16, 6).
    const float on_corner = 6 + 7 / std::sqrt(2.0f);
    // The point on the arc at 45 degrees: 7 / √2 ≈ 4.95 from the corner centre on both axes, so
    // about (20.95, 10.95), where coverage must be one half.
    EXPECT_NEAR(draw::shadow_coverage(spec, 8, 16 + on_corner - 6, on_corner, 20, 10, 4, pixel), 0.5f, 1e-3);
}

TEST(ShadowCoverage, NothingWhenSpreadSwallowsTheShape)
{
    // The half height of 20 becomes 0, -5 and -1 while the half width stays positive, so one
    // collapsed side must be enough. The result has to be exactly 0 at each grid point, with blur
    // or without.
    for (const draw::ShadowSpec spec : {draw::ShadowSpec{0, 0, 5, -20}, draw::ShadowSpec{0, 4, 0, -25},
                                        draw::ShadowSpec{3, 3, 30, -21}})
        for (float y = -40; y <= 40; y += 5)
            for (float x = -40; x <= 40; x += 5)
                ASSERT_EQ(draw::shadow_coverage(spec, 12, x, y, 40, 20, 20, 1), 0) << x << "," << y;
}

TEST(ShadowCoverage, NegativeSpreadLeavesASoftSpotUnderTheShape)
{
    // A 40-point-tall shape shrunk by 18 keeps a height of 4 points; blurred and dropped.
    const draw::ShadowSpec spec{0, 16, 22, -18};
    // Taken at the offset, the middle of the dropped spot. A height of 4 under a sigma of 22 keeps
    // roughly 4 / (22 × 2.507) ≈ 0.07 of full strength, which the two loose bounds enclose.
    const float centre = draw::shadow_coverage(spec, 8, 0, 16, 100, 20, 20, 1);
    EXPECT_GT(centre, 0.01f);
    EXPECT_LT(centre, 0.5f);
    float previous = centre;
    // Runs from 4 to 64 points below the middle of the spot. That stays within 3 sigma (66), where
    // the shadow must still fall strictly from step to step.
    for (float y = 20; y <= 80; y += 10) {
        const float v = draw::shadow_coverage(spec, 8, 0, y, 100, 20, 20, 1);
        EXPECT_LT(v, previous) << y;
        previous = v;
    }
}

// The shape, offset and grown, blurred by brute force: the Gaussian-weighted area of the shape
// around the point, summed over a quarter-point grid within 5 sigma of it.
float brute_force_shadow(const draw::ShadowSpec& spec, float px, float py, float hw, float hh, float radius)
{
    const float g = hw + spec.spread;
    const float h = hh + spec.spread;
    // The corner radius grows with the spread but stays between 0 and the shorter half side:
    // radius 20 with spread -18 gives 2. Both grown half sides must be non-negative, because
    // std::clamp needs its upper bound at or above the lower.
    const float e = std::clamp(radius + spec.spread, 0.0f, std::min(g, h));
    // Blur is the standard deviation itself. It must be above zero here, as the weights and the
    // final scaling divide by it.
    const double sigma = spec.blur;
    const double cell = 0.25;
    const double ux = px - spec.offset_x;
    const double uy = py - spec.offset_y;
    const double reach = 5 * sigma;
    // Centre of the first grid cell worth summing, skipping whole cells beyond the reach but never
    // starting outside the shape. With centre 0, half 220 and sigma 3, it skips (0 - 15 + 220) /
    // 0.25 = 820 cells and starts at -14.875.
    const auto first = [&](double centre, double half) {
        return -half + cell / 2 + cell * std::max(0.0, std::floor((centre - reach + half) / cell));
    };
    double sum = 0;
    for (double y = first(uy, h); y < std::min<double>(h, uy + reach); y += cell)
        for (double x = first(ux, g); x < std::min<double>(g, ux + reach); x += cell) {
            // A cell counts wholly or not at all, by whether its centre lies inside the rounded
            // outline.
            const float d = draw::pixel::rounded_rect_distance(static_cast<float>(x), static_cast<float>(y), 0, 0, g,
                                                               h, e);
            if (d > 0)
                continue;
            const double dx = ux - x;
            const double dy = uy - y;
            sum += std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        }
    // Cell area times the Gaussian's normalising factor, so a shape filling the whole reach would
    // give about 1.
    return static_cast<float>(sum * cell * cell / (2 * M_PI * sigma * sigma));
}

TEST(ShadowCoverage, AgreesWithABruteForceBlurOfTheShape)
{
    // The card's two shadows and a button's, at points inside, on the edge, at corners, outside.
    // 8 or 12 samples across ±3 sigma and the approximate erf keep the error within 0.005
    // (1.3 levels of 255).
    struct Shape {
        draw::ShadowSpec spec;
        int samples;
        float hw, hh, radius;
    };
    const Shape shapes[] = {
        {{0, 30, 40, -20}, 12, 220, 150, 44},
        {{0, 2, 3, 0}, 12, 220, 150, 44},
        {{0, 16, 22, -18}, 8, 100, 20, 20},
        {{0, 20, 28, -16}, 8, 94.5f, 20, 20},
    };
    float worst = 0;
    for (const Shape& s : shapes) {
        const float points[][2] = {{0, 0},
                                   {s.hw, 0},
                                   {0, s.hh + s.spec.offset_y},
                                   {s.hw - s.radius * 0.3f, s.hh - s.radius * 0.3f},
                                   {s.hw + 2 * s.spec.blur, s.hh},
                                   {-s.hw - 5, s.hh + 20},
                                   {s.hw * 0.5f, s.hh + s.spec.offset_y + s.spec.blur}};
        for (const auto& p : points) {
            const float analytic = draw::shadow_coverage(s.spec, s.samples, p[0], p[1], s.hw, s.hh, s.radius, 1);
            const float slow = brute_force_shadow(s.spec, p[0], p[1], s.hw, s.hh, s.radius);
            worst = std::max(worst, std::fabs(analytic - slow));
            EXPECT_NEAR(analytic, slow, 0.005f) << "shape " << s.hw << "x" << s.hh << " blur " << s.spec.blur
                                                << " at " << p[0] << "," << p[1];
        }
    }
    // Only information for whoever tunes the sample counts; the check for each point above decides
    // the result.
    std::printf("largest difference from the brute-force blur: %.4f\n", worst);
}

TEST(ShadowCoverage, Pictures)
{
    // Shadows painted black at every pixel centre, the shape outlined on top.
    struct Shadow {
        draw::ShadowSpec spec;
        float hw, hh, radius;
    };
    const Shadow shadows[] = {
        {{0, 0, 0, 3}, 20, 12, 6},      // hard, grown by 3
        {{0, 8, 10, -18}, 20, 20, 12},  // soft spot under a 40-point shape
        {{0, 8, 10, -22}, 20, 20, 12},  // swallowed: empty
        {{0, 10, 8, 0}, 20, 12, 12},    // soft drop shadow of a capsule
    };
    for (const float scale : {1.0f, 2.0f}) {
        draw::Canvas canvas(draw::pixels_ceil(4 * 64 * scale), draw::pixels_ceil(72 * scale), scale);
        draw::fill(canvas, {0.93f, 0.94f, 0.95f, 1});
        // Each shadow gets its own 64-point column, centred at x = 32, 96, 160 and 224.
        for (std::size_t n = 0; n < std::size(shadows); ++n) {
            const Shadow& s = shadows[n];
            const float cx = 32 + 64 * static_cast<float>(n);
            const float cy = 30;
            for (std::uint32_t j = 0; j < canvas.height; ++j)
                for (std::uint32_t i = 0; i < canvas.width; ++i) {
                    const float px = (static_cast<float>(i) + 0.5f) / scale - cx;
                    const float py = (static_cast<float>(j) + 0.5f) / scale - cy;
                    // Keeps a wide blur from running into the neighbouring column.
                    if (std::fabs(px) > 32)
                        continue;
                    const float a = draw::shadow_coverage(s.spec, 12, px, py, s.hw, s.hh, s.radius, 1 / scale);
                    draw::pixel::blend_straight(canvas.pixel(i, j), {0, 0, 0, 1}, a * 0.8f);
                    // Distance to the original shape, neither shifted nor grown, so the picture
                    // shows how far the shadow departs from it.
                    const float d = draw::pixel::rounded_rect_distance(px, py, 0, 0, s.hw, s.hh, s.radius);
                    draw::pixel::blend_straight(canvas.pixel(i, j), {1, 1, 1, 1}, draw::pixel::edge_band(d, scale));
                }
        }
        EXPECT_TRUE(
            testing_support::matches_reference(canvas, k_references, "shadows_x" + std::to_string(int(scale))));
    }
}

} // namespace
