#pragma once
// The Linux desktop window: SDL2 with a streaming ABGR8888 texture (RGBA bytes in memory) the
// size of the backing store, so one frame pixel is one screen pixel. It turns SDL's events
// into the calls the shell expects, in view points with the origin at the top left.

#include "base/result.h"
#include "setup/ui/shell/host.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay; // Xlib's Display

namespace platform {

// macOS virtual key codes the interface understands; other keys are not delivered.
inline constexpr std::uint16_t k_key_return = 36;
inline constexpr std::uint16_t k_key_keypad_enter = 76;
inline constexpr std::uint16_t k_key_escape = 53;
inline constexpr std::uint16_t k_key_tab = 48;
inline constexpr std::uint16_t k_key_space = 49;

// What the window reports. Every call happens on the thread that runs the loop.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void launched() = 0;
    virtual void draw() = 0;
    virtual void pointer_moved(float x, float y) = 0;
    virtual void pointer_exited() = 0;
    virtual void pointer_down(float x, float y) = 0;
    virtual void pointer_up(float x, float y) = 0;
    virtual void key_down(std::uint16_t mac_key_code, shell::KeyModifiers modifiers) = 0;
    // The window's close button.
    virtual void close_button() = 0;
    // Ctrl+Q, the platform's Command-Q: a request to terminate the application.
    virtual void quit_shortcut() = 0;
    virtual void scale_changed(float scale) = 0;
    virtual void timer_fired() = 0;
};

class SdlWindow {
public:
    // A fixed, not resizable window of width × height points. scale_override > 0 draws the
    // window at that many pixels per point (X11 reports no backing scale of its own).
    static base::Result<std::unique_ptr<SdlWindow>, std::string> create(const std::string& title, int width, int height,
                                                                        float scale_override,
                                                                        shell::WindowBackground background);
    ~SdlWindow();
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;

    float backing_scale() const { return m_scale; }

    // Copies a finished frame of pixel_width × pixel_height premultiplied RGBA pixels to the
    // screen. The window background is opaque, so premultiplied and straight bytes agree.
    void present(const std::uint8_t* pixels, int pixel_width, int pixel_height);

    void set_needs_display() { m_needs_display = true; }
    void start_timer();
    void stop_timer() { m_timer_running = false; }
    bool timer_running() const { return m_timer_running; }

    // Runs until quit() is called. Calls events.launched() once before the first event.
    void run(WindowEvents& events);
    void quit() { m_quitting = true; }

private:
    SdlWindow() = default;
    void handle(const SDL_Event& event, WindowEvents& events);
    // The next event, waiting up to timeout_ms (negative: without a limit) for one.
    bool next_event(SDL_Event& event, int timeout_ms);
    void update_scale(WindowEvents& events);

    SDL_Window* m_window = nullptr;
    SDL_Renderer* m_renderer = nullptr;
    _XDisplay* m_display = nullptr; // the window's X connection; none on another video driver
    SDL_Texture* m_texture = nullptr;
    int m_texture_width = 0;
    int m_texture_height = 0;
    int m_width = 0;
    int m_height = 0;
    float m_scale = 1.0f;
    float m_scale_override = 0.0f;
    shell::WindowBackground m_background;
    bool m_needs_display = true;
    bool m_timer_running = false;
    bool m_quitting = false;
    std::uint64_t m_next_tick_ns = 0;
};

} // namespace platform
