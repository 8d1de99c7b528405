/*
 * Places a screen's title, body, progress bar and buttons on the card and paints them, taking
 * button shapes and shadows from pictures rendered beforehand. ensure_button_images and
 * paint_screen each compute the layout afresh, and nothing of it is kept. The pictures live in the
 * frame state's caches: ensure_button_images fills them and paint_screen only looks them up, so it
 * has to run first for the same screen and scale, or the button shapes are left out. Layout is in
 * window points, the pictures are in pixels.
 */
#include "setup/ui/draw/card.h"

#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/pixel_ops.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shadow.h"
#include "setup/ui/draw/shapes.h"

#include <algorithm>
#include <cmath>

namespace draw {

namespace {

using text::FontSlot;

constexpr float k_content_left = 104;
constexpr float k_content_width = 392;
constexpr float k_title_top = 156;
constexpr float k_button_top = 362;
constexpr float k_button_height = 40;
constexpr float k_reveal_drop = 12; // points a group rises while it is revealed
constexpr int k_button_shadow_samples = 8;
constexpr float k_focus_ring_gap = 2;
constexpr float k_focus_ring_width = 3;

struct Margins {
    float side = 0;
    float top = 0;
    float bottom = 0;
};

// The picture is larger than the button by these margins, which hold its shadows. paint_screen
// subtracts the same values to place it, so both must ask here. A resting 189-point secondary
// button gets a picture of 203 × 54 points.
Margins margins(bool primary) { return primary ? Margins{68, 48, 88} : Margins{7, 7, 7}; }

// A premultiplied colour.
struct Premultiplied {
    float r = 0, g = 0, b = 0, a = 0;

    Premultiplied operator*(float k) const { return {r * k, g * k, b * k, a * k}; }
    Premultiplied operator+(const Premultiplied& o) const { return {r + o.r, g + o.g, b + o.b, a + o.a}; }
    // this over below
    Premultiplied over(const Premultiplied& below) const { return *this + below * (1 - a); }
};

Premultiplied opaque(const Rgba& c) { return {c.r, c.g, c.b, 1}; }

Premultiplied lerp(const Premultiplied& x, const Premultiplied& y, float t) { return x * (1 - t) + y * t; }

struct ButtonShadow {
    ShadowSpec spec;
    Premultiplied colour;
};

struct ButtonLook {
    Premultiplied fill; // premultiplied, alpha is the fill alpha
    float border = 0;   // alpha of the one-point inner band, 0 for none
    Premultiplied border_colour;
    std::vector<ButtonShadow> shadows; // stacked first over later
};

ButtonLook button_look(const Theme& theme, bool primary, bool hovered)
{
    const float hv = hovered ? 1.0f : 0.0f;
    const Premultiplied ink = opaque(theme.ink);
    const float g = theme.halo_gap_level;
    const Premultiplied gap{g, g, g, 1};
    ButtonLook look;
    if (primary) {
        look.fill = ink;
        const float a = theme.dark ? 0.45f : 0.27f;
        // hv is 0 or 1, so this one entry has two forms: at rest {0, 16, 22, -18} in ink at alpha
        // a, hovered {0, 0, 0, 3} in the gap colour, the same inner ring a hovered secondary
        // button has.
        look.shadows.push_back({{0, 16 * (1 - hv), 22 * (1 - hv), 21 * hv - 18}, lerp(ink * a, gap, hv)});
        if (hovered) {
            look.shadows.push_back({{0, 0, 0, 6}, ink});
            look.shadows.push_back({{0, 20, 28, -16}, ink * (theme.dark ? 0.5f : 0.3f)});
        }
        return look;
    }
    if (!hovered) {
        look.fill = ink * (theme.dark ? 0.04f : 0.024f);
        look.border = theme.dark ? 0.22f : 0.132f;
        // Already multiplied by the border's alpha, so the renderer scales it by the band alone.
        look.border_colour = ink * look.border;
        return look;
    }
    look.fill = ink * (theme.dark ? 0.1f : 0.06f);
    look.shadows.push_back({{0, 0, 0, 3}, gap});
    look.shadows.push_back({{0, 0, 0, 6}, ink});
    return look;
}

} // namespace

// Stacks the text downwards from the fixed title top; the buttons stay at a fixed height however
// long the body is. Callers must loop to the smaller of the two button counts, since rects exist
// for two at most.
CardLayout layout_card(text::TextEngine& engine, const app::ScreenContent& content)
{
    CardLayout layout;
    layout.title = engine.shape_text(FontSlot::Bold, content.title, 24, -0.4f);
    layout.body = engine.wrap_words(content.body, k_content_width);
    const float title_height = engine.line_height(FontSlot::Bold, 24).height;
    layout.body_top = k_title_top + title_height + 8;
    layout.body_pitch = engine.line_height(FontSlot::Regular, 15).height * 1.15f;
    layout.cursor = (layout.body.empty()
                         ? k_title_top + title_height
                         : layout.body_top + static_cast<float>(layout.body.size()) * layout.body_pitch)
                    + 20;
    layout.progress_bar = {k_content_left, layout.cursor + 6, k_content_width, 6};
    // Two buttons fill the same 392 points as one: 104 + 189 = 293, a gap of 14, then 307 + 189 =
    // 496.
    if (content.buttons.size() == 1)
        layout.buttons = {{k_content_left, k_button_top, k_content_width, k_button_height}};
    else if (content.buttons.size() >= 2)
        layout.buttons = {{k_content_left, k_button_top, 189, k_button_height},
                          {307, k_button_top, 189, k_button_height}};
    return layout;
}

// The key holds the width in whole pixels, so 189 points at scale 1.5 (283.5) become 284. Neither
// scale nor theme is part of it, so the pictures must be dropped when either changes;
// rebuild_caches clears them.
ButtonImageKey button_image_key(float width, float scale, bool primary, bool hovered)
{
    const float pixels = std::round(width * scale);
    return {pixels > 0 ? static_cast<std::uint32_t>(std::min(pixels, 4294967295.0f)) : 0u, primary, hovered};
}

Layer render_button_image(const Theme& theme, float scale, float width, bool primary, bool hovered)
{
    const Margins m = margins(primary);
    const float w = width;
    const float h = k_button_height;
    Layer image(pixels_ceil((2 * m.side + w) * scale), pixels_ceil((m.top + h + m.bottom) * scale));
    const ButtonLook look = button_look(theme, primary, hovered);
    // Half the shorter side makes the ends round: 20 for any button at least 40 points wide.
    const float radius = std::min(w / 2, h / 2);
    const float cx = m.side + w / 2;
    const float cy = m.top + h / 2;
    const float pixel_size = 1 / scale;

    // Per row: the shape first, then each shadow for just the pixels it shows through, a batch
    // at a time.
    const std::size_t count = image.width;
    std::vector<float> xs(count), distances(count), us, values;
    std::vector<std::uint32_t> uncovered;
    // Entries are written only for a row's uncovered pixels, and the others keep values from
    // earlier rows. That is harmless because the blending below reads them under the same
    // condition, coverage below 1.
    std::vector<std::vector<float>> shadow_at(look.shadows.size(), std::vector<float>(count));
    for (std::uint32_t i = 0; i < count; ++i)
        xs[i] = (static_cast<float>(i) + 0.5f) / scale;
    for (std::uint32_t j = 0; j < image.height; ++j) {
        const float py = (static_cast<float>(j) + 0.5f) / scale;
        uncovered.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            distances[i] = pixel::rounded_rect_distance(xs[i], py, cx, cy, w / 2, h / 2, radius);
            if (pixel::coverage(distances[i], scale) < 1)
                uncovered.push_back(i);
        }
        us.resize(uncovered.size());
        values.resize(uncovered.size());
        // Shadow rows are evaluated relative to the button's centre, hence the subtraction of cx
        // here and of cy below.
        for (std::size_t n = 0; n < uncovered.size(); ++n)
            us[n] = xs[uncovered[n]] - cx;
        for (std::size_t s = 0; s < look.shadows.size(); ++s) {
            const ShadowRow row(look.shadows[s].spec, k_button_shadow_samples, py - cy, w / 2, h / 2, radius,
                                pixel_size);
            row.at_many(us.data(), values.data(), uncovered.size());
            for (std::size_t n = 0; n < uncovered.size(); ++n)
                shadow_at[s][uncovered[n]] = values[n];
        }
        std::uint8_t* px = image.pixel(0, j);
        for (std::uint32_t i = 0; i < count; ++i, px += 4) {
            const float d = distances[i];
            const float cov = pixel::coverage(d, scale);
            const float band = look.border > 0 ? pixel::edge_band(d, scale) : 0;
            // The border lies over the fill and takes its share away. In the light theme at rest,
            // with full coverage and band, inner is 0.868 and the alpha is 0.024 × 0.868 + 0.132,
            // about 0.153.
            const float inner = cov * (1 - look.border * band);
            Premultiplied shape = look.fill * inner + look.border_colour * band;
            shape.a = look.fill.a * inner + look.border * band;
            // The shadows only show where the shape does not cover.
            Premultiplied stack;
            if (cov < 1) {
                // Runs from the last shadow to the first so that the first ends on top. The index
                // is tested before it is decremented, which ends the unsigned loop after 0.
                for (std::size_t s = look.shadows.size(); s-- > 0;)
                    stack = (look.shadows[s].colour * shadow_at[s][i]).over(stack);
            }
            // The factor 1 - cov keeps shadows out of the outline even under a translucent fill;
            // with 1 - shape.a alone they would show through a fill of alpha 0.024.
            const Premultiplied out = shape + stack * ((1 - cov) * (1 - shape.a));
            pixel::blend_premultiplied(px, out.r, out.g, out.b, out.a);
        }
    }
    return image;
}

// Both hover states are rendered together because paint_screen draws a shape only when it finds
// both.
void ensure_button_images(const app::InterfaceModel& model, FrameState& state, app::Screen screen)
{
    const app::ScreenContent content = app::screen_content(model, screen);
    const CardLayout layout = layout_card(state.text, content);
    const float scale = state.caches.scale;
    for (std::size_t i = 0; i < std::min(layout.buttons.size(), content.buttons.size()); ++i) {
        const bool primary = content.buttons[i].primary;
        for (const bool hovered : {false, true}) {
            const ButtonImageKey key = button_image_key(layout.buttons[i].w, scale, primary, hovered);
            // Looked up first because the arguments of emplace are evaluated in any case, which
            // would render the picture again on every frame.
            if (!state.caches.button_images.count(key))
                state.caches.button_images.emplace(
                    key, render_button_image(state.theme, scale, layout.buttons[i].w, primary, hovered));
        }
    }
}

// Groups are painted in the order of the Reveal factors: 0 title, 1 body, 2 progress bar, 3
// buttons. Positions stay in points until draw_layer, which is given pixels.
void paint_screen(const app::InterfaceModel& model, FrameState& state, Canvas& canvas, app::Screen screen,
                  const Reveal& reveal, app::Instant now, float opacity, float shift_x)
{
    if (!(opacity > 0))
        return;
    const app::ScreenContent content = app::screen_content(model, screen);
    const CardLayout layout = layout_card(state.text, content);
    const Theme& theme = state.theme;
    text::TextEngine& engine = state.text;
    const auto alpha = [&](std::size_t group) { return reveal.factors[group] * opacity; };
    // A group at factor 0.25 sits 9 points below its place, (1 - 0.25) × 12.
    const auto drop = [&](std::size_t group) { return reveal.rises ? (1 - reveal.factors[group]) * k_reveal_drop : 0; };
    const float left = k_content_left + shift_x;

    engine.draw_text(canvas, layout.title, theme.ink.with_alpha_times(alpha(0)), {}, left, k_title_top + drop(0));

    for (std::size_t i = 0; i < layout.body.size(); ++i)
        engine.draw_text(canvas, layout.body[i], theme.body_text.with_alpha_times(alpha(1)), {}, left,
                         layout.body_top + static_cast<float>(i) * layout.body_pitch + drop(1));

    if (content.progress_bar) {
        const Rect& bar = layout.progress_bar;
        const float y = bar.y + drop(2);
        fill_rounded_rect(canvas, theme.track.with_alpha_times(alpha(2)), left, y, bar.w, 6, 3);
        // The fill is never narrower than the bar is high, so its round ends keep their shape:
        // progress 0 shows a dot of 6 points, 0.5 fills 196.
        const float filled = std::max(6.0f, bar.w * std::clamp(model.displayed_progress, 0.0f, 1.0f));
        fill_rounded_rect(canvas, theme.ink.with_alpha_times(alpha(2)), left, y, filled, 6, 3);
    }

    const float s = canvas.scale;
    for (std::size_t i = 0; i < std::min(layout.buttons.size(), content.buttons.size()); ++i) {
        const app::ScreenButton& button = content.buttons[i];
        const Rect& rect = layout.buttons[i];
        const float x = rect.x + shift_x;
        const float y = rect.y + drop(3);
        const float button_opacity = button.enabled ? alpha(3) : alpha(3) / 2;
        // A disabled button shows no hover and no press, whatever its animations hold.
        const float hover = button.enabled ? std::clamp(model.hover_value(screen, i, now), 0.0f, 1.0f) : 0.0f;
        const float press = button.enabled ? model.press_value(screen, i, now) : app::k_press_rest;
        // Buttons wider than 200 points zoom less, so their edges travel no further than those of
        // a 200-point one. With press 0.97 a 392-point button gets about 0.985 and shrinks by 6
        // points, as a 200-point one does. The inner maximum avoids dividing by zero.
        const float zoom = 1 + (press - 1) * std::min(1.0f, 200 / std::max(rect.w, 1.0f));
        const float pivot_x = x + rect.w / 2;
        const float pivot_y = y + rect.h / 2;

        const auto& images = state.caches.button_images;
        const auto rest = images.find(button_image_key(rect.w, s, button.primary, false));
        const auto hovered = images.find(button_image_key(rect.w, s, button.primary, true));
        if (rest != images.end() && hovered != images.end()) {
            const Margins m = margins(button.primary);
            const Zoom about_centre{zoom, pivot_x * s, pivot_y * s};
            const float image_x = (x - m.side) * s;
            const float image_y = (y - m.top) * s;
            // Strictly between the two states the pictures are added with weights that sum to 1,
            // so an opaque pixel stays opaque. Painting one over the other at half opacity each
            // would leave only 0.75. Their sizes match because the margins depend on the kind, not
            // on hover.
            if (hover > 0.001f && hover < 0.999f) {
                Layer blend(rest->second.width, rest->second.height);
                composite(blend, rest->second, {}, 1 - hover, BlendMode::Plus, Sampling::Nearest);
                composite(blend, hovered->second, {}, hover, BlendMode::Plus, Sampling::Nearest);
                draw_layer(canvas, blend, about_centre, image_x, image_y, 1, button_opacity);
            } else {
                draw_layer(canvas, hover >= 0.999f ? hovered->second : rest->second, about_centre, image_x, image_y,
                           1, button_opacity);
            }
        }

        // The keyboard focus: a ring of the accent colour (the ink, as the accent rule) around
        // the outline, zoomed with the button. A thin gap keeps it apart from a primary button
        // filled with the same ink. There is none before the first Tab.
        if (button.enabled && screen == model.screen && model.focus_target == i) {
            // focus_target indexes the current screen's buttons, so a screen sliding out shows no
            // ring. The size is zoomed here by hand, while gap and width keep their points.
            const float w = rect.w * zoom;
            const float h = rect.h * zoom;
            stroke_outside_rounded_rect(canvas, theme.ink.with_alpha_times(button_opacity), pivot_x - w / 2,
                                        pivot_y - h / 2, w, h, std::min(w, h) / 2, k_focus_ring_gap,
                                        k_focus_ring_width);
        }

        // The label is not part of the picture, so buttons of equal width and kind share one. It
        // is zoomed about the same pivot and stays centred while pressed.
        const text::TextRun label = engine.shape_text(FontSlot::SemiBold, button.label, 14, -0.07f);
        const Rgba label_colour = (button.primary ? theme.on_ink : theme.ink).with_alpha_times(button_opacity);
        engine.draw_text(canvas, label, label_colour, {zoom, pivot_x, pivot_y}, x + (rect.w - label.width) / 2,
                         y + (rect.h - engine.line_height(FontSlot::SemiBold, 14).height) / 2);
    }
}

} // namespace draw
