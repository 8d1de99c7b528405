#include "setup/ui/text/text_engine.h"

#include "embedded/font_noto_sans_bold.h"
#include "embedded/font_noto_sans_extra_bold.h"
#include "embedded/font_noto_sans_medium.h"
#include "embedded/font_noto_sans_regular.h"
#include "embedded/font_noto_sans_semi_bold.h"

#include <hb-ot.h>
#include <hb.h>

#include <string>

namespace text {

namespace {

struct EmbeddedFont {
    const unsigned char* bytes;
    const std::size_t* size;
    std::string_view name;
};

const EmbeddedFont k_embedded[k_embedded_face_count] = {
    {font_noto_sans_regular, &font_noto_sans_regular_size, "NotoSans-Regular.ttf"},
    {font_noto_sans_medium, &font_noto_sans_medium_size, "NotoSans-Medium.ttf"},
    {font_noto_sans_semi_bold, &font_noto_sans_semi_bold_size, "NotoSans-SemiBold.ttf"},
    {font_noto_sans_bold, &font_noto_sans_bold_size, "NotoSans-Bold.ttf"},
    {font_noto_sans_extra_bold, &font_noto_sans_extra_bold_size, "NotoSans-ExtraBold.ttf"},
};

std::uint32_t cache_key(FontSlot slot, std::uint16_t glyph)
{
    return static_cast<std::uint32_t>(slot) << 16 | glyph;
}

// Outline callbacks of the shaper's font functions, straight into a path in font units (y up).
void on_move(hb_draw_funcs_t*, void* path, hb_draw_state_t*, float x, float y, void*)
{
    static_cast<draw::Path*>(path)->move_to(x, y);
}
void on_line(hb_draw_funcs_t*, void* path, hb_draw_state_t*, float x, float y, void*)
{
    static_cast<draw::Path*>(path)->line_to(x, y);
}
void on_quad(hb_draw_funcs_t*, void* path, hb_draw_state_t*, float cx, float cy, float x, float y, void*)
{
    static_cast<draw::Path*>(path)->quad_to(cx, cy, x, y);
}
void on_cubic(hb_draw_funcs_t*, void* path, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
              float y, void*)
{
    static_cast<draw::Path*>(path)->cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void on_close(hb_draw_funcs_t*, void* path, hb_draw_state_t*, void*) { static_cast<draw::Path*>(path)->close(); }

std::vector<std::span<const std::uint8_t>> embedded_files()
{
    std::vector<std::span<const std::uint8_t>> files;
    for (std::size_t slot = 0; slot < k_embedded_face_count; ++slot)
        files.push_back(embedded_font_file(slot));
    return files;
}

} // namespace

std::span<const std::uint8_t> embedded_font_file(std::size_t slot)
{
    if (slot >= k_embedded_face_count)
        return {};
    return {k_embedded[slot].bytes, *k_embedded[slot].size};
}

std::string_view embedded_font_name(std::size_t slot)
{
    return slot < k_embedded_face_count ? k_embedded[slot].name : std::string_view{};
}

struct TextEngine::Face {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr; // scale = units per em, so every position is in font units
    float units_per_em = 1000;
    float ascender = 0;  // font units
    float descender = 0; // font units, negative

    ~Face()
    {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

struct TextEngine::Shaper {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_draw_funcs_t* draw = nullptr;

    Shaper()
    {
        draw = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(draw, on_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(draw, on_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(draw, on_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(draw, on_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(draw, on_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(draw);
    }
    ~Shaper()
    {
        hb_draw_funcs_destroy(draw);
        hb_buffer_destroy(buffer);
    }
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;
};

TextEngine::TextEngine() : TextEngine(embedded_files()) {}

TextEngine::TextEngine(const std::vector<std::span<const std::uint8_t>>& font_files)
    : m_shaper(std::make_unique<Shaper>())
{
    for (const auto& file : font_files) {
        auto face = std::make_unique<Face>();
        // The bytes outlive the engine (embedded, or owned by the caller for as long as the engine).
        face->blob = hb_blob_create_or_fail(reinterpret_cast<const char*>(file.data()),
                                            static_cast<unsigned>(file.size()), HB_MEMORY_MODE_READONLY, nullptr,
                                            nullptr);
        if (!face->blob)
            continue;
        face->face = hb_face_create(face->blob, 0);
        if (hb_face_get_glyph_count(face->face) == 0 || hb_face_get_upem(face->face) == 0)
            continue;
        face->font = hb_font_create(face->face);
        face->units_per_em = static_cast<float>(hb_face_get_upem(face->face));
        hb_position_t ascender = 0;
        hb_position_t descender = 0;
        // The typographic values when the face asks for them, else the horizontal header's.
        hb_ot_metrics_get_position_with_fallback(face->font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender);
        hb_ot_metrics_get_position_with_fallback(face->font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender);
        face->ascender = static_cast<float>(ascender);
        face->descender = static_cast<float>(descender);
        m_faces.push_back(std::move(face));
    }
}

TextEngine::~TextEngine() = default;
TextEngine::TextEngine(TextEngine&&) noexcept = default;
TextEngine& TextEngine::operator=(TextEngine&&) noexcept = default;

std::size_t TextEngine::face_count() const { return m_faces.size(); }

const TextEngine::Face* TextEngine::face(FontSlot slot) const
{
    if (m_faces.empty())
        return nullptr;
    const auto index = static_cast<std::size_t>(slot);
    return index < m_faces.size() ? m_faces[index].get() : m_faces[0].get();
}

TextRun TextEngine::shape_text(FontSlot slot, std::string_view text, float size, float tracking)
{
    TextRun run;
    run.size = size;
    run.slot = slot;
    const Face* f = face(slot);
    if (!f || text.empty())
        return run;

    hb_buffer_t* buffer = m_shaper->buffer;
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    // Script and direction from the text itself. No language: the process locale must not
    // change which glyphs a text gets.
    unsigned count = 0;
    const hb_glyph_info_t* chars = hb_buffer_get_glyph_infos(buffer, &count);
    hb_script_t script = HB_SCRIPT_UNKNOWN;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    for (unsigned i = 0; i < count; ++i) {
        const hb_script_t s = hb_unicode_script(unicode, chars[i].codepoint);
        if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) {
            script = s;
            break;
        }
    }
    hb_buffer_set_script(buffer, script);
    const hb_direction_t direction = hb_script_get_horizontal_direction(script);
    hb_buffer_set_direction(buffer, direction == HB_DIRECTION_INVALID ? HB_DIRECTION_LTR : direction);
    hb_shape(f->font, buffer, nullptr, 0);

    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    const float k = size / f->units_per_em;
    float pen = 0;
    run.glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t id = infos[i].codepoint;
        run.glyphs.push_back({pen + static_cast<float>(positions[i].x_offset) * k,
                              static_cast<std::uint16_t>(id < 65536 ? id : 0),
                              static_cast<float>(positions[i].y_offset) * k});
        pen += static_cast<float>(positions[i].x_advance) * k + tracking;
    }
    run.width = count > 0 ? pen - tracking : 0;
    return run;
}

LineHeight TextEngine::line_height(FontSlot slot, float size) const
{
    const Face* f = face(slot);
    if (!f)
        return {};
    return {f->descender, (f->ascender - f->descender) * size / f->units_per_em};
}

std::vector<TextRun> TextEngine::wrap_words(std::string_view text, float limit)
{
    constexpr float k_size = 15;
    std::vector<TextRun> lines;
    std::string current;
    std::string candidate;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        const std::string_view piece = text.substr(start, space == std::string_view::npos ? text.size() - start
                                                                                          : space - start);
        if (current.empty()) {
            current = piece;
        } else {
            candidate.assign(current).append(" ").append(piece);
            if (shape_text(FontSlot::Regular, candidate, k_size, 0).width <= limit) {
                current.swap(candidate);
            } else {
                lines.push_back(shape_text(FontSlot::Regular, current, k_size, 0));
                current = piece;
            }
        }
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (!current.empty())
        lines.push_back(shape_text(FontSlot::Regular, current, k_size, 0));
    return lines;
}

const std::optional<draw::Path>& TextEngine::outline(FontSlot slot, const Face& f, std::uint16_t glyph)
{
    const auto [entry, inserted] = m_glyphs.try_emplace(cache_key(slot, glyph));
    if (inserted) {
        draw::Path path;
        hb_font_get_glyph_shape(f.font, glyph, m_shaper->draw, &path);
        if (path.points().size() >= 2 && path.bounds())
            entry->second = std::move(path);
    }
    return entry->second;
}

CachedGlyph TextEngine::cached_glyph(FontSlot slot, std::uint16_t glyph) const
{
    const auto entry = m_glyphs.find(cache_key(slot, glyph));
    if (entry == m_glyphs.end())
        return CachedGlyph::NotCached;
    return entry->second ? CachedGlyph::Outline : CachedGlyph::NoOutline;
}

void TextEngine::draw_text(draw::Canvas& canvas, const TextRun& run, const draw::Rgba& colour, draw::Zoom zoom,
                           float x, float y)
{
    const Face* f = face(run.slot);
    if (!f || !(colour.a > 0) || run.glyphs.empty())
        return;
    // The cache is keyed by the slot that actually supplied the outlines.
    const auto slot = static_cast<std::size_t>(run.slot) < m_faces.size() ? run.slot : FontSlot::Regular;
    const double s = canvas.scale;
    const double k = run.size / f->units_per_em;
    const double baseline = y + f->ascender * k;
    const draw::Affine zoom_transform = zoom.factor == 1
                                            ? draw::Affine{}
                                            : draw::Affine::scale_about(zoom.factor, s * zoom.pivot_x, s * zoom.pivot_y);
    for (const PositionedGlyph& glyph : run.glyphs) {
        const std::optional<draw::Path>& path = outline(slot, *f, glyph.id);
        if (!path)
            continue;
        const draw::Affine to_pixels{k * s, 0, s * (x + glyph.x), 0, -k * s, s * (baseline - glyph.y)};
        m_filler.fill(canvas, *path, zoom_transform * to_pixels, colour);
    }
}

} // namespace text
