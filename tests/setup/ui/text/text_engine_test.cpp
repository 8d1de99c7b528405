/*
 * Tests the text engine from font metrics and shaping through wrapping to drawn pixels. Runs come
 * from shape_text or wrap_words and go to draw_text, and the results are compared with a direct
 * HarfBuzz shaping, with equivalent drawings or with reference pictures. The TextEngineTest cases
 * share one engine and therefore its glyph cache, so what one case draws is visible to the next.
 * The TextEngineFaces cases build their own engines to control which faces load.
 */
#include "setup/ui/draw/raster.h"
#include "setup/ui/text/text_engine.h"
#include "support/picture.h"

#include <gtest/gtest.h>
#include <hb.h>

#include <memory>

namespace {

using text::FontSlot;

constexpr const char* k_references = "tests/setup/ui/text/references";
const draw::Rgba k_paper{0.96f, 0.97f, 0.98f, 1};
const draw::Rgba k_ink{0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 1};

class TextEngineTest : public ::testing::Test {
protected:
    static text::TextEngine& engine()
    {
        // Built on first use and kept for the whole process, so the faces load once. Cached glyphs
        // also outlive each test: the cache test below relies on no earlier test having drawn its
        // Medium or Bold glyphs with this engine.
        static text::TextEngine shared;
        return shared;
    }
};

TEST_F(TextEngineTest, LoadsTheFiveFaces) { EXPECT_EQ(engine().face_count(), 5u); }

// The line height is 1.362 times the size in each face: 15 gives 20.43, 24 gives 32.688 and 30
// gives 40.86. Equal metrics across the slots mean that a change of weight does not move the lines
// below.
TEST_F(TextEngineTest, LineHeights)
{
    for (const FontSlot slot : {FontSlot::Regular, FontSlot::Medium, FontSlot::SemiBold, FontSlot::Bold,
                                FontSlot::ExtraBold}) {
        const text::LineHeight line = engine().line_height(slot, 15);
        EXPECT_FLOAT_EQ(line.height, 20.43f) << static_cast<int>(slot);
        EXPECT_EQ(line.descender_units, -293) << static_cast<int>(slot);
    }
    EXPECT_FLOAT_EQ(engine().line_height(FontSlot::ExtraBold, 30).height, 40.86f);
    // The first body line of the card: title top + title line + 8.
    EXPECT_NEAR(156 + engine().line_height(FontSlot::Bold, 24).height + 8, 196.688f, 1e-4);
    EXPECT_NEAR(engine().line_height(FontSlot::Regular, 15).height * 1.15f, 23.4945f, 1e-4);
}

TEST_F(TextEngineTest, ShapingWidthsAndTracking)
{
    // With no glyphs there are no gaps, so the tracking must not leak into the width: 0, not -1.2
    // or 1.2.
    const text::TextRun empty = engine().shape_text(FontSlot::Regular, "", 15, -1.2f);
    EXPECT_TRUE(empty.glyphs.empty());
    EXPECT_EQ(empty.width, 0);

    const text::TextRun a = engine().shape_text(FontSlot::Regular, "A", 15, 0);
    ASSERT_EQ(a.glyphs.size(), 1u);
    EXPECT_GT(a.width, 5);
    EXPECT_FLOAT_EQ(engine().shape_text(FontSlot::Regular, "A", 15, -1.2f).width, a.width); // none after the last

    const text::TextRun av = engine().shape_text(FontSlot::Regular, "AV", 15, 0);
    const text::TextRun v = engine().shape_text(FontSlot::Regular, "V", 15, 0);
    // The kerned pair must be narrower than its two letters shaped apart, which shows that the
    // tracking checks below run on top of kerning instead of replacing it.
    EXPECT_LT(av.width, a.width + v.width); // kerned by default
    EXPECT_FLOAT_EQ(engine().shape_text(FontSlot::Regular, "AV", 15, -1.2f).width, av.width - 1.2f);
    // The second glyph moves by the full tracking, because the only gap of the run lies before it.
    EXPECT_FLOAT_EQ(engine().shape_text(FontSlot::Regular, "AV", 15, -1.2f).glyphs[1].x, av.glyphs[1].x - 1.2f);

    const text::TextRun wordmark = engine().shape_text(FontSlot::ExtraBold, "Vantoria", 30, -1.2f);
    EXPECT_EQ(wordmark.glyphs.size(), 8u);
    EXPECT_EQ(wordmark.slot, FontSlot::ExtraBold);
    EXPECT_EQ(wordmark.size, 30);
    // Widths scale with the size, and tracking adds once between each two glyphs.
    EXPECT_FLOAT_EQ(engine().shape_text(FontSlot::ExtraBold, "Vantoria", 60, 0).width,
                    2 * engine().shape_text(FontSlot::ExtraBold, "Vantoria", 30, 0).width);
    // Eight glyphs have seven gaps, so the tracked wordmark is 7 × 1.2 = 8.4 narrower than the
    // untracked one.
    EXPECT_NEAR(wordmark.width, engine().shape_text(FontSlot::ExtraBold, "Vantoria", 30, 0).width - 7 * 1.2f, 1e-4);
}

// One line shaped by asking the shaper directly and placing its glyphs by hand: pen positions
// are advances × size / units per em plus the tracking between glyphs, in double precision.
struct HandShaped {
    std::vector<std::uint32_t> ids;
    std::vector<double> xs;
    double width = 0;
};

// Gives an expected result that does not pass through the engine's shaping code; it shares only
// the embedded font file with it. Features are left at HarfBuzz's defaults, which include kerning.
HandShaped shape_by_hand(FontSlot slot, const std::string& line, double size, double tracking)
{
    const auto file = text::embedded_font_file(static_cast<std::size_t>(slot));
    // The blob refers to the embedded bytes without copying them and has no destroy callback, so
    // those bytes must outlive it. Each HarfBuzz object is released by its own destroy function
    // when the function returns.
    const std::unique_ptr<hb_blob_t, decltype(&hb_blob_destroy)> blob(
        hb_blob_create(reinterpret_cast<const char*>(file.data()), static_cast<unsigned>(file.size()),
                       HB_MEMORY_MODE_READONLY, nullptr, nullptr),
        hb_blob_destroy);
    const std::unique_ptr<hb_face_t, decltype(&hb_face_destroy)> face(hb_face_create(blob.get(), 0), hb_face_destroy);
    const std::unique_ptr<hb_font_t, decltype(&hb_font_destroy)> font(hb_font_create(face.get()), hb_font_destroy);
    const std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> buffer(hb_buffer_create(), hb_buffer_destroy);
    hb_buffer_add_utf8(buffer.get(), line.data(), static_cast<int>(line.size()), 0, static_cast<int>(line.size()));
    // Script and direction are taken from the text itself, which lets the same code shape both the
    // Latin and the Cyrillic lines.
    hb_buffer_guess_segment_properties(buffer.get());
    hb_shape(font.get(), buffer.get(), nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), nullptr);
    // A new HarfBuzz font is scaled to its units per em, so positions arrive in font units and
    // this factor turns them into the units of size.
    const double k = size / hb_face_get_upem(face.get());
    HandShaped out;
    double pen = 0;
    for (unsigned i = 0; i < count; ++i) {
        // After shaping, codepoint holds the glyph index in the face and no longer the Unicode
        // character.
        out.ids.push_back(infos[i].codepoint);
        // The offset shifts only this glyph; the pen moves on by the advance alone, so an offset
        // never carries over to the glyphs that follow.
        out.xs.push_back(pen + positions[i].x_offset * k);
        pen += positions[i].x_advance * k + tracking;
    }
    // The loop adds tracking after the last glyph too, so one is taken back. Two glyphs with
    // advances of 10 and tracking -1.2 leave the pen at 17.6 and give a width of 18.8. An empty
    // line must skip this, or its width would be minus the tracking.
    out.width = count > 0 ? pen - tracking : 0;
    return out;
}

TEST_F(TextEngineTest, RunsMatchTheShaperAskedDirectly)
{
    struct Case {
        FontSlot slot;
        const char* line;
        float size, tracking;
    };
    const Case cases[] = {
        {FontSlot::ExtraBold, "Vantoria", 30, -1.2f},          // the wordmark
        {FontSlot::Bold, "Installing Vantoria…", 24, -0.4f},   // a card title
        {FontSlot::Regular, "Закрываем Vantoria…", 15, 0},     // a body line
        {FontSlot::SemiBold, "Close and install", 14, -0.07f}, // a button label
        {FontSlot::Medium, "AVATAR WAVE", 15, 0.5f},           // kerned pairs, positive tracking
    };
    // Glyph ids must match exactly, while positions may differ by a thousandth because the engine
    // returns floats and the expected values are doubles. The count is asserted first, since the
    // inner loop indexes both lists.
    for (const Case& c : cases) {
        const text::TextRun run = engine().shape_text(c.slot, c.line, c.size, c.tracking);
        const HandShaped expected = shape_by_hand(c.slot, c.line, c.size, c.tracking);
        ASSERT_EQ(run.glyphs.size(), expected.ids.size()) << c.line;
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
            EXPECT_EQ(run.glyphs[i].id, expected.ids[i]) << c.line << " glyph " << i;
            EXPECT_NEAR(run.glyphs[i].x, expected.xs[i], 1e-3) << c.line << " glyph " << i;
        }
        EXPECT_NEAR(run.width, expected.width, 1e-3) << c.line;
        EXPECT_EQ(run.slot, c.slot);
        EXPECT_EQ(run.size, c.size);
    }
}

TEST_F(TextEngineTest, TwoSpacesStayTwoSpaces)
{
    const text::TextRun one = engine().shape_text(FontSlot::Regular, "a b", 15, 0);
    const text::TextRun two = engine().shape_text(FontSlot::Regular, "a  b", 15, 0);
    const text::TextRun space = engine().shape_text(FontSlot::Regular, " ", 15, 0);
    // The glyphs are a, space, space, b, so the two spaces sit at indexes 1 and 2 and must be the
    // same glyph. The width may grow only by the advance of one space.
    ASSERT_EQ(two.glyphs.size(), 4u);
    EXPECT_EQ(two.glyphs[1].id, two.glyphs[2].id);
    EXPECT_FLOAT_EQ(two.width, one.width + space.width);
}

// Wrapped lines are identified by their widths: each expected line is shaped on its own and must
// give exactly the same float. Comparing whole vectors checks the number of lines as well.
TEST_F(TextEngineTest, WrapWords)
{
    text::TextEngine& e = engine();
    const auto width = [&](const char* s) { return e.shape_text(FontSlot::Regular, s, 15, 0).width; };
    const auto texts = [&](const std::vector<text::TextRun>& lines) {
        std::vector<float> widths;
        for (const auto& line : lines)
            widths.push_back(line.width);
        return widths;
    };
    struct Case {
        const char* text;
        float limit;
        std::vector<const char*> lines;
    };
    // Measured instead of written as a number, so that the limits below fall just above, exactly
    // on and just under the width of the two words.
    const float pair = width("short words");
    // A word wider than the limit gets a line to itself and is not split, and the words after it
    // start a new line. Spaces inside a line are kept, but text that is empty or only spaces gives
    // no lines at all.
    const std::vector<Case> cases = {
        {"short words", pair + 1, {"short words"}},
        {"short words", pair, {"short words"}}, // at most the limit still fits
        {"short words", pair - 0.5f, {"short", "words"}},
        {"a unbreakablewordthatistoowide b c", 60, {"a", "unbreakablewordthatistoowide", "b c"}},
        {"two  spaces", 400, {"two  spaces"}},
        {"", 400, {}},
        {"   ", 400, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> expected;
        for (const char* line : c.lines)
            expected.push_back(width(line));
        const auto lines = e.wrap_words(c.text, c.limit);
        EXPECT_EQ(texts(lines), expected) << "'" << c.text << "' at " << c.limit;
        // wrap_words takes neither slot nor size, so its runs must carry the Regular 15 used for
        // the expected widths.
        for (const auto& line : lines) {
            EXPECT_EQ(line.slot, FontSlot::Regular);
            EXPECT_EQ(line.size, 15);
        }
    }
}

// The cache has three answers for a glyph: never drawn, drawn but without an outline, and drawn
// with one. Shaping alone must leave it at the first; only draw_text moves it on.
TEST_F(TextEngineTest, GlyphCacheRemembersMissingOutlines)
{
    const text::TextRun space = engine().shape_text(FontSlot::Medium, " ", 15, 0);
    ASSERT_EQ(space.glyphs.size(), 1u);
    const std::uint16_t id = space.glyphs[0].id;
    EXPECT_EQ(engine().cached_glyph(FontSlot::Medium, id), text::CachedGlyph::NotCached);
    draw::Canvas canvas(40, 30, 1);
    engine().draw_text(canvas, space, k_ink, {}, 2, 2);
    EXPECT_EQ(engine().cached_glyph(FontSlot::Medium, id), text::CachedGlyph::NoOutline);
    // The second draw takes the path where the missing outline is already known, and must still
    // leave the canvas untouched.
    engine().draw_text(canvas, space, k_ink, {}, 2, 2);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(canvas.pixels.size(), 0));

    const text::TextRun v = engine().shape_text(FontSlot::Medium, "V", 15, 0);
    engine().draw_text(canvas, v, k_ink, {}, 2, 2);
    EXPECT_EQ(engine().cached_glyph(FontSlot::Medium, v.glyphs[0].id), text::CachedGlyph::Outline);
    // The same glyph id under another slot is a separate entry, as an id has meaning only within
    // its own face.
    EXPECT_EQ(engine().cached_glyph(FontSlot::Bold, v.glyphs[0].id), text::CachedGlyph::NotCached);
}

TEST_F(TextEngineTest, NothingDrawnForTransparentOrInvalidColour)
{
    const text::TextRun run = engine().shape_text(FontSlot::Regular, "Hi", 15, 0);
    draw::Canvas canvas(40, 30, 1);
    engine().draw_text(canvas, run, {0, 0, 0, 0}, {}, 2, 2);
    // Red at 1.2 lies above the range of 0 to 1, so the colour is refused as a whole and not
    // clamped.
    engine().draw_text(canvas, run, {1.2f, 0, 0, 1}, {}, 2, 2);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(canvas.pixels.size(), 0));
}

TEST_F(TextEngineTest, ZoomScalesTheRunAboutThePivot)
{
    // Zoom 2 about (10, 5) points at scale 1 puts point p at pixel 2p − (10, 5), as a canvas of
    // scale 2 does for the run moved by −(5, 2.5) points.
    const text::TextRun run = engine().shape_text(FontSlot::SemiBold, "Zoom", 14, -0.07f);
    draw::Canvas zoomed(90, 50, 1);
    // The run's origin (8, 6) lands on pixel (2 × 8 - 10, 2 × 6 - 5) = (6, 7). On the other canvas
    // (3, 3.5) points at scale 2 give the same pixel.
    engine().draw_text(zoomed, run, k_ink, {2, 10, 5}, 8, 6);
    draw::Canvas doubled(90, 50, 2);
    engine().draw_text(doubled, run, k_ink, {}, 8 - 5, 6 - 2.5f);
    int worst = 0;
    // Both canvases are 90 by 50 pixels whatever their scale, so one index addresses the same byte
    // in each.
    for (std::size_t i = 0; i < zoomed.pixels.size(); ++i)
        worst = std::max(worst, std::abs(zoomed.pixels[i] - doubled.pixels[i]));
    EXPECT_LE(worst, 2);
    // Two blank canvases would also agree, so some pixel must be strongly covered for the
    // comparison to count.
    EXPECT_GT(*std::max_element(zoomed.pixels.begin(), zoomed.pixels.end()), 200);
}

TEST(TextEngineFaces, WithoutFacesNothingShapesOrDraws)
{
    // The empty list is spelled out with its type to select the constructor that takes faces; the
    // default constructor would load the embedded ones.
    text::TextEngine none(std::vector<std::span<const std::uint8_t>>{});
    EXPECT_EQ(none.face_count(), 0u);
    const text::TextRun run = none.shape_text(FontSlot::Bold, "Vantoria", 30, 0);
    EXPECT_TRUE(run.glyphs.empty());
    EXPECT_EQ(run.width, 0);
    EXPECT_EQ(none.line_height(FontSlot::Bold, 30).height, 0);
    // Either no lines or lines without glyphs are accepted here.
    for (const auto& line : none.wrap_words("some words", 100))
        EXPECT_TRUE(line.glyphs.empty());
    draw::Canvas canvas(10, 10, 1);
    // This engine cannot shape a run with glyphs, so one is filled in by hand to take draw_text
    // past the empty-run case with no face behind it.
    text::TextRun borrowed;
    borrowed.glyphs.push_back({0, 36, 0});
    borrowed.size = 15;
    none.draw_text(canvas, borrowed, k_ink, {}, 0, 0);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(canvas.pixels.size(), 0));
}

TEST(TextEngineFaces, UnknownSlotsAndBrokenFilesFallBackToSlotZero)
{
    const std::uint8_t junk[] = {1, 2, 3, 4};
    // The four junk bytes are no font, so only the first of the two entries counts as a face. Bold
    // and ExtraBold then have none of their own and must give the widths, heights and pixels of
    // Regular.
    text::TextEngine one({text::embedded_font_file(0), std::span<const std::uint8_t>(junk)});
    EXPECT_EQ(one.face_count(), 1u);
    const text::TextRun bold = one.shape_text(FontSlot::Bold, "Vantoria", 15, 0);
    const text::TextRun regular = one.shape_text(FontSlot::Regular, "Vantoria", 15, 0);
    EXPECT_EQ(bold.width, regular.width);
    EXPECT_EQ(one.line_height(FontSlot::ExtraBold, 15).height, one.line_height(FontSlot::Regular, 15).height);
    draw::Canvas from_bold(120, 30, 1);
    draw::Canvas from_regular(120, 30, 1);
    one.draw_text(from_bold, bold, k_ink, {}, 2, 2);
    one.draw_text(from_regular, regular, k_ink, {}, 2, 2);
    EXPECT_EQ(from_bold.pixels, from_regular.pixels);
}

TEST_F(TextEngineTest, WordmarkPictures)
{
    for (const float scale : {1.0f, 2.0f}) {
        const text::TextRun run = engine().shape_text(FontSlot::ExtraBold, "Vantoria", 30, -1.2f);
        // The canvas takes its size in pixels but draws in points, so the picture is 140 by 50
        // pixels at scale 1 and 280 by 100 at scale 2, with the same origin passed to draw_text in
        // both.
        draw::Canvas canvas(draw::pixels_ceil(140 * scale), draw::pixels_ceil(50 * scale), scale);
        draw::fill(canvas, k_paper);
        engine().draw_text(canvas, run, k_ink, {}, 8.5f, 4.25f);
        EXPECT_TRUE(
            testing_support::matches_reference(canvas, k_references, "wordmark_x" + std::to_string(int(scale))));
    }
}

TEST_F(TextEngineTest, WrappedCyrillicBodyPicture)
{
    const char* body = "Загружается Vantoria 2.1.0: 48,2 из 140,0 МБ. Установка продолжится сама, "
                       "окно можно не закрывать: приложение откроется само.";
    const auto lines = engine().wrap_words(body, 392);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_LE(line.width, 392);
    const float scale = 2;
    // The spacing is 20.43 × 1.15 = 23.4945, so the three lines start at 6, 29.4945 and 52.989 and
    // end within the 84 points of the canvas. The limit of 392 leaves 14 points on either side of
    // the 420.
    const float pitch = engine().line_height(FontSlot::Regular, 15).height * 1.15f;
    draw::Canvas canvas(draw::pixels_ceil(420 * scale), draw::pixels_ceil(84 * scale), scale);
    draw::fill(canvas, {1, 1, 1, 1});
    for (std::size_t i = 0; i < lines.size(); ++i)
        engine().draw_text(canvas, lines[i], {0x16 / 255.0f, 0x17 / 255.0f, 0x1A / 255.0f, 0.7f}, {}, 14,
                           6 + static_cast<float>(i) * pitch);
    EXPECT_TRUE(testing_support::matches_reference(canvas, k_references, "body_cyrillic_x2"));
}

} // namespace
