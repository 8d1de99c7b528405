#pragma once
// The window told to VoiceOver: the view's accessibility children, one element per entry of the
// shell's description (texts, heading, progress bar, buttons), with their roles, texts, values,
// states and frames on the screen; the window's default and cancel buttons; a press through the
// accessibility API acts like a click; a new screen or phase is announced, and the progress
// bar's moves are told. The view itself stays ignored: its elements' parent is its nearest
// unignored ancestor. Apple only; main thread only.

#include "platform/mac/objc.h"
#include "setup/ui/app/accessibility.h"

#include <cstddef>
#include <functional>

namespace platform::accessibility {

// Adds the accessibility methods to the view class (before it is registered) and registers the
// element class. Once per process.
void add_view_methods(Class view_class);

// The view the elements belong to, and what a press on button `index` does (the shell's press,
// which does nothing while another callback holds the model).
void attach(id view, std::function<void(std::size_t index)> press);

// A new description: the elements take its values; when the elements themselves change (another
// screen), new ones replace them. Tells the system when the keyboard focus moved.
void description_changed(const app::Description& description);

// A new screen or phase: the layout changed, and the title and body are announced.
void announce(const app::Announcement& announcement);

// The progress bar's value moved enough to be told (the shell decides how often).
void progress_changed();

} // namespace platform::accessibility
