/*
 * Checks the lowest layer of drawing: the size limits of pixel buffers, the theme colours,
 * blending and filling, and PNG files. Canvas and layer pixels are four bytes in the order red,
 * green, blue, alpha, with the colour already multiplied by alpha, whereas theme colours are
 * floats with straight alpha. Most expected bytes follow from that conversion with rounding to the
 * nearest value. Failing file operations are expected to return an error text instead of a result.
 */
#include "setup/ui/draw/canvas.h"
#include "setup/ui/draw/pixel_ops.h"
#include "setup/ui/draw/png.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/theme.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Canvas, SizeRules)
{
    struct Case {
        std::uint64_t width, height;
        std::uint32_t expected_width, expected_height;
    };
    // A zero side is raised to 1 and the other side is kept. A side of 0x20000000 or more turns
    // the whole size into 1 × 1, so 0x20000000 × 5 does not keep its 5.
    const Case cases[] = {
        {600, 470, 600, 470},        {0, 10, 1, 10},       {10, 0, 10, 1},
        {0, 0, 1, 1},                {0x1fffffff, 1, 0x1fffffff, 1}, {0x20000000, 5, 1, 1},
        {5, 0x20000000, 1, 1},       {~0ull, ~0ull, 1, 1},
    };
    for (const Case& c : cases) {
        const draw::PixelSize size = draw::checked_size(c.width, c.height);
        EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height;
    }
    // The constructor applies the same size rule: 3 × 0 becomes 3 × 1, which is 12 bytes, all
    // zero. The scale of 2 does not enlarge the buffer.
    const draw::Canvas canvas(3, 0, 2);
    EXPECT_EQ(canvas.width, 3u);
    EXPECT_EQ(canvas.height, 1u);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(12, 0));
    // Converting a NaN, a negative or a far too large double to an integer is undefined in C++, so
    // these inputs must be caught first. The upper cap is 2^32, which no longer fits in 32 bits.
    EXPECT_EQ(draw::pixels_ceil(std::nan("")), 0u);
    EXPECT_EQ(draw::pixels_ceil(-3), 0u);
    EXPECT_EQ(draw::pixels_ceil(1e300), 4294967296ull);
    EXPECT_EQ(draw::pixels_ceil(1200.0001), 1201u);
    EXPECT_EQ(draw::pixels_round(940.5), 941u);
}

TEST(Theme, PalettesAsTabled)
{
    const draw::Theme light = draw::Theme::make(draw::ThemeVariant::Light);
    const draw::Theme dark = draw::Theme::make(draw::ThemeVariant::Dark);
    EXPECT_FALSE(light.dark);
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(light.window_background, (draw::Rgba{0xF6 / 255.0f, 0xF7 / 255.0f, 0xF9 / 255.0f, 1}));
    EXPECT_EQ(dark.on_ink, (draw::Rgba{5 / 255.0f, 5 / 255.0f, 5 / 255.0f, 1}));
    EXPECT_EQ(light.body_text, (draw::Rgba{0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 0.7f}));
    EXPECT_EQ(dark.track, (draw::Rgba{1, 1, 1, 0.16f}));
    EXPECT_EQ(light.card_rim_glow_top_left, 0.0f);
    EXPECT_EQ(dark.card_rim_glow_bottom_right, 0.2f);
    EXPECT_EQ(light.card_shadow_strength, 0.45f);
    EXPECT_EQ(dark.halo_gap_level, 0.019607844f);
}

TEST(Blend, FullCoverageOfOpaqueColourGivesItsBytes)
{
    const draw::Rgba colours[] = {{0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 1}, {1, 1, 1, 1}, {0, 0, 0, 1},
                                  {0.3f, 0.6f, 0.9f, 1}};
    // At full coverage an opaque colour must hide whatever was there, so the expected bytes are
    // the same for an empty, a white and a partly transparent pixel.
    const std::uint8_t backgrounds[][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {10, 200, 30, 220}};
    for (const draw::Rgba& c : colours) {
        for (const auto& background : backgrounds) {
            std::uint8_t px[4] = {background[0], background[1], background[2], background[3]};
            draw::pixel::blend_straight(px, c, 1.0f);
            // Adding 0.5 before the cut rounds to nearest: 0.3 × 255 = 76.5 becomes 77.
            EXPECT_EQ(px[0], static_cast<std::uint8_t>(c.r * 255 + 0.5f));
            EXPECT_EQ(px[1], static_cast<std::uint8_t>(c.g * 255 + 0.5f));
            EXPECT_EQ(px[2], static_cast<std::uint8_t>(c.b * 255 + 0.5f));
            EXPECT_EQ(px[3], 255);
        }
    }
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    // Coverage of zero or less leaves the pixel as it was; the four bytes still add up to 1 + 2 +
    // 3 + 4.
    draw::pixel::blend_straight(untouched, {1, 1, 1, 1}, 0);
    draw::pixel::blend_straight(untouched, {1, 1, 1, 1}, -1);
    EXPECT_EQ(untouched[0] + untouched[1] + untouched[2] + untouched[3], 10);
}

TEST(Fill, PremultipliedBytesOrTransparentForOutOfRangeColour)
{
    draw::Canvas canvas(3, 2, 1);
    // Each colour part is multiplied by alpha before rounding: green is 0.5 × 0.5 × 255 = 63.75,
    // so 64, and alpha is 127.5, so 128.
    draw::fill(canvas, {1, 0.5f, 0, 0.5f});
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
        EXPECT_EQ(canvas.pixels[i + 0], 128);
        EXPECT_EQ(canvas.pixels[i + 1], 64);
        EXPECT_EQ(canvas.pixels[i + 2], 0);
        EXPECT_EQ(canvas.pixels[i + 3], 128);
    }
    // A component above 1 is not clamped: the canvas is cleared, including the colour of the fill
    // before.
    draw::fill(canvas, {1.5f, 0, 0, 1});
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(24, 0));
}

TEST(Png, StraightAlphaRoundTripRestoresEveryPremultipliedValue)
{
    // Every valid premultiplied (value, alpha) pair, one per pixel.
    draw::Layer all(256, 256);
    // The row is the alpha and the column the value. Columns stop at a because a premultiplied
    // colour never exceeds its alpha; a - v and v / 2 keep to that as well.
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t v = 0; v <= a; ++v) {
            std::uint8_t* p = all.pixel(v, a);
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(a - v);
            p[2] = static_cast<std::uint8_t>(v / 2);
            p[3] = static_cast<std::uint8_t>(a);
        }
    testing_support::TempDir dir;
    const std::string path = (dir / "all.png").string();
    ASSERT_TRUE(draw::write_png(path, all).has_value());
    auto back = draw::read_png(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back.value().width, 256u);
    EXPECT_EQ(back.value().height, 256u);
    // PNG stores straight alpha, so writing divides by alpha and reading multiplies again, and
    // both steps round. Value 1 at alpha 3 is stored as 85 and comes back as 85 × 3 / 255 = 1.
    EXPECT_EQ(back.value().pixels, all.pixels);
}

TEST(Png, ErrorsNameTheFile)
{
    testing_support::TempDir dir;
    testing_support::write_file(dir / "bad.png", "not a png");
    auto bad = draw::read_png((dir / "bad.png").string());
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("bad.png"), std::string::npos);
    // The name is valid but its directory does not exist, so the write itself fails.
    auto missing = draw::write_png((dir / "no-such-dir" / "x.png").string(), draw::Layer(1, 1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("x.png"), std::string::npos);
}

} // namespace
