#pragma once
// What the shell needs from a desktop (AppKit on macOS, SDL2 on Linux) and from the rendering
// and input layers. The shell's logic is written once against these; each desktop implements
// Host and forwards its callbacks to Shell.

#include "setup/ui/app/accessibility.h"
#include "setup/ui/app/interface_model.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace shell {

// A position in view points: origin at the top left of the 600 × 470 point view, y down.
struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// A finished frame: premultiplied RGBA8, 4 × width bytes per row without gaps; one pixel per
// screen pixel at the backing scale in effect.
struct Frame {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// Modifier keys held with a key. On macOS they come from the event's modifierFlags.
struct KeyModifiers {
    bool shift = false;
    bool command = false;

    // From AppKit's NSEventModifierFlags (Shift is bit 17, Command bit 20).
    static KeyModifiers from_mac_flags(std::uint64_t flags)
    {
        return {(flags & (1u << 17)) != 0, (flags & (1u << 20)) != 0};
    }
};

// The window's background colour as the desktop receives it: each channel of the theme's
// window background quantised to 8 bits (×255, clamped to 0..255, truncated, ÷255), opaque.
struct WindowBackground {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
};
WindowBackground window_background(float red, float green, float blue);

// The desktop. Called only on the main thread, by Shell.
class Host {
public:
    virtual ~Host() = default;

    // Marks the view as needing display; the desktop calls Shell::draw when it redraws.
    virtual void set_needs_display() = 0;
    // Starts the repeating 1/60 s timer whose ticks reach Shell::timer_fired; the shell never
    // asks for a second one while the first exists.
    virtual void schedule_timer() = 0;
    // Stops the timer for good.
    virtual void invalidate_timer() = 0;
    // Asks the application to terminate. On macOS this re-enters Shell::should_terminate before
    // it returns (and normally ends the process there).
    virtual void terminate() = 0;
    virtual bool on_main_thread() const = 0;
    // Shows a frame in the view, scaled to the view's 600 × 470 points. A frame the desktop
    // cannot take (no bitmap could be made) is skipped; the view keeps its previous contents.
    virtual void present_frame(const Frame& frame) = 0;

    // The screen-reader bridge, where the desktop has one (the default does nothing). After
    // every event the shell describes the window again: description_changed receives it when it
    // differs from the last one sent, announce when the window came up or the screen or the
    // job's phase has changed, progress_changed when the progress bar's whole percent moved (at
    // most once a second, never with an announcement). All are called with the model released,
    // so the bridge may ask the shell for more.
    virtual void description_changed(const app::Description& /*description*/) {}
    virtual void announce(const app::Announcement& /*announcement*/) {}
    virtual void progress_changed() {}
};

// The rendering and input layers as the shell forwards to them. Every call receives the model
// held exclusively by the shell.
class Frontend {
public:
    virtual ~Frontend() = default;

    // A new backing scale (pixels per point) for the frame canvas.
    virtual void set_scale(app::InterfaceModel& model, float scale) = 0;
    // The frame for now, or nullopt when there is nothing to show.
    virtual std::optional<Frame> render_frame(app::InterfaceModel& model, app::Instant now) = 0;
    virtual void pointer_moved(app::InterfaceModel& model, Point point, app::Instant now) = 0;
    virtual void pointer_exited(app::InterfaceModel& model, app::Instant now) = 0;
    virtual void pointer_down(app::InterfaceModel& model, Point point, app::Instant now) = 0;
    // Returns quit.
    virtual bool pointer_up(app::InterfaceModel& model, Point point, app::Instant now) = 0;
    // key_code is a macOS virtual key code. Returns quit.
    virtual bool key_down(app::InterfaceModel& model, std::uint16_t key_code, KeyModifiers modifiers,
                          app::Instant now) = 0;
    // What the window shows, for screen readers; empty where the frontend cannot tell.
    virtual app::Description describe(app::InterfaceModel& /*model*/) { return {}; }
    // Presses a button of the current screen as a screen reader does (the same action as a
    // click). Returns quit.
    virtual bool press_button(app::InterfaceModel& /*model*/, std::size_t /*index*/, app::Instant /*now*/)
    {
        return false;
    }
};

} // namespace shell
