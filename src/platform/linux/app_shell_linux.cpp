#include "platform/app_shell.h"

#include "platform/linux/sdl_window.h"
#include "setup/ui/app/localisation.h"
#include "setup/ui/shell/shell.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int k_window_width = 600;
constexpr int k_window_height = 470;

// X11 has no backing scale of its own; VANTORIA_SCALE (for example 2) draws the window at that
// many pixels per point, as a Retina display would.
float scale_override()
{
    const char* value = std::getenv("VANTORIA_SCALE");
    if (!value || !*value)
        return 0.0f;
    char* end = nullptr;
    const float scale = std::strtof(value, &end);
    return (end && *end == '\0' && scale >= 0.5f && scale <= 4.0f) ? scale : 0.0f;
}

std::function<void()>& first_frame_hook()
{
    static std::function<void()> hook;
    return hook;
}

bool is_main_thread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// The desktop side of the shell on SDL2: Host for the shell's requests, WindowEvents for the
// window's callbacks.
class SdlHost final : public shell::Host, public WindowEvents {
public:
    explicit SdlHost(SdlWindow& window) : m_window(window) {}
    void attach(shell::Shell& shell) { m_shell = &shell; }

    // Host
    void set_needs_display() override { m_window.set_needs_display(); }
    void schedule_timer() override { m_window.start_timer(); }
    void invalidate_timer() override { m_window.stop_timer(); }
    // As AppKit's terminate: ask the application delegate, and end the loop when it agrees.
    void terminate() override
    {
        if (m_shell->should_terminate() == shell::TerminateReply::Now)
            m_window.quit();
    }
    bool on_main_thread() const override { return is_main_thread(); }
    void present_frame(const shell::Frame& frame) override
    {
        m_window.present(frame.pixels.data(), frame.width, frame.height);
        if (auto& hook = first_frame_hook()) {
            hook();
            hook = nullptr;
        }
    }

    // WindowEvents
    void launched() override { m_shell->launched(); }
    void draw() override { m_shell->draw(); }
    void pointer_moved(float x, float y) override { m_shell->pointer_moved({x, y}); }
    void pointer_exited() override { m_shell->pointer_exited(); }
    void pointer_down(float x, float y) override { m_shell->pointer_down({x, y}); }
    void pointer_up(float x, float y) override { m_shell->pointer_up({x, y}); }
    void key_down(std::uint16_t code, shell::KeyModifiers modifiers) override { m_shell->key_down(code, modifiers); }
    void close_button() override { m_shell->window_should_close(); }
    void quit_shortcut() override { terminate(); }
    void scale_changed(float scale) override { m_shell->backing_scale_changed(scale); }
    void timer_fired() override { m_shell->timer_fired(); }

private:
    SdlWindow& m_window;
    shell::Shell* m_shell = nullptr;
};

} // namespace

void set_first_frame_hook_for_testing(std::function<void()> hook)
{
    first_frame_hook() = std::move(hook);
}

int run_app_shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<shell::Frontend> frontend,
                  shell::WindowBackground background)
{
    if (!is_main_thread())
        return 1;
    auto window = SdlWindow::create(std::string(app::text("window.install")), k_window_width, k_window_height, scale_override(),
                                    background);
    if (!window.has_value()) {
        std::cerr << "vantoria-setup: cannot open the window: " << window.error() << '\n';
        return 1;
    }
    SdlHost host(*window.value());
    shell::Shell shell(std::move(model), std::move(frontend), host);
    host.attach(shell);
    shell.update_scale(window.value()->backing_scale());
    window.value()->run(host);
    return 0;
}

} // namespace platform
