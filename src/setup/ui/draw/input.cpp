#include "setup/ui/draw/input.h"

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

bool usable(const app::ScreenContent& content, app::HitTarget target)
{
    return target && *target < content.buttons.size() && content.buttons[*target].enabled;
}

// The buttons that can hold the keyboard focus, left to right.
std::vector<std::size_t> focusable(const app::ScreenContent& content)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < content.buttons.size(); ++i)
        if (content.buttons[i].enabled)
            out.push_back(i);
    return out;
}

void move_focus(app::InterfaceModel& model, bool backwards)
{
    const std::vector<std::size_t> order = focusable(app::screen_content(model));
    if (order.empty()) {
        model.focus_target.reset();
        return;
    }
    std::size_t next = backwards ? order.size() - 1 : 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (model.focus_target == order[k]) {
            next = backwards ? (k + order.size() - 1) % order.size() : (k + 1) % order.size();
            break;
        }
    }
    model.focus_target = order[next];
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

app::HitTarget return_button(const app::ScreenContent& content)
{
    for (std::size_t i = content.buttons.size(); i-- > 0;) {
        if (content.buttons[i].primary && content.buttons[i].enabled)
            return i;
    }
    return std::nullopt;
}

bool stands_for_escape(const app::ScreenButton& button)
{
    return button.action == app::ButtonAction::Cancel || button.action == app::ButtonAction::Close;
}

void follow_content(app::InterfaceModel& model, app::Instant now)
{
    if (model.key_press && now >= model.key_press->release_at) {
        const app::InterfaceModel::KeyPress press = *model.key_press;
        model.key_press.reset();
        const bool hovered = model.screen == press.screen && model.hover_target == press.index;
        app::Tween& zoom = model.press_tween(press.screen, press.index);
        zoom = app::Tween{press.release_at, k_press_duration, zoom.value(press.release_at),
                          hovered ? k_press_hovered : app::k_press_rest, k_overshoot};
    }
    if (!model.hover_target && !model.pressed_target && !model.focus_target)
        return;
    const app::ScreenContent content = app::screen_content(model);
    if (model.hover_target && !usable(content, model.hover_target))
        set_hover(model, std::nullopt, now);
    if (model.pressed_target && !usable(content, model.pressed_target)) {
        app::retarget(model.press_tween(model.screen, *model.pressed_target), app::k_press_rest, k_press_duration,
                      k_overshoot, now);
        model.pressed_target.reset();
    }
    if (model.focus_target && !usable(content, model.focus_target))
        model.focus_target.reset();
}

void pointer_moved(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    follow_content(model, now);
    set_hover(model, hit_test(model, engine, x, y), now);
}

void pointer_exited(app::InterfaceModel& model, app::Instant now)
{
    follow_content(model, now);
    set_hover(model, std::nullopt, now);
}

void pointer_down(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    follow_content(model, now);
    model.pressed_target = hit_test(model, engine, x, y);
    if (model.pressed_target)
        app::retarget(model.press_tween(model.screen, *model.pressed_target), k_press_down, k_press_down_duration,
                      k_ease, now);
}

bool pointer_up(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now)
{
    follow_content(model, now);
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

bool key_down(app::InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers modifiers, app::Instant now)
{
    follow_content(model, now);
    switch (key_code) {
    case k_key_return:
    case k_key_keypad_enter: {
        const app::ScreenContent content = app::screen_content(model);
        const app::HitTarget target = return_button(content);
        return target ? model.perform(content.buttons[*target].action, now) : false;
    }
    case k_key_escape:
        return model.request_close();
    case k_key_tab:
        move_focus(model, modifiers.shift);
        return false;
    case k_key_space:
        return model.focus_target ? press_button(model, *model.focus_target, now) : false;
    default:
        return false;
    }
}

bool press_button(app::InterfaceModel& model, std::size_t index, app::Instant now)
{
    follow_content(model, now);
    const app::ScreenContent content = app::screen_content(model);
    if (!usable(content, index))
        return false;
    app::retarget(model.press_tween(model.screen, index), k_press_down, k_press_down_duration, k_ease, now);
    model.key_press = app::InterfaceModel::KeyPress{model.screen, index, now + k_press_down_duration};
    return model.perform(content.buttons[index].action, now);
}

} // namespace draw
