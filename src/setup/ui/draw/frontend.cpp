#include "setup/ui/draw/frontend.h"

#include "setup/ui/draw/description.h"
#include "setup/ui/draw/frame.h"
#include "setup/ui/draw/input.h"

namespace draw {

void SetupFrontend::set_scale(app::InterfaceModel&, float scale) { draw::set_scale(m_state, scale); }

std::optional<shell::Frame> SetupFrontend::render_frame(app::InterfaceModel& model, app::Instant now)
{
    const Canvas& frame = draw::render_frame(model, m_state, now);
    return shell::Frame{frame.pixels, static_cast<int>(frame.width), static_cast<int>(frame.height)};
}

void SetupFrontend::pointer_moved(app::InterfaceModel& model, shell::Point point, app::Instant now)
{
    draw::pointer_moved(model, m_state.text, point.x, point.y, now);
}

void SetupFrontend::pointer_exited(app::InterfaceModel& model, app::Instant now) { draw::pointer_exited(model, now); }

void SetupFrontend::pointer_down(app::InterfaceModel& model, shell::Point point, app::Instant now)
{
    draw::pointer_down(model, m_state.text, point.x, point.y, now);
}

bool SetupFrontend::pointer_up(app::InterfaceModel& model, shell::Point point, app::Instant now)
{
    return draw::pointer_up(model, m_state.text, point.x, point.y, now);
}

bool SetupFrontend::key_down(app::InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers modifiers,
                             app::Instant now)
{
    return draw::key_down(model, key_code, modifiers, now);
}

app::Description SetupFrontend::describe(app::InterfaceModel& model) { return draw::describe(model, m_state.text); }

bool SetupFrontend::press_button(app::InterfaceModel& model, std::size_t index, app::Instant now)
{
    return draw::press_button(model, index, now);
}

} // namespace draw
