#include "setup/ui/draw/input.h"

#include "setup/ui/app/screen_content.h"
#include "setup/ui/draw/card.h"

namespace draw {

namespace {

constexpr float k_title_bar_strip = 32;
constexpr float k_hover_on = 1.0f;
constexpr float k_press_hovered = 1.045f;
constexpr float k_press_down = 0.96f;
constexpr app::Duration k_hover_duration = std::chrono::milliseconds(250);
constexpr app::Duration k_press_duration = std::chrono::milliseconds(350);
constexpr app::Duration k_press_down_duration = std::chrono::milliseconds(120);
constexpr app::Easing::CubicBezier k_ease{0.25f, 0.1f, 0.25f, 1.0f};
constexpr app::Easing::CubicBezier k_overshoot{0.34f, 1.45f, 0.64f, 1.0f}; // springs past its target

void set_hover(app::InterfaceModel& model, app::HitTarget target, app::Instant now)
{
    if (target == model.hover_target)
        return;
    const app::Screen s = model.screen;
    if (model.hover_target) {
        app::retarget(model.hover_tween(s, *model.hover_target), app::k_hover_rest, k_hover_duration, k_ease, now);
        app::retarget(model.press_tween(s, *model.hover_target), app::k_press_rest, k_press_duration, k_overshoot,
                      now);
    }
    if (target) {
        app::retarget(model.hover_tween(s, *target), k_hover_on, k_hover_duration, k_ease, now);
        app::retarget(model.press_tween(s, *target), k_press_hovered, k_press_duration, k_overshoot, now);
    }
    model.hover_target = target;
}

} // namespace

app::HitTarget hit_test(const app::InterfaceModel& model, text::TextEngine& engine, float x, float y)
{
    if (y < k_title_bar_strip)
        return std::nullopt;
    const app::ScreenContent content = app::screen_content(model);
    const CardLayout layout = layout_card(engine, content);
    for (std::size_t i = 0; i < std::min(layout.buttons.size(), content.buttons.size()); ++i) {
        if (layout.buttons[i].contains(x, y) && content.buttons[i].enabled)
            return i;
    }
    return std::nullopt;
}

void pointer_moved(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    set_hover(model, hit_test(model, engine, x, y), now);
}

void pointer_exited(app::InterfaceModel& model, app::Instant now) { set_hover(model, std::nullopt, now); }

void pointer_down(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    model.pressed_target = hit_test(model, engine, x, y);
    if (model.pressed_target)
        app::retarget(model.press_tween(model.screen, *model.pressed_target), k_press_down, k_press_down_duration,
                      k_ease, now);
}

bool pointer_up(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    const app::HitTarget released_on = hit_test(model, engine, x, y);
    const app::HitTarget pressed = model.pressed_target;
    model.pressed_target = std::nullopt;
    if (!pressed)
        return false;
    const bool click = released_on == pressed;
    app::retarget(model.press_tween(model.screen, *pressed), click ? k_press_hovered : app::k_press_rest,
                  k_press_duration, k_overshoot, now);
    if (!click)
        return false;
    const app::ScreenContent content = app::screen_content(model);
    if (*pressed >= content.buttons.size())
        return false;
    return model.perform(content.buttons[*pressed].action, now);
}

bool key_down(app::InterfaceModel& model, std::uint16_t key_code, app::Instant now)
{
    switch (key_code) {
    case k_key_return:
    case k_key_keypad_enter: {
        const app::ScreenContent content = app::screen_content(model);
        for (std::size_t i = content.buttons.size(); i-- > 0;) {
            if (content.buttons[i].primary && content.buttons[i].enabled)
                return model.perform(content.buttons[i].action, now);
        }
        return false;
    }
    case k_key_escape:
        return model.request_close();
    default:
        return false;
    }
}

} // namespace draw
