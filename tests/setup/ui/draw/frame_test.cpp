/*
 * Draws the setup window off screen at chosen instants and scales, then checks pixels, cached
 * layers and the numbers behind the animations. Apart from the spring test, the tests build a
 * Scene, put its model into a state and ask for a frame at an offset from scene.start. Some
 * pictures are compared with stored references, others with another frame, a plain colour or the
 * cached background. Frames of one scene share its state, so a test that needs an earlier picture
 * keeps a copy of its pixels before drawing again.
 */
#include "setup/ui/draw/frame.h"
#include "setup/ui/draw/input.h"
#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/scene.h"
#include "support/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <ostream>

namespace {

using testing_support::Scene;
using namespace std::chrono_literals;
constexpr const char* k_references = "tests/setup/ui/draw/references";

// The result becomes part of the reference file names, as in frame_error_dark_x1, so changing
// these words means renaming the stored pictures too.
std::string variant_name(draw::ThemeVariant variant)
{
    return variant == draw::ThemeVariant::Dark ? "dark" : "light";
}

// Each screen in the state the picture tests show.
void show(Scene& scene, app::Screen screen)
{
    switch (screen) {
    case app::Screen::Running:
        scene.launch(true);
        break;
    case app::Screen::Progress:
        scene.launch(false);
        scene.progress().set_phase(base::Phase::Downloading);
        scene.progress().set_done(48'000'000);
        scene.progress().set_total(140'000'000);
        scene.progress().set_version("2.1.0");
        break;
    case app::Screen::Error:
        scene.fail_job(base::SetupError::offline());
        break;
    }
    // ASSERT_EQ only leaves this helper: the failure is recorded, but the calling test runs on
    // with the scene as it is.
    ASSERT_EQ(scene.model->screen, screen);
}

TEST(Frame, ScreensInBothThemes)
{
    const std::pair<app::Screen, const char*> screens[] = {
        {app::Screen::Running, "running"}, {app::Screen::Progress, "progress"}, {app::Screen::Error, "error"}};
    // Six frames at scale 1, and Running once more per theme at scale 2, make eight references. A
    // new Scene for each pair keeps caches and animation state from leaking between pictures.
    for (const auto variant : {draw::ThemeVariant::Dark, draw::ThemeVariant::Light})
        for (const auto& [screen, name] : screens) {
            Scene scene(variant);
            show(scene, screen);
            const std::string base = std::string("frame_") + name + "_" + variant_name(variant);
            EXPECT_TRUE(testing_support::matches_reference(scene.frame(scene.start + 2s, 1), k_references, base + "_x1"));
            if (screen == app::Screen::Running) {
                EXPECT_TRUE(
                    testing_support::matches_reference(scene.frame(scene.start + 2s, 2), k_references, base + "_x2"));
            }
        }
}

TEST(Frame, DisabledCancelAndHalfwayHover)
{
    Scene waiting; // before the first job: Cancel is disabled and drawn at half opacity
    EXPECT_TRUE(testing_support::matches_reference(waiting.frame(waiting.start + 2s, 1), k_references,
                                                   "frame_progress_disabled_cancel"));
    Scene failed(draw::ThemeVariant::Light);
    show(failed, app::Screen::Error);
    // Standing tweens hold their value whatever the time, so the picture does not depend on how
    // far a hover or press animation would have run after 2 s. Index 1 is the right button.
    failed.model->hover_tween(app::Screen::Error, 1) = app::Tween::standing(0.5f);
    failed.model->press_tween(app::Screen::Error, 1) = app::Tween::standing(1.0225f);
    EXPECT_TRUE(testing_support::matches_reference(failed.frame(failed.start + 2s, 1), k_references,
                                                   "frame_error_hover_half"));
}

// Tab draws a ring of the accent colour 2 points outside the focused button's outline; nothing
// else of the frame changes. Without Tab the frames are those of the references above.
TEST(Frame, FocusRingOnlyAfterTab)
{
    Scene scene(draw::ThemeVariant::Light);
    show(scene, app::Screen::Error);
    // A copy, so that drawing the second frame cannot change what it is compared with.
    const std::vector<std::uint8_t> before = scene.frame(scene.start + 2s, 1).pixels;
    (void)draw::key_down(*scene.model, draw::k_key_tab, {}, scene.start + 2s); // Close, the left button
    const draw::Canvas& after = scene.frame(scene.start + 2s, 1);
    ASSERT_NE(after.pixels, before);
    // Four bytes a pixel, row after row. In this 600 pixel wide frame (100, 382) starts at byte 4
    // × (382 × 600 + 100) = 917200. Both pictures have the same scale, so one width serves both.
    const auto at = [&](const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) {
        return pixels.begin() + 4 * (static_cast<std::size_t>(y) * after.width + x);
    };
    // Columns 98 to 298 and rows 356 to 407 may change; a pixel elsewhere must keep all four
    // bytes.
    for (std::uint32_t y = 0; y < after.height; ++y)
        for (std::uint32_t x = 0; x < after.width; ++x) {
            const bool ring = x >= 98 && x < 299 && y >= 356 && y < 408; // the left button grown by 5 points
            if (!ring) {
                ASSERT_TRUE(std::equal(at(after.pixels, x, y), at(after.pixels, x, y) + 4, at(before, x, y)))
                    << x << "," << y;
            }
        }
    // 3.5 points left of the outline, half-way down: the ink, opaque; the gap is left alone.
    const draw::Rgba ink = scene.state.theme.ink;
    // The pixel's centre is at x = 100.5 and the button starts at 104, hence 3.5 points; 382 is
    // 362 plus half the height of 40. The tolerance of 1 allows for rounding a colour channel to a
    // byte. Below, x = 103 lies in the gap and x = 120 inside the button.
    const auto pixel = at(after.pixels, 100, 382);
    EXPECT_NEAR(pixel[0], ink.r * 255, 1);
    EXPECT_NEAR(pixel[1], ink.g * 255, 1);
    EXPECT_NEAR(pixel[2], ink.b * 255, 1);
    for (const std::uint32_t x : {103u, 120u})
        EXPECT_TRUE(std::equal(at(after.pixels, x, 382), at(after.pixels, x, 382) + 4, at(before, x, 382))) << x;
}

// The expected canvas is filled by draw::fill itself, so the colour is converted to bytes the same
// way as in a real frame and the comparison can be exact, alpha included.
bool all_pixels_are(const draw::Canvas& canvas, const draw::Rgba& colour)
{
    draw::Canvas expected(canvas.width, canvas.height, canvas.scale);
    draw::fill(expected, colour);
    return canvas.pixels == expected.pixels;
}

TEST(Frame, IntroStartsFromTheBareBackgroundAndEndsOnTheCachedPicture)
{
    Scene scene;
    show(scene, app::Screen::Progress);
    EXPECT_TRUE(all_pixels_are(scene.frame(scene.start, 1), scene.state.theme.window_background));

    EXPECT_TRUE(testing_support::matches_reference(scene.frame(scene.start + 350ms, 1), k_references, "frame_intro_350ms"));

    // After 1.25 s everything outside the card content is the cached background, byte for byte.
    const draw::Canvas& steady = scene.frame(scene.start + 1250ms, 1);
    // Read only after a frame has been drawn, since drawing is what fills the caches.
    const draw::Layer& background = *scene.state.caches.background;
    std::size_t checked = 0;
    for (std::uint32_t y = 0; y < steady.height; ++y)
        for (std::uint32_t x = 0; x < steady.width; ++x) {
            // The wordmark lies outside this box, so the loop also requires it to come unchanged
            // from the cached picture.
            const bool content = x >= 96 && x < 504 && y >= 150 && y < 412; // text, bar, button and margins
            if (content)
                continue;
            ++checked;
            ASSERT_TRUE(std::equal(steady.pixel(x, y), steady.pixel(x, y) + 4, background.pixel(x, y))) << x << "," << y;
        }
    // Guards against a loop that skips too much: 600 × 470 = 282000 pixels less the box of 408 ×
    // 262 = 106896 leaves 175104.
    EXPECT_GT(checked, 150'000u);
}

// Where a group of the card's content stands in a region of the frame, whatever its opacity: the
// box of the pixels that differ from the plain card (the pixel at `card`) by at least half as much
// as the most differing one.
struct InkBox {
    // Left and top are inclusive, right and bottom exclusive, in pixels of the frame.
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const InkBox&) const = default;
};
// Lets a failed EXPECT_EQ print the two boxes as coordinates.
std::ostream& operator<<(std::ostream& out, const InkBox& b)
{
    return out << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

InkBox ink_box(const draw::Canvas& frame, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
               const std::uint8_t* card)
{
    // The largest difference of the three colour channels; alpha is left out.
    const auto difference = [&](std::uint32_t x, std::uint32_t y) {
        int most = 0;
        for (int c = 0; c < 3; ++c)
            most = std::max(most, std::abs(int(frame.pixel(x, y)[c]) - int(card[c])));
        return most;
    };
    // The strongest difference has to be known before any pixel can be judged, hence two passes
    // over the region.
    int strongest = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            strongest = std::max(strongest, difference(x, y));
    // Starts inside out, so the first accepted pixel sets all four sides. A region without any
    // difference returns this value unchanged.
    InkBox box{x1, y1, 0, 0};
    // The threshold scales with the fade: with a strongest difference of 200 a pixel needs 100,
    // and at a quarter of the opacity 50 and 25, so the same shapes are found. Doubling the left
    // side avoids rounding an odd half. Without the test for zero, a blank region would accept
    // every pixel.
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            if (strongest > 0 && 2 * difference(x, y) >= strongest)
                box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                       std::max(box.bottom, y + 1)};
    return box;
}

TEST(Frame, ReduceMotionFadesTheWholePictureWithoutMotion)
{
    Scene scene(draw::ThemeVariant::Light, /*reduce_motion=*/true);
    show(scene, app::Screen::Running);
    EXPECT_TRUE(all_pixels_are(scene.frame(scene.start, 1), scene.state.theme.window_background));
    // The fade is over by 240 ms: that frame must equal the one at 3 s byte for byte, while the
    // one at 120 ms must still differ.
    const std::vector<std::uint8_t> faded_in = scene.frame(scene.start + 240ms, 1).pixels;
    EXPECT_EQ(faded_in, scene.frame(scene.start + 3s, 1).pixels);
    const std::vector<std::uint8_t> halfway = scene.frame(scene.start + 120ms, 1).pixels;
    EXPECT_NE(halfway, faded_in);

    // While it fades, the content stands where it ends: no offset, blur or zoom. The title, the
    // body and the buttons, at 2 pixels a point, measured against the card beside them.
    struct Group {
        const char* name;
        std::uint32_t x0, y0, x1, y1; // points
    };
    // The regions leave room around each group, so content that was shifted or zoomed would move
    // its box instead of being cut off at the region's edge.
    const Group groups[] = {{"title", 96, 140, 440, 194}, {"body", 96, 196, 504, 240}, {"buttons", 96, 340, 504, 420}};
    // Draws at 2 pixels a point and measures each group. The card's colour is taken from the same
    // frame, at point (500, 300), which is pixel (1000, 600), because the card fades along with
    // the content.
    const auto boxes = [&](app::Duration at) {
        const draw::Canvas& frame = scene.frame(scene.start + at, 2);
        std::array<std::uint8_t, 4> card{};
        std::copy_n(frame.pixel(2 * 500, 2 * 300), 4, card.begin());
        std::vector<InkBox> out;
        for (const Group& g : groups)
            out.push_back(ink_box(frame, 2 * g.x0, 2 * g.y0, 2 * g.x1, 2 * g.y1, card.data()));
        return out;
    };
    // The final boxes are measured first and the earlier instants afterwards, so the picture must
    // follow from the instant passed in and not from the frames drawn before it.
    const std::vector<InkBox> end = boxes(3s);
    for (const app::Duration at :
         {app::Duration(50ms), app::Duration(100ms), app::Duration(200ms), app::Duration(300ms)}) {
        const std::vector<InkBox> fading = boxes(at);
        for (std::size_t g = 0; g < std::size(groups); ++g)
            EXPECT_EQ(fading[g], end[g]) << groups[g].name << " at "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
}

TEST(Frame, CrossSlideHalfwayShowsNeitherScreen)
{
    Scene scene;
    show(scene, app::Screen::Error);
    const app::Instant now = scene.start + 3s;
    // The change is dated 100 ms before the frame, so the transition is under way when it is
    // drawn.
    scene.model->set_screen(app::Screen::Running, now - 100ms);
    ASSERT_TRUE(scene.model->previous_screen);
    scene.model->transition.from = 0.5f;
    scene.model->transition.to = 0.5f; // p = 0.5 whatever the curve
    // At p = 0.5 the old content is already gone and the new has not appeared, which leaves
    // exactly the cached background.
    const draw::Canvas& frame = scene.frame(now, 1);
    EXPECT_EQ(frame.pixels, scene.state.caches.background->pixels);

    EXPECT_TRUE(testing_support::matches_reference(
        [&] {
            // Puts back the full range from 0 to 1 and draws 60 ms after the change of screen, so
            // this picture does depend on the curve.
            scene.model->transition.from = 0;
            scene.model->transition.to = 1;
            return scene.frame(now - 100ms + 60ms, 1).clone();
        }(),
        k_references, "frame_cross_slide"));
}

TEST(Frame, AccentRuleAndWordmarkGeometry)
{
    Scene scene;
    (void)scene.frame(scene.start + 2s, 2);
    EXPECT_NEAR(scene.state.caches.accent_rule_y, 96.86f, 1e-4);
    // 600 × 470 points at scale 2. The card's layer is larger than the frame: it starts at −48 and
    // ends at −48 + 1298 = 1250 across and 100 + 1026 = 1126 down, so drawing it has to clip.
    EXPECT_EQ(scene.state.frame.width, 1200u);
    EXPECT_EQ(scene.state.frame.height, 940u);
    EXPECT_EQ(scene.state.caches.card.x, -48);
    EXPECT_EQ(scene.state.caches.card.y, 100);
    EXPECT_EQ(scene.state.caches.card.layer.width, 1298u);
    EXPECT_EQ(scene.state.caches.card.layer.height, 1026u);
    EXPECT_EQ(scene.state.caches.wordmark.y, 32);
}

TEST(Frame, ProgressFollowsItsTargetWithATimeConstantOf120ms)
{
    // Downloading covers 0.03 to 0.85: half of the bytes gives 0.03 + 0.82 × 0.5 = 0.44. The next
    // cases cover a total of zero and more done than the total.
    EXPECT_FLOAT_EQ(draw::progress_target(base::Phase::Downloading, 70, 140), 0.44f);
    EXPECT_FLOAT_EQ(draw::progress_target(base::Phase::Checking, 5, 0), 0.0f);
    EXPECT_FLOAT_EQ(draw::progress_target(base::Phase::Unpacking, 9, 3), 0.93f);
    EXPECT_FLOAT_EQ(draw::progress_target(base::Phase::Finishing, 1, 1), 1.0f);

    Scene scene;
    scene.launch(false);
    scene.progress().set_phase(base::Phase::Downloading);
    scene.progress().set_done(70);
    scene.progress().set_total(140);
    // Value and timestamp are set together, so the next frame sees exactly 120 ms, one time
    // constant, and should reach 0.1 + 0.34 × 0.632 ≈ 0.315.
    scene.model->displayed_progress = 0.1f;
    scene.model->progress_timestamp = scene.start + 2s;
    (void)scene.frame(scene.start + 2s + 120ms, 1);
    const float covered = (scene.model->displayed_progress - 0.1f) / (0.44f - 0.1f);
    EXPECT_NEAR(covered, 1 - std::exp(-1.0f), 1e-4); // about 63 %

    // A clock that went backwards leaves the value where it was.
    const float before = scene.model->displayed_progress;
    (void)scene.frame(scene.start + 1s, 1);
    EXPECT_EQ(scene.model->displayed_progress, before);
}

TEST(Frame, ScaleChangesResizeAtOnceAndRebuildOnTheNextFrame)
{
    // A change of at most the float epsilon (1.1920929e-7) keeps the canvas; the cases are the
    // neighbouring floats on both sides of that threshold.
    const auto up = [](float f) { return std::nextafter(f, 3.0f); };
    // Below a power of two floats lie twice as close as above it, so down(1) is only half an
    // epsilon away and up(2) two epsilons.
    const auto down = [](float f) { return std::nextafter(f, 0.0f); };
    ASSERT_EQ(up(1.0f) - 1.0f, 1.1920929e-7f);
    struct Case {
        float from, to;
        bool resizes;
    };
    const Case cases[] = {
        {2, down(2), false}, // 2 − ε: a change of exactly ε
        {2, up(2), true},    // 2 + 2ε
        {1, down(1), false}, // 1 − ε/2
        {1, up(1), false},   // 1 + ε
        {1, up(up(1)), true},
    };
    for (const Case& c : cases) {
        Scene scene;
        (void)scene.frame(scene.start + 2s, c.from);
        // The buffer's address shows whether the canvas was allocated anew. It is only compared,
        // never read through, as the old buffer may be gone by then.
        const std::uint8_t* pixels = scene.state.frame.pixels.data();
        draw::set_scale(scene.state, c.to);
        const float now_at = c.resizes ? c.to : c.from;
        EXPECT_EQ(scene.state.scale, now_at) << std::setprecision(9) << c.from << " to " << c.to;
        EXPECT_EQ(scene.state.frame.pixels.data() != pixels, c.resizes) << std::setprecision(9) << c.to;
        (void)draw::render_frame(*scene.model, scene.state, scene.start + 2s);
        EXPECT_EQ(scene.state.caches.scale, now_at) << std::setprecision(9) << c.to;
    }

    Scene scene;
    (void)scene.frame(scene.start + 2s, 2);
    draw::set_scale(scene.state, 1.5f);
    EXPECT_EQ(scene.state.frame.width, 900u);
    EXPECT_EQ(scene.state.frame.height, 705u);
    // set_scale resizes the canvas to 600 × 1.5 by 470 × 1.5 at once, but the cached layers stay
    // at the old scale until render_frame draws again.
    EXPECT_EQ(scene.state.caches.scale, 2);
    (void)draw::render_frame(*scene.model, scene.state, scene.start + 2s);
    EXPECT_EQ(scene.state.caches.scale, 1.5f);
    EXPECT_EQ(scene.state.caches.background->width, 900u);
}

TEST(Spring, CriticallyDampedStep)
{
    EXPECT_EQ(draw::spring(0, 0.5f), 0);
    EXPECT_EQ(draw::spring(-1, 0.5f), 0);
    // Here the angular frequency 2π / 0.5 times the time is 1, so 1 − (1 + 1) / e ≈ 0.264 is
    // expected. Zero and negative times give 0, and after 5 s the spring has settled.
    const float at_time_constant = 0.5f / (2 * static_cast<float>(M_PI));
    EXPECT_NEAR(draw::spring(at_time_constant, 0.5f), 1 - 2 / std::exp(1.0f), 1e-6);
    EXPECT_NEAR(draw::spring(5, 0.5f), 1, 1e-6);
}

} // namespace
