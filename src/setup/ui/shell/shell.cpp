#include "setup/ui/shell/shell.h"

#include <algorithm>
#include <cmath>

namespace shell {

namespace {

constexpr std::uint16_t k_key_period = 47; // the macOS virtual key code of "."

double quantised(float channel)
{
    return std::trunc(std::clamp(channel * 255.0f, 0.0f, 255.0f)) / 255.0;
}

} // namespace

WindowBackground window_background(float red, float green, float blue)
{
    return {quantised(red), quantised(green), quantised(blue)};
}

Shell::Shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<Frontend> frontend, Host& host,
             ClockFunction clock)
    : m_model(std::move(model)), m_frontend(std::move(frontend)), m_host(host), m_clock(std::move(clock))
{
}

template <typename Work>
bool Shell::with_model(Work&& work)
{
    if (m_model_in_use || !m_model)
        return false;
    struct Release {
        bool& in_use;
        ~Release() { in_use = false; }
    } release{m_model_in_use};
    m_model_in_use = true;
    work(*m_model);
    return true;
}

void Shell::launched()
{
    const app::Instant now = m_clock();
    with_model([&](app::InterfaceModel& model) { model.on_launched(now); });
    // The desktop says only the window's title; what the window shows is announced from now on.
    m_announcer.window_shown();
    request_redraw();
}

std::optional<bool> Shell::close_request()
{
    std::optional<bool> quit;
    with_model([&](app::InterfaceModel& model) { quit = model.request_close(); });
    return quit;
}

TerminateReply Shell::should_terminate()
{
    if (m_quitting)
        return TerminateReply::Now;
    const std::optional<bool> quit = close_request();
    if (!quit) // asked from inside another callback: never end behind the model's back
        return TerminateReply::Cancel;
    if (*quit) {
        stop_timer();
        m_quitting = true;
        return TerminateReply::Now;
    }
    // A job runs: it has been asked to stop where it still can; the program ends when it reports.
    request_redraw();
    return TerminateReply::Cancel;
}

bool Shell::window_should_close()
{
    const std::optional<bool> quit = close_request();
    if (quit.value_or(false))
        perform(WindowAction::Quit);
    request_redraw();
    return false;
}

void Shell::draw()
{
    const app::Instant now = m_clock();
    std::optional<Frame> frame;
    with_model([&](app::InterfaceModel& model) { frame = m_frontend->render_frame(model, now); });
    // Presenting may run other callbacks; the model is free again by now.
    if (frame)
        m_host.present_frame(*frame);
}

void Shell::pointer_moved(Point point)
{
    const app::Instant now = m_clock();
    with_model([&](app::InterfaceModel& model) { m_frontend->pointer_moved(model, point, now); });
    request_redraw();
}

void Shell::pointer_exited()
{
    const app::Instant now = m_clock();
    with_model([&](app::InterfaceModel& model) { m_frontend->pointer_exited(model, now); });
    request_redraw();
}

void Shell::pointer_down(Point point)
{
    const app::Instant now = m_clock();
    with_model([&](app::InterfaceModel& model) { m_frontend->pointer_down(model, point, now); });
    request_redraw();
}

void Shell::pointer_up(Point point)
{
    const app::Instant now = m_clock();
    bool quit = false;
    with_model([&](app::InterfaceModel& model) { quit = m_frontend->pointer_up(model, point, now); });
    request_redraw();
    quit_if(quit);
}

void Shell::key_down(std::uint16_t key_code, KeyModifiers modifiers)
{
    // Command-period is the cancel, as Escape; AppKit may deliver it as a key instead of as
    // cancelOperation:.
    if (key_code == k_key_period && modifiers.command) {
        cancel_operation();
        return;
    }
    const app::Instant now = m_clock();
    bool quit = false;
    with_model([&](app::InterfaceModel& model) { quit = m_frontend->key_down(model, key_code, modifiers, now); });
    request_redraw();
    quit_if(quit);
}

void Shell::cancel_operation()
{
    const std::optional<bool> quit = close_request();
    request_redraw();
    quit_if(quit.value_or(false));
}

std::optional<app::Description> Shell::describe()
{
    std::optional<app::Description> description;
    with_model([&](app::InterfaceModel& model) { description = m_frontend->describe(model); });
    return description;
}

void Shell::press_button(std::size_t index)
{
    const app::Instant now = m_clock();
    bool quit = false;
    with_model([&](app::InterfaceModel& model) { quit = m_frontend->press_button(model, index, now); });
    request_redraw();
    quit_if(quit);
}

void Shell::backing_scale_changed(float scale)
{
    update_scale(scale);
    request_redraw();
}

void Shell::timer_fired()
{
    const app::Instant now = m_clock();
    std::optional<app::TickResult> result;
    with_model([&](app::InterfaceModel& model) { result = model.tick(now); });
    // Quitting first: a job's end that ends the program (a cancel, a success, or an error after a
    // close request) is not described to anyone.
    if (result)
        quit_if(result->quit);
    request_redraw();
    if (result && !result->keep_timer)
        stop_timer();
}

void Shell::update_scale(float scale)
{
    if (m_scale && std::fabs(scale - *m_scale) <= app::k_float_epsilon)
        return;
    if (with_model([&](app::InterfaceModel& model) { m_frontend->set_scale(model, scale); }))
        m_scale = scale;
}

void Shell::request_redraw()
{
    m_host.set_needs_display();
    // Quitting has stopped the timer for good.
    if (!m_timer_running && !m_quitting) {
        m_host.schedule_timer();
        m_timer_running = true;
    }
    publish_accessibility();
}

void Shell::publish_accessibility()
{
    if (m_quitting)
        return;
    const app::Instant now = m_clock();
    std::optional<app::Description> description;
    std::optional<app::Announcement> announcement;
    with_model([&](app::InterfaceModel& model) {
        description = m_frontend->describe(model);
        announcement = m_announcer.poll(model);
    });
    if (!description)
        return;
    const bool progress_moved = m_progress_notices.poll(*description, now);
    // The host hears of it with the model released.
    if (description != m_described) {
        m_described = description;
        m_host.description_changed(*description);
    }
    if (announcement)
        m_host.announce(*announcement);
    else if (progress_moved) // an announcement says more than the value
        m_host.progress_changed();
}

void Shell::stop_timer()
{
    if (!m_timer_running)
        return;
    m_host.invalidate_timer();
    m_timer_running = false;
}

void Shell::perform(WindowAction action)
{
    switch (action) {
    case WindowAction::Quit:
        stop_timer();
        m_quitting = true;
        if (m_host.on_main_thread())
            m_host.terminate();
        break;
    }
}

void Shell::quit_if(bool quit)
{
    if (quit)
        perform(WindowAction::Quit);
}

} // namespace shell
