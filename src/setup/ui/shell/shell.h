#pragma once
// The application shell's logic, shared by both desktops: main-thread storage for the model, the
// frontend and the timer, the callbacks of the application delegate and the view, and the
// rules that connect them to the interface model.
//
// Every callback takes the model exclusively for its duration; a callback that finds it taken (a
// nested event during another callback) does nothing with it. A quit that a model operation
// returns is acted on only after the model has been released, because terminating calls back
// into the shell.

#include "setup/ui/app/interface_model.h"
#include "setup/ui/shell/host.h"

#include <functional>
#include <memory>
#include <optional>

namespace shell {

enum class TerminateReply {
    Now,    // the application may terminate
    Cancel, // not yet: the running job ends first
};

enum class WindowAction {
    Quit,
};

class Shell {
public:
    using ClockFunction = std::function<app::Instant()>;

    Shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<Frontend> frontend, Host& host,
          ClockFunction clock = app::Clock::now);

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Application delegate.
    // The window is up: the model's on_launched (the intro clock, the first job), then a redraw.
    void launched();
    // Command-Q and the Quit menu item, through the application's terminate request.
    TerminateReply should_terminate();
    // The window's close button. The window itself is never closed: always false.
    bool window_should_close();

    // View.
    void draw();
    void pointer_moved(Point point); // also for drags
    void pointer_exited();
    void pointer_down(Point point);
    void pointer_up(Point point);
    // Command-period goes to cancel_operation; every other key to the frontend.
    void key_down(std::uint16_t key_code, KeyModifiers modifiers = {});
    // The responder chain's cancel (Escape and Command-period on macOS): the close request, as
    // Escape's. Quits when there is no job.
    void cancel_operation();
    // The window's backing scale factor changed (or may have: the notification repeats).
    void backing_scale_changed(float scale);
    void timer_fired();

    // Screen readers. The description of what the window shows now, or nullopt while a callback
    // holds the model.
    std::optional<app::Description> describe();
    // A screen reader's press on button `index` of the current screen: the same action as a
    // click, with a redraw; quits when the action says so.
    void press_button(std::size_t index);

    // Applies a backing scale unless it differs from the one in effect by at most the float
    // epsilon. Start-up calls it once, without a redraw.
    void update_scale(float scale);
    // Marks the view, starts the timer if none runs, and tells the host's screen-reader bridge
    // what changed (Host::description_changed, Host::announce, Host::progress_changed).
    void request_redraw();
    void stop_timer();
    void perform(WindowAction action);

    bool quitting() const { return m_quitting; }
    bool timer_running() const { return m_timer_running; }
    // The model for inspection, or nullptr while a callback holds it.
    const app::InterfaceModel* model() const { return m_model_in_use ? nullptr : m_model.get(); }

private:
    // Runs work(model) unless the model is already in use; returns whether it ran.
    template <typename Work>
    bool with_model(Work&& work);
    // The close request rule, shared by the terminate request and the close button. Returns the
    // model's quit, or nullopt when the model was in use.
    std::optional<bool> close_request();
    void quit_if(bool quit);
    void publish_accessibility();

    std::unique_ptr<app::InterfaceModel> m_model;
    std::unique_ptr<Frontend> m_frontend;
    Host& m_host;
    ClockFunction m_clock;
    std::optional<float> m_scale;
    bool m_model_in_use = false;
    bool m_timer_running = false;
    bool m_quitting = false;
    app::Announcer m_announcer;
    app::ProgressNotices m_progress_notices;
    std::optional<app::Description> m_described; // the last description sent to the host
};

} // namespace shell
