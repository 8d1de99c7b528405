#pragma once
// The rasterizer operations the drawing code builds on: filling a whole buffer, compositing one
// premultiplied buffer onto another through an affine transform, and filling a path with
// anti-aliasing and the non-zero winding rule. Compositing runs on pixman; paths are filled by
// an exact-area scanline accumulator of our own, blended with the pixel rule of the draw module.

#include "setup/ui/draw/canvas.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace draw {

// x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Affine {
    double xx = 1;
    double xy = 0;
    double x0 = 0;
    double yx = 0;
    double yy = 1;
    double y0 = 0;

    static Affine translate(double dx, double dy) { return {1, 0, dx, 0, 1, dy}; }
    static Affine scale(double sx, double sy) { return {sx, 0, 0, 0, sy, 0}; }
    static Affine scale(double s) { return scale(s, s); }
    // translate(pivot) × scale(factor) × translate(−pivot).
    static Affine scale_about(double factor, double pivot_x, double pivot_y);

    // (a * b) applies b first, then a.
    Affine operator*(const Affine& rhs) const;
    std::optional<Affine> inverted() const;
    double apply_x(double x, double y) const { return xx * x + xy * y + x0; }
    double apply_y(double x, double y) const { return yx * x + yy * y + y0; }
    bool is_identity() const { return xx == 1 && xy == 0 && x0 == 0 && yx == 0 && yy == 1 && y0 == 0; }
};

// Replace writes the source's pixels over the target's: the same bytes as SourceOver onto a
// transparent target, without reading it.
enum class BlendMode { SourceOver, Plus, Replace };
enum class Sampling { Nearest, Bilinear };

// Fills every pixel with the premultiplied bytes of a straight colour (each channel × 255 + 0.5,
// truncated); a colour with a channel outside 0..1 fills with transparent black.
void fill(Image& target, const Rgba& colour);

// Draws `source` onto `target` through `source_to_target` with a paint of `opacity` (clamped to
// 0..1; nothing is drawn at 0). Pixels outside the source are transparent.
void composite(Image& target, const Image& source, const Affine& source_to_target, float opacity, BlendMode mode,
               Sampling sampling);

// A path of straight and curved segments: move, line, quadratic, cubic, close.
class Path {
public:
    enum class Verb : std::uint8_t { Move, Line, Quad, Cubic, Close };
    struct Point {
        float x = 0;
        float y = 0;
    };
    struct Bounds {
        float left = 0;
        float top = 0;
        float right = 0;
        float bottom = 0;
    };

    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();

    const std::vector<Verb>& verbs() const { return m_verbs; }
    const std::vector<Point>& points() const { return m_points; }
    // The box of every point, or nothing when the path has no points or a non-finite one.
    std::optional<Bounds> bounds() const;

private:
    std::vector<Verb> m_verbs;
    std::vector<Point> m_points;
};

// Fills paths into canvases. Holds the rasterizer's working buffers; one per thread.
class PathFiller {
public:
    PathFiller();
    ~PathFiller();
    PathFiller(PathFiller&&) noexcept;
    PathFiller& operator=(PathFiller&&) noexcept;

    // Fills `path` mapped through `path_to_pixels` with a straight colour, anti-aliased, non-zero
    // winding, source-over with the draw module's blend rule. Nothing is drawn for alpha ≤ 0;
    // a colour with a channel outside 0..1 is transparent.
    void fill(Image& target, const Path& path, const Affine& path_to_pixels, const Rgba& colour);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace draw
