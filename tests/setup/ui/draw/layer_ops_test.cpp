#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shapes.h"
#include "support/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* k_references = "tests/setup/ui/draw/references";
const draw::Rgba k_paper{0.93f, 0.94f, 0.95f, 1};

// A layer with sharp and soft detail: a capsule, a hard-edged square and a translucent disc.
draw::Layer sample_layer(std::uint32_t width, std::uint32_t height)
{
    draw::Canvas canvas(width, height, 1);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    draw::fill_rounded_rect(canvas, {0.09f, 0.09f, 0.1f, 1}, w * 0.1f, h * 0.15f, w * 0.8f, h * 0.3f, 1000);
    draw::fill_rounded_rect(canvas, {0.1f, 0.4f, 0.9f, 1}, w * 0.15f, h * 0.55f, w * 0.3f, h * 0.3f, 0);
    draw::fill_rounded_rect(canvas, {0.9f, 0.3f, 0.1f, 0.6f}, w * 0.45f, h * 0.4f, w * 0.4f, w * 0.4f, 1000);
    draw::Layer layer(width, height);
    layer.pixels = std::move(canvas.pixels);
    return layer;
}

// The blur as written out: three times rows then columns, zeros beyond the ends.
void naive_blur(draw::Layer& image, int k)
{
    const int w = static_cast<int>(image.width);
    const int h = static_cast<int>(image.height);
    const auto pass = [&](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, bool rows) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (int d = -k; d <= k; ++d) {
                        const int sx = rows ? x + d : x;
                        const int sy = rows ? y : y + d;
                        if (sx >= 0 && sx < w && sy >= 0 && sy < h)
                            sum += in[(static_cast<std::size_t>(sy) * w + sx) * 4 + c];
                    }
                    const float v = static_cast<float>(sum) / static_cast<float>(2 * k + 1) + 0.5f;
                    out[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
                        static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
                }
    };
    std::vector<std::uint8_t> scratch(image.pixels.size());
    for (int i = 0; i < 3; ++i) {
        pass(image.pixels, scratch, true);
        pass(scratch, image.pixels, false);
    }
}

draw::Canvas paper(std::uint32_t width, std::uint32_t height)
{
    draw::Canvas canvas(width, height, 1);
    draw::fill(canvas, k_paper);
    return canvas;
}

TEST(DrawLayer, WholePixelPositionCopiesExactly)
{
    const draw::Layer layer = sample_layer(37, 23);
    draw::Canvas canvas(50, 40, 1);
    draw::draw_layer(canvas, layer, {}, 3, 5, 1, 1);
    for (std::uint32_t y = 0; y < layer.height; ++y)
        for (std::uint32_t x = 0; x < layer.width; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(canvas.pixel(x + 3, y + 5)[c], layer.pixel(x, y)[c]) << x << "," << y;
    EXPECT_EQ(canvas.pixel(2, 5)[3], 0);
    EXPECT_EQ(canvas.pixel(3, 4)[3], 0);
}

// The part of a layer that lands on the canvas is copied; every other pixel keeps its bytes.
TEST(DrawLayer, ClipsToTheCanvasAndTouchesNothingElse)
{
    const draw::Layer layer = sample_layer(37, 23);
    struct Case {
        int x, y; // the layer's position on a 10 × 10 canvas
    };
    const Case cases[] = {
        {-20, -10},     // past every edge: the canvas is all layer
        {-30, -15},     // past the left and top edges
        {5, 6},         // past the right and bottom edges: no row may wrap into the next
        {-33, 4},       // only its right end shows, against the left edge
        {10, 0},        // just beyond the right edge
        {0, 10},        // just beyond the bottom edge
        {-37, -23},     // just beyond the top left corner
        {1000, 1000},   // far off
        {-1000, -1000}, // far off the other way
    };
    for (const Case& c : cases) {
        draw::Canvas canvas(10, 10, 1);
        draw::draw_layer(canvas, layer, {}, static_cast<float>(c.x), static_cast<float>(c.y), 1, 1);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                const int lx = x - c.x;
                const int ly = y - c.y;
                const bool covered = lx >= 0 && lx < 37 && ly >= 0 && ly < 23;
                const std::uint8_t none[4] = {0, 0, 0, 0};
                const std::uint8_t* expected =
                    covered ? layer.pixel(static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly)) : none;
                const auto* actual = canvas.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                ASSERT_TRUE(std::equal(expected, expected + 4, actual))
                    << "layer at " << c.x << "," << c.y << ": pixel " << x << "," << y;
            }
    }

    // An opacity of zero, below zero or not a number draws nothing at all.
    draw::Canvas canvas = paper(40, 30);
    const std::vector<std::uint8_t> before = canvas.pixels;
    for (const float opacity : {0.0f, -0.5f, std::nanf("")}) {
        draw::draw_layer(canvas, layer, {}, 1, 2, 1, opacity);
        draw::draw_layer(canvas, layer, {1.5f, 10, 10}, 0.5f, 2, 2, opacity);
        EXPECT_TRUE(canvas.pixels == before) << "opacity " << opacity;
    }
}

TEST(DrawLayer, FractionalPositionAndZoomPicture)
{
    const draw::Layer layer = sample_layer(40, 30);
    draw::Canvas canvas = paper(150, 50);
    draw::draw_layer(canvas, layer, {}, 4, 10, 1, 1);                  // identity
    draw::draw_layer(canvas, layer, {}, 48.5f, 10.25f, 1, 1);          // fractional position
    draw::draw_layer(canvas, layer, {1.2f, 115, 25}, 95, 10, 1, 0.8f); // zoom about a pivot, translucent
    EXPECT_TRUE(testing_support::matches_reference(canvas, k_references, "draw_layer"));
}

TEST(DrawLayer, ZoomKeepsThePivotInPlace)
{
    // A single opaque pixel at the pivot stays centred there at any zoom.
    draw::Layer dot(1, 1);
    dot.pixels = {255, 255, 255, 255};
    draw::Canvas canvas(21, 21, 1);
    draw::draw_layer(canvas, dot, {3, 10.5f, 10.5f}, 10, 10, 1, 1);
    // Bilinear weights have 7 bits: symmetric within one level.
    EXPECT_GE(canvas.pixel(10, 10)[3], 250);
    EXPECT_NEAR(canvas.pixel(9, 10)[3], canvas.pixel(11, 10)[3], 1);
    EXPECT_NEAR(canvas.pixel(10, 9)[3], canvas.pixel(10, 11)[3], 1);
    EXPECT_GT(canvas.pixel(9, 10)[3], 128);
    EXPECT_EQ(canvas.pixel(7, 10)[3], 0);
}

TEST(PlusBlend, HalfAndHalfIsTheMeanOfTwoImages)
{
    const draw::Layer first = sample_layer(40, 30);
    draw::Layer second(40, 30); // the first turned upside down
    for (std::uint32_t y = 0; y < 30; ++y)
        std::copy_n(first.pixel(0, 29 - y), first.stride(), second.pixel(0, y));
    draw::Layer blend(40, 30);
    draw::composite(blend, first, {}, 0.5f, draw::BlendMode::Plus, draw::Sampling::Nearest);
    draw::composite(blend, second, {}, 0.5f, draw::BlendMode::Plus, draw::Sampling::Nearest);
    for (std::size_t i = 0; i < blend.pixels.size(); ++i) {
        const float mean = (first.pixels[i] + second.pixels[i]) / 2.0f;
        ASSERT_LE(std::fabs(blend.pixels[i] - mean), 1.5f) << "byte " << i;
    }
}

TEST(BlurLayer, RadiusChoosesCopyFullSizeOrHalfSize)
{
    const draw::Layer layer = sample_layer(41, 27);

    const draw::BlurredLayer copy = draw::blur_layer(layer, 0.4f);
    EXPECT_EQ(copy.draw_scale, 1);
    EXPECT_EQ(copy.layer.pixels, layer.pixels);
    EXPECT_EQ(draw::blur_layer(layer, -3).layer.pixels, layer.pixels);
    EXPECT_EQ(draw::blur_layer(layer, std::nanf("")).layer.pixels, layer.pixels);

    const draw::BlurredLayer full = draw::blur_layer(layer, 5.6f);
    draw::Layer expected_full = layer.clone();
    naive_blur(expected_full, 6);
    EXPECT_EQ(full.draw_scale, 1);
    EXPECT_EQ(full.layer.pixels, expected_full.pixels);

    const draw::BlurredLayer half = draw::blur_layer(layer, 6);
    EXPECT_EQ(half.draw_scale, 2);
    EXPECT_EQ(half.layer.width, 20u);
    EXPECT_EQ(half.layer.height, 13u);
    draw::Layer expected_half(20, 13);
    draw::composite(expected_half, layer, draw::Affine::scale(0.5), 1, draw::BlendMode::SourceOver,
                    draw::Sampling::Bilinear);
    naive_blur(expected_half, 3);
    EXPECT_EQ(half.layer.pixels, expected_half.pixels);

    EXPECT_EQ(draw::blur_layer(draw::Layer(1, 1), 40).layer.width, 1u);
}

TEST(BoxBlur, MatchesTheWindowDefinitionInBothDirections)
{
    const draw::Layer layer = sample_layer(23, 17);
    for (const std::size_t k : {0u, 1u, 4u, 16u, 40u}) {
        draw::Layer rows(23, 17);
        draw::Layer columns(23, 17);
        draw::box_blur(layer.pixels.data(), rows.pixels.data(), 23, 17, k, 1, 23);
        draw::box_blur(layer.pixels.data(), columns.pixels.data(), 17, 23, k, 23, 1);
        for (std::uint32_t y = 0; y < 17; ++y)
            for (std::uint32_t x = 0; x < 23; ++x)
                for (int c = 0; c < 4; ++c) {
                    int row_sum = 0;
                    int column_sum = 0;
                    for (int d = -static_cast<int>(k); d <= static_cast<int>(k); ++d) {
                        const int sx = static_cast<int>(x) + d;
                        const int sy = static_cast<int>(y) + d;
                        if (sx >= 0 && sx < 23)
                            row_sum += layer.pixel(static_cast<std::uint32_t>(sx), y)[c];
                        if (sy >= 0 && sy < 17)
                            column_sum += layer.pixel(x, static_cast<std::uint32_t>(sy))[c];
                    }
                    const auto mean = [k](int sum) {
                        return static_cast<int>(static_cast<float>(sum) / static_cast<float>(2 * k + 1) + 0.5f);
                    };
                    ASSERT_EQ(rows.pixel(x, y)[c], mean(row_sum)) << "k " << k << " at " << x << "," << y;
                    ASSERT_EQ(columns.pixel(x, y)[c], mean(column_sum)) << "k " << k << " at " << x << "," << y;
                }
    }
}

TEST(BlurLayer, Pictures)
{
    const draw::Layer layer = sample_layer(48, 40);
    draw::Canvas canvas = paper(4 * 56, 48);
    draw::draw_layer(canvas, layer, {}, 4, 4, 1, 1);
    float x = 60;
    for (const float radius : {0.4f, 5.6f, 6.0f}) {
        const draw::BlurredLayer blurred = draw::blur_layer(layer, radius);
        draw::draw_layer(canvas, blurred.layer, {}, x, 4, blurred.draw_scale, 1);
        x += 56;
    }
    EXPECT_TRUE(testing_support::matches_reference(canvas, k_references, "blur_layer"));
}

} // namespace
