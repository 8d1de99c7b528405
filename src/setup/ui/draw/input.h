#pragma once
// Pointer and keys: which button is under the pointer, which one it went down on, the hover and
// press animations that follow, clicks and the keys that act. Positions are in view points
// (origin top left of the 600 × 470 view, y down).

#include "setup/ui/app/interface_model.h"
#include "setup/ui/text/text_engine.h"

#include <cstdint>

namespace draw {

// macOS virtual key codes the window acts on.
inline constexpr std::uint16_t k_key_return = 36;
inline constexpr std::uint16_t k_key_keypad_enter = 76;
inline constexpr std::uint16_t k_key_escape = 53;

// The enabled button of the current screen under (x, y); never one in the top 32 points.
app::HitTarget hit_test(const app::InterfaceModel& model, text::TextEngine& engine, float x, float y);

void pointer_moved(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
void pointer_exited(app::InterfaceModel& model, app::Instant now);
void pointer_down(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
// A click only when the release lands on the button the press went down on. Returns quit.
bool pointer_up(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
// Return and keypad Enter perform the last primary enabled button; Escape asks to close.
// Returns quit.
bool key_down(app::InterfaceModel& model, std::uint16_t key_code, app::Instant now);

} // namespace draw
