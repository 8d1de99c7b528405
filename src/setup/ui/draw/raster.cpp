#include "setup/ui/draw/raster.h"

#include "setup/ui/draw/pixel_ops.h"

#include <pixman.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace draw {

namespace {

// Every operation here treats red, green and blue alike, so which of them pixman believes sits
// in which byte does not change a single result. Bytes are R, G, B, A (a8b8g8r8 on a
// little-endian machine); labelling them a8r8g8b8 reaches pixman's faster paths.
constexpr pixman_format_code_t k_format = PIXMAN_a8r8g8b8;

struct PixmanImageDeleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;

PixmanImage wrap(const Image& image)
{
    // pixman only reads a source image, so the cast does not lead to writes into const data.
    auto* bits = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(image.pixels.data()));
    return PixmanImage(pixman_image_create_bits_no_clear(k_format, static_cast<int>(image.width),
                                                         static_cast<int>(image.height), bits,
                                                         static_cast<int>(image.stride())));
}

bool in_unit_range(float v) { return v >= 0 && v <= 1; }

bool valid_colour(const Rgba& c)
{
    return in_unit_range(c.r) && in_unit_range(c.g) && in_unit_range(c.b) && in_unit_range(c.a);
}

std::uint8_t unit_to_byte(float v) { return pixel::to_byte(v * 255.0f + 0.5f); }

bool is_whole(double v) { return v == std::floor(v); }

struct PixelBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The target pixels the transformed source can reach, one pixel wider on each side for the
// bilinear footprint, clipped to the target.
PixelBox reach(const Image& target, const Image& source, const Affine& t)
{
    const double w = source.width;
    const double h = source.height;
    const double xs[4] = {t.apply_x(0, 0), t.apply_x(w, 0), t.apply_x(0, h), t.apply_x(w, h)};
    const double ys[4] = {t.apply_y(0, 0), t.apply_y(w, 0), t.apply_y(0, h), t.apply_y(w, h)};
    const double left = std::floor(*std::min_element(xs, xs + 4)) - 1;
    const double right = std::ceil(*std::max_element(xs, xs + 4)) + 1;
    const double top = std::floor(*std::min_element(ys, ys + 4)) - 1;
    const double bottom = std::ceil(*std::max_element(ys, ys + 4)) + 1;
    const auto clip = [](double v, std::uint32_t limit) {
        return static_cast<int>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, static_cast<double>(limit)));
    };
    const int x0 = clip(left, target.width);
    const int x1 = clip(right, target.width);
    const int y0 = clip(top, target.height);
    const int y1 = clip(bottom, target.height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

} // namespace

Affine Affine::scale_about(double factor, double pivot_x, double pivot_y)
{
    return translate(pivot_x, pivot_y) * scale(factor) * translate(-pivot_x, -pivot_y);
}

Affine Affine::operator*(const Affine& r) const
{
    return {xx * r.xx + xy * r.yx, xx * r.xy + xy * r.yy, xx * r.x0 + xy * r.y0 + x0,
            yx * r.xx + yy * r.yx, yx * r.xy + yy * r.yy, yx * r.x0 + yy * r.y0 + y0};
}

std::optional<Affine> Affine::inverted() const
{
    const double det = xx * yy - xy * yx;
    if (!std::isfinite(det) || det == 0)
        return std::nullopt;
    const double ixx = yy / det;
    const double ixy = -xy / det;
    const double iyx = -yx / det;
    const double iyy = xx / det;
    return Affine{ixx, ixy, -(ixx * x0 + ixy * y0), iyx, iyy, -(iyx * x0 + iyy * y0)};
}

void fill(Image& target, const Rgba& colour)
{
    std::uint32_t value = 0;
    if (valid_colour(colour)) {
        const std::uint32_t r = unit_to_byte(colour.r * colour.a);
        const std::uint32_t g = unit_to_byte(colour.g * colour.a);
        const std::uint32_t b = unit_to_byte(colour.b * colour.a);
        const std::uint32_t a = unit_to_byte(colour.a);
        value = r | g << 8 | b << 16 | a << 24; // bytes R, G, B, A in memory
    }
    pixman_fill(reinterpret_cast<std::uint32_t*>(target.pixels.data()), static_cast<int>(target.width), 32, 0, 0,
                static_cast<int>(target.width), static_cast<int>(target.height), value);
}

void composite(Image& target, const Image& source, const Affine& source_to_target, float opacity, BlendMode mode,
               Sampling sampling)
{
    if (!(opacity > 0))
        return;
    const std::optional<Affine> inverse = source_to_target.inverted();
    if (!inverse)
        return;
    const PixelBox box = reach(target, source, source_to_target);
    if (box.width == 0 || box.height == 0)
        return;

    PixmanImage src = wrap(source);
    PixmanImage dst = wrap(target);
    if (!src || !dst)
        return;

    // A whole-pixel translation at nearest sampling is a plain offset, pixman's fastest path.
    const Affine& t = source_to_target;
    const bool offset_only = sampling == Sampling::Nearest && t.xx == 1 && t.xy == 0 && t.yx == 0 && t.yy == 1
                             && is_whole(t.x0) && is_whole(t.y0) && std::fabs(t.x0) < INT_MAX / 2
                             && std::fabs(t.y0) < INT_MAX / 2;
    int src_x = box.x;
    int src_y = box.y;
    if (offset_only) {
        src_x = box.x - static_cast<int>(t.x0);
        src_y = box.y - static_cast<int>(t.y0);
    } else {
        // pixman maps target pixel centres back into the source.
        pixman_transform_t transform;
        transform.matrix[0][0] = pixman_double_to_fixed(inverse->xx);
        transform.matrix[0][1] = pixman_double_to_fixed(inverse->xy);
        transform.matrix[0][2] = pixman_double_to_fixed(inverse->x0);
        transform.matrix[1][0] = pixman_double_to_fixed(inverse->yx);
        transform.matrix[1][1] = pixman_double_to_fixed(inverse->yy);
        transform.matrix[1][2] = pixman_double_to_fixed(inverse->y0);
        transform.matrix[2][0] = 0;
        transform.matrix[2][1] = 0;
        transform.matrix[2][2] = pixman_fixed_1;
        pixman_image_set_transform(src.get(), &transform);
        pixman_image_set_filter(src.get(), sampling == Sampling::Bilinear ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST,
                                nullptr, 0);
    }

    PixmanImage mask;
    const std::uint8_t opacity_byte = unit_to_byte(std::min(opacity, 1.0f));
    if (opacity_byte == 0)
        return;
    if (opacity_byte < 255) {
        // pixman keeps the top byte of a 16-bit channel; × 257 makes that byte exactly ours.
        const pixman_color_t alpha{0, 0, 0, static_cast<std::uint16_t>(opacity_byte * 257)};
        mask.reset(pixman_image_create_solid_fill(&alpha));
    }
    const pixman_op_t op = mode == BlendMode::Plus      ? PIXMAN_OP_ADD
                           : mode == BlendMode::Replace ? PIXMAN_OP_SRC
                                                        : PIXMAN_OP_OVER;
    pixman_image_composite32(op, src.get(), mask.get(), dst.get(),
                             src_x, src_y, 0, 0, box.x, box.y, box.width, box.height);
}

// --- paths ---------------------------------------------------------------------------------

void Path::move_to(float x, float y)
{
    m_verbs.push_back(Verb::Move);
    m_points.push_back({x, y});
}

void Path::line_to(float x, float y)
{
    m_verbs.push_back(Verb::Line);
    m_points.push_back({x, y});
}

void Path::quad_to(float cx, float cy, float x, float y)
{
    m_verbs.push_back(Verb::Quad);
    m_points.push_back({cx, cy});
    m_points.push_back({x, y});
}

void Path::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y)
{
    m_verbs.push_back(Verb::Cubic);
    m_points.push_back({c1x, c1y});
    m_points.push_back({c2x, c2y});
    m_points.push_back({x, y});
}

void Path::close() { m_verbs.push_back(Verb::Close); }

std::optional<Path::Bounds> Path::bounds() const
{
    if (m_points.empty())
        return std::nullopt;
    Bounds b{m_points[0].x, m_points[0].y, m_points[0].x, m_points[0].y};
    for (const Point& p : m_points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return std::nullopt;
        b.left = std::min(b.left, p.x);
        b.right = std::max(b.right, p.x);
        b.top = std::min(b.top, p.y);
        b.bottom = std::max(b.bottom, p.y);
    }
    return b;
}

// The filler accumulates, for every pixel, the signed area that the outline's edges add to it
// and to everything right of it; a running sum along each row then gives the winding-weighted
// coverage, which is clamped to 0..1 (non-zero winding: overlapping contours of the same
// direction count once). Curves are flattened into lines first, finely enough that no chord
// strays from its curve by more than about a tenth of a pixel.
struct PathFiller::State {
    std::vector<float> area; // (width + 2) × height cells of the box being filled
    std::vector<Path::Point> line; // the current contour, flattened, in target pixels
};

namespace {

struct Box {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

class Accumulator {
public:
    Accumulator(std::vector<float>& cells, const Box& box) : m_cells(cells), m_box(box), m_stride(box.width + 2)
    {
        m_cells.assign(static_cast<std::size_t>(m_stride) * static_cast<std::size_t>(box.height), 0.0f);
    }

    // Adds the edge from a to b (target pixels), clipped to the box: the part left of the box
    // still counts, as a vertical edge along its left side; the part right of it cannot change
    // any pixel inside and is dropped.
    void add_line(Path::Point a, Path::Point b)
    {
        const auto left = static_cast<float>(m_box.left);
        const auto right = static_cast<float>(m_box.left + m_box.width);
        if (std::min(a.x, b.x) >= left && std::max(a.x, b.x) <= right) {
            add_clipped(a, b);
            return;
        }
        if (std::max(a.x, b.x) <= left) {
            add_clipped({left, a.y}, {left, b.y});
            return;
        }
        if (std::min(a.x, b.x) >= right)
            return;
        // Cut where the edge crosses either side, keeping its direction.
        Path::Point pieces[4] = {a};
        int count = 1;
        float cuts[2];
        int cut_count = 0;
        for (const float side : {left, right}) {
            const float t = (side - a.x) / (b.x - a.x);
            if (t > 0 && t < 1)
                cuts[cut_count++] = t;
        }
        if (cut_count == 2 && cuts[0] > cuts[1])
            std::swap(cuts[0], cuts[1]);
        for (int i = 0; i < cut_count; ++i)
            pieces[count++] = {a.x + (b.x - a.x) * cuts[i], a.y + (b.y - a.y) * cuts[i]};
        pieces[count++] = b;
        for (int i = 0; i + 1 < count; ++i) {
            const Path::Point p = pieces[i];
            const Path::Point q = pieces[i + 1];
            const float middle = 0.5f * (p.x + q.x);
            if (middle < left)
                add_clipped({left, p.y}, {left, q.y});
            else if (middle <= right)
                add_clipped({std::clamp(p.x, left, right), p.y}, {std::clamp(q.x, left, right), q.y});
        }
    }

    // Blends every covered pixel of the box with the colour, scaled by its coverage: the pixel
    // rule with alpha = coverage × the colour's alpha.
    void blend_into(Image& target, const Rgba& colour)
    {
        for (int row = 0; row < m_box.height; ++row) {
            const float* cells = m_cells.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(m_stride);
            std::uint8_t* px = target.pixel(static_cast<std::uint32_t>(m_box.left),
                                            static_cast<std::uint32_t>(m_box.top + row));
            float sum = 0;
            for (int column = 0; column < m_box.width; ++column, px += 4) {
                sum += cells[column];
                const float alpha = std::min(std::fabs(sum), 1.0f) * colour.a;
                if (alpha > 0)
                    pixel::blend_straight(px, colour, alpha);
            }
        }
    }

private:
    // An edge inside the box horizontally (x within [left, left + width]); rows are clipped here.
    void add_clipped(Path::Point a, Path::Point b)
    {
        if (a.y == b.y)
            return;
        float direction = 1;
        if (a.y > b.y) {
            std::swap(a, b);
            direction = -1;
        }
        const auto x0 = static_cast<float>(m_box.left);
        const auto y0 = static_cast<float>(m_box.top);
        a = {a.x - x0, a.y - y0};
        b = {b.x - x0, b.y - y0};
        const float dxdy = (b.x - a.x) / (b.y - a.y);
        const float first_row = std::max(0.0f, std::floor(a.y));
        const float end_row = std::min(static_cast<float>(m_box.height), std::ceil(b.y));
        float x = a.x + (std::max(a.y, first_row) - a.y) * dxdy;
        const float limit = static_cast<float>(m_box.width);
        for (float row = first_row; row < end_row; row += 1) {
            float* cells = m_cells.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(m_stride);
            const float dy = std::min(row + 1, b.y) - std::max(row, a.y);
            const float x_next = x + dxdy * dy;
            const float d = dy * direction;
            const float lo = std::clamp(std::min(x, x_next), 0.0f, limit);
            const float hi = std::clamp(std::max(x, x_next), 0.0f, limit);
            // lo and hi are small and non-negative: truncation is floor.
            const auto lo_cell = static_cast<int>(lo);
            const auto lo_floor = static_cast<float>(lo_cell);
            const int hi_cell = static_cast<int>(hi) + (static_cast<float>(static_cast<int>(hi)) < hi ? 1 : 0);
            if (hi_cell <= lo_cell + 1) {
                // Within one pixel: the part right of the edge's mean x goes to the next cell.
                const float mid = 0.5f * (lo + hi) - lo_floor;
                cells[lo_cell] += d - d * mid;
                cells[lo_cell + 1] += d * mid;
            } else {
                // Across several pixels: a triangle in the first, trapezoids in between, and the
                // rest in the last.
                const float s = 1 / (hi - lo);
                const float lo_fraction = lo - lo_floor;
                const float first = 0.5f * s * (1 - lo_fraction) * (1 - lo_fraction);
                const float hi_fraction = hi - static_cast<float>(hi_cell) + 1;
                const float last = 0.5f * s * hi_fraction * hi_fraction;
                cells[lo_cell] += d * first;
                if (hi_cell == lo_cell + 2) {
                    cells[lo_cell + 1] += d * (1 - first - last);
                } else {
                    const float second = s * (1.5f - lo_fraction);
                    cells[lo_cell + 1] += d * (second - first);
                    for (int c = lo_cell + 2; c < hi_cell - 1; ++c)
                        cells[c] += d * s;
                    const float before_last = second + static_cast<float>(hi_cell - lo_cell - 3) * s;
                    cells[hi_cell - 1] += d * (1 - before_last - last);
                }
                cells[hi_cell] += d * last;
            }
            x = x_next;
        }
    }

    std::vector<float>& m_cells;
    Box m_box;
    int m_stride;
};

Path::Point lerp(Path::Point a, Path::Point b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Chords stray from their curve by at most this many pixels.
constexpr float k_flatness = 1.0f / 16;

// Segments for a curve whose second derivative is at most `bend` pixels: a chord over a
// parameter step h strays by at most bend × h² / 8 from the curve.
int segments_for(float bend)
{
    if (!(bend > 8 * k_flatness))
        return 1;
    return static_cast<int>(std::min(std::ceil(std::sqrt(bend / (8 * k_flatness))), 1000.0f));
}

float second_difference_squared(Path::Point a, Path::Point b, Path::Point c)
{
    const float dx = a.x - 2 * b.x + c.x;
    const float dy = a.y - 2 * b.y + c.y;
    return dx * dx + dy * dy;
}

} // namespace

PathFiller::PathFiller() : m_state(std::make_unique<State>()) {}

PathFiller::~PathFiller() = default;
PathFiller::PathFiller(PathFiller&&) noexcept = default;
PathFiller& PathFiller::operator=(PathFiller&&) noexcept = default;

void PathFiller::fill(Image& target, const Path& path, const Affine& path_to_pixels, const Rgba& colour)
{
    if (!m_state || !(colour.a > 0) || !valid_colour(Rgba{colour.r, colour.g, colour.b, 0}))
        return;
    const Rgba paint{colour.r, colour.g, colour.b, std::min(colour.a, 1.0f)};

    // Every point in target pixels, and their box.
    const auto to_pixels = [&](const Path::Point& p) {
        return Path::Point{static_cast<float>(path_to_pixels.apply_x(p.x, p.y)),
                           static_cast<float>(path_to_pixels.apply_y(p.x, p.y))};
    };
    const auto& source = path.points();
    if (source.empty())
        return;
    float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (const Path::Point& p : source) {
        const Path::Point q = to_pixels(p);
        if (!std::isfinite(q.x) || !std::isfinite(q.y))
            return;
        min_x = std::min(min_x, q.x);
        max_x = std::max(max_x, q.x);
        min_y = std::min(min_y, q.y);
        max_y = std::max(max_y, q.y);
    }
    // Curves stay within their control points, so this box holds the whole fill.
    const auto clip = [](float v, std::uint32_t limit) {
        return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(limit)));
    };
    Box box;
    box.left = clip(std::floor(min_x), target.width);
    box.top = clip(std::floor(min_y), target.height);
    box.width = clip(std::ceil(max_x) + 1, target.width) - box.left;
    box.height = clip(std::ceil(max_y) + 1, target.height) - box.top;
    if (box.width <= 0 || box.height <= 0)
        return;

    Accumulator accumulator(m_state->area, box);
    Path::Point start{};
    Path::Point pen{};
    bool open = false;
    const auto close_contour = [&] {
        if (open && (pen.x != start.x || pen.y != start.y))
            accumulator.add_line(pen, start);
        open = false;
    };
    const auto line_to = [&](Path::Point p) {
        accumulator.add_line(pen, p);
        pen = p;
    };
    std::size_t next = 0;
    for (const Path::Verb verb : path.verbs()) {
        switch (verb) {
        case Path::Verb::Move:
            close_contour();
            start = pen = to_pixels(source[next++]);
            open = true;
            break;
        case Path::Verb::Line:
            open = true;
            line_to(to_pixels(source[next++]));
            break;
        case Path::Verb::Quad: {
            open = true;
            const Path::Point c = to_pixels(source[next++]);
            const Path::Point end = to_pixels(source[next++]);
            const Path::Point from = pen;
            // B'' = 2 (from − 2c + end).
            const int n = segments_for(2 * std::sqrt(second_difference_squared(from, c, end)));
            for (int i = 1; i < n; ++i) {
                const float t = static_cast<float>(i) / static_cast<float>(n);
                line_to(lerp(lerp(from, c, t), lerp(c, end, t), t));
            }
            line_to(end);
            break;
        }
        case Path::Verb::Cubic: {
            open = true;
            const Path::Point c1 = to_pixels(source[next++]);
            const Path::Point c2 = to_pixels(source[next++]);
            const Path::Point end = to_pixels(source[next++]);
            const Path::Point from = pen;
            // |B''| ≤ 6 × the larger second difference of the control polygon.
            const int n = segments_for(6 * std::sqrt(std::max(second_difference_squared(from, c1, c2),
                                                               second_difference_squared(c1, c2, end))));
            for (int i = 1; i < n; ++i) {
                const float t = static_cast<float>(i) / static_cast<float>(n);
                const Path::Point ab = lerp(from, c1, t), bc = lerp(c1, c2, t), cd = lerp(c2, end, t);
                line_to(lerp(lerp(ab, bc, t), lerp(bc, cd, t), t));
            }
            line_to(end);
            break;
        }
        case Path::Verb::Close:
            close_contour();
            pen = start;
            break;
        }
    }
    close_contour();
    accumulator.blend_into(target, paint);
}

} // namespace draw
