#pragma once
// Pointer and keys: which button is under the pointer, which one it went down on, which one holds
// the keyboard focus, the hover and press animations that follow, clicks and the keys that act.
// Positions are in view points (origin top left of the 600 × 470 view, y down).
//
// A disabled button takes part in none of it: a hover, press or focus target whose button is
// disabled counts as none, for painting and for acting, and is dropped by follow_content.

#include "setup/ui/app/interface_model.h"
#include "setup/ui/app/screen_content.h"
#include "setup/ui/shell/host.h"
#include "setup/ui/text/text_engine.h"

#include <cstdint>

namespace draw {

// macOS virtual key codes the window acts on.
inline constexpr std::uint16_t k_key_return = 36;
inline constexpr std::uint16_t k_key_keypad_enter = 76;
inline constexpr std::uint16_t k_key_escape = 53;
inline constexpr std::uint16_t k_key_tab = 48;
inline constexpr std::uint16_t k_key_space = 49;

// The enabled button of the current screen under (x, y); never one in the top 32 points.
app::HitTarget hit_test(const app::InterfaceModel& model, text::TextEngine& engine, float x, float y);

// The button Return and keypad Enter perform: the last one that is primary and enabled.
app::HitTarget return_button(const app::ScreenContent& content);
// Whether Escape means what this button does (asking to close).
bool stands_for_escape(const app::ScreenButton& button);

// Brings the input state in line with the content as it is now: hover, press and focus targets
// whose button is disabled or gone become none, and a keyboard press is released once its
// press has run. Called before every frame and by every handler below.
void follow_content(app::InterfaceModel& model, app::Instant now);

void pointer_moved(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
void pointer_exited(app::InterfaceModel& model, app::Instant now);
void pointer_down(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
// A click only when the release lands on the button the press went down on. Returns quit.
bool pointer_up(app::InterfaceModel& model, text::TextEngine& engine, float x, float y, app::Instant now);
// Return and keypad Enter perform return_button; Escape asks to close; Tab and Shift-Tab move
// the keyboard focus among the enabled buttons, wrapping around; Space presses the focused
// button. Returns quit.
bool key_down(app::InterfaceModel& model, std::uint16_t key_code, shell::KeyModifiers modifiers, app::Instant now);
// Presses button `index` of the current screen as the keyboard or a screen reader does: the
// same zoom as a click (down, then released), then its action. Nothing for a disabled or
// unknown button. Returns quit.
bool press_button(app::InterfaceModel& model, std::size_t index, app::Instant now);

} // namespace draw
