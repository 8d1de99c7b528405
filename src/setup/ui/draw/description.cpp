/*
 * Describes the current screen as a list of elements in reading order, using the content and
 * layout functions that painting uses, so the frames match what is drawn at rest. Transitions,
 * reveals and press zoom do not enter into it. It only reads the model and builds a new
 * description on each call.
 */
#include "setup/ui/draw/description.h"

#include "setup/ui/app/localisation.h"
#include "setup/ui/app/screen_content.h"
#include "setup/ui/draw/card.h"
#include "setup/ui/draw/frame.h"
#include "setup/ui/draw/input.h"

#include <algorithm>

namespace draw {

namespace {

using text::FontSlot;

// A frame clipped to the 600 × 470 point view: a long unbreakable word runs past the card, but
// nothing is shown (or can be found by a screen reader) outside the view.
app::ViewRect view_rect(const Rect& r)
{
    // The far edges are clamped to no less than the near ones, so a size is never negative: x 580
    // with width 50 gives width 20, and a rectangle wholly to the right gives width 0 at 600.
    const float left = std::clamp(r.x, 0.0f, k_window_width);
    const float top = std::clamp(r.y, 0.0f, k_window_height);
    const float right = std::clamp(r.x + r.w, left, k_window_width);
    const float bottom = std::clamp(r.y + r.h, top, k_window_height);
    return {left, top, right - left, bottom - top};
}

// Without a job the last displayed position stands in. An empty result means indeterminate, and
// describe then sets no percentage text.
std::optional<float> progress_value(const app::InterfaceModel& model)
{
    if (!model.job)
        return std::clamp(model.displayed_progress, 0.0f, 1.0f);
    const base::Progress& progress = *model.job->progress;
    const base::Phase phase = progress.phase();
    if (phase == base::Phase::Checking)
        return std::nullopt;
    return progress_target(phase, progress.done(), progress.total());
}

} // namespace

app::Description describe(const app::InterfaceModel& model, text::TextEngine& engine)
{
    const app::ScreenContent content = app::screen_content(model);
    const CardLayout layout = layout_card(engine, content);
    app::Description out;
    // Callers finish with the returned reference before the next add, so it does not matter if
    // growing the list moves its elements.
    auto add = [&out](app::Role role, std::string label, const Rect& frame) -> app::AccessibleElement& {
        app::AccessibleElement& e = out.elements.emplace_back();
        e.role = role;
        e.label = std::move(label);
        e.frame = view_rect(frame);
        return e;
    };

    add(app::Role::Text, k_wordmark_text, wordmark_rect(engine));
    add(app::Role::Heading, content.title,
        {layout.title_left, layout.title_top, layout.title.width, engine.line_height(FontSlot::Bold, 24).height});
    if (!layout.body.empty()) {
        float width = 0;
        for (const text::TextRun& line : layout.body)
            width = std::max(width, line.width);
        // The last line counts with its own height, not the pitch: three lines of 18 points at
        // pitch 20.7 give 59.4. The check for an empty body keeps size() - 1 from wrapping.
        const float height = static_cast<float>(layout.body.size() - 1) * layout.body_pitch
                             + engine.line_height(FontSlot::Regular, 15).height;
        add(app::Role::Text, content.body, {layout.title_left, layout.body_top, width, height});
    }
    if (content.progress_bar) {
        app::AccessibleElement& bar =
            add(app::Role::Progress, std::string(app::text("accessibility.progress")), layout.progress_bar);
        bar.progress = progress_value(model);
        if (bar.progress)
            bar.value_text = app::text_with("accessibility.percent",
                                            {{"percent", std::to_string(app::whole_percent(*bar.progress))}});
    }
    const app::HitTarget return_target = return_button(content);
    for (std::size_t i = 0; i < std::min(layout.buttons.size(), content.buttons.size()); ++i) {
        const app::ScreenButton& button = content.buttons[i];
        app::AccessibleElement& e = add(app::Role::Button, button.label, layout.buttons[i]);
        e.enabled = button.enabled;
        e.is_default = return_target == i;
        e.is_cancel = button.enabled && stands_for_escape(button);
        e.focused = button.enabled && model.focus_target == i;
        // The same index that painting and focus_target use.
        e.button = i;
    }
    return out;
}

} // namespace draw
