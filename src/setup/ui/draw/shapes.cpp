/*
 * Each shape is drawn by walking the pixels of a clipped box, working out how much of each pixel
 * the shape covers, and blending the colour with that share multiplied into its alpha. The filled
 * rectangle and the outer band share one walker, which hands a signed outline distance to a
 * callback. The fading rule needs no distance and runs its own loop. Geometry stays in points, and
 * canvas.scale converts pixel centres to points.
 */
#include "setup/ui/draw/shapes.h"

#include "setup/ui/draw/pixel_ops.h"

namespace draw {

namespace {

constexpr float k_centre_x = 300;

// Calls paint(pixel, d) for every pixel within margin points of the rounded rectangle, with d the
// signed distance in points from the pixel's centre to the rectangle's outline (negative inside).
template <typename Paint>
void for_each_outline_distance(Canvas& canvas, float x, float y, float w, float h, float radius, float margin,
                               Paint paint)
{
    const float s = canvas.scale;
    const float r = std::min({radius, w / 2, h / 2});
    const float cx = x + w / 2;
    const float cy = y + h / 2;
    const pixel::Span rows = pixel::pixel_span(y - margin, y + h + margin, s, canvas.height);
    const pixel::Span cols = pixel::pixel_span(x - margin, x + w + margin, s, canvas.width);
    for (std::uint32_t j = rows.first; j < rows.last; ++j) {
        const float py = (static_cast<float>(j) + 0.5f) / s;
        // The pointer is fetched anew for each row and then steps four bytes per pixel, in line
        // with the column index.
        std::uint8_t* px = canvas.pixel(cols.first, j);
        for (std::uint32_t i = cols.first; i < cols.last; ++i, px += 4) {
            const float pxp = (static_cast<float>(i) + 0.5f) / s;
            paint(px, pixel::rounded_rect_distance(pxp, py, cx, cy, w / 2, h / 2, r));
        }
    }
}

} // namespace

void fill_rounded_rect(Canvas& canvas, const Rgba& colour, float x, float y, float w, float h, float radius)
{
    // Written as negated comparisons so that a NaN alpha or size also returns here.
    if (!(colour.a > 0) || !(w > 0) || !(h > 0))
        return;
    const float s = canvas.scale;
    for_each_outline_distance(canvas, x, y, w, h, radius, 0, [&](std::uint8_t* px, float d) {
        pixel::blend_straight(px, colour, pixel::coverage(d, s) * colour.a);
    });
}

void stroke_outside_rounded_rect(Canvas& canvas, const Rgba& colour, float x, float y, float w, float h, float radius,
                                 float gap, float width)
{
    if (!(colour.a > 0) || !(w > 0) || !(h > 0) || !(width > 0) || gap < 0)
        return;
    const float s = canvas.scale;
    // With gap 2 and width 3 the band lies between distances 2 and 5. The reach of 5 is also the
    // walker's margin, since the band lies wholly outside the rectangle.
    const float reach = gap + width;
    for_each_outline_distance(canvas, x, y, w, h, radius, reach, [&](std::uint8_t* px, float d) {
        // Inside the outline grown by gap + width, outside the one grown by gap.
        const float band = pixel::coverage(d - reach, s) - pixel::coverage(d - gap, s);
        // Where the two coverages cancel, as deep inside the rectangle, the pixel is left
        // untouched.
        if (band > 0)
            pixel::blend_straight(px, colour, band * colour.a);
    });
}

void draw_accent_rule(Canvas& canvas, const Rgba& colour, float y, float half_width, float alpha)
{
    const float s = canvas.scale;
    const pixel::Span rows = pixel::pixel_span(y, y + 1, s, canvas.height);
    const pixel::Span cols = pixel::pixel_span(k_centre_x - half_width, k_centre_x + half_width, s, canvas.width);
    const float half_pixel = 0.5f / s;
    for (std::uint32_t j = rows.first; j < rows.last; ++j) {
        const float cy = (static_cast<float>(j) + 0.5f) / s;
        // Length of the pixel row that falls within the rule, in points. At scale 2 with y =
        // 10.25, row 20 spans 10 to 10.5 and overlaps by 0.25, which gives a vertical share of
        // 0.5.
        const float overlap = std::min(cy + half_pixel, y + 1) - std::max(cy - half_pixel, y);
        const float vertical = std::clamp(overlap * s, 0.0f, 1.0f);
        std::uint8_t* px = canvas.pixel(cols.first, j);
        for (std::uint32_t i = cols.first; i < cols.last; ++i, px += 4) {
            const float cx = (static_cast<float>(i) + 0.5f) / s;
            const float horizontal = std::clamp(1.0f - std::fabs(cx - k_centre_x) / half_width, 0.0f, 1.0f);
            pixel::blend_straight(px, colour, horizontal * alpha * vertical * colour.a);
        }
    }
}

} // namespace draw
