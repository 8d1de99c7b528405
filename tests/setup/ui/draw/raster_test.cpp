#include "setup/ui/draw/raster.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

void add_rectangle(draw::Path& path, float x0, float y0, float x1, float y1, bool clockwise = true)
{
    path.move_to(x0, y0);
    if (clockwise) {
        path.line_to(x1, y0);
        path.line_to(x1, y1);
        path.line_to(x0, y1);
    } else {
        path.line_to(x0, y1);
        path.line_to(x1, y1);
        path.line_to(x1, y0);
    }
    path.close();
}

draw::Path rectangle(float x0, float y0, float x1, float y1)
{
    draw::Path path;
    add_rectangle(path, x0, y0, x1, y1);
    return path;
}

// Alpha of every pixel of a white fill, 0..255.
std::vector<int> alphas(const draw::Path& path, std::uint32_t width, std::uint32_t height,
                        const draw::Affine& transform = {})
{
    draw::Canvas canvas(width, height, 1);
    draw::PathFiller filler;
    filler.fill(canvas, path, transform, {1, 1, 1, 1});
    std::vector<int> result;
    for (std::size_t i = 3; i < canvas.pixels.size(); i += 4)
        result.push_back(canvas.pixels[i]);
    return result;
}

TEST(PathFiller, ExactAreaCoverageOfEdges)
{
    // Edges a quarter and three quarters into pixels: 1 × 1 pixel 1 holds 0.75 × 1 of the shape.
    const auto a = alphas(rectangle(1.25f, 1, 3.75f, 2), 5, 3);
    const std::vector<int> expected = {0, 0, 0, 0, 0, /**/ 0, 191, 255, 191, 0, /**/ 0, 0, 0, 0, 0};
    EXPECT_EQ(a, expected);
    // A diagonal edge halves the pixels it crosses.
    draw::Path triangle;
    triangle.move_to(0, 0);
    triangle.line_to(4, 4);
    triangle.line_to(0, 4);
    triangle.close();
    const auto t = alphas(triangle, 4, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t[static_cast<std::size_t>(i * 4 + i)], 128) << i;
    EXPECT_EQ(t[4 * 3 + 0], 255);
    EXPECT_EQ(t[0 * 4 + 3], 0);
}

TEST(PathFiller, NonZeroWinding)
{
    // Two overlapping squares of the same direction fill once; a reversed inner square is a hole.
    draw::Path overlapping = rectangle(0, 0, 4, 4);
    add_rectangle(overlapping, 1, 1, 3, 3);
    const auto o = alphas(overlapping, 4, 4);
    EXPECT_EQ(o, std::vector<int>(16, 255));

    draw::Path holed = rectangle(0, 0, 4, 4);
    add_rectangle(holed, 1, 1, 3, 3, /*clockwise=*/false);
    const auto h = alphas(holed, 4, 4);
    EXPECT_EQ(h[5], 0);
    EXPECT_EQ(h[10], 0);
    EXPECT_EQ(h[0], 255);
    EXPECT_EQ(h[15], 255);
}

TEST(PathFiller, ClippedAtTheCanvasEdgesAndTransformed)
{
    // Half of the square lies left of and above the canvas: the rest still fills fully.
    const auto clipped = alphas(rectangle(-10, -10, 2, 2), 4, 4);
    EXPECT_EQ(clipped[0], 255);
    EXPECT_EQ(clipped[5], 255);
    EXPECT_EQ(clipped[2], 0);
    // Font units (y up) mapped into pixels (y down).
    const auto flipped = alphas(rectangle(0, 0, 100, 100), 4, 4, draw::Affine{0.02, 0, 1, 0, -0.02, 3});
    EXPECT_EQ(flipped, (std::vector<int>{0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0}));
}

TEST(PathFiller, CurvesCoverTheirArea)
{
    // A circle of radius 20 from four cubic arcs: its ink adds up to π r² within half a percent
    // (the chords of the flattened arcs cut inside by at most 1/16 pixel).
    const float r = 20, c = 24, k = 0.5522847f * r;
    draw::Path circle;
    circle.move_to(c + r, c);
    circle.cubic_to(c + r, c + k, c + k, c + r, c, c + r);
    circle.cubic_to(c - k, c + r, c - r, c + k, c - r, c);
    circle.cubic_to(c - r, c - k, c - k, c - r, c, c - r);
    circle.cubic_to(c + k, c - r, c + r, c - k, c + r, c);
    circle.close();
    double ink = 0;
    for (const int a : alphas(circle, 48, 48))
        ink += a / 255.0;
    EXPECT_NEAR(ink, M_PI * r * r, 6.0);

    // The same circle from eight quadratic arcs.
    draw::Path quads;
    const double step = M_PI / 4;
    const float reach = r / std::cos(step / 2);
    quads.move_to(c + r, c);
    for (int i = 0; i < 8; ++i) {
        const double mid = step * (i + 0.5);
        const double end = step * (i + 1);
        quads.quad_to(c + reach * static_cast<float>(std::cos(mid)), c + reach * static_cast<float>(std::sin(mid)),
                      c + r * static_cast<float>(std::cos(end)), c + r * static_cast<float>(std::sin(end)));
    }
    quads.close();
    double quad_ink = 0;
    for (const int a : alphas(quads, 48, 48))
        quad_ink += a / 255.0;
    EXPECT_NEAR(quad_ink, M_PI * r * r, 6.0);
}

} // namespace
