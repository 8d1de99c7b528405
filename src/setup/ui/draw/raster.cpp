#include "setup/ui/draw/raster.h"

#include "setup/ui/draw/pixel_ops.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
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

struct PathFiller::State {
    FT_Library library = nullptr;
    // Reused between fills: the outline handed to the rasterizer.
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> contour_ends;

    ~State()
    {
        if (library)
            FT_Done_FreeType(library);
    }
};

namespace {

struct SpanTarget {
    Image* image;
    Rgba colour;
};

// A span has one coverage for all its pixels, so the blend's factors are worked out once per
// span: dst × (1 − a) + k × a × 255 + 0.5 per channel, the pixel rule of the draw module.
void blend_spans(int y, int count, const FT_Span* spans, void* user)
{
    auto* target = static_cast<SpanTarget*>(user);
    if (y < 0 || y >= static_cast<int>(target->image->height))
        return;
    const Rgba& colour = target->colour;
    const int width = static_cast<int>(target->image->width);
    for (int n = 0; n < count; ++n) {
        const FT_Span& span = spans[n];
        const float a = static_cast<float>(span.coverage) / 255.0f * colour.a;
        if (!(a > 0))
            continue;
        const int begin = std::max(0, static_cast<int>(span.x));
        const int end = std::min(static_cast<int>(span.x) + span.len, width);
        if (begin < end)
            pixel::blend_run(target->image->pixel(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(y)),
                             static_cast<std::size_t>(end - begin), colour.r * a, colour.g * a, colour.b * a, a);
    }
}

// 26.6 fixed point, kept well inside the rasterizer's coordinate range.
FT_Pos to_fixed(double pixels)
{
    constexpr double k_limit = 1 << 20;
    const double units = std::clamp(std::isfinite(pixels) ? pixels : 0.0, -k_limit, k_limit) * 64;
    return static_cast<FT_Pos>(units + (units < 0 ? -0.5 : 0.5)); // nearest, halves away from zero
}

} // namespace

PathFiller::PathFiller() : m_state(std::make_unique<State>())
{
    if (FT_Init_FreeType(&m_state->library) != 0)
        m_state->library = nullptr;
}

PathFiller::~PathFiller() = default;
PathFiller::PathFiller(PathFiller&&) noexcept = default;
PathFiller& PathFiller::operator=(PathFiller&&) noexcept = default;

void PathFiller::fill(Image& target, const Path& path, const Affine& path_to_pixels, const Rgba& colour)
{
    if (!m_state || !m_state->library || !(colour.a > 0) || !valid_colour(Rgba{colour.r, colour.g, colour.b, 0}))
        return;
    const Rgba paint{colour.r, colour.g, colour.b, std::min(colour.a, 1.0f)};

    auto& points = m_state->points;
    auto& tags = m_state->tags;
    auto& ends = m_state->contour_ends;
    points.clear();
    tags.clear();
    ends.clear();
    std::size_t contour_start = 0;
    const auto end_contour = [&] {
        // A contour needs at least two points; closing is implicit for the rasterizer.
        if (points.size() - contour_start >= 2)
            ends.push_back(static_cast<short>(points.size() - 1));
        else {
            points.resize(contour_start);
            tags.resize(contour_start);
        }
        contour_start = points.size();
    };
    const auto add = [&](const Path::Point& p, char tag) {
        points.push_back({to_fixed(path_to_pixels.apply_x(p.x, p.y)), to_fixed(path_to_pixels.apply_y(p.x, p.y))});
        tags.push_back(tag);
    };

    const auto& source = path.points();
    std::size_t next = 0;
    for (const Path::Verb verb : path.verbs()) {
        switch (verb) {
        case Path::Verb::Move:
            end_contour();
            add(source[next++], FT_CURVE_TAG_ON);
            break;
        case Path::Verb::Line:
            if (points.size() == contour_start)
                add(Path::Point{}, FT_CURVE_TAG_ON);
            add(source[next++], FT_CURVE_TAG_ON);
            break;
        case Path::Verb::Quad:
            if (points.size() == contour_start)
                add(Path::Point{}, FT_CURVE_TAG_ON);
            add(source[next++], FT_CURVE_TAG_CONIC);
            add(source[next++], FT_CURVE_TAG_ON);
            break;
        case Path::Verb::Cubic:
            if (points.size() == contour_start)
                add(Path::Point{}, FT_CURVE_TAG_ON);
            add(source[next++], FT_CURVE_TAG_CUBIC);
            add(source[next++], FT_CURVE_TAG_CUBIC);
            add(source[next++], FT_CURVE_TAG_ON);
            break;
        case Path::Verb::Close:
            end_contour();
            break;
        }
    }
    end_contour();
    if (ends.empty() || points.size() > SHRT_MAX)
        return;

    FT_Outline outline{};
    outline.n_contours = static_cast<short>(ends.size());
    outline.n_points = static_cast<short>(points.size());
    outline.points = points.data();
    outline.tags = tags.data();
    outline.contours = ends.data();
    outline.flags = FT_OUTLINE_NONE; // non-zero winding

    SpanTarget span_target{&target, paint};
    FT_Raster_Params params{};
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = blend_spans;
    params.user = &span_target;
    params.clip_box = {0, 0, static_cast<FT_Pos>(std::min<std::uint32_t>(target.width, SHRT_MAX)),
                       static_cast<FT_Pos>(std::min<std::uint32_t>(target.height, SHRT_MAX))};
    FT_Outline_Render(m_state->library, &outline, &params);
}

} // namespace draw
