#pragma once
// The interface model: what the window shows and what the program does next. It lives on the
// main thread for the whole run, is driven only by the shell's callbacks, starts the install job
// on a thread of its own, and turns the job's result into the next screen or the end of the
// program. The frame renderer, the card painter and the input handlers read and write its
// public fields; the operations below keep the screen rules.
//
// Shared with the job thread: the Progress record and the cancel flag, nothing else. The job's
// result comes back only through the thread's end, collected by `tick` without waiting.

#include "base/progress.h"
#include "base/setup_error.h"
#include "setup/config.h"
#include "setup/ui/app/job_thread.h"
#include "setup/ui/app/tween.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace app {

enum class Screen : std::uint8_t {
    Running,  // a copy of the application is open and must be closed first
    Progress, // a job runs or is about to start
    Error,    // the last job failed
};

// A button of the current screen, by its index in the screen's button list; nullopt is none.
using HitTarget = std::optional<std::size_t>;

// What a button does when clicked.
enum class ButtonAction : std::uint8_t {
    CloseAndInstall,
    Cancel,
    Close,
    Retry,
};

// Key of the per-button animation maps. The screen is part of the key, so the buttons of a
// screen fading out keep their own state during a transition.
struct ButtonKey {
    Screen screen = Screen::Progress;
    std::size_t index = 0;

    auto operator<=>(const ButtonKey&) const = default;
};

// What the model keeps of a running job: one reference to each shared record (the job thread
// holds the others) and the thread that yields the JobResult.
struct JobLink {
    std::shared_ptr<base::Progress> progress;
    std::shared_ptr<base::CancelFlag> cancel;
    JobThread thread;
};

// What the model asks of the world, injectable so that the state machine runs in tests without
// a network, running applications or waiting.
struct ModelHooks {
    // Whether a copy of the application runs from target.
    std::function<bool(const std::string& target)> is_running;
    // Opens the installed application (nothing in sandbox mode); never waited for.
    std::function<void(const std::string& target, bool sandbox)> launch_app;
    // The install job, run on its own thread.
    JobThread::Runner run_job;

    // The real ones: running-app control and online::install.
    static ModelHooks system();
};

struct TickResult {
    bool quit = false;       // the program should end now
    bool keep_timer = false; // something animates or a job runs
};

// Hover highlight: 0 at rest, 1 hovered. Press zoom: 1 at rest.
inline constexpr float k_hover_rest = 0.0f;
inline constexpr float k_press_rest = 1.0f;
// How long the intro runs after the window comes up.
inline constexpr Duration k_intro_duration = std::chrono::milliseconds(1250);
inline constexpr Duration k_transition_duration = std::chrono::milliseconds(340);
// The detail shown when the job's thread ended without a result.
inline constexpr const char* k_job_thread_failed = "поток установки упал";

// Error title, body and whether "Try again" is offered, for every kind but Cancelled.
struct ErrorTexts {
    std::string title;
    std::string body;
    bool retry = false;
};
ErrorTexts error_texts(const base::SetupError& error);

class InterfaceModel {
public:
    // The initial state: Screen::Progress, automatic start on, no job; now is the creation time.
    InterfaceModel(setup::Settings settings, Instant now, ModelHooks hooks = ModelHooks::system());

    InterfaceModel(const InterfaceModel&) = delete;
    InterfaceModel& operator=(const InterfaceModel&) = delete;

    // Shows screen s: remembers the previous one, clears the hover, press and focus targets, and
    // starts the cross-slide (at once with reduce motion).
    void set_screen(Screen s, Instant now);
    // A fresh Progress and cancel flag, the job on a new thread, displayed progress back to 0,
    // Screen::Progress. Never called while a job exists.
    void start_job(bool close_running, Instant now);
    // The window is up: the intro clock restarts, and the first job starts (or Screen::Running
    // asks to close a running copy first).
    void on_launched(Instant now);
    // Collects the job's result once its thread has ended (never waits) and says whether the
    // program should end and whether the timer is still needed.
    TickResult tick(Instant now);
    // A button's action; returns quit.
    bool perform(ButtonAction action, Instant now);
    // The user wants to close. With a job: cancel it when it can still stop, and end when it
    // reports (quit = false now). Without one: quit = true.
    bool request_close();

    // The job's phase, or nullopt without a job.
    std::optional<base::Phase> job_phase() const;

    // The per-button animations, created at rest on first use. The readers take a missing
    // entry as the rest value.
    Tween& hover_tween(Screen screen, std::size_t index);
    Tween& press_tween(Screen screen, std::size_t index);
    float hover_value(Screen screen, std::size_t index, Instant now) const;
    float press_value(Screen screen, std::size_t index, Instant now) const;

    // Fields of the screens and the state machine.
    Screen screen = Screen::Progress;
    std::optional<Screen> previous_screen;
    Tween transition = Tween::standing(1.0f); // 0 → 1 while the screens cross-slide
    bool automatic_start = true;
    bool reduce_motion = false;
    std::optional<JobLink> job;
    float displayed_progress = 0.0f; // moved towards the job's progress by every frame
    Instant progress_timestamp;      // when the displayed progress was last advanced
    Instant shown_at;                // when the window came up; the intro runs from here
    std::string error_title;
    std::string error_body;
    bool retry_allowed = false;
    bool close_requested = false; // quit as soon as the running job ends
    // The last job's result once collected; a thread that ended without one gives Io
    // "поток установки упал". The window acts on it through the screens, headless mode reports it.
    std::optional<base::JobResult> last_result;
    HitTarget hover_target;
    HitTarget pressed_target;
    HitTarget focus_target; // moved by Tab and Shift-Tab; none on a new screen until the first Tab
    // A press played from the keyboard or a screen reader: down at once, released at release_at.
    struct KeyPress {
        Screen screen = Screen::Progress;
        std::size_t index = 0;
        Instant release_at;
    };
    std::optional<KeyPress> key_press;
    std::map<ButtonKey, Tween> hover_tweens;
    std::map<ButtonKey, Tween> press_tweens;

    // From start-up.
    setup::SetupPaths paths;
    bool dark = true;

private:
    // Takes the ended job's result and acts on it; returns quit.
    bool collect_job(Instant now);
    void show_error(const base::SetupError& error, Instant now);
    bool any_tween_running(Instant now) const;

    ModelHooks m_hooks;
};

} // namespace app
