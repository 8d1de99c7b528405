#pragma once
// Text: five embedded faces, shaping of single lines, measuring, greedy wrapping at spaces, and
// filling glyph outlines into a canvas. Interface thread only.
//
// Glyph outlines are extracted once per (slot, glyph) in font units and cached forever,
// including the fact that a glyph has none; sizes and positions are applied by transform when
// drawing, so one cache entry serves every size and scale.

#include "setup/ui/draw/canvas.h"
#include "setup/ui/draw/layer_ops.h"
#include "setup/ui/draw/raster.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace text {

enum class FontSlot : std::uint8_t { Regular = 0, Medium = 1, SemiBold = 2, Bold = 3, ExtraBold = 4 };
inline constexpr std::size_t k_embedded_face_count = 5;

// The bytes of the embedded font file of a slot (0..4), exactly as committed.
std::span<const std::uint8_t> embedded_font_file(std::size_t slot);
// Its file name, for messages ("NotoSans-Regular.ttf").
std::string_view embedded_font_name(std::size_t slot);

// One positioned glyph: x is the pen position plus the glyph's x offset, y its y offset, both
// in points from the run's origin, y up.
struct PositionedGlyph {
    float x = 0;
    std::uint16_t id = 0;
    float y = 0;
};

// One shaped line.
struct TextRun {
    std::vector<PositionedGlyph> glyphs;
    float size = 0;  // points
    float width = 0; // advance width in points; tracking counts only between glyphs
    FontSlot slot = FontSlot::Regular;
};

struct LineHeight {
    float descender_units = 0; // font units, negative below the baseline
    float height = 0;          // points
};

// What the glyph cache holds for one (slot, glyph).
enum class CachedGlyph { NotCached, NoOutline, Outline };

class TextEngine {
public:
    // Loads the five embedded faces in slot order.
    TextEngine();
    // Loads the given font files instead; a file that does not parse is skipped.
    explicit TextEngine(const std::vector<std::span<const std::uint8_t>>& font_files);
    ~TextEngine();
    TextEngine(TextEngine&&) noexcept;
    TextEngine& operator=(TextEngine&&) noexcept;
    TextEngine(const TextEngine&) = delete;
    TextEngine& operator=(const TextEngine&) = delete;

    std::size_t face_count() const;

    // Shapes `text` (UTF-8) into one line with the shaper's default features; direction and
    // script come from the text, no language is set.
    TextRun shape_text(FontSlot slot, std::string_view text, float size, float tracking);

    // Line box of a face at a size: (ascender − descender) × size / units per em.
    LineHeight line_height(FontSlot slot, float size) const;

    // Greedy wrapping at U+0020 only, slot 0 at 15 points; a word wider than the limit stands
    // alone and overflows. Empty or all-space text gives no lines.
    std::vector<TextRun> wrap_words(std::string_view text, float limit);

    // Fills the run with its line box's top-left corner at (x, y) points; the baseline lies one
    // ascender below. The zoom magnifies the whole run about a pivot given in points.
    void draw_text(draw::Canvas& canvas, const TextRun& run, const draw::Rgba& colour, draw::Zoom zoom, float x,
                   float y);

    CachedGlyph cached_glyph(FontSlot slot, std::uint16_t glyph) const;

private:
    struct Face;
    const Face* face(FontSlot slot) const;
    const std::optional<draw::Path>& outline(FontSlot slot, const Face& face, std::uint16_t glyph);

    std::vector<std::unique_ptr<Face>> m_faces;
    std::unordered_map<std::uint32_t, std::optional<draw::Path>> m_glyphs;
    draw::PathFiller m_filler;
    struct Shaper;
    std::unique_ptr<Shaper> m_shaper;
};

} // namespace text
