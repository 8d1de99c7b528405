#pragma once
// Anti-aliased shapes drawn by the program's own per-pixel code, blended with the pixel rule.
// Geometry in points; drawing outside the canvas is clipped.

#include "setup/ui/draw/canvas.h"

namespace draw {

// A filled rounded rectangle; the radius is limited to half the shorter side (a larger one
// gives a capsule). Nothing is drawn for alpha ≤ 0 or an empty rectangle.
void fill_rounded_rect(Canvas& canvas, const Rgba& colour, float x, float y, float w, float h, float radius);

// A band `width` points wide around a rounded rectangle (the radius as above), `gap` points
// outside its outline, as a focus ring is drawn.
void stroke_outside_rounded_rect(Canvas& canvas, const Rgba& colour, float x, float y, float w, float h, float radius,
                                 float gap, float width);

// A one-point-tall rule from y to y + 1, centred on x = 300 and fading linearly to nothing at
// 300 ± half_width.
void draw_accent_rule(Canvas& canvas, const Rgba& colour, float y, float half_width, float alpha);

} // namespace draw
