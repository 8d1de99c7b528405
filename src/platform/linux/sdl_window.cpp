#include "platform/linux/sdl_window.h"

#include <SDL2/SDL_syswm.h>

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace platform {

namespace {

constexpr std::uint64_t k_tick_ns = 16'666'667; // 1/60 s

std::uint64_t now_ns()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string sdl_error(const char* what)
{
    return std::string(what) + ": " + SDL_GetError();
}

} // namespace

base::Result<std::unique_ptr<SdlWindow>, std::string> SdlWindow::create(const std::string& title, int width,
                                                                         int height, float scale_override,
                                                                         shell::WindowBackground background)
{
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1"); // the first click into an inactive window acts
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The frame arrives finished; copying it needs no GPU, and bringing up OpenGL would cost a
    // fifth of a second at start-up.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return base::fail(sdl_error("SDL_Init"));

    std::unique_ptr<SdlWindow> window(new SdlWindow);
    window->m_width = width;
    window->m_height = height;
    window->m_scale_override = scale_override;
    window->m_background = background;
    const float scale = scale_override > 0 ? scale_override : 1.0f;
    window->m_window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        static_cast<int>(width * scale), static_cast<int>(height * scale),
                                        SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN);
    if (!window->m_window)
        return base::fail(sdl_error("SDL_CreateWindow"));
    window->m_renderer = SDL_CreateRenderer(window->m_window, -1, SDL_RENDERER_SOFTWARE);
    if (!window->m_renderer)
        return base::fail(sdl_error("SDL_CreateRenderer"));
    int pixel_width = 0;
    SDL_GetRendererOutputSize(window->m_renderer, &pixel_width, nullptr);
    window->m_scale = scale_override > 0 ? scale_override : static_cast<float>(pixel_width) / static_cast<float>(width);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window->m_window, &info) && info.subsystem == SDL_SYSWM_X11)
        window->m_display = info.info.x11.display;
    return window;
}

SdlWindow::~SdlWindow()
{
    if (m_texture)
        SDL_DestroyTexture(m_texture);
    if (m_renderer)
        SDL_DestroyRenderer(m_renderer);
    if (m_window)
        SDL_DestroyWindow(m_window);
    SDL_Quit();
}

void SdlWindow::present(const std::uint8_t* pixels, int pixel_width, int pixel_height)
{
    if (!m_texture || m_texture_width != pixel_width || m_texture_height != pixel_height) {
        if (m_texture)
            SDL_DestroyTexture(m_texture);
        m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, pixel_width,
                                      pixel_height);
        if (!m_texture)
            return;
        m_texture_width = pixel_width;
        m_texture_height = pixel_height;
    }
    void* target = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_texture, nullptr, &target, &pitch) != 0)
        return;
    const std::size_t row = static_cast<std::size_t>(pixel_width) * 4;
    for (int y = 0; y < pixel_height; ++y)
        std::copy_n(pixels + static_cast<std::size_t>(y) * row, row, static_cast<std::uint8_t*>(target) + y * pitch);
    SDL_UnlockTexture(m_texture);
    SDL_SetRenderDrawColor(m_renderer, static_cast<std::uint8_t>(m_background.red * 255.0 + 0.5),
                           static_cast<std::uint8_t>(m_background.green * 255.0 + 0.5),
                           static_cast<std::uint8_t>(m_background.blue * 255.0 + 0.5), 255);
    SDL_RenderClear(m_renderer);
    SDL_RenderCopy(m_renderer, m_texture, nullptr, nullptr);
    SDL_RenderPresent(m_renderer);
}

void SdlWindow::start_timer()
{
    if (m_timer_running)
        return;
    m_timer_running = true;
    m_next_tick_ns = now_ns() + k_tick_ns;
}

void SdlWindow::update_scale(WindowEvents& events)
{
    if (m_scale_override > 0)
        return;
    int pixel_width = 0;
    SDL_GetRendererOutputSize(m_renderer, &pixel_width, nullptr);
    int point_width = 0;
    SDL_GetWindowSize(m_window, &point_width, nullptr);
    if (point_width <= 0)
        return;
    m_scale = static_cast<float>(pixel_width) / static_cast<float>(point_width);
    events.scale_changed(m_scale);
}

void SdlWindow::handle(const SDL_Event& event, WindowEvents& events)
{
    // SDL reports window coordinates; with a scale override they are pixels, not points.
    const float to_points = m_scale_override > 0 ? 1.0f / m_scale_override : 1.0f;
    switch (event.type) {
    case SDL_QUIT:
        events.quit_shortcut();
        break;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            events.close_button();
            break;
        case SDL_WINDOWEVENT_LEAVE:
            events.pointer_exited();
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            m_needs_display = true;
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            update_scale(events);
            m_needs_display = true;
            break;
        default:
            break;
        }
        break;
    case SDL_MOUSEMOTION:
        events.pointer_moved(static_cast<float>(event.motion.x) * to_points, static_cast<float>(event.motion.y) * to_points);
        break;
    case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT)
            events.pointer_down(static_cast<float>(event.button.x) * to_points,
                                static_cast<float>(event.button.y) * to_points);
        break;
    case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT)
            events.pointer_up(static_cast<float>(event.button.x) * to_points, static_cast<float>(event.button.y) * to_points);
        break;
    case SDL_KEYDOWN: {
        const SDL_Keysym key = event.key.keysym;
        if ((key.mod & KMOD_CTRL) && key.sym == SDLK_q) {
            events.quit_shortcut();
            break;
        }
        const shell::KeyModifiers modifiers{(key.mod & KMOD_SHIFT) != 0};
        switch (key.scancode) {
        case SDL_SCANCODE_RETURN:
            events.key_down(k_key_return, modifiers);
            break;
        case SDL_SCANCODE_KP_ENTER:
            events.key_down(k_key_keypad_enter, modifiers);
            break;
        case SDL_SCANCODE_ESCAPE:
            events.key_down(k_key_escape, modifiers);
            break;
        case SDL_SCANCODE_TAB:
            events.key_down(k_key_tab, modifiers);
            break;
        case SDL_SCANCODE_SPACE:
            events.key_down(k_key_space, modifiers);
            break;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
}

// On X the loop waits on the connection itself rather than in SDL_WaitEventTimeout: after a wait
// that ran out, SDL 2.26 may keep the window as the target of its wake-up message, and sends it
// with the next queued event over a second X connection. Sent while the window is closing, it can
// reach the server after the window is gone, and Xlib ends the process with status 1.
bool SdlWindow::next_event(SDL_Event& event, int timeout_ms)
{
    if (!m_display)
        return (timeout_ms < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout_ms)) == 1;
    // Pumping flushes the requests and reads everything the connection holds, so once nothing is
    // queued, only new bytes on the connection can bring an event.
    SDL_PumpEvents();
    if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
        return true;
    if (timeout_ms == 0 || QLength(m_display) > 0)
        return false;
    pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
    (void)::poll(&connection, 1, timeout_ms); // a signal ends the wait early; the caller loops
    SDL_PumpEvents();
    return SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1;
}

void SdlWindow::run(WindowEvents& events)
{
    events.launched();
    while (!m_quitting) {
        if (m_needs_display) {
            m_needs_display = false;
            events.draw();
        }
        int wait_ms = -1;
        if (m_timer_running) {
            const std::uint64_t now = now_ns();
            wait_ms = now >= m_next_tick_ns ? 0 : static_cast<int>((m_next_tick_ns - now + 999'999) / 1'000'000);
        }
        SDL_Event event;
        if (next_event(event, wait_ms)) {
            handle(event, events);
            while (!m_quitting && SDL_PollEvent(&event))
                handle(event, events);
        }
        if (m_timer_running && !m_quitting && now_ns() >= m_next_tick_ns) {
            // Fixed-rate ticks; after a stall the next one is a period from now, not a burst.
            m_next_tick_ns = std::max(m_next_tick_ns + k_tick_ns, now_ns());
            events.timer_fired();
        }
    }
}

} // namespace platform
