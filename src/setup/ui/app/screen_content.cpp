/*
 * Builds a screen's title, body and buttons from the model's current state, changing nothing in
 * it. Texts come from the localisation tables, except on the Error screen, whose title and body
 * show_error has already put in the model. For Progress the body follows the running job's phase,
 * so the content can differ from one call to the next.
 */
#include "setup/ui/app/screen_content.h"

#include "setup/ui/app/localisation.h"

namespace app {

namespace {

ScreenButton button(std::string_view key, bool primary, bool enabled, ButtonAction action)
{
    return {std::string(text(key)), primary, enabled, action};
}

std::string progress_body(const InterfaceModel& model)
{
    // True before the first job starts and again once tick has collected one.
    if (!model.job)
        return std::string(text("progress.finishing"));
    return progress_text(*model.job->progress);
}

} // namespace

// Phase, done and total are read without a lock and may come from slightly different moments;
// the version is copied under the record's lock and is empty until the release is known.
std::string progress_text(const base::Progress& progress)
{
    switch (progress.phase()) {
    case base::Phase::Checking:
        return std::string(text("progress.checking"));
    case base::Phase::Downloading: {
        const std::string version = progress.version();
        // Both sizes are rounded up separately: 1 byte of 1048577 reads as 1 MB of 2 MB.
        const std::string done = size_text(progress.done());
        const std::string total = size_text(progress.total());
        return text_with("progress.downloading", {{"version", version}, {"done", done}, {"total", total}});
    }
    case base::Phase::Unpacking:
        return std::string(text("progress.unpacking"));
    case base::Phase::Closing:
        return std::string(text("progress.closing"));
    case base::Phase::Finishing:
        break;
    }
    return std::string(text("progress.finishing"));
}

ScreenContent screen_content(const InterfaceModel& model)
{
    // The two-argument form also serves a screen that is not current, such as the previous one
    // during a slide.
    return screen_content(model, model.screen);
}

ScreenContent screen_content(const InterfaceModel& model, Screen screen)
{
    ScreenContent content;
    switch (screen) {
    case Screen::Running:
        content.title = text("running.title");
        content.body = text("running.install_body");
        // A button's place in this list is the index used by the hit targets and the animation
        // keys: here Cancel is 0 and CloseAndInstall is 1. Reordering the list moves those too.
        content.buttons = {
            button("common.cancel", false, true, ButtonAction::Cancel),
            button("running.close_install", true, true, ButtonAction::CloseAndInstall),
        };
        break;
    case Screen::Progress: {
        content.title = text("progress.title");
        content.body = progress_body(model);
        content.progress_bar = true;
        const auto phase = model.job_phase();
        // Without a job the phase is nullopt and Cancel is disabled. The body read the phase
        // separately, so for one call it may still name an earlier phase than the one tested here.
        const bool can_cancel = phase && *phase < base::Phase::Closing;
        content.buttons = {button("common.cancel", false, can_cancel, ButtonAction::Cancel)};
        break;
    }
    case Screen::Error:
        content.title = model.error_title;
        content.body = model.error_body;
        // There is one primary button either way: Retry when it is offered, otherwise Close.
        if (model.retry_allowed) {
            content.buttons = {
                button("common.close", false, true, ButtonAction::Close),
                button("common.retry", true, true, ButtonAction::Retry),
            };
        } else {
            content.buttons = {button("common.close", true, true, ButtonAction::Close)};
        }
        break;
    }
    return content;
}

} // namespace app
