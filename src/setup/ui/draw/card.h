#pragma once
// The content of a screen on the card: where the title, the body lines, the progress bar and
// the buttons go, painting them onto the frame, and the cached button pictures.

#include "setup/ui/app/interface_model.h"
#include "setup/ui/app/screen_content.h"
#include "setup/ui/draw/frame_state.h"

#include <array>
#include <vector>

namespace draw {

// A rectangle in window points.
struct Rect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;

    bool contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    bool operator==(const Rect&) const = default;
};

// Positions on the card, in window points. Recomputed for every paint and hit test.
struct CardLayout {
    text::TextRun title;
    float title_left = 104;
    float title_top = 156;
    std::vector<text::TextRun> body;
    float body_top = 0;   // first body line's top
    float body_pitch = 0; // distance between body lines
    float cursor = 0;     // 20 points below the text block
    Rect progress_bar;    // height 6 when painted
    std::vector<Rect> buttons; // one per laid-out button; a third button gets none
};

CardLayout layout_card(text::TextEngine& engine, const app::ScreenContent& content);

// How far each of the four groups (title, body, progress bar, buttons) has been revealed, 0..1:
// a group fades in with its factor and, unless `rises` is off, rises into place from 12 points
// below. With reduce motion the groups only fade.
struct Reveal {
    std::array<float, 4> factors{1, 1, 1, 1};
    bool rises = true;
};

// Paints one screen's content. Opacity multiplies everything; shift_x moves everything
// horizontally (points). Nothing is painted at opacity ≤ 0.
void paint_screen(const app::InterfaceModel& model, FrameState& state, Canvas& canvas, app::Screen screen,
                  const Reveal& reveal, app::Instant now, float opacity, float shift_x);

// The shape of a button of `width` points with its shadows and the margins its kind needs.
Layer render_button_image(const Theme& theme, float scale, float width, bool primary, bool hovered);

ButtonImageKey button_image_key(float width, float scale, bool primary, bool hovered);

// Renders the missing pictures (rest and hovered) of every button the screen lays out.
void ensure_button_images(const app::InterfaceModel& model, FrameState& state, app::Screen screen);

} // namespace draw
