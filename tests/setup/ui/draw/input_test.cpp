#include "setup/ui/draw/input.h"
#include "setup/ui/draw/scene.h"
#include "support/reference_curve.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Scene;
using namespace std::chrono_literals;
using app::Screen;
using testing_support::follows_curve;

// The two curves of hover and press, by their control points.
const testing_support::ControlPoints k_ease{0.25, 0.1, 0.25, 1.0};
const testing_support::ControlPoints k_spring{0.34, 1.45, 0.64, 1.0}; // overshoots its target

// Screen::Error with Close (left) and Try again (right, primary).
void fail(Scene& scene) { scene.fail_job(base::SetupError::offline()); }

TEST(HitTest, RectanglesEdgesAndTheTitleBarStrip)
{
    Scene scene;
    fail(scene);
    struct Case {
        float x, y;
        app::HitTarget expected;
    };
    const Case cases[] = {
        {150, 380, 0},          {400, 380, 1},          {104, 362, 0},  {292.9f, 401.9f, 0},
        {293, 380, std::nullopt}, {300, 380, std::nullopt}, {307, 380, 1}, {495.9f, 380, 1},
        {496, 380, std::nullopt}, {150, 402, std::nullopt}, {150, 361.9f, std::nullopt},
        {150, 31.9f, std::nullopt}, {-1, -1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(draw::hit_test(*scene.model, scene.state.text, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(HitTest, DisabledButtonsNeverHit)
{
    Scene waiting; // Screen::Progress before the first job: Cancel disabled
    EXPECT_EQ(draw::hit_test(*waiting.model, waiting.state.text, 300, 380), std::nullopt);

    Scene closing;
    closing.launch(false);
    closing.progress().set_phase(base::Phase::Closing);
    draw::pointer_moved(*closing.model, closing.state.text, 300, 380, closing.start);
    EXPECT_EQ(closing.model->hover_target, std::nullopt);
    EXPECT_TRUE(closing.model->hover_tweens.empty());
    draw::pointer_down(*closing.model, closing.state.text, 300, 380, closing.start);
    EXPECT_FALSE(draw::pointer_up(*closing.model, closing.state.text, 300, 380, closing.start));
    EXPECT_FALSE(closing.model->job->cancel->is_set());
}

TEST(Pointer, MovingAcrossButtonsHandsTheHighlightOver)
{
    Scene scene;
    fail(scene);
    app::InterfaceModel& m = *scene.model;
    const app::Instant t0 = scene.start + 2s;
    draw::pointer_moved(m, scene.state.text, 150, 380, t0);
    EXPECT_EQ(m.hover_target, 0u);
    EXPECT_TRUE(follows_curve(m.hover_tween(Screen::Error, 0), t0, 250ms, 0, 1, k_ease));
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 0), t0, 350ms, 1, 1.045f, k_spring));

    // The outgoing highlight and zoom go back from where they had got to.
    const app::Instant t1 = t0 + 100ms;
    const float midway = m.hover_value(Screen::Error, 0, t1);
    const float zoom = m.press_value(Screen::Error, 0, t1);
    EXPECT_GT(midway, 0);
    EXPECT_LT(midway, 1);
    draw::pointer_moved(m, scene.state.text, 400, 380, t1);
    EXPECT_EQ(m.hover_target, 1u);
    EXPECT_TRUE(follows_curve(m.hover_tween(Screen::Error, 0), t1, 250ms, midway, 0, k_ease));
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 0), t1, 350ms, zoom, 1, k_spring));
    EXPECT_TRUE(follows_curve(m.hover_tween(Screen::Error, 1), t1, 250ms, 0, 1, k_ease));
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 1), t1, 350ms, 1, 1.045f, k_spring));

    // Moving within the same button restarts nothing.
    const app::Tween before = m.hover_tween(Screen::Error, 1);
    draw::pointer_moved(m, scene.state.text, 410, 385, t0 + 150ms);
    EXPECT_EQ(m.hover_tween(Screen::Error, 1), before);

    const app::Instant t2 = t0 + 200ms;
    const float highlight = m.hover_value(Screen::Error, 1, t2);
    const float zoomed = m.press_value(Screen::Error, 1, t2);
    draw::pointer_exited(m, t2);
    EXPECT_EQ(m.hover_target, std::nullopt);
    EXPECT_TRUE(follows_curve(m.hover_tween(Screen::Error, 1), t2, 250ms, highlight, 0, k_ease));
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 1), t2, 350ms, zoomed, 1, k_spring));
}

TEST(Pointer, DragOffReleaseIsNoClick)
{
    Scene scene;
    fail(scene);
    app::InterfaceModel& m = *scene.model;
    const app::Instant t0 = scene.start + 2s;
    draw::pointer_moved(m, scene.state.text, 400, 380, t0);
    const float hovered_zoom = m.press_value(Screen::Error, 1, t0 + 10ms);
    draw::pointer_down(m, scene.state.text, 400, 380, t0 + 10ms);
    EXPECT_EQ(m.pressed_target, 1u);
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 1), t0 + 10ms, 120ms, hovered_zoom, 0.96f, k_ease));

    // Dragged off: the zoom springs back to 1 from where it was; the release changes nothing.
    const float pressed_zoom = m.press_value(Screen::Error, 1, t0 + 50ms);
    const float highlight = m.hover_value(Screen::Error, 1, t0 + 50ms);
    draw::pointer_moved(m, scene.state.text, 400, 300, t0 + 50ms);
    EXPECT_FALSE(draw::pointer_up(m, scene.state.text, 400, 300, t0 + 60ms));
    EXPECT_EQ(m.pressed_target, std::nullopt);
    EXPECT_EQ(m.screen, Screen::Error);
    EXPECT_FALSE(m.job);
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 1), t0 + 50ms, 350ms, pressed_zoom, 1.0f, k_spring));
    EXPECT_TRUE(follows_curve(m.hover_tween(Screen::Error, 1), t0 + 50ms, 250ms, highlight, 0, k_ease));

    // Pressed on one button, released on the other: no click either.
    draw::pointer_down(m, scene.state.text, 150, 380, t0 + 100ms);
    EXPECT_FALSE(draw::pointer_up(m, scene.state.text, 400, 380, t0 + 150ms));
    EXPECT_EQ(m.screen, Screen::Error);

    // A click in the title bar strip reaches nothing.
    draw::pointer_down(m, scene.state.text, 150, 10, t0 + 200ms);
    EXPECT_EQ(m.pressed_target, std::nullopt);
    EXPECT_FALSE(draw::pointer_up(m, scene.state.text, 150, 10, t0 + 210ms));
}

TEST(Pointer, ClickPerformsTheButtonsAction)
{
    Scene scene;
    fail(scene);
    app::InterfaceModel& m = *scene.model;
    const app::Instant t0 = scene.start + 2s;
    scene.world->running = true; // retry finds the application open
    draw::pointer_moved(m, scene.state.text, 400, 380, t0);
    draw::pointer_down(m, scene.state.text, 400, 380, t0 + 10ms);
    const float pressed_zoom = m.press_value(Screen::Error, 1, t0 + 80ms);
    EXPECT_FALSE(draw::pointer_up(m, scene.state.text, 400, 380, t0 + 80ms));
    EXPECT_TRUE(follows_curve(m.press_tween(Screen::Error, 1), t0 + 80ms, 350ms, pressed_zoom, 1.045f, k_spring));
    EXPECT_EQ(m.screen, Screen::Running);
    EXPECT_EQ(m.hover_target, std::nullopt);
    EXPECT_EQ(m.pressed_target, std::nullopt);

    // Close on the error screen quits.
    Scene other;
    fail(other);
    draw::pointer_down(*other.model, other.state.text, 150, 380, other.start + 2s);
    EXPECT_TRUE(draw::pointer_up(*other.model, other.state.text, 150, 380, other.start + 2s));
}

TEST(Keys, ReturnEnterAndEscape)
{
    {
        Scene scene;
        scene.launch(true); // Screen::Running: Return means "Close and install"
        EXPECT_FALSE(draw::key_down(*scene.model, draw::k_key_return, {}, scene.start + 2s));
        EXPECT_EQ(scene.model->screen, Screen::Progress);
        ASSERT_TRUE(scene.model->job);
        // Screen::Progress: the only button is not primary, so Return does nothing.
        EXPECT_FALSE(draw::key_down(*scene.model, draw::k_key_keypad_enter, {}, scene.start + 3s));
        EXPECT_FALSE(scene.model->job->cancel->is_set());
        // Escape during the download cancels the job; the program ends when it reports.
        scene.progress().set_phase(base::Phase::Downloading);
        EXPECT_FALSE(draw::key_down(*scene.model, draw::k_key_escape, {}, scene.start + 3s));
        EXPECT_TRUE(scene.model->job->cancel->is_set());
        EXPECT_TRUE(scene.model->close_requested);
    }
    {
        Scene scene;
        scene.launch(true);
        EXPECT_FALSE(draw::key_down(*scene.model, draw::k_key_keypad_enter, {}, scene.start + 2s));
        EXPECT_EQ(scene.model->screen, Screen::Progress);
    }
    {
        Scene scene;
        scene.fail_job(base::SetupError::no_release()); // one button, "Close", primary
        EXPECT_FALSE(draw::key_down(*scene.model, 0, {}, scene.start + 2s));
        EXPECT_TRUE(draw::key_down(*scene.model, draw::k_key_return, {}, scene.start + 2s));
    }
    {
        Scene scene;
        fail(scene);
        EXPECT_TRUE(draw::key_down(*scene.model, draw::k_key_escape, {}, scene.start + 2s));
    }
}

} // namespace

namespace {

bool press(Scene& scene, std::uint16_t key, bool shift = false, app::Instant at = {})
{
    return draw::key_down(*scene.model, key, shell::KeyModifiers{shift}, at == app::Instant{} ? scene.start + 2s : at);
}

TEST(Keys, TabMovesTheFocusAmongEnabledButtonsAndSpacePresses)
{
    {
        Scene scene;
        fail(scene); // Close, Try again
        EXPECT_EQ(scene.model->focus_target, std::nullopt);
        EXPECT_FALSE(press(scene, draw::k_key_space)) << "no focus yet: Space does nothing";
        EXPECT_FALSE(press(scene, draw::k_key_tab));
        EXPECT_EQ(scene.model->focus_target, 0u);
        EXPECT_TRUE(press(scene, draw::k_key_space)) << "Close";
    }
    {
        Scene scene;
        fail(scene);
        press(scene, draw::k_key_tab);
        press(scene, draw::k_key_tab);
        EXPECT_EQ(scene.model->focus_target, 1u);
        const app::Instant at = scene.start + 3s;
        EXPECT_FALSE(press(scene, draw::k_key_space, false, at)) << "Try again";
        EXPECT_TRUE(scene.model->job) << "a new job starts";
        EXPECT_EQ(scene.model->focus_target, std::nullopt) << "the new screen starts without focus";
        // The same zoom as a click: down at once, released 120 ms later.
        EXPECT_TRUE(follows_curve(scene.model->press_tween(Screen::Error, 1), at, 120ms, 1.0f, 0.96f, k_ease));
        draw::follow_content(*scene.model, at + 130ms);
        EXPECT_TRUE(
            follows_curve(scene.model->press_tween(Screen::Error, 1), at + 120ms, 350ms, 0.96f, 1.0f, k_spring));
        EXPECT_FALSE(scene.model->key_press);
    }
    {
        // Shift-Tab starts from the last button; both directions wrap around.
        Scene scene;
        scene.launch(true); // Cancel, Close and install
        press(scene, draw::k_key_tab, true);
        EXPECT_EQ(scene.model->focus_target, 1u);
        press(scene, draw::k_key_tab, true);
        EXPECT_EQ(scene.model->focus_target, 0u);
        press(scene, draw::k_key_tab, true);
        EXPECT_EQ(scene.model->focus_target, 1u);
        press(scene, draw::k_key_tab);
        EXPECT_EQ(scene.model->focus_target, 0u);
        // Return keeps its meaning whatever holds the focus.
        EXPECT_FALSE(press(scene, draw::k_key_return));
        EXPECT_EQ(scene.model->screen, Screen::Progress);
    }
    {
        // A disabled button takes no focus; one that becomes disabled loses it.
        Scene waiting;
        press(waiting, draw::k_key_tab);
        EXPECT_EQ(waiting.model->focus_target, std::nullopt);
        Scene closing;
        closing.launch(false);
        press(closing, draw::k_key_tab);
        EXPECT_EQ(closing.model->focus_target, 0u);
        closing.progress().set_phase(base::Phase::Closing);
        EXPECT_FALSE(press(closing, draw::k_key_space));
        EXPECT_EQ(closing.model->focus_target, std::nullopt);
        EXPECT_FALSE(closing.model->job->cancel->is_set());
        EXPECT_FALSE(closing.model->close_requested);
    }
}

// A pointer resting on Cancel when the phase reaches Closing: the hover and press targets go,
// and nothing acts on the release.
TEST(Pointer, ButtonDisabledUnderThePointerLosesHoverAndPress)
{
    Scene scene;
    scene.launch(false);
    app::InterfaceModel& m = *scene.model;
    scene.progress().set_phase(base::Phase::Downloading);
    const app::Instant t0 = scene.start + 2s;
    draw::pointer_moved(m, scene.state.text, 300, 380, t0);
    draw::pointer_down(m, scene.state.text, 300, 380, t0 + 10ms);
    ASSERT_EQ(m.hover_target, 0u);
    ASSERT_EQ(m.pressed_target, 0u);

    scene.progress().set_phase(base::Phase::Closing);
    (void)scene.frame(t0 + 20ms, 1);
    EXPECT_EQ(m.hover_target, std::nullopt);
    EXPECT_EQ(m.pressed_target, std::nullopt);
    EXPECT_EQ(m.hover_tween(Screen::Progress, 0).to, 0);
    EXPECT_EQ(m.press_tween(Screen::Progress, 0).to, 1.0f);
    EXPECT_FALSE(draw::pointer_up(m, scene.state.text, 300, 380, t0 + 30ms));
    EXPECT_FALSE(m.job->cancel->is_set());
    EXPECT_FALSE(m.close_requested);

    // Before the first job Cancel is disabled too; once the job starts the pointer hovers it as
    // usual.
    Scene waiting;
    draw::pointer_moved(*waiting.model, waiting.state.text, 300, 380, t0);
    EXPECT_EQ(waiting.model->hover_target, std::nullopt);
    waiting.launch(false);
    draw::pointer_moved(*waiting.model, waiting.state.text, 301, 380, t0 + 10ms);
    EXPECT_EQ(waiting.model->hover_target, 0u);
}

} // namespace
