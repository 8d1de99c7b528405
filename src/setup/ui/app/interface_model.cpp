/*
 * Moves the installer window between its screens and starts and ends the install job. Control
 * enters through on_launched, tick, perform and request_close. The first job starts from
 * on_launched, later ones from a button, and tick notices the end of a job and lets collect_job
 * choose between quitting and the error screen. The optional `job` is the state these methods
 * share: while it is set a job is under way, and closing has to wait for its result.
 */
#include "setup/ui/app/interface_model.h"

#include "setup/online/install.h"
#include "setup/running_apps.h"
#include "setup/ui/app/localisation.h"

namespace app {

// The last value in each row becomes retry_allowed. It is false for NoKey, NoRelease and
// OldSystem, which leaves the error screen with Close as its only button.
ErrorTexts error_texts(const base::SetupError& error)
{
    using Kind = base::SetupError::Kind;
    const std::string install_title(text("error.install_title"));
    switch (error.kind()) {
    case Kind::Space:
        return {install_title, text_with("error.space", {{"size", size_text(error.missing_bytes())}}), true};
    case Kind::StillRunning:
        return {install_title, std::string(text("error.still_running")), true};
    case Kind::Io:
    case Kind::Cancelled: // handled before; kept here so that every kind has texts
        return {install_title, text_with("error.io", {{"detail", error.text()}}), true};
    case Kind::NoKey:
        return {install_title, std::string(text("error.no_key")), false};
    case Kind::Offline:
        return {std::string(text("error.offline_title")), std::string(text("error.offline_body")), true};
    case Kind::NoRelease:
        return {install_title, std::string(text("error.no_release")), false};
    case Kind::Rejected:
        return {install_title, text_with("error.rejected", {{"detail", error.text()}}), true};
    case Kind::OldSystem:
        return {install_title, text_with("error.old_system", {{"version", error.text()}}), false};
    }
    // Reached when no case returned; the body is then empty. With no default label, a compiler can
    // warn about a kind that has no case.
    return {install_title, {}, true};
}

namespace {

float tween_value(const std::map<ButtonKey, Tween>& tweens, ButtonKey key, float rest, Instant now)
{
    // find instead of operator[], so that reading a value never adds an entry and works on a const
    // model.
    auto it = tweens.find(key);
    return it == tweens.end() ? rest : it->second.value(now);
}

Tween& tween_at(std::map<ButtonKey, Tween>& tweens, ButtonKey key, float rest)
{
    // try_emplace leaves an existing entry alone, so asking again does not reset an animation
    // under way. References into a std::map stay valid when other buttons are added.
    return tweens.try_emplace(key, Tween::standing(rest)).first->second;
}

} // namespace

ModelHooks ModelHooks::system()
{
    ModelHooks hooks;
    hooks.is_running = [](const std::string& target) { return setup::is_running(target); };
    hooks.launch_app = [](const std::string& target, bool sandbox) { setup::launch_app(target, sandbox); };
    hooks.run_job = online::install;
    return hooks;
}

InterfaceModel::InterfaceModel(setup::Settings settings, Instant now, ModelHooks hooks)
    : reduce_motion(settings.reduce_motion),
      progress_timestamp(now),
      shown_at(now),
      paths(std::move(settings.paths)),
      dark(settings.dark),
      m_hooks(std::move(hooks))
{
}

void InterfaceModel::set_screen(Screen s, Instant now)
{
    // Asking for the current screen changes nothing. The model begins on Progress, so a job
    // started straight from on_launched causes no slide and leaves previous_screen empty.
    if (s == screen)
        return;
    previous_screen = screen;
    screen = s;
    // The targets are indices into the old screen's button list. Index 1, valid on Running, would
    // point past the single button of Progress.
    hover_target.reset();
    pressed_target.reset();
    focus_target.reset();
    if (reduce_motion)
        transition = Tween::standing(1.0f);
    else
        transition = Tween{now, k_transition_duration, 0.0f, 1.0f, k_transition_easing};
}

void InterfaceModel::start_job(bool close_running, Instant now)
{
    auto progress = std::make_shared<base::Progress>();
    auto cancel = std::make_shared<base::CancelFlag>();
    online::InstallJob install{paths.target, paths.cache_directory, close_running, progress, cancel};
    job.emplace(JobLink{progress, cancel, JobThread::start(m_hooks.run_job, std::move(install))});
    // collect_job leaves this at 1, so without the reset a retry would begin with a full bar.
    displayed_progress = 0.0f;
    progress_timestamp = now;
    set_screen(Screen::Progress, now);
}

void InterfaceModel::on_launched(Instant now)
{
    shown_at = now;
    // A later call restarts the intro clock and does nothing else.
    if (!automatic_start || job)
        return;
    // Used up on both paths: once Running is shown, a job starts only from a button.
    automatic_start = false;
    if (m_hooks.is_running(paths.target))
        set_screen(Screen::Running, now);
    else
        start_job(false, now);
}

TickResult InterfaceModel::tick(Instant now)
{
    // When collect_job returns false the code goes on, and the timer is judged with `job` already
    // empty and the error screen set.
    if (job && job->thread.finished() && collect_job(now))
        return {true, false};

    // A now before shown_at counts as intro. With 1250 ms, a tick 1249 ms after shown_at is still
    // inside and one at 1250 ms is not.
    const bool in_intro = now < shown_at || now - shown_at < k_intro_duration;
    // The last term keeps frames coming on Progress while the bar is short of full, even with no
    // job; 0.999 counts as full.
    const bool keep_timer = in_intro || job || key_press || any_tween_running(now)
                            || (screen == Screen::Progress && displayed_progress < 0.999f);
    return {false, keep_timer};
}

bool InterfaceModel::collect_job(Instant now)
{
    // Emptied before the result is acted on, so that whatever follows sees no job. The join does
    // not block, because tick has already seen finished().
    JobLink finished = std::move(*job);
    job.reset();
    std::optional<base::JobResult> outcome = finished.thread.join();
    displayed_progress = 1.0f;
    last_result = outcome ? std::move(*outcome) : base::JobResult(base::fail(base::SetupError::io(k_job_thread_failed)));
    const base::JobResult& result = *last_result;
    if (result.has_value()) {
        // An install that succeeds after the user asked to close still ends the program, but does
        // not open the application.
        if (!close_requested)
            m_hooks.launch_app(paths.target, paths.sandbox);
        return true;
    }
    // A cancelled job ends the program without an error screen.
    if (result.error().kind() == base::SetupError::Kind::Cancelled)
        return true;
    show_error(result.error(), now);
    // After a failure the program stays open on the error screen, unless a close was already asked
    // for.
    return close_requested;
}

bool InterfaceModel::perform(ButtonAction action, Instant now)
{
    switch (action) {
    case ButtonAction::CloseAndInstall:
        start_job(true, now);
        return false;
    case ButtonAction::Cancel:
        return request_close();
    case ButtonAction::Close:
        return true;
    case ButtonAction::Retry:
        // Checked afresh, as in on_launched: a copy opened since the last attempt leads to Running
        // instead of a new job.
        if (m_hooks.is_running(paths.target))
            set_screen(Screen::Running, now);
        else
            start_job(false, now);
        return false;
    }
    return false;
}

bool InterfaceModel::request_close()
{
    if (!job)
        return true;
    // Relies on the order of the Phase values. From Closing on the flag is left alone and the job
    // runs to its end; screen_content disables Cancel by the same test.
    if (job->progress->phase() < base::Phase::Closing)
        job->cancel->set();
    close_requested = true;
    // The window stays until tick collects the job, and collect_job then returns quit whatever the
    // result.
    return false;
}

std::optional<base::Phase> InterfaceModel::job_phase() const
{
    if (!job)
        return std::nullopt;
    return job->progress->phase();
}

Tween& InterfaceModel::hover_tween(Screen s, std::size_t index)
{
    return tween_at(hover_tweens, {s, index}, k_hover_rest);
}

Tween& InterfaceModel::press_tween(Screen s, std::size_t index)
{
    return tween_at(press_tweens, {s, index}, k_press_rest);
}

float InterfaceModel::hover_value(Screen s, std::size_t index, Instant now) const
{
    return tween_value(hover_tweens, {s, index}, k_hover_rest, now);
}

float InterfaceModel::press_value(Screen s, std::size_t index, Instant now) const
{
    return tween_value(press_tweens, {s, index}, k_press_rest, now);
}

void InterfaceModel::show_error(const base::SetupError& error, Instant now)
{
    // The texts and the retry flag are set before the switch, because screen_content builds the
    // Error screen from them.
    ErrorTexts texts = error_texts(error);
    error_title = std::move(texts.title);
    error_body = std::move(texts.body);
    retry_allowed = texts.retry;
    set_screen(Screen::Error, now);
}

bool InterfaceModel::any_tween_running(Instant now) const
{
    if (transition.running(now))
        return true;
    // The maps hold the buttons of all screens, so one on a screen that is sliding out also keeps
    // the timer going.
    for (const auto* tweens : {&hover_tweens, &press_tweens}) {
        for (const auto& [key, tween] : *tweens) {
            if (tween.running(now))
                return true;
        }
    }
    return false;
}

} // namespace app
