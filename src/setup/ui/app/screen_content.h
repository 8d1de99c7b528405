#pragma once
// What a screen shows: title, body, whether the progress bar is on the card, and its buttons.
// Built afresh whenever painting, hit testing or the keyboard needs it; nothing is stored.

#include "setup/ui/app/interface_model.h"

#include <string>
#include <vector>

namespace app {

struct ScreenButton {
    std::string label;
    bool primary = false; // filled with the ink colour; the one Return activates
    bool enabled = true;  // a disabled button is drawn at half opacity and ignores input
    ButtonAction action = ButtonAction::Close;

    bool operator==(const ScreenButton&) const = default;
};

struct ScreenContent {
    std::string title;
    std::string body;
    bool progress_bar = false;
    std::vector<ScreenButton> buttons; // at most two, left to right

    bool operator==(const ScreenContent&) const = default;
};

// The content of the model's current screen, or of the given one (the frame also paints the
// previous screen during a transition). Texts are looked up at the moment of the call; the
// progress body follows the job's Progress record as it is now.
ScreenContent screen_content(const InterfaceModel& model);
ScreenContent screen_content(const InterfaceModel& model, Screen screen);

// The progress screen's body for a job's Progress record as it is now.
std::string progress_text(const base::Progress& progress);

} // namespace app
