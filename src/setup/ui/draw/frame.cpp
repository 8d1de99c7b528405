/*
 * Composes the window's picture for one instant. Wordmark and card are rendered once per scale as
 * separate layers, which the intro moves, blurs and fades, and are also flattened into one
 * background, which later frames simply copy. render_frame first updates the model's progress and
 * content, then brings the caches up to date, lays down the background and paints one screen, or
 * two during a transition, on top. Caches must be rebuilt before button pictures are added,
 * because rebuilding clears them.
 */
#include "setup/ui/draw/frame.h"

#include "setup/ui/draw/input.h"
#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/pixel_ops.h"
#include "setup/ui/draw/raster.h"
#include "setup/ui/draw/shadow.h"
#include "setup/ui/draw/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace draw {

namespace {

using text::FontSlot;

constexpr float k_float_epsilon = 1.1920929e-7f;
// By then every intro spring is within 0.001 of its end; the buttons, which start last at 0.405 s,
// stand at about 0.9997. The change to the cached background is therefore not seen as a jump. A
// longer delay or response needs a later limit.
constexpr float k_intro_seconds = 1.25f;
constexpr float k_progress_time_constant = 0.12f;

constexpr float k_wordmark_top = 44;
constexpr float k_wordmark_size = 30;
constexpr float k_wordmark_tracking = -1.2f;
constexpr float k_wordmark_margin = 28;

constexpr float k_card_left = 80;
constexpr float k_card_top = 126;
constexpr float k_card_width = 440;
constexpr float k_card_height = 300;
constexpr float k_card_radius = 44;
constexpr int k_card_shadow_samples = 12;

float seconds_between(app::Instant from, app::Instant to)
{
    return std::chrono::duration<float>(to - from).count();
}

// Used for the frame and the background alike, so that their buffers have equal size and one can
// be copied onto the other. Scale 1.5 gives 900 × 705 pixels.
Canvas frame_sized_canvas(float scale)
{
    return Canvas(std::max<std::uint64_t>(1, pixels_round(k_window_width * scale)),
                  std::max<std::uint64_t>(1, pixels_round(k_window_height * scale)), scale);
}

// Takes over the pixel buffer without copying it. Width and height have to be carried along by
// hand, since stride() and pixel() compute addresses from them.
Layer to_layer(Canvas&& canvas)
{
    Layer layer(0, 0);
    layer.width = canvas.width;
    layer.height = canvas.height;
    layer.pixels = std::move(canvas.pixels);
    return layer;
}

float wordmark_line_height(FrameState& state) { return state.text.line_height(FontSlot::ExtraBold, k_wordmark_size).height; }

text::TextRun wordmark_run(text::TextEngine& engine)
{
    return engine.shape_text(FontSlot::ExtraBold, k_wordmark_text, k_wordmark_size, k_wordmark_tracking);
}

// The layer covers the text plus 28 points on each side and one spare point for rounding the
// position down. It sits on whole pixels, and the lost fraction goes into the text's place inside
// it: a run 101 points wide at scale 1 starts at 249.5, the layer at 221, the text at 28.5 within
// it.
PlacedLayer render_wordmark(FrameState& state, float s)
{
    const text::TextRun run = wordmark_run(state.text);
    const float height = wordmark_line_height(state);
    const float x0 = 300 - run.width / 2;
    Canvas canvas(std::max<std::uint64_t>(1, pixels_ceil((run.width + 57) * s)),
                  std::max<std::uint64_t>(1, pixels_ceil((height + 57) * s)), s);
    const float x = std::floor((x0 - k_wordmark_margin) * s);
    const float y = std::floor(16 * s);
    state.text.draw_text(canvas, run, state.theme.ink, {}, x0 - x / s, k_wordmark_top - y / s);
    return {to_layer(std::move(canvas)), x, y};
}

// The card with its two drop shadows, its top wash, top edge, rim glow and rim, alone on a
// transparent layer.
PlacedLayer render_card(const Theme& theme, float s)
{
    // The layer reaches from (-24, 50) to (625, 563) in points: 104 beside the card, 76 above and
    // 136 below it for the shadows, plus one spare point for rounding the position down.
    Layer layer(pixels_ceil(649 * s), pixels_ceil(513 * s));
    const float position_x = std::floor(-24 * s);
    const float position_y = std::floor(50 * s);
    const float left = k_card_left - position_x / s;
    const float top = k_card_top - position_y / s;
    const float hw = k_card_width / 2;
    const float hh = k_card_height / 2;
    const float cx = left + hw;
    const float cy = top + hh;
    const float strength = theme.card_shadow_strength;
    const Rgba& surface = theme.card_surface;

    const pixel::Span rows = pixel::pixel_span(top - 76, top + k_card_height + 136, s, layer.height);
    const pixel::Span cols = pixel::pixel_span(left - 104, left + k_card_width + 104, s, layer.width);
    const std::size_t count = cols.last - cols.first;
    // Per row: the distances first, then both shadows for just the pixels that show them, a
    // batch at a time, then the pixels.
    std::vector<float> xs(count), distances(count), us, drops, contacts;
    std::vector<std::uint32_t> shadowed, near_edge;
    // Both keep values from earlier rows where a pixel was not selected. The pixel loop must
    // therefore read them under the conditions used for selecting: coverage below 1, and for the
    // contact shadow also a distance below 14.
    std::vector<float> drop_at(count), contact_at(count);
    for (std::uint32_t i = 0; i < count; ++i)
        xs[i] = (static_cast<float>(cols.first + i) + 0.5f) / s;
    for (std::uint32_t j = rows.first; j < rows.last; ++j) {
        const float py = (static_cast<float>(j) + 0.5f) / s;
        shadowed.clear();
        near_edge.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            distances[i] = pixel::rounded_rect_distance(xs[i], py, cx, cy, hw, hh, k_card_radius);
            if (pixel::coverage(distances[i], s) < 1) {
                shadowed.push_back(i);
                if (distances[i] < 14)
                    near_edge.push_back(i);
            }
        }
        // Evaluates one shadow for the selected columns as a packed batch, then scatters the
        // results back to their columns.
        const auto shade = [&](const ShadowSpec& spec, const std::vector<std::uint32_t>& which, std::vector<float>& at) {
            const ShadowRow row(spec, k_card_shadow_samples, py - cy, hw, hh, k_card_radius, 1 / s);
            us.resize(which.size());
            drops.resize(which.size());
            for (std::size_t n = 0; n < which.size(); ++n)
                us[n] = xs[which[n]] - cx;
            row.at_many(us.data(), drops.data(), which.size());
            for (std::size_t n = 0; n < which.size(); ++n)
                at[which[n]] = drops[n];
        };
        shade(ShadowSpec{0, 30, 40, -20}, shadowed, drop_at);
        shade(ShadowSpec{0, 2, 3, 0}, near_edge, contact_at);

        // The white wash is strongest at the card's top and fades out smoothly over 150 points,
        // half the card's height: 75 points down, u is 0.5 and half of it is left.
        const float u = std::clamp((py - top) / 150, 0.0f, 1.0f);
        const float wash = theme.card_top_wash * (1 - (3 - 2 * u) * u * u);
        std::uint8_t* px = layer.pixel(cols.first, j);
        for (std::uint32_t i = 0; i < count; ++i, px += 4) {
            const float pxp = xs[i];
            const float d = distances[i];
            const float cov = pixel::coverage(d, s);

            float shadow = 0;
            if (cov < 1) {
                const float s1 = drop_at[i] * 0.9f * strength;
                const float s2 = d < 14 ? contact_at[i] * 0.4f * strength : 0;
                // The contact shadow only darkens what the drop shadow leaves, so together they
                // cannot exceed full alpha while each is at most 1.
                shadow = (1 - cov) * (s1 + s2 * (1 - s1));
            }
            float card_r = 0, card_g = 0, card_b = 0, card_a = 0;
            if (cov > 0) {
                // Premultiplied, so mixing all four channels towards 1, as the wash and the top
                // edge do, lays white of that alpha over the surface.
                float c[4] = {surface.r * surface.a, surface.g * surface.a, surface.b * surface.a, surface.a};
                for (float& v : c)
                    v = v * (1 - wash) + wash;
                // The top edge and the rim live within a point of the outline: deeper inside, the
                // shifted card and the band are fully covered and add nothing.
                const bool near_outline = d > -1 - 0.5f / s;
                if (near_outline) {
                    // Distance to the same card moved down one point. The difference in coverage
                    // is positive only along the upper outline; at the lower one it is negative
                    // and cut to 0.
                    const float d1 = pixel::rounded_rect_distance(pxp, py, cx, cy + 1, hw, hh, k_card_radius);
                    const float edge = std::max(0.0f, cov - pixel::coverage(d1, s)) * theme.card_top_edge;
                    for (float& v : c)
                        v = v * (1 - edge) + edge;
                }
                float b = 0;
                const float band = near_outline ? pixel::edge_band(d, s) : 0;
                if (band > 0) {
                    // Two glows on the rim, centred 44 points in from the left at the top and from
                    // the right at the bottom (396 = 440 - 44). Each falls off linearly, so 74.8
                    // points sideways along the edge half is left.
                    const float g1 = theme.card_rim_glow_top_left
                                     * std::max(0.0f, 1 - pixel::hypot((pxp - (left + 44)) / 149.6f, (py - top) / 420));
                    const float g2 = theme.card_rim_glow_bottom_right
                                     * std::max(0.0f, 1 - pixel::hypot((pxp - (left + 396)) / 149.6f,
                                                                       (py - (top + k_card_height)) / 420));
                    // Lays both glows and the even rim over one another as alphas, so overlapping
                    // ones do not add up beyond 1.
                    const float m = g1 + (1 - g1) * (g2 + (1 - g2) * theme.card_rim);
                    b = band * m;
                }
                card_r = c[0] * cov * (1 - b) + b;
                card_g = c[1] * cov * (1 - b) + b;
                card_b = c[2] * cov * (1 - b) + b;
                card_a = c[3] * cov * (1 - b) + b;
            }
            // The shadow adds alpha but no colour, so it is black, and it lies beneath the card.
            const float alpha = shadow * (1 - card_a) + card_a;
            pixel::blend_premultiplied(px, card_r, card_g, card_b, alpha);
        }
    }
    return {std::move(layer), position_x, position_y};
}

// Paints everything behind the content at t seconds after the window was shown and sets how far
// each content group is revealed. Its end values must equal what rebuild_caches draws, such as the
// rule's 75 and 0.4, or the picture would jump when the intro ends.
void compose_intro(FrameState& state, float t, Reveal& reveal, bool reduce_motion)
{
    Canvas& frame = state.frame;
    const FrameCaches& caches = state.caches;
    fill(frame, state.theme.window_background);
    if (reduce_motion) {
        // Complete after 0.24 s; for the rest of the intro the cached background is drawn at full
        // opacity.
        const float fade = std::min(t / 0.24f, 1.0f);
        if (caches.background)
            draw_layer(frame, *caches.background, {}, 0, 0, 1, fade);
        reveal = {{fade, fade, fade, fade}, /*rises=*/false};
        return;
    }
    const float s = state.scale;
    if (t > 0) {
        const BlurredLayer blurred = blur_layer(caches.wordmark.layer, (1 - spring(t, 0.55f)) * 16 * s);
        const float height = wordmark_line_height(state);
        draw_layer(frame, blurred.layer, {1.06f - 0.06f * spring(t, 0.70f), 300 * s, (k_wordmark_top + height / 2) * s},
                   caches.wordmark.x, caches.wordmark.y, blurred.draw_scale, spring(t, 0.45f));
    }
    const float t1 = t - 0.12f;
    if (t1 > 0)
        draw_accent_rule(frame, state.theme.ink, caches.accent_rule_y, std::max(0.001f, spring(t1, 0.60f)) * 75,
                         spring(t1, 0.50f) * 0.4f);
    const float t2 = t - 0.1f;
    if (t2 > 0) {
        const float k = spring(t2, 0.65f);
        const float drop = (1 - k) * 40 * s;
        const BlurredLayer blurred = blur_layer(caches.card.layer, (1 - spring(t2, 0.55f)) * 24 * s);
        // The zoom's centre (300, 276), the middle of the card, is moved by the same drop as the
        // layer, so the card grows about its own centre while it rises.
        draw_layer(frame, blurred.layer, {0.965f + 0.035f * k, 300 * s, 276 * s + drop}, caches.card.x,
                   caches.card.y + drop, blurred.draw_scale, spring(t2, 0.45f));
    }
    // The groups start 0.035 s apart. Until its start a group's time is negative, spring gives 0
    // and the group stays hidden.
    reveal = {
        {spring(t - 0.30f, 0.50f), spring(t - 0.335f, 0.50f), spring(t - 0.37f, 0.50f), spring(t - 0.405f, 0.50f)}};
}

void smooth_progress(app::InterfaceModel& model, app::Instant now)
{
    const bool forward = now >= model.progress_timestamp;
    const float dt = forward ? seconds_between(model.progress_timestamp, now) : 0;
    // Stored even without a job or when the clock is behind, so the next step measures only the
    // time since this call and not a long pause.
    model.progress_timestamp = now;
    if (!model.job || !forward)
        return;
    const base::Progress& progress = *model.job->progress;
    const float target = progress_target(progress.phase(), progress.done(), progress.total());
    // Closes a share of the gap that depends on elapsed time alone: about 63% after 0.12 s,
    // however many frames that took, as long as the target stands still.
    model.displayed_progress += (target - model.displayed_progress) * (1 - std::exp(-dt / k_progress_time_constant));
}

} // namespace

// A critically damped spring from 0 to 1: it does not overshoot, and a shorter response makes it
// faster. It reaches about 0.82 at half the response and 0.986 at the full one. Times up to 0, and
// NaN, give 0.
float spring(float t, float response)
{
    if (!(t > 0))
        return 0;
    const float omega = 2 * static_cast<float>(M_PI) / response;
    return 1 - (1 + omega * t) * std::exp(-omega * t);
}

Rect wordmark_rect(text::TextEngine& engine)
{
    const float width = wordmark_run(engine).width;
    return {300 - width / 2, k_wordmark_top, width, engine.line_height(FontSlot::ExtraBold, k_wordmark_size).height};
}

// Each phase owns a stretch of the bar that begins where the previous one ends, so the bar does
// not fall back between phases. The phase's numeric value indexes the table, so both must keep the
// same order. Half done in the second phase gives 0.03 + 0.82 × 0.5 = 0.44. A total of 0 stays at
// the stretch's start, and done beyond total counts as complete.
float progress_target(base::Phase phase, std::uint64_t done, std::uint64_t total)
{
    struct Stage {
        float start, span;
    };
    static constexpr Stage k_stages[] = {{0.00f, 0.03f}, {0.03f, 0.82f}, {0.85f, 0.08f}, {0.93f, 0.02f}, {0.95f, 0.05f}};
    const auto index = static_cast<std::size_t>(phase);
    const Stage stage = index < std::size(k_stages) ? k_stages[index] : k_stages[std::size(k_stages) - 1];
    float target = stage.start;
    if (total > 0)
        target += stage.span * std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
    return std::clamp(target, 0.0f, 1.0f);
}

void set_scale(FrameState& state, float scale)
{
    // The width test lets a frame that is still 1 × 1 be allocated even when the scale has not
    // changed.
    if (std::fabs(scale - state.scale) <= k_float_epsilon && state.frame.width >= 2)
        return;
    state.scale = scale;
    // The caches are left alone here; render_frame notices that their scale differs and rebuilds
    // them.
    state.frame = frame_sized_canvas(scale);
}

void rebuild_caches(FrameState& state)
{
    const float s = state.scale;
    FrameCaches& caches = state.caches;
    caches.button_images.clear();
    caches.scale = s;

    Canvas background = frame_sized_canvas(s);
    fill(background, state.theme.window_background);

    caches.wordmark = render_wordmark(state, s);
    draw_layer(background, caches.wordmark.layer, {}, caches.wordmark.x, caches.wordmark.y, 1, 1);

    // Set before the rule is drawn, and kept because the intro draws the rule at the same height.
    caches.accent_rule_y = k_wordmark_top + wordmark_line_height(state) + 12;
    draw_accent_rule(background, state.theme.ink, caches.accent_rule_y, 75, 0.4f);

    caches.card = render_card(state.theme, s);
    draw_layer(background, caches.card.layer, {}, caches.card.x, caches.card.y, 1, 1);

    caches.background = to_layer(std::move(background));
}

// The returned canvas is the frame state's own and is overwritten by the next call, so a caller
// that needs it longer must clone it.
const Canvas& render_frame(app::InterfaceModel& model, FrameState& state, app::Instant now)
{
    if (!(state.scale > 0)) // no backing scale reported yet
        set_scale(state, 1);
    smooth_progress(model, now);
    follow_content(model, now);

    // Has to come before ensure_button_images, which renders at the caches' scale into the map
    // that a rebuild empties.
    if (std::fabs(state.scale - state.caches.scale) > k_float_epsilon || !state.caches.background)
        rebuild_caches(state);

    ensure_button_images(model, state, model.screen);
    if (model.previous_screen)
        ensure_button_images(model, state, *model.previous_screen);

    // A clock before shown_at counts as the start of the intro.
    const float t = now >= model.shown_at ? seconds_between(model.shown_at, now) : 0;
    Reveal reveal;
    Canvas& frame = state.frame;
    if (t < k_intro_seconds) {
        compose_intro(state, t, reveal, model.reduce_motion);
    } else if (state.caches.background && state.caches.background->pixels.size() == frame.pixels.size()) {
        // Copies the whole buffer, which also wipes the previous frame. The size check above keeps
        // the copy within both buffers.
        std::memcpy(frame.pixels.data(), state.caches.background->pixels.data(), frame.pixels.size());
    } else {
        fill(frame, state.theme.window_background);
    }

    const bool crossing = model.previous_screen && model.transition.duration.count() > 0 && model.transition.running(now);
    // The old screen fades out in the first half of the way and the new one fades in during the
    // second, so they never overlap. At p = 0.25 the old one has opacity 0.5 and is 6 points to
    // the left; at 0.75 the new one has 0.5 and is 6 points to the right. Both use a default
    // Reveal, so a transition during the intro shows all groups in place.
    if (crossing) {
        const float p = model.transition.value(now);
        paint_screen(model, state, frame, *model.previous_screen, {}, now, std::max(0.0f, 1 - 2 * p), -24 * p);
        paint_screen(model, state, frame, model.screen, {}, now, std::max(0.0f, 2 * p - 1), (1 - p) * 24);
    } else {
        paint_screen(model, state, frame, model.screen, reveal, now, 1, 0);
    }
    return frame;
}

} // namespace draw
