/*
 * Checks the painting of rounded rectangles and of the accent rule, by exact pixel values on small
 * canvases and by stored pictures at scales 1 and 2. Shapes are given in points and the canvas
 * carries the scale, so the picture tests pass the same coordinates at both scales. Pictures start
 * from an opaque paper colour, while the alpha checks use a fresh canvas, where alpha shows the
 * coverage directly.
 */
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shapes.h"
#include "support/picture.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* k_references = "tests/setup/ui/draw/references";
const draw::Rgba k_paper{0.93f, 0.94f, 0.95f, 1};
const draw::Rgba k_ink{0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 1};

draw::Canvas paper(float width_points, float height_points, float scale)
{
    draw::Canvas canvas(draw::pixels_ceil(width_points * scale), draw::pixels_ceil(height_points * scale), scale);
    draw::fill(canvas, k_paper);
    return canvas;
}

TEST(FillRoundedRect, NothingForTransparentColourOrEmptyRect)
{
    draw::Canvas canvas = paper(20, 20, 2);
    // The paper is already painted, so comparing all bytes with this copy also reveals a faint or
    // misplaced red.
    const std::vector<std::uint8_t> before = canvas.pixels;
    draw::fill_rounded_rect(canvas, {1, 0, 0, 0}, 2, 2, 10, 10, 3);
    draw::fill_rounded_rect(canvas, {1, 0, 0, -0.5f}, 2, 2, 10, 10, 3);
    draw::fill_rounded_rect(canvas, {1, 0, 0, 1}, 2, 2, 0, 10, 3);
    draw::fill_rounded_rect(canvas, {1, 0, 0, 1}, 2, 2, 10, 0, 3);
    draw::fill_rounded_rect(canvas, {1, 0, 0, 1}, 2, 2, -4, 10, 3);
    EXPECT_EQ(canvas.pixels, before);
}

TEST(FillRoundedRect, OversizedRadiusIsACapsule)
{
    draw::Canvas capsule(60, 20, 1);
    draw::Canvas exact(60, 20, 1);
    draw::fill_rounded_rect(capsule, k_ink, 3.5f, 2.25f, 50, 14, 1000);
    // Half the height of 14 is 7, the largest radius that fits. A radius of 1000 must give the
    // same bytes, not merely a similar shape.
    draw::fill_rounded_rect(exact, k_ink, 3.5f, 2.25f, 50, 14, 7);
    EXPECT_EQ(capsule.pixels, exact.pixels);
}

TEST(FillRoundedRect, RadiusZeroHasOnePixelEdges)
{
    draw::Canvas canvas(10, 6, 1);
    draw::fill_rounded_rect(canvas, {1, 1, 1, 1}, 2.5f, 1, 4, 3, 0);
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 10; ++x) {
            // The rectangle spans y = 1 to 4, so the centres of rows 1 to 3 lie at least half a
            // pixel inside and get full coverage.
            const bool inside_rows = y >= 1 && y < 4;
            // Column 2's centre lies on the left edge, column 6's on the right: half covered.
            const int expected = !inside_rows ? 0 : (x == 2 || x == 6) ? 128 : (x > 2 && x < 6) ? 255 : 0;
            EXPECT_EQ(canvas.pixel(x, y)[3], expected) << x << "," << y;
        }
}

TEST(FillRoundedRect, Pictures)
{
    for (const float scale : {1.0f, 2.0f}) {
        draw::Canvas canvas = paper(96, 48, scale);
        draw::fill_rounded_rect(canvas, k_ink, 4.5f, 4.25f, 50, 14, 100);            // capsule
        draw::fill_rounded_rect(canvas, {0.1f, 0.4f, 0.9f, 1}, 60.3f, 5.7f, 14.4f, 10.2f, 0); // sharp
        draw::fill_rounded_rect(canvas, {0.9f, 0.3f, 0.1f, 1}, 5.25f, 22.6f, 30, 20, 6);   // fractional
        // Painted after the three shapes it overlaps, so the picture also records how
        // half-transparent colour blends over them.
        draw::fill_rounded_rect(canvas, {0.2f, 0.6f, 0.3f, 0.5f}, 25.75f, 12.4f, 40, 24.3f, 12); // translucent
        // Reaches to x = 120 and y = 70 on a 96 × 48 canvas, so it is cut at the right and at the
        // bottom.
        draw::fill_rounded_rect(canvas, k_ink, 80, 30, 40, 40, 10);                  // clipped
        EXPECT_TRUE(testing_support::matches_reference(canvas, k_references,
                                                       "rounded_rects_x" + std::to_string(int(scale))));
    }
}

TEST(AccentRule, StrongestAtTheCentreLineAndGoneAtItsEnds)
{
    draw::Canvas canvas(600, 4, 1);
    // The rule reaches 75 points either side of the canvas centre at x = 300, fading linearly from
    // an opacity of 0.4. Pixel 299 has its centre half a point from the middle, giving alpha 101.
    draw::draw_accent_rule(canvas, {1, 1, 1, 1}, 1, 75, 0.4f);
    // Row 1 lies exactly on the rule; rows 0 and 2 not at all.
    EXPECT_EQ(canvas.pixel(299, 1)[3], static_cast<std::uint8_t>((1 - 0.5f / 75) * 0.4f * 255 + 0.5f));
    EXPECT_EQ(canvas.pixel(299, 0)[3], 0);
    EXPECT_EQ(canvas.pixel(299, 2)[3], 0);
    // The centre of pixel 225 is half a point inside the left end at 225, which leaves alpha 1.
    // Pixels 224 and 375 have their centres half a point beyond the ends and stay empty.
    EXPECT_EQ(canvas.pixel(225, 1)[3], static_cast<std::uint8_t>(0.5f / 75 * 0.4f * 255 + 0.5f));
    EXPECT_EQ(canvas.pixel(224, 1)[3], 0);
    EXPECT_EQ(canvas.pixel(375, 1)[3], 0);
}

TEST(AccentRule, Pictures)
{
    for (const float scale : {1.0f, 2.0f}) {
        draw::Canvas canvas = paper(600, 6, scale);
        // A height of 2.43 falls between pixel rows at both scales (4.86 pixels at scale 2),
        // unlike the whole-row position in the test above.
        draw::draw_accent_rule(canvas, k_ink, 2.43f, 75, 0.4f);
        EXPECT_TRUE(testing_support::matches_reference(canvas, k_references,
                                                       "accent_rule_x" + std::to_string(int(scale))));
    }
}

} // namespace
