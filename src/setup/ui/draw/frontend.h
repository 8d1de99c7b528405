#pragma once
// The rendering and input layers as the shell sees them: frames from the frame renderer, pointer
// and keys through the input handlers. Owns the rendering state for the life of the window.

#include "setup/ui/draw/frame_state.h"
#include "setup/ui/shell/host.h"

namespace draw {

class SetupFrontend final : public shell::Frontend {
public:
    explicit SetupFrontend(ThemeVariant variant) : m_state(variant) {}

    void set_scale(app::InterfaceModel& model, float scale) override;
    std::optional<shell::Frame> render_frame(app::InterfaceModel& model, app::Instant now) override;
    void pointer_moved(app::InterfaceModel& model, shell::Point point, app::Instant now) override;
    void pointer_exited(app::InterfaceModel& model, app::Instant now) override;
    void pointer_down(app::InterfaceModel& model, shell::Point point, app::Instant now) override;
    bool pointer_up(app::InterfaceModel& model, shell::Point point, app::Instant now) override;
    bool key_down(app::InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers modifiers,
                  app::Instant now) override;
    app::Description describe(app::InterfaceModel& model) override;
    bool press_button(app::InterfaceModel& model, std::size_t index, app::Instant now) override;

    FrameState& state() { return m_state; }

private:
    FrameState m_state;
};

} // namespace draw
