/*
 * Checks the card with its title, body, progress bar and buttons, first as plain geometry and then
 * as painted pixels. The layout tests compare positions in points; the button pictures are
 * compared with stored reference images. The remaining tests paint one screen of a scene onto a
 * transparent canvas and compare bytes between two or three such paintings, which avoids fixed
 * colour values. Because results are rounded to whole bytes, those comparisons allow a difference
 * of a few steps.
 */
#include "setup/ui/draw/card.h"
#include "setup/ui/draw/frame.h"
#include "support/picture.h"
#include "setup/ui/draw/scene.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Scene;
using namespace std::chrono_literals;
constexpr const char* k_references = "tests/setup/ui/draw/references";

// Only the button at index 1 is primary, and all are enabled.
app::ScreenContent content_with(std::size_t buttons, std::string body)
{
    app::ScreenContent content;
    content.title = "Title";
    content.body = std::move(body);
    for (std::size_t i = 0; i < buttons; ++i)
        content.buttons.push_back({"Button " + std::to_string(i), i == 1, true, app::ButtonAction::Close});
    return content;
}

TEST(CardLayout, GeometryOfTextBarAndButtons)
{
    text::TextEngine engine;
    const draw::CardLayout one = draw::layout_card(engine, content_with(1, "One line of body text."));
    // The title's line box starts at 156 and is 32.688 high, and the body follows 8 points below
    // it: 156 + 32.688 + 8 = 196.688.
    EXPECT_NEAR(one.body_top, 196.688f, 1e-4);
    EXPECT_NEAR(one.body_pitch, 23.4945f, 1e-4);
    ASSERT_EQ(one.body.size(), 1u);
    // The cursor lies 20 points below the last line of text, here at about 240.18, and the bar
    // starts 6 points under it. The buttons do not follow the cursor: their top is 362 in both
    // layouts here.
    EXPECT_NEAR(one.cursor, 196.688f + 23.4945f + 20, 1e-3);
    EXPECT_EQ(one.progress_bar, (draw::Rect{104, one.cursor + 6, 392, 6}));
    EXPECT_EQ(one.buttons, (std::vector<draw::Rect>{{104, 362, 392, 40}}));

    const draw::CardLayout two = draw::layout_card(engine, content_with(2, ""));
    EXPECT_TRUE(two.body.empty());
    EXPECT_NEAR(two.cursor, 156 + 32.688f + 20, 1e-3); // 20 points below the title's line box
    // Two buttons share the width of the single one with a gap of 14: 189 + 14 + 189 = 392, so the
    // second starts at 104 + 189 + 14 = 307.
    EXPECT_EQ(two.buttons, (std::vector<draw::Rect>{{104, 362, 189, 40}, {307, 362, 189, 40}}));

    EXPECT_EQ(draw::layout_card(engine, content_with(3, "")).buttons.size(), 2u); // a third is ignored
    EXPECT_TRUE(draw::layout_card(engine, content_with(0, "")).buttons.empty());
}

TEST(ButtonImageKey, WidthInWholePixels)
{
    // The key holds the width in pixels, not points: 189 × 2 = 378, and 189.3 × 1.5 = 283.95
    // becomes 284. A negative width becomes 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(draw::button_image_key(189, 2, true, false), (draw::ButtonImageKey{378, true, false}));
    EXPECT_EQ(draw::button_image_key(189.3f, 1.5f, false, true), (draw::ButtonImageKey{284, false, true}));
    EXPECT_EQ(draw::button_image_key(-5, 2, false, false).width, 0u);
}

TEST(ButtonImages, Pictures)
{
    // Rest and hovered, primary and secondary, in both themes, each on its window background.
    for (const auto variant : {draw::ThemeVariant::Dark, draw::ThemeVariant::Light}) {
        const draw::Theme theme = draw::Theme::make(variant);
        draw::Canvas sheet(2 * 336, 2 * 176, 1);
        draw::fill(sheet, theme.window_background);
        // Counts the cells of a two by two sheet: the column is n % 2 (rest, hovered) and the row
        // n / 2 (primary, secondary). Changing the order of the loops would move the cells and no
        // longer match the reference pictures.
        int n = 0;
        for (const bool primary : {true, false})
            for (const bool hovered : {false, true}) {
                const draw::Layer image = draw::render_button_image(theme, 1, 200, primary, hovered);
                const float margin_x = primary ? 0 : 61;
                const float margin_y = primary ? 0 : 41;
                draw::draw_layer(sheet, image, {}, static_cast<float>(n % 2) * 336 + margin_x,
                                 static_cast<float>(n / 2) * 176 + margin_y, 1, 1);
                ++n;
            }
        EXPECT_TRUE(testing_support::matches_reference(
            sheet, k_references, variant == draw::ThemeVariant::Dark ? "buttons_dark" : "buttons_light"));
    }
}

// Paints only the current screen's content onto a transparent canvas of the frame's size.
draw::Canvas paint(Scene& scene, app::Instant now, float scale = 1)
{
    // The scale has to be set before the frame is rendered, so that the caches are built for it.
    // The canvas below is sized with the same factor.
    draw::set_scale(scene.state, scale);
    (void)draw::render_frame(*scene.model, scene.state, scene.start + 2s); // builds the caches
    draw::Canvas canvas(draw::pixels_round(600 * scale), draw::pixels_round(470 * scale), scale);
    draw::paint_screen(*scene.model, scene.state, canvas, scene.model->screen, draw::Reveal{}, now, 1, 0);
    return canvas;
}

TEST(PaintScreen, DisabledButtonAtHalfOpacity)
{
    Scene enabled;
    enabled.launch(false); // a job in Phase::Checking: Cancel is enabled
    Scene disabled;        // no job yet: Cancel is disabled
    const draw::Canvas on = paint(enabled, enabled.start + 2s);
    const draw::Canvas off = paint(disabled, disabled.start + 2s);
    // The button's shape above and below its label (where label and shape overlap, blending
    // over a half-transparent shape is not half of blending over the whole one).
    int worst = 0;
    int strongest = 0;
    // The button covers y 362 to 402, so these rows lie around its upper and lower edges, inside
    // and outside, and keep clear of the label in the middle.
    for (const std::uint32_t y : {355u, 358u, 361u, 362u, 363u, 366u, 398u, 401u, 402u, 405u})
        for (std::uint32_t x = 90; x < 510; ++x)
            for (int c = 0; c < 4; ++c) {
                strongest = std::max<int>(strongest, on.pixel(x, y)[c]);
                worst = std::max(worst, std::abs(2 * off.pixel(x, y)[c] - on.pixel(x, y)[c]));
            }
    // Two empty canvases would also differ by nothing, so this makes sure that the rows really
    // contain something painted.
    EXPECT_GT(strongest, 40);
    EXPECT_LE(worst, 2); // twice a rounded half

    // The label alone: the same run in the label colour at full and half alpha.
    draw::Canvas full(120, 40, 1);
    draw::Canvas half(120, 40, 1);
    // Shaped once and drawn twice at the same place, so the two canvases can differ only through
    // the alpha of the colour.
    const text::TextRun label = enabled.state.text.shape_text(text::FontSlot::SemiBold, "Cancel", 14, -0.07f);
    enabled.state.text.draw_text(full, label, enabled.state.theme.ink, {}, 4, 4);
    enabled.state.text.draw_text(half, label, enabled.state.theme.ink.with_alpha_times(0.5f), {}, 4, 4);
    for (std::size_t i = 0; i < full.pixels.size(); ++i)
        ASSERT_LE(std::abs(2 * half.pixels[i] - full.pixels[i]), 2) << i;
}

TEST(PaintScreen, HoverHalfwayIsTheMeanOfRestAndHovered)
{
    Scene scene;
    scene.fail_job(base::SetupError::offline()); // Close and Try again
    ASSERT_EQ(scene.model->screen, app::Screen::Error);
    const auto paint_hover = [&](float hover) {
        // Index 1 is Try again. A standing tween has the same value at any time, so the hover
        // level does not depend on the instant painted.
        scene.model->hover_tween(app::Screen::Error, 1) = app::Tween::standing(hover);
        return paint(scene, scene.start + 2s);
    };
    const draw::Canvas rest = paint_hover(0);
    const draw::Canvas hovered = paint_hover(1);
    const draw::Canvas half = paint_hover(0.5f);
    int worst = 0;
    for (std::size_t i = 0; i < half.pixels.size(); ++i)
        worst = std::max(worst, std::abs(2 * half.pixels[i] - rest.pixels[i] - hovered.pixels[i]));
    EXPECT_LE(worst, 3);
    // If hovering changed nothing, the comparison above would hold trivially.
    EXPECT_NE(rest.pixels, hovered.pixels);
}

TEST(PaintScreen, ProgressFillIsNeverShorterThanItsHeightNorLongerThanTheTrack)
{
    Scene scene;
    scene.launch(false);
    const auto filled_columns = [&](float progress) {
        scene.model->displayed_progress = progress;
        scene.model->progress_timestamp = scene.start + 2s; // no smoothing step in this frame
        const draw::Canvas canvas = paint(scene, scene.start + 2s);
        const draw::CardLayout layout = draw::layout_card(scene.state.text, app::screen_content(*scene.model));
        // The bar is 6 points high, so 3 points below its top is its middle row, where the round
        // ends reach furthest.
        const auto y = static_cast<std::uint32_t>(layout.progress_bar.y + 3);
        int opaque = 0;
        for (std::uint32_t x = 0; x < canvas.width; ++x)
            opaque += canvas.pixel(x, y)[3] > 250;
        return opaque;
    };
    const int dot = filled_columns(0); // a 6-point capsule: 6 columns minus its round ends
    EXPECT_GE(dot, 4);
    EXPECT_LE(dot, 6);
    // The track is 392 points wide; the two columns of tolerance are for its softened round ends.
    // A progress of 2 must fill no more than a progress of 1.
    EXPECT_GE(filled_columns(1), 390);
    EXPECT_EQ(filled_columns(2), filled_columns(1));
}

TEST(PaintScreen, NothingAtZeroOpacity)
{
    Scene scene;
    scene.launch(true);
    draw::Canvas canvas(600, 470, 1);
    // The 0 after the instant is the opacity, which paint() above passes as 1. The canvas starts
    // out all zero, so a single byte written with a visible value would show.
    draw::paint_screen(*scene.model, scene.state, canvas, app::Screen::Running, draw::Reveal{}, scene.start, 0, 0);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(canvas.pixels.size(), 0));
}

} // namespace
